// The data directories: one root from $RELAY_HOME or ./relay-home/, absolute,
// ending with '/', created on first request.

#include <limits.h>

#include "tests/userstore/fixture.h"

namespace userstore::testing {
namespace {

using DirectoriesTest = StoreTest;

// Hands fn a capacity of size inside a buffer one byte larger, filled with '#' first.
std::string Call(void (*fn)(char*, unsigned), unsigned size = 260) {
  std::vector<char> buffer(size + 1, '#');
  fn(buffer.data(), size);
  return buffer.data();
}

TEST_F(DirectoriesTest, EveryDataDirectoryIsTheCreatedRoot) {
  // Given without a trailing slash; every getter must still return it with one.
  std::string root = home_.path() + "data/root";  // relay home without the slash
  setenv("RELAY_HOME", root.c_str(), 1);
  // Clears the root computed earlier so the new RELAY_HOME is read.
  internal::ResetForTesting();
  // The root does not exist before the first getter call; afterwards it is a directory.
  ASSERT_FALSE(kel::fs::Exists(root));
  for (auto fn : {GetProgramDataDirectory, GetPrivateDataDirectory, GetLogDirectory,
                  GetDebugLogDirectory, GetMMSCLogDirectory, GetMMSCDebugLogDirectory}) {
    EXPECT_EQ(Call(fn), root + "/");
  }
  EXPECT_TRUE(kel::fs::IsDirectory(root));
  EXPECT_EQ(DataRoot(), root + "/");
}

TEST_F(DirectoriesTest, DefaultRootIsRelayHomeUnderTheCurrentDirectoryMadeAbsolute) {
  std::string base = home_.path();
  int status = InChild([&] {
    // The lambda returns 0 on success or the number of the step that failed.
    if (chdir(base.c_str()) != 0) return 1;
    unsetenv("RELAY_HOME");
    internal::ResetForTesting();
    std::string first = Call(GetPrivateDataDirectory);
    if (chdir("/") != 0) return 2;
    // The root is made absolute once, so a later chdir does not change it.
    if (Call(GetPrivateDataDirectory) != first) return 3;  // a chdir does not move it
    if (first != base + "relay-home/") return 4;
    if (!kel::fs::IsDirectory(first)) return 5;
    setenv("RELAY_HOME", "relative/home", 1);
    if (chdir(base.c_str()) != 0) return 6;
    internal::ResetForTesting();
    // A relative RELAY_HOME is resolved against the current directory at the time it is computed.
    if (DataRoot() != base + "relative/home/") return 7;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(DirectoriesTest, ShortBufferGetsAnEmptyPathNotACutOne) {
  std::string root = Call(GetProgramDataDirectory);
  // root.size() + 1 fits the path and its NUL; one byte less must give an empty string, not a cut
  // path.
  EXPECT_EQ(Call(GetProgramDataDirectory, static_cast<unsigned>(root.size()) + 1), root);
  EXPECT_EQ(Call(GetProgramDataDirectory, static_cast<unsigned>(root.size())), "");
  GetProgramDataDirectory(nullptr, 100);  // no buffer: nothing to do, no crash
}

TEST_F(DirectoriesTest, ProgramDirectoryIsWhereTheExecutableIs) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  EXPECT_EQ(Call(GetRealProgramDirectory, PATH_MAX), kel::fs::DirName(exe));
}

// The parent is a plain file, so the directory cannot be created; the path is still returned and
// one error line is logged.
TEST_F(DirectoriesTest, UncreatableRootIsReportedAndStillEndsWithSlash) {
  std::string file = home_.path() + "plainfile";
  Write(file, "x");
  setenv("RELAY_HOME", (file + "/sub").c_str(), 1);
  internal::ResetForTesting();
  EXPECT_EQ(Call(GetPrivateDataDirectory), file + "/sub/");
  std::vector<std::string> lines = ErrorLines::Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("cannot create the data directory"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace userstore::testing
