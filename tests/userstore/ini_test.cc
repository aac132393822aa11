// The configuration calls against real files: defaults, cutting, writes that
// keep the file, edits seen without a restart, writers in two processes.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/userstore/fixture.h"
#include "userstore/ini_store.h"

namespace userstore::testing {
namespace {

// Each test starts with RELAYCFG.INI registered but not yet on disk, from the fixture's SetUp.
class IniTest : public StoreTest {
 protected:
  // The buffer is one byte longer than size and filled with '#', so the call must stop and
  // terminate within size; the text up to its terminator is returned.
  std::string Get(const char* section, const char* key, const char* def = "<def>",
                  unsigned size = 256) {
    std::vector<char> buffer(size + 1, '#');
    SMSIniGetProfileString(section, key, def, buffer.data(), size);
    return buffer.data();
  }
  // Sleeps one re-check interval plus 100 ms, so the next read looks at the file again instead of
  // the copy from an earlier read.
  static void WaitForRecheck() {
    std::this_thread::sleep_for(std::chrono::milliseconds(ini::kRecheckMs + 100));
  }
};

TEST_F(IniTest, MissingFileOrKeyGivesTheDefault) {
  // No file exists yet, so the given default is copied; a null default gives an empty string.
  EXPECT_EQ(Get("RELAYCFG", "WebPort", "8800"), "8800");
  EXPECT_EQ(Get("RELAYCFG", "WebPort", nullptr), "");
  Write(ini_path(), "[RELAYCFG]\r\nDebug=Yes\r\n");
  // The file appeared after a read that found none, so the new key is only seen once a re-check
  // has run.
  WaitForRecheck();
  EXPECT_EQ(Get("relaycfg", "DEBUG"), "Yes");
  EXPECT_EQ(Get("RELAYCFG", "WebPort", "8800"), "8800");
  EXPECT_EQ(Get("Other", "Debug", "none"), "none");
  // A missing file or key is not reported as an error.
  EXPECT_TRUE(ErrorLines::Take().empty());
}

TEST_F(IniTest, ValuesAreCutToSizeMinusOne) {
  ASSERT_TRUE(SMSIniWriteProfileString("S", "k", "abcdef"));
  struct Case {
    unsigned size;
    const char* expected;
    unsigned count;
  } cases[] = {{1, "", 0}, {2, "a", 1}, {6, "abcde", 5}, {7, "abcdef", 6}, {100, "abcdef", 6}};
  for (const Case& c : cases) {
    char buffer[128];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(SMSIniGetProfileString("S", "k", "", buffer, c.size), c.count) << c.size;
    EXPECT_STREQ(buffer, c.expected) << c.size;
    // buffer[size] is the first byte outside the allowed length; it must still hold the '#' fill.
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer, size " << c.size;
  }
  // The default is cut the same way; no buffer means nothing is written.
  char small[4];
  // A 4-byte buffer takes 3 characters and the terminator, so "defaultvalue" comes back as "def"
  // with a count of 3.
  EXPECT_EQ(SMSIniGetProfileString("S", "absent", "defaultvalue", small, sizeof small), 3u);
  EXPECT_STREQ(small, "def");
  // With no buffer or a size of 0 there is no room even for a terminator, so nothing is written
  // and 0 is returned.
  EXPECT_EQ(SMSIniGetProfileString("S", "k", "", nullptr, 10), 0u);
  EXPECT_EQ(SMSIniGetProfileString("S", "k", "", small, 0), 0u);
  // IniGet also matches "s" and "K" against the stored "S" and "k" ignoring case, and its last
  // argument of 3 yields three characters.
  EXPECT_EQ(IniGet(IniFile::kMain, "s", "K", "", 3), "abc");
}

TEST_F(IniTest, WriteKeepsOtherLinesAndUsesCrLf) {
  // Starts from LF line ends, a comment line and a spaced "Debug = Yes" line, to see what a write
  // keeps.
  Write(ini_path(),
        "; Kel gateway\n[RELAYCFG]\nDebug = Yes\nWebPort=8800\n\n[Modem - COM1]\nPin=1234\n");
  // Lower-case names find the existing WebPort line; only its value changes and the key keeps its
  // written spelling.
  ASSERT_TRUE(SMSIniWriteProfileString("relaycfg", "webport", "9000"));
  // A new key in an existing section goes after that section's last entry, before the blank line.
  ASSERT_TRUE(
      SMSIniWriteProfileString("RELAYCFG", "ConfigurationUpdateTriggerRestart", "20090608"));
  // A null value deletes the key's line; the section header and the blank line before it stay.
  ASSERT_TRUE(SMSIniWriteProfileString("Modem - COM1", "Pin", nullptr));
  // An unknown section is appended at the end of the file, with a blank line before its header.
  ASSERT_TRUE(SMSIniWriteProfileString("New", "k", "v"));
  // Every line comes back with CR LF, and lines the writes did not touch, such as "Debug = Yes",
  // keep their text.
  EXPECT_EQ(
      Read(ini_path()),
      "; Kel gateway\r\n[RELAYCFG]\r\nDebug = Yes\r\nWebPort=9000\r\n"
      "ConfigurationUpdateTriggerRestart=20090608\r\n\r\n[Modem - COM1]\r\n\r\n[New]\r\nk=v\r\n");
  // A null key removes the whole section, its header and every line up to the next header.
  ASSERT_TRUE(SMSIniWriteProfileString("Modem - COM1", nullptr, nullptr));
  EXPECT_EQ(Read(ini_path()),
            "; Kel gateway\r\n[RELAYCFG]\r\nDebug = Yes\r\nWebPort=9000\r\n"
            "ConfigurationUpdateTriggerRestart=20090608\r\n\r\n[New]\r\nk=v\r\n");
  // Seen at once by this process, without waiting for the re-check.
  EXPECT_EQ(Get("RELAYCFG", "WebPort"), "9000");
  // The deleted section no longer answers, so the default is returned.
  EXPECT_EQ(Get("Modem - COM1", "Pin"), "<def>");
  // Section names come back in file order with the spelling found in the file.
  EXPECT_EQ(IniSectionNames(IniFile::kMain), (std::vector<std::string>{"RELAYCFG", "New"}));
  // No temporaries are left beside the file.
  std::vector<std::string> names;
  ASSERT_TRUE(kel::fs::ListDir(home_.path(), ".~kel*", kel::fs::EntryKind::kAny, &names).ok());
  EXPECT_TRUE(names.empty());
}

// The first write creates the file, with CR LF even for this single entry.
TEST_F(IniTest, WriteCreatesTheFileAndKeepsItsPermissions) {
  ASSERT_TRUE(SMSIniWriteProfileString("RELAYCFG", "Debug", "No"));
  EXPECT_EQ(Read(ini_path()), "[RELAYCFG]\r\nDebug=No\r\n");
  // Permissions are narrowed by hand; the next write must keep 0600 instead of replacing them.
  ASSERT_EQ(chmod(ini_path().c_str(), 0600), 0);
  ASSERT_TRUE(SMSIniWriteProfileString("RELAYCFG", "Password", "secret"));
  struct stat st;
  ASSERT_EQ(stat(ini_path().c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits, not the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniTest, WriteThroughASymbolicLinkKeepsTheLink) {
  std::string real = home_.path() + "etc-relaycfg.ini";
  Write(real, "[RELAYCFG]\r\nDebug=No\r\n");
  ASSERT_EQ(symlink(real.c_str(), ini_path().c_str()), 0);
  ASSERT_TRUE(SMSIniWriteProfileString("RELAYCFG", "Debug", "Yes"));
  struct stat st;
  // lstat looks at the link itself: after the write it must still be a link, and the text must
  // have gone to its target.
  ASSERT_EQ(lstat(ini_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(real), "[RELAYCFG]\r\nDebug=Yes\r\n");
  EXPECT_EQ(Get("RELAYCFG", "Debug"), "Yes");
}

TEST_F(IniTest, EditByHandIsSeenWithoutRestart) {
  Write(ini_path(), "[RELAYCFG]\r\nSMPPServerEnquireLink=120\r\n");
  // The first read takes the value straight from the file.
  EXPECT_EQ(Get("RELAYCFG", "SMPPServerEnquireLink"), "120");
  // The version tells callers that cache derived values when to read again:
  // steady while the file is unchanged, moved by an edit.
  const uint64_t before = IniVersion(IniFile::kMain);
  WaitForRecheck();
  // A re-check that finds the file unchanged must leave the version alone.
  EXPECT_EQ(IniVersion(IniFile::kMain), before);
  // Rewritten in place: same inode, same size, only the content differs.
  {
    FILE* f = fopen(ini_path().c_str(), "r+");
    ASSERT_NE(f, nullptr);
    // Moves past the key to the start of "120"; writing "300" over it keeps the length, so the
    // inode and the size stay the same.
    fseek(f, strlen("[RELAYCFG]\r\nSMPPServerEnquireLink="), SEEK_SET);
    fputs("300", f);
    fclose(f);
  }
  WaitForRecheck();
  // Only the content changed, and the version still moved, so the check does not rely on size or
  // inode alone.
  EXPECT_NE(IniVersion(IniFile::kMain), before);
  EXPECT_EQ(Get("RELAYCFG", "SMPPServerEnquireLink"), "300");
  // Replaced by an editor (new inode), then removed altogether.
  Write(ini_path(), "[RELAYCFG]\nSMPPServerEnquireLink = 60\n");
  WaitForRecheck();
  // The replacement uses LF line ends and blanks around '=', and still parses.
  EXPECT_EQ(Get("RELAYCFG", "SMPPServerEnquireLink"), "60");
  ASSERT_EQ(unlink(ini_path().c_str()), 0);
  WaitForRecheck();
  // Once the file is gone, reads fall back to the default instead of keeping the last values.
  EXPECT_EQ(Get("RELAYCFG", "SMPPServerEnquireLink"), "<def>");
}

TEST_F(IniTest, WritesThatWouldInjectLinesAreRefused) {
  // Starts from a known file so the refused writes can be shown to leave it byte for byte.
  Write(ini_path(), "[Inbound SMS Routing]\r\nalice=+4411\r\n");
  const std::string before = Read(ini_path());
  // A line break in the value would add a [RELAYCFG] section with its own key.
  EXPECT_FALSE(SMSIniWriteProfileString("Inbound SMS Routing", "bob", "+44\r\n[RELAYCFG]\r\nX=1"));
  // An '=' in the key would split the line at another place when it is read back.
  EXPECT_FALSE(SMSIniWriteProfileString("Inbound SMS Routing", "bob=+1", "x"));
  // A ']' and line breaks in the section name would close the header and open another section.
  EXPECT_FALSE(SMSIniWriteProfileString("Inbound]\r\n[RELAYCFG", "k", "v"));
  EXPECT_FALSE(SMSIniWriteProfileString(nullptr, "k", "v"));
  // None of the four refused writes touched the file.
  EXPECT_EQ(Read(ini_path()), before);
  std::vector<std::string> lines = ErrorLines::Take();
  // One error line for each refused write; the first gives the reason and the path of the file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("line break"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(ini_path()), std::string::npos) << lines[0];
}

TEST_F(IniTest, UnregisteredFileReadsDefaultsAndRefusesWrites) {
  // The fixture registers only the main file, so the MMSC file has no path.
  EXPECT_EQ(IniPath(IniFile::kMmsc), "");
  char buffer[32];
  MMSCIniGetProfileString("MMSC", "WebPort", "8080", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "8080");
  EXPECT_FALSE(MMSCIniWriteProfileString("MMSC", "WebPort", "1"));
  std::vector<std::string> lines = ErrorLines::Take();
  ASSERT_EQ(lines.size(), 1u);
  // The error line names the section, the key and why the write was refused.
  EXPECT_EQ(lines[0], "user store: cannot set [MMSC] WebPort: no MMSC INI file is registered");
}

TEST_F(IniTest, SharedVolumeFileDefaultsToTheDataRoot) {
  // With nothing registered, the shared-volume file sits in the data root; home_.path() already
  // ends in a separator.
  EXPECT_EQ(IniPath(IniFile::kSharedVolume), home_.path() + "SHAREDVOLUME.INI");
  Write(home_.path() + "SHAREDVOLUME.INI", "[SharedVolume]\r\nMessageIDPrefix=N1-\r\n");
  char buffer[100];
  SharedVolumeIniGetProfileString("SharedVolume", "MessageIDPrefix", "", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "N1-");
  std::string other = home_.path() + "other.ini";
  Write(other, "[SharedVolume]\r\nMessageIDPrefix=N2-\r\n");
  // Registering another file takes effect for the very next read, with no wait for a re-check.
  SharedVolumeIniSetFilename(other.c_str());
  SharedVolumeIniGetProfileString("SharedVolume", "MessageIDPrefix", "", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "N2-");
}

// The gateway's log callback writes to the debug log, which asks the store
// for its directory and settings: reporting must hold no lock and not recurse.
TEST_F(IniTest, LogCallbackMayUseTheStore) {
  // A lambda without captures cannot reach the local vector, so it goes through this static
  // pointer.
  static std::vector<std::string>* seen = nullptr;
  std::vector<std::string> lines;
  seen = &lines;
  UserStoreSetLogCallback([](const char* line) {
    seen->emplace_back(line);
    char buffer[300];
    SMSIniGetProfileString("RELAYCFG", "Debug", "No", buffer, sizeof buffer);
    GetDebugLogDirectory(buffer, sizeof buffer);
  });
  // A directory in place of RELAYCFG.INI makes the read fail, so the default comes back and one
  // error is reported.
  ASSERT_EQ(mkdir(ini_path().c_str(), 0755), 0);  // unreadable as a file
  EXPECT_EQ(Get("RELAYCFG", "Debug", "No"), "No");
  // The callback's own read meets the same broken file, and that nested read adds no second line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is not a regular file"), std::string::npos) << lines[0];

  std::string blocker = home_.path() + "file";
  Write(blocker, "x");
  // A data root below a plain file can never be created as a directory.
  setenv("RELAY_HOME", (blocker + "/home").c_str(), 1);
  // Drops the state so the store reads RELAY_HOME again.
  internal::ResetForTesting();
  lines.clear();
  char buffer[300];
  GetDebugLogDirectory(buffer, sizeof buffer);
  // The directory is still returned, with a trailing slash, even though it could not be created.
  EXPECT_EQ(std::string(buffer), blocker + "/home/");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot create the data directory"), std::string::npos) << lines[0];
  // Cleared before lines goes out of scope.
  seen = nullptr;
}

TEST_F(IniTest, WritersInTwoProcessesLoseNothing) {
  constexpr int kEach = 40;
  // Parent and child both write to the same file, 40 keys each, at the same time.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = "child" + std::to_string(i);
      // gtest assertions cannot report from the child, so a failed write becomes exit status 1.
      if (!SMSIniWriteProfileString("Both", key.c_str(), "c")) _exit(1);
    }
    _exit(0);
  }
  for (int i = 0; i < kEach; ++i) {
    std::string key = "parent" + std::to_string(i);
    ASSERT_TRUE(SMSIniWriteProfileString("Both", key.c_str(), "p"));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Waits so that this process reads the file again and sees the child's writes.
  WaitForRecheck();
  // All 80 keys are distinct, so an update lost between the processes would show as fewer entries.
  EXPECT_EQ(IniSection(IniFile::kMain, "Both").size(), 2u * kEach);
}

}  // namespace
}  // namespace userstore::testing
