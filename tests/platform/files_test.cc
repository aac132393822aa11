#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"

namespace kel::fs {
namespace {

using kel::testing::TempDir;

TEST(FilesTest, WildcardMatchIgnoresCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.REQ", "0000ABCD.req", true},
      {"*.REQ", "0000ABCD.REQ", true},
      {"*.REQ", "0000ABCD.REQX", false},
      {"SMS*.LOG", "smsout-20090101.log", true},
      {"R*.BLK", "R0000001.BLK", true},
      {"*.D2?", "X.D2A", true},
      {"*.D2?", "X.D2", false},
      {"*.*", "noextension", true},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(FilesTest, PublishNeverReplaces) {
  TempDir dir;
  std::string path = dir / "00000001.REQ";
  EXPECT_EQ(PublishNew(path, "first"), PublishResult::kPublished);
  EXPECT_EQ(PublishNew(path, "second"), PublishResult::kExists);
  std::string content;
  ASSERT_TRUE(ReadFile(path, &content).ok());
  EXPECT_EQ(content, "first");
  // Nothing but the published file is left in the directory.
  std::vector<std::string> names;
  ASSERT_TRUE(ListDir(dir.path(), ".~kel*", EntryKind::kAny, &names).ok());
  EXPECT_TRUE(names.empty());
}

TEST(FilesTest, PublishIntoMissingDirectoryFailsClearly) {
  TempDir dir;
  Status err;
  EXPECT_EQ(PublishNew(dir / "missing/x.REQ", "x", &err), PublishResult::kError);
  EXPECT_EQ(err.code(), ENOENT);
  ASSERT_TRUE(MakeDirs(dir / "missing/deeper/").ok());
  EXPECT_EQ(PublishNew(dir / "missing/deeper/x.REQ", "x"), PublishResult::kPublished);
}

TEST(FilesTest, ClaimIsExclusiveAndCompletionRemoves) {
  TempDir dir;
  std::string path = dir / "A.REQ";
  ASSERT_EQ(PublishNew(path, "[SMS]\r\n"), PublishResult::kPublished);
  ClaimedFile first, second;
  ASSERT_EQ(ClaimedFile::Claim(path, &first), ClaimState::kClaimed);
  EXPECT_EQ(ClaimedFile::Claim(path, &second), ClaimState::kBusy);
  ASSERT_TRUE(first.Complete().ok());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ClaimedFile::Claim(path, &second), ClaimState::kGone);
}

TEST(FilesTest, FileEndedBetweenOpenAndLockIsPassedOver) {
  // A consumer that opened the file before its holder completed or rewrote
  // it must find it gone once it has the lock (the link check), and a later
  // claim takes the rewritten file.
  struct Case {
    const char* what;
    Status (*end)(ClaimedFile*);
    bool exists_after;
  } cases[] = {
      {"completed", [](ClaimedFile* c) { return c->Complete(); }, false},
      {"rewritten", [](ClaimedFile* c) { return c->Rewrite("retry"); }, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir / "B.REQ";
    ASSERT_EQ(PublishNew(path, "x"), PublishResult::kPublished);
    ClaimedFile holder, late;
    ASSERT_EQ(ClaimedFile::Claim(path, &holder), ClaimState::kClaimed);
    auto holder_ends = [&] { ASSERT_TRUE(c.end(&holder).ok()) << c.what; };
    EXPECT_EQ(ClaimedFile::Claim(path, &late, nullptr, holder_ends), ClaimState::kGone) << c.what;
    EXPECT_FALSE(late.held()) << c.what;
    EXPECT_EQ(Exists(path), c.exists_after) << c.what;
    if (c.exists_after) {
      EXPECT_EQ(ClaimedFile::Claim(path, &late), ClaimState::kClaimed) << c.what;
    }
  }
}

TEST(FilesTest, RewriteReplacesContentAndReleases) {
  TempDir dir;
  std::string path = dir / "C.REQ";
  ASSERT_EQ(PublishNew(path, "old"), PublishResult::kPublished);
  ClaimedFile c;
  ASSERT_EQ(ClaimedFile::Claim(path, &c), ClaimState::kClaimed);
  ASSERT_TRUE(c.Rewrite("new content").ok());
  EXPECT_FALSE(c.held());
  std::string content;
  ASSERT_TRUE(ReadFile(path, &content).ok());
  EXPECT_EQ(content, "new content");
  ClaimedFile again;
  EXPECT_EQ(ClaimedFile::Claim(path, &again), ClaimState::kClaimed);
}

TEST(FilesTest, TwoThreadsClaimingOneFileExactlyOneWins) {
  TempDir dir;
  for (int round = 0; round < 200; ++round) {
    std::string path = dir / ("R" + std::to_string(round) + ".REQ");
    ASSERT_EQ(PublishNew(path, "x"), PublishResult::kPublished);
    std::atomic<int> wins{0};
    auto worker = [&] {
      ClaimedFile c;
      if (ClaimedFile::Claim(path, &c) == ClaimState::kClaimed) {
        ++wins;
        ASSERT_TRUE(c.Complete().ok());
      }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
  }
}

// What any other claimant sees: true when it could take the file now.
bool OtherClaimantCouldTake(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool took = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return took;
}

TEST(FilesTest, HandOffGoesToTheFirstClaimHereAndIsBusyForOthers) {
  TempDir dir;
  std::string path = dir / "H.REQ";
  std::string content = "[SMS]\r\nPhoneNumber=447700900123\r\nData=hand off\r\n";
  ASSERT_EQ(PublishForHandOff(path, content), PublishResult::kPublished);
  std::string on_disk;
  ASSERT_TRUE(ReadFile(path, &on_disk).ok());
  EXPECT_EQ(on_disk, content);  // the file is the durable record, complete at once
  EXPECT_FALSE(OtherClaimantCouldTake(path));

  ClaimedFile taken;
  ASSERT_EQ(ClaimedFile::Claim(path, &taken), ClaimState::kClaimed);
  ASSERT_NE(taken.preloaded(), nullptr);
  EXPECT_EQ(*taken.preloaded(), content);
  EXPECT_EQ(taken.size_at_claim(), static_cast<off_t>(content.size()));
  std::string via_fd;
  ASSERT_TRUE(taken.ReadAll(&via_fd).ok());
  EXPECT_EQ(via_fd, content);
  ClaimedFile second;
  EXPECT_EQ(ClaimedFile::Claim(path, &second), ClaimState::kBusy);  // taken over once only
  ASSERT_TRUE(taken.Complete().ok());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ClaimedFile::Claim(path, &second), ClaimState::kGone);
  EXPECT_EQ(PublishForHandOff(dir / "H.REQ", "x"), PublishResult::kPublished);
  EXPECT_EQ(PublishForHandOff(dir / "H.REQ", "y"), PublishResult::kExists);
  ClaimedFile again;  // leaves no file waiting for the next test
  EXPECT_EQ(ClaimedFile::Claim(dir / "H.REQ", &again), ClaimState::kClaimed);
}

// A waiting file that someone else removes, and a new file under its name:
// the claim gets the new file, never the removed one's content.
TEST(FilesTest, HandOffOfARemovedFileIsNotMistakenForItsSuccessor) {
  TempDir dir;
  std::string path = dir / "R.REQ";
  ASSERT_EQ(PublishForHandOff(path, "old"), PublishResult::kPublished);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(PublishForHandOff(path, "new"), PublishResult::kPublished);
  ClaimedFile taken;
  ASSERT_EQ(ClaimedFile::Claim(path, &taken), ClaimState::kClaimed);
  std::string content;
  ASSERT_TRUE(taken.ReadAll(&content).ok());
  EXPECT_EQ(content, "new");
  ASSERT_TRUE(taken.Complete().ok());
  ClaimedFile none;
  EXPECT_EQ(ClaimedFile::Claim(path, &none), ClaimState::kGone);
}

TEST(FilesTest, HandOffsNobodyTakesAreLetGo) {
  TempDir dir;
  const int held = static_cast<int>(MaxHandOffs());
  ASSERT_GE(held, 1);
  auto name = [&](int i) { return dir / (std::to_string(i) + ".REQ"); };
  // Beyond the ones that may wait, files are published unheld.
  for (int i = 0; i <= held; ++i)
    ASSERT_EQ(PublishForHandOff(name(i), "x"), PublishResult::kPublished);
  EXPECT_FALSE(OtherClaimantCouldTake(name(0)));
  EXPECT_FALSE(OtherClaimantCouldTake(name(held - 1)));
  EXPECT_TRUE(OtherClaimantCouldTake(name(held)));
  // After a second the waiting ones are let go and any claimant may have them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ReleaseStaleHandOffs();
  for (int i = 0; i < held; ++i) EXPECT_TRUE(OtherClaimantCouldTake(name(i))) << i;
  ClaimedFile plain;
  ASSERT_EQ(ClaimedFile::Claim(name(1), &plain), ClaimState::kClaimed);
  EXPECT_EQ(plain.preloaded(), nullptr);
}

TEST(FilesTest, TwoProcessesClaimingFilesEachWonOnce) {
  TempDir dir;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(PublishNew(dir / (std::to_string(i) + ".REQ"), "x"), PublishResult::kPublished);
  // Each process claims what it can and records its wins as marker files.
  auto consume = [&](const char* who) {
    for (int i = 0; i < kFiles; ++i) {
      std::string path = dir / (std::to_string(i) + ".REQ");
      ClaimedFile c;
      if (ClaimedFile::Claim(path, &c) == ClaimState::kClaimed) {
        if (PublishNew(dir / (std::to_string(i) + "." + who), "") != PublishResult::kPublished)
          _exit(3);
        if (!c.Complete().ok()) _exit(4);
      }
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    consume("child");
    _exit(0);
  }
  consume("parent");
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < kFiles; ++i) {
    bool by_parent = Exists(dir / (std::to_string(i) + ".parent"));
    bool by_child = Exists(dir / (std::to_string(i) + ".child"));
    EXPECT_TRUE(by_parent != by_child) << "file " << i;
  }
}

TEST(FilesTest, ListingWhileProducingNeverShowsPartialFiles) {
  TempDir dir;
  std::atomic<bool> done{false};
  // Large files make a torn write likely if publishing were not atomic.
  std::string body(256 * 1024, 'x');
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      std::string content = body + "END" + std::to_string(i);
      ASSERT_EQ(PublishNew(dir / (std::to_string(i) + ".REQ"), content), PublishResult::kPublished);
    }
    done = true;
  });
  int checked = 0;
  while (!done || checked == 0) {
    std::vector<std::string> names;
    ASSERT_TRUE(ListDir(dir.path(), "*.REQ", EntryKind::kFile, &names).ok());
    for (const std::string& name : names) {
      std::string content;
      ASSERT_TRUE(ReadFile(dir / name, &content).ok());
      std::string expected_end = "END" + name.substr(0, name.size() - 4);
      ASSERT_EQ(content.size(), body.size() + expected_end.size()) << name;
      ASSERT_EQ(content.substr(body.size()), expected_end);
      ++checked;
    }
  }
  producer.join();
  EXPECT_GT(checked, 0);
}

TEST(FilesTest, ListDirFiltersKinds) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "SUBQ").ok());
  ASSERT_EQ(PublishNew(dir / "x.req", ""), PublishResult::kPublished);
  std::vector<std::string> names;
  ASSERT_TRUE(ListDir(dir.path(), "*", EntryKind::kDirectory, &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"SUBQ"});
  ASSERT_TRUE(ListDir(dir.path(), "*.REQ", EntryKind::kFile, &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"x.req"});
  EXPECT_FALSE(ListDir(dir / "absent", "*", EntryKind::kAny, &names).ok());
}

TEST(FilesTest, BirthTimeIsRecent) {
  TempDir dir;
  ASSERT_EQ(PublishNew(dir / "t", "x"), PublishResult::kPublished);
  int64_t born = 0;
  ASSERT_TRUE(BirthTime(dir / "t", &born));
  EXPECT_LE(std::abs(born - static_cast<int64_t>(time(nullptr))), 5);
  EXPECT_FALSE(BirthTime(dir / "none", &born));
}

TEST(FilesTest, LockFileIsExclusive) {
  TempDir dir;
  LockFile a, b;
  bool busy = false;
  ASSERT_TRUE(a.TryLock(dir / "LOCK.LCK", &busy));
  EXPECT_FALSE(b.TryLock(dir / "LOCK.LCK", &busy));
  EXPECT_TRUE(busy);
  a.UnlinkAndUnlock();
  EXPECT_FALSE(Exists(dir / "LOCK.LCK"));
  EXPECT_TRUE(b.TryLock(dir / "LOCK.LCK", &busy));
}

TEST(FilesTest, SmallWrappersReportErrorsAsValues) {
  TempDir dir;
  std::string file = dir / "A.TXT", link = dir / "LINK";
  ASSERT_TRUE(ReplaceFile(file, "kept").ok());
  ASSERT_TRUE(TouchFile(file).ok());  // an existing file keeps its content
  std::string content;
  ASSERT_TRUE(ReadFile(file, &content).ok());
  EXPECT_EQ(content, "kept");

  UniqueFd append = OpenFile(file, OpenMode::kAppendCreate);
  ASSERT_TRUE(append.valid());
  ASSERT_TRUE(WriteAllFd(append.get(), "+").ok());
  ASSERT_TRUE(ReadFile(file, &content).ok());
  EXPECT_EQ(content, "kept+");

  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  Status error;
  EXPECT_FALSE(OpenFile(link, OpenMode::kReadNoFollow, &error).valid());
  EXPECT_EQ(error.code(), ELOOP);
  EXPECT_FALSE(OpenFile(dir / "NONE", OpenMode::kReadWrite, &error).valid());
  EXPECT_EQ(error.code(), ENOENT);

  ASSERT_TRUE(RenameFile(file, dir / "B.TXT").ok());
  EXPECT_TRUE(RemoveFile(dir / "B.TXT").ok());
  EXPECT_EQ(RemoveFile(dir / "B.TXT").code(), ENOENT);
  ASSERT_TRUE(MakeDirs(dir / "SUB/").ok());
  ASSERT_TRUE(TouchFile(dir / "SUB/X").ok());
  EXPECT_EQ(RemoveEmptyDir(dir / "SUB").code(), ENOTEMPTY);
  ASSERT_TRUE(RemoveFile(dir / "SUB/X").ok());
  EXPECT_TRUE(RemoveEmptyDir(dir / "SUB").ok());
}

// Every name in `dir`, hidden temporaries included, with its content.
std::map<std::string, std::string> DirContents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string text;
    (void)ReadFile(e.path().string(), &text);
    out[e.path().filename().string()] = text;
  }
  return out;
}

TEST(FilesTest, AFailedWriteLinkOrSyncLeavesNothingHalfDoneAndIsReported) {
  using kel::testing::FileFaults;
  struct Case {
    const char* what;
    FileOp op;
    std::function<Status(const std::string& path)> act;
  };
  auto publish = [](auto fn) {
    return [fn](const std::string& path) {
      Status st;
      PublishResult r = fn(path, "new message", &st);
      if (r == PublishResult::kPublished) return Status::Ok();
      return st.ok() ? Status::Error(EEXIST, "exists") : st;
    };
  };
  auto rewrite = [](const std::string& path) {
    ClaimedFile c;
    if (ClaimedFile::Claim(path, &c) != ClaimState::kClaimed) return Status::Error(EBUSY, "claim");
    return c.Rewrite("new message");
  };
  auto sync = [](const std::string& path) {
    UniqueFd fd = OpenFile(path, OpenMode::kReadWrite);
    return SyncData(fd.get());
  };
  const Case cases[] = {
      {"publish, write fails", FileOp::kWrite, publish(PublishNew)},
      {"publish, link fails", FileOp::kLink, publish(PublishNew)},
      {"hand-off publish, write fails", FileOp::kWrite, publish(PublishForHandOff)},
      {"hand-off publish, link fails", FileOp::kLink, publish(PublishForHandOff)},
      {"replace, write fails", FileOp::kWrite,
       [](const std::string& path) { return ReplaceFile(path, "new message"); }},
      {"replace, rename fails", FileOp::kLink,
       [](const std::string& path) { return ReplaceFile(path, "new message"); }},
      {"retry rewrite, write fails", FileOp::kWrite, rewrite},
      {"retry rewrite, rename fails", FileOp::kLink, rewrite},
      {"flush fails", FileOp::kSync, sync},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The file a replacement or rewrite works on; a publish takes a new name.
    bool on_existing = c.op == FileOp::kSync || c.what[0] == 'r';
    std::string path = dir / (on_existing ? "OLD.REQ" : "NEW.REQ");
    ASSERT_EQ(PublishNew(dir / "OLD.REQ", "old message"), PublishResult::kPublished);
    auto before = DirContents(dir.path());
    {
      FileFaults full(c.op, dir.path());
      Status st = c.act(path);
      EXPECT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.code(), ENOSPC) << c.what << ": " << st.message();
      EXPECT_GE(full.failed(), 1) << c.what;
      ReleaseStaleHandOffs();
      EXPECT_EQ(DirContents(dir.path()), before) << c.what;
    }
    // Once the disk has room again the same operation goes through.
    ASSERT_TRUE(c.act(path).ok()) << c.what;
    if (c.op == FileOp::kSync) continue;
    auto after = DirContents(dir.path());
    EXPECT_EQ(after.size(), on_existing ? 1u : 2u) << c.what;
    EXPECT_EQ(after[BaseName(path).data()], "new message") << c.what;
  }
}

TEST(FilesTest, FaultsCountOnlyTheirKindUnderTheirPrefix) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "Q").ok());
  ASSERT_TRUE(MakeDirs(dir / "OTHER").ok());
  kel::testing::FileFaults third_write(FileOp::kWrite, dir / "Q/", 3);
  EXPECT_EQ(PublishNew(dir / "OTHER/A", "a"), PublishResult::kPublished);
  EXPECT_EQ(PublishNew(dir / "Q/A", "a"), PublishResult::kPublished);
  EXPECT_EQ(PublishNew(dir / "Q/B", "b"), PublishResult::kPublished);
  Status st;
  EXPECT_EQ(PublishNew(dir / "Q/C", "c", &st), PublishResult::kError);
  EXPECT_EQ(st.code(), ENOSPC);
  EXPECT_FALSE(Exists(dir / "Q/C"));
  EXPECT_EQ(third_write.failed(), 1);
}

// The change stamp of the caches (INI files, certificates, page templates,
// the SMPP options): a rewrite that keeps size and modification time, and a
// file replaced under the same name, are both changes; an untouched file and
// an absent one are not.
TEST(FileStampTest, SeesRewritesThatKeepSizeAndTimeAndReplacedFiles) {
  TempDir dir;
  std::string path = dir.path() + "stamped.ini";
  EXPECT_EQ(StampOf(path), FileStamp{});
  EXPECT_FALSE(StampOf(path).exists);
  ASSERT_TRUE(ReplaceFile(path, "Key=1\r\n").ok());
  FileStamp first = StampOf(path);
  EXPECT_TRUE(first.exists);
  EXPECT_EQ(StampOf(path), first);

  // Same size, modification time set back: only the change time moves.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), "Key=2\r\n", 7, 0), 7);
  timespec times[2] = {first.mtime, first.mtime};
  ASSERT_EQ(::futimens(fd.get(), times), 0);
  fd.reset();
  FileStamp rewritten = StampOf(path);
  EXPECT_EQ(rewritten.size, first.size);
  EXPECT_EQ(rewritten.mtime.tv_nsec, first.mtime.tv_nsec);
  EXPECT_EQ(rewritten.mtime.tv_sec, first.mtime.tv_sec);
  EXPECT_FALSE(rewritten == first);

  std::string other = dir.path() + "other.ini";
  ASSERT_TRUE(ReplaceFile(other, "Key=3\r\n").ok());
  ASSERT_TRUE(RenameFile(other, path).ok());
  EXPECT_NE(StampOf(path).ino, rewritten.ino);
  EXPECT_FALSE(StampOf(path) == rewritten);
}

}  // namespace
}  // namespace kel::fs
