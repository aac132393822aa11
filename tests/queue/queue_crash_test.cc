// Crash safety of the queue protocol. Worker processes publish, claim, load,
// retry, fail and complete messages in one queue as fast as they can, and
// are killed with SIGKILL at random moments, again and again. Afterwards
// every file a consumer could pick up must be a complete message (its body
// exactly as published, at most one [ErrorDetail] section, well formed), no
// message may be lost, and no worker may ever have loaded a partial file.
//
// Each message carries its own id in its content. Workers append to a
// journal (single O_APPEND writes, so its order is the order of events):
// "P id" after publishing, "T id" after claiming, "D id" before completing
// or failing for good and "C id" once that succeeded, "R id" after a retry
// record. The checker knows from it which messages must still be queued,
// and that no message was taken again after it was completed (processed
// twice) or is queued again after its completion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/fd.h"
#include "platform/text.h"
#include "service/queue/queue.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

constexpr std::string_view kErrorText = "boom";
constexpr std::string_view kConnection = "crash";

std::string Payload(uint64_t id) {
  std::string s(200 + (id * 7919) % 9000, ' ');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (id + i) % 26);
  return s;
}

std::string Body(uint64_t id) {
  return MessageFileBuilder()
      .Line("PhoneNumber", "+44" + std::to_string(id))
      .Line("Sender", "crash")
      .Data(Payload(id))
      .Line("SubmitUser", "end-" + std::to_string(id))
      .Take();
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "" when `text` is a complete message; otherwise why not. *id receives the
// message's id.
std::string CheckMessage(const std::string& text, uint64_t* id, bool error_copy = false) {
  SmsMessage m = ParseMessage(text);
  if (m.phone_number.rfind("+44", 0) != 0) return "no recipient";
  *id = std::stoull(m.phone_number.substr(3));
  size_t detail = ErrorDetailOffset(text);
  if (text.substr(0, detail) != Body(*id)) return "body differs";
  size_t sections = Occurrences(text, kErrorDetailHeader);
  if (error_copy) return sections == 0 ? "" : "error copy holds a failure record";
  if (sections > 1) return "more than one [ErrorDetail]";
  if (sections == 1) {
    LocalTime when;
    when.year = m.last_retry_time.year;
    when.month = m.last_retry_time.month;
    when.day = m.last_retry_time.day;
    when.hour = m.last_retry_time.hour;
    when.minute = m.last_retry_time.minute;
    when.second = m.last_retry_time.second;
    std::string expected = ErrorDetailSection(
        {.retry_count = m.retry_count, .error_text = kErrorText, .connection = kConnection}, when);
    if (m.retry_count == 0 || text.substr(detail) != expected) return "damaged [ErrorDetail]";
  }
  return "";
}

class Journal {
 public:
  explicit Journal(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  void Note(char kind, uint64_t id) {
    std::string line = std::string(1, kind) + " " + std::to_string(id) + "\n";
    (void)!::write(fd_.get(), line.data(), line.size());
  }

 private:
  UniqueFd fd_;
};

// One worker process; never returns.
[[noreturn]] void Work(const std::string& queue, const std::string& journal_path, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Journal journal(journal_path);
  uint64_t next_id = seed << 24;
  for (;;) {
    if (rng() % 2 == 0) {
      uint64_t id = next_id++;
      std::string sub = rng() % 3 == 0 ? "user" + std::to_string(rng() % 3) : "";
      std::string path = CreateMessageFile(OutboundQueueDirIn(queue, sub, 0, {}), "req", Body(id));
      if (!path.empty()) journal.Note('P', id);
      continue;
    }
    QueueWalk walk;
    if (!walk.Open(queue, "*.REQ").ok()) continue;
    std::string relative;
    for (int taken = 0; taken < 2 && walk.Next(&relative);) {
      fs::ClaimedFile file;
      if (fs::ClaimedFile::Claim(walk.FullPath(relative), &file) != fs::ClaimState::kClaimed)
        continue;
      ++taken;
      std::string text;
      uint64_t id = 0;
      std::string fault = file.ReadAll(&text).ok() ? CheckMessage(text, &id) : "unreadable";
      SmsMessage m = LoadSMSMessage(file);
      if (fault.empty() && m.submit_user != "end-" + std::to_string(id)) fault = "load differs";
      if (!fault.empty()) {
        fprintf(stderr, "worker loaded a bad file %s: %s\n", relative.c_str(), fault.c_str());
        _exit(3);
      }
      journal.Note('T', id);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          journal.Note('D', id);
          if (CompleteMessage(&file).ok()) journal.Note('C', id);
          break;
        case 3:
        case 4:
          journal.Note('D', id);
          if (FailPermanently(&file).ok()) journal.Note('C', id);
          break;
        default:
          if (RecordRetry(&file, {.retry_count = m.retry_count + 1,
                                  .error_text = kErrorText,
                                  .connection = kConnection})
                  .ok())
            journal.Note('R', id);
          break;
      }
    }
  }
}

class CrashTest : public QueueTest {};

TEST_F(CrashTest, KilledWorkersNeverLeaveTruncatedLostOrHalfWrittenMessages) {
  const std::string queue = QueueRoot();
  const std::string journal = tmp() + "journal";
  ASSERT_TRUE(fs::MakeDirs(queue).ok());
  std::mt19937_64 rng(20090608);
  // A backlog, so that the workers find messages of every age to work on.
  {
    Journal seed(journal);
    for (uint64_t id = 1; id <= 300; ++id) {
      ASSERT_NE(CreateMessageFile(queue, "req", Body(id)), "");
      seed.Note('P', id);
    }
  }
  // At least kRounds; on a slow machine (a sanitizer build, other tests at
  // once) workers get less done before they are killed, so rounds go on,
  // up to kMaxRounds, until the journal shows every path below exercised.
  constexpr int kRounds = 200;
  constexpr int kMaxRounds = 2000;
  auto exercised = [&] {
    std::istringstream noted(Read(journal));
    size_t completions = 0, retry_notes = 0;
    char kind;
    uint64_t id;
    while (noted >> kind >> id) {
      completions += kind == 'C';
      retry_notes += kind == 'R';
    }
    return completions > 50 && retry_notes > 50;
  };
  int kills = 0;
  int round = 0;
  for (; round < kRounds || (round < kMaxRounds && !exercised()); ++round) {
    pid_t workers[2];
    for (int w = 0; w < 2; ++w) {
      workers[w] = fork();
      ASSERT_GE(workers[w], 0);
      if (workers[w] == 0) Work(queue, journal, static_cast<uint64_t>(round) * 2 + w + 1);
    }
    // Let them run a random while, then kill each at an independent moment.
    for (pid_t pid : workers) {
      usleep(static_cast<useconds_t>(500 + rng() % 12000));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    for (pid_t pid : workers) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "a worker found a bad file (exit " << WEXITSTATUS(status) << ")";
      ++kills;
    }
  }

  // Every visible file is a complete message or a complete error copy.
  std::map<uint64_t, int> queued;
  size_t with_detail = 0, error_copies = 0, temporaries = 0;
  std::vector<std::string> dirs{""}, names;
  ASSERT_TRUE(fs::ListDir(queue, "*", fs::EntryKind::kDirectory, &names).ok());
  for (const std::string& d : names) dirs.push_back(d + "/");
  for (const std::string& d : dirs) {
    ASSERT_TRUE(fs::ListDir(queue + d, "*", fs::EntryKind::kFile, &names).ok());
    for (const std::string& name : names) {
      std::string text = Read(queue + d + name);
      uint64_t id = 0;
      bool is_copy = EndsWithNoCase(name, ".ERR");
      ASSERT_TRUE(is_copy || EndsWithNoCase(name, ".req")) << d << name;
      std::string fault = CheckMessage(text, &id, is_copy);
      ASSERT_EQ(fault, "") << d << name;
      if (is_copy) {
        ++error_copies;
      } else {
        ++queued[id];
        with_detail += text.find("[ErrorDetail]") != std::string::npos;
      }
    }
    ASSERT_TRUE(fs::ListDir(queue + d, ".~kel*", fs::EntryKind::kFile, &names).ok());
    temporaries += names.size();
  }

  // Nothing lost: a message published and never given up is still queued,
  // exactly once; one that was being completed when its worker died is
  // queued at most once. Nothing done twice: a completed message is never
  // taken again and never queued again.
  std::set<uint64_t> published, ending, completed;
  size_t retries = 0;
  std::istringstream lines(Read(journal));
  char kind;
  uint64_t id;
  while (lines >> kind >> id) {
    switch (kind) {
      case 'P':
        published.insert(id);
        break;
      case 'T':
        EXPECT_EQ(completed.count(id), 0u) << "message " << id << " taken after its completion";
        break;
      case 'D':
        ending.insert(id);
        break;
      case 'C':
        EXPECT_TRUE(completed.insert(id).second) << "message " << id << " completed twice";
        break;
      case 'R':  // noted after the rewritten file is out, so a completion may come first
        ++retries;
        break;
    }
  }
  auto copies_of = [&](uint64_t p) { return queued.count(p) ? queued.at(p) : 0; };
  size_t pending = 0;
  for (uint64_t p : published) {
    if (completed.count(p)) {
      EXPECT_EQ(queued.count(p), 0u) << "message " << p << " came back after its completion";
    } else if (ending.count(p)) {
      EXPECT_LE(copies_of(p), 1) << "message " << p << " duplicated";
    } else {
      ++pending;
      EXPECT_EQ(copies_of(p), 1) << "message " << p << " lost or duplicated";
    }
  }
  for (auto [q, copies] : queued) EXPECT_EQ(copies, 1) << "message " << q << " duplicated";

  // The run must actually have exercised every path.
  EXPECT_EQ(kills, 2 * round);
  EXPECT_GT(published.size(), 400u);  // 300 of them seeded before the workers
  EXPECT_GT(completed.size(), 50u);
  EXPECT_GT(retries, 50u);
  EXPECT_GT(error_copies, 0u);
  printf(
      "published %zu, completed %zu, retry records %zu, still queued %zu (%zu with a retry "
      "record), error copies %zu, stale temporaries %zu\n",
      published.size(), completed.size(), retries, pending, with_detail, error_copies, temporaries);

  // Stale temporaries of killed writes go at the next hourly retention.
  SetNow(time(nullptr) + 2 * 3600);
  RunQueueRetention();
  for (const std::string& d : dirs) {
    ASSERT_TRUE(fs::ListDir(queue + d, ".~kel*", fs::EntryKind::kFile, &names).ok());
    EXPECT_TRUE(names.empty()) << d;
  }
}

}  // namespace
}  // namespace kel::queue
