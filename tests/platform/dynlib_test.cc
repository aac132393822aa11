#include "platform/dynlib.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

TEST(DynLibTest, BindsTableAndReportsFirstMissingEntry) {
  void* answer = nullptr;
  void* other = nullptr;
  void* optional = nullptr;
  const EntryPoint complete[] = {
      {"PluginAnswer", &answer, true},
      {"PluginOther", &other, true},
      {"PluginOptional", &optional, false},
  };
  DynLib lib;
  std::string problem;
  ASSERT_TRUE(lib.Load(KEL_TEST_PLUGIN, complete, &problem)) << problem;
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), 42);
  EXPECT_EQ(optional, nullptr);

  void* missing = nullptr;
  const EntryPoint incomplete[] = {
      {"PluginAnswer", &answer, true},
      {"PluginMissing", &missing, true},
  };
  DynLib lib2;
  EXPECT_FALSE(lib2.Load(KEL_TEST_PLUGIN, incomplete, &problem));
  EXPECT_EQ(problem, "PluginMissing");
  EXPECT_EQ(answer, nullptr);  // a refused library leaves no slot bound
  EXPECT_FALSE(lib2.loaded());
}

TEST(DynLibTest, UnloadAfterTheTableWentOutOfScopeClearsSlots) {
  static void* answer = nullptr;
  DynLib lib;
  {
    const EntryPoint local[] = {{"PluginAnswer", &answer, true}};
    std::string problem;
    ASSERT_TRUE(lib.Load(KEL_TEST_PLUGIN, local, &problem)) << problem;
  }
  // Overwrite the stack where the table lived before unloading.
  volatile char scrub[256];
  for (auto& c : scrub) c = 0x5A;
  lib.Unload();
  EXPECT_EQ(answer, nullptr);
}

TEST(DynLibTest, MissingFileIsReported) {
  void* slot = nullptr;
  const EntryPoint table[] = {{"X", &slot, true}};
  DynLib lib;
  std::string problem;
  EXPECT_FALSE(lib.Load("/nonexistent/libnothing.so", table, &problem));
  EXPECT_FALSE(problem.empty());
}

TEST(DynLibTest, ExecutableDirectoryEndsWithSlash) {
  std::string dir = ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
}

}  // namespace
}  // namespace kel
