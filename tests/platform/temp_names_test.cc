// Temporary names must not repeat between the images of one process: the
// service and each loaded library carry their own copy of the platform code.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kel::fs {
namespace {

using WriterFn = int (*)(const char* dir, const char* tag, int count, char* error, int error_size);

// Holds one loaded copy of the writer library; entry receives the address of TempWriterReplace.
struct Writer {
  DynLib lib;
  void* entry = nullptr;
  bool Load(const char* path, std::string* problem) {
    // A table with one symbol to resolve into entry; Load returns false and fills problem if it
    // cannot.
    const EntryPoint table[] = {{"TempWriterReplace", &entry, true}};
    return lib.Load(path, table, problem);
  }
  WriterFn fn() const { return reinterpret_cast<WriterFn>(entry); }
};

TEST(TempNamesTest, TwoImagesReplaceFilesInOneFolderAtOnce) {
  Writer a, b;
  std::string problem;
  ASSERT_TRUE(a.Load(KEL_TEMP_WRITER_A, &problem)) << problem;
  ASSERT_TRUE(b.Load(KEL_TEMP_WRITER_B, &problem)) << problem;
  testing::TempDir dir;
  // The trailing slash lets the plugin append tag and number straight onto the folder.
  const std::string folder = WithSlash(dir.path());
  constexpr int kFiles = 3000;

  struct Result {
    int failures = 0;
    char error[256] = "";
  } results[2];
  std::atomic<int> ready{0};
  auto run = [&](const Writer& w, const char* tag, Result* r) {
    // Each thread counts itself in and yields until the other has too, so both copies of the
    // platform code make temporary names in the same folder at the same moment.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();  // start together
    r->failures = w.fn()(folder.c_str(), tag, kFiles, r->error, sizeof r->error);
  };
  std::thread ta(run, std::cref(a), "A", &results[0]);
  std::thread tb(run, std::cref(b), "B", &results[1]);
  ta.join();
  tb.join();

  EXPECT_EQ(results[0].failures, 0) << results[0].error;
  EXPECT_EQ(results[1].failures, 0) << results[1].error;
  for (const char* tag : {"A", "B"}) {
    // Samples every 499th file, from 0 to 2994, which is 7 files per tag.
    for (int i = 0; i < kFiles; i += 499) {
      std::string path = folder + tag + std::to_string(i), content;
      ASSERT_TRUE(ReadFile(path, &content).ok()) << path;
      // The plugin writes each file's own path as its content.
      EXPECT_EQ(content, path);
    }
  }
  std::vector<std::string> temps;
  // No file with the temporary prefix may remain after both writers finish.
  ASSERT_TRUE(ListDir(folder, std::string(kTempPrefix) + "*", EntryKind::kAny, &temps).ok());
  EXPECT_TRUE(temps.empty()) << temps.size() << " temporaries left, first " << temps[0];
}

}  // namespace
}  // namespace kel::fs
