// relaysvc feeding the fake SMSC of the npm package "smpp" from its bulk and
// delayed queues: a bulk job of 100,000 recipients delivered once each, also
// after the service was killed twice in the middle of the expansion, and
// delayed messages sent when their minute comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

class BulkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
  }
  void TearDown() override {
    // A sanitizer build of the service reports its findings on its output.
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }
  const std::string& home() const { return tmp_.path(); }

  void WriteIni(const std::string& body) {
    std::string text = "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) +
                       "\r\nModem1=SMPP - 127.0.0.1:" + std::to_string(smsc_port_) + "\r\n" + body;
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", text).ok());
  }
  void StartService() {
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
  }
  std::unique_ptr<FakeSmsc> StartSmsc() {
    FakeSmscConfig config;
    config.port = smsc_port_;
    std::string error;
    std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir_.path(), config, &error);
    EXPECT_TRUE(smsc) << error;
    return smsc;
  }
  // "*.req" files in the outbound queue and its sub-queues.
  size_t Queued() const {
    size_t n = 0;
    std::vector<std::string> subs, files;
    (void)fs::ListDir(home() + "Q/", "*", fs::EntryKind::kDirectory, &subs);
    subs.push_back("");
    for (const std::string& sub : subs)
      if (fs::ListDir(home() + "Q/" + sub, "*.REQ", fs::EntryKind::kFile, &files).ok())
        n += files.size();
    return n;
  }
  std::vector<std::string> OutLines(const std::string& needle) const {
    LocalTime t = LocalNow();
    char name[40];
    snprintf(name, sizeof name, "SMSOUT-%04d%02d%02d.LOG", t.year, t.month, t.day);
    std::string text;
    (void)fs::ReadFile(home() + name, &text);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

  TempDir tmp_;
  TempDir smsc_dir_;
  uint16_t smsc_port_ = HeldTcpPort();
  std::unique_ptr<ServiceProcess> svc_;
};

// The job is expanded while the SMSC is still down, so every send happens
// after the kills and a duplicate can only come from the expansion.
TEST_F(BulkServiceTest, HundredThousandRecipientsOnceEachDespiteTwoKills) {
#ifdef KEL_SANITIZED_BUILD
  // The sanitizers slow every file operation down about tenfold: the same
  // job and kill points at a fifth of the size.
  constexpr int kScale = 5;
#else
  constexpr int kScale = 1;
#endif
  constexpr int kRecipients = 100000 / kScale;
  constexpr int kPerList = 10000 / kScale;
  WriteIni("MaxQDirEntries=1000000\r\n");
  std::string job = home() + "BULKQ/JOB/";
  ASSERT_TRUE(fs::MakeDirs(job).ok());
  ASSERT_TRUE(fs::ReplaceFile(job + "M1.REQ", "[SMS]\r\nSender=Kel\r\nData=Bulk hello\r\n").ok());
  for (int list = 0; list < kRecipients / kPerList; ++list) {
    std::string text;
    for (int i = list * kPerList; i < (list + 1) * kPerList; ++i) {
      std::string n = std::to_string(447700000000LL + i);
      text += "B" + n + ".req=" + n + "\r\n";
    }
    char name[32];
    snprintf(name, sizeof name, "R%07d.BLK", list + 1);
    ASSERT_TRUE(fs::ReplaceFile(job + name, text).ok());
  }

  for (size_t kill_at : {size_t{15000 / kScale}, size_t{55000 / kScale}}) {
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return Queued() >= kill_at; }, 120000)) << Queued();
    svc_->Signal(SIGKILL);
    svc_->WaitExit(10000);
  }
  ASSERT_LT(Queued(), size_t{kRecipients}) << "the kills came after the expansion";

  std::unique_ptr<FakeSmsc> smsc = StartSmsc();
  ASSERT_TRUE(smsc);
  StartService();
  // Listing 100,000 files is not free: look twice a second, not every 20 ms.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return !fs::Exists(job) && Queued() == 0;
      },
      600000))
      << Queued() << "\n"
      << svc_->Output().substr(0, 4000);
  ASSERT_TRUE(smsc->WaitFor("submit_sm", kRecipients, 30000));
  std::map<std::string, int> sends;
  for (const JsonValue& r : smsc->RecordsOf("submit_sm"))
    ++sends[r["fields"]["destination_addr"].str()];
  EXPECT_EQ(sends.size(), size_t{kRecipients});
  int wrong = 0;
  for (int i = 0; i < kRecipients; ++i) {
    auto it = sends.find(std::to_string(447700000000LL + i));
    if (it == sends.end() || it->second != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "recipients not sent exactly once";
}

// Delayed files lie in DELAYQ/YYYYMMDD/HHMM/ as the send interface writes
// them: yesterday's go at once, the next minute's within a second of it.
TEST_F(BulkServiceTest, DelayedMessagesGoWhenTheirMinuteComes) {
  std::unique_ptr<FakeSmsc> smsc = StartSmsc();
  ASSERT_TRUE(smsc);
  WriteIni("");
  // A minute's directory as "DATE/HHMM/".
  auto minute_dir = [&](int64_t when) {
    LocalTime t = ToLocal(when);
    char dir[32];
    snprintf(dir, sizeof dir, "%04d%02d%02d/%02d%02d/", t.year, t.month, t.day, t.hour, t.minute);
    return std::string(dir);
  };
  // The service runs first and the files follow, so only writing them must
  // fall before the next minute (the service's start-up need not).
  StartService();
  ASSERT_TRUE(svc_->WaitForOutput("SMPP connection OK", 20000)) << svc_->Output();
  int64_t now = UnixNow();
  if (now % 60 > 50) {
    std::this_thread::sleep_for(std::chrono::seconds(61 - now % 60));
    now = UnixNow();
  }
  int64_t next_minute = now - now % 60 + 60;
  // Each date's tree is made aside and moved in whole: the service removes
  // the empty directories of due dates, so a tree built in place could lose
  // a directory between its making and its file's.
  std::string stage = home() + "stage/";
  auto put = [&](const std::string& dir, const std::string& name, const std::string& to) {
    ASSERT_TRUE(fs::MakeDirs(stage + dir).ok());
    ASSERT_TRUE(
        fs::ReplaceFile(stage + dir + name, "[SMS]\r\nPhoneNumber=" + to + "\r\nData=x\r\n").ok());
  };
  put(minute_dir(next_minute), "NEXT1.req", "447700900002");
  put(minute_dir(next_minute), "NEXT2.req", "447700900003");
  put(minute_dir(now - 86400), "PAST.req", "447700900001");
  ASSERT_TRUE(fs::MakeDirs(home() + "Q/DELAYQ").ok());
  for (int64_t when : {next_minute, now - 86400}) {
    std::string date = minute_dir(when).substr(0, 8);
    ASSERT_EQ(::rename((stage + date).c_str(), (home() + "Q/DELAYQ/" + date).c_str()), 0) << date;
  }
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 1, 20000)) << svc_->Output();
  EXPECT_LT(UnixNow(), next_minute) << "the past message waited";
  EXPECT_EQ(smsc->RecordsOf("submit_sm").size(), 1u);
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 3, 90000));
  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  EXPECT_EQ(submits[0]["fields"]["destination_addr"].str(), "447700900001");
  // The log line's time (to the second) is the first second of the minute.
  LocalTime due = ToLocal(next_minute);
  char stamp[16];
  snprintf(stamp, sizeof stamp, " %02d:%02d:0", due.hour, due.minute);
  for (const char* to : {"447700900002", "447700900003"}) {
    std::vector<std::string> lines;
    WaitUntil([&] { return (lines = OutLines(to)).size() == 1; }, 5000);
    ASSERT_EQ(lines.size(), 1u) << to;
    size_t at = lines[0].find(stamp);
    ASSERT_NE(at, std::string::npos) << lines[0];
    EXPECT_LE(lines[0][at + 8] - '0', 1) << lines[0];  // at :00 or :01
  }
}

}  // namespace
}  // namespace kel::testing
