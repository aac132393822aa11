// relaysvc with a windowed SMPP connection ("WindowSize") against the fake
// SMSC of the npm package "smpp": how many submits are in flight, answers in
// any order or none at all, throttling, a dropped link, a killed service and
// the send limit. Every message is accounted for three ways: the queue
// files, the SMSOUT lines and the SMSC's own record of what it accepted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>

#include "pdulink/pdulink.h"
#include "tests/connections/service_fixture.h"

namespace kel::testing {
namespace {

class WindowInteropTest : public ServiceInteropTest {
 protected:
  // `count` messages to 4477000000nn; returns their paths.
  std::vector<std::string> PublishMany(int count, int first = 0) {
    std::vector<std::string> paths;
    for (int i = first; i < first + count; ++i) {
      char name[32], to[32];
      snprintf(name, sizeof name, "%08X.req", i + 1);
      snprintf(to, sizeof to, "4477%08d", i);
      paths.push_back(Publish(name, Text(to, "window test")));
    }
    return paths;
  }
  void WriteWindowIni(const std::string& name, int window, const std::string& section_extra = "",
                      const std::string& main_extra = "") {
    WriteIni("Modem1=" + name + "\r\nRetryDelay=1\r\nInitRetryDelay=1\r\nInitRetryDelayMax=1\r\n" +
             main_extra + "[" + name + "]\r\nWindowSize=" + std::to_string(window) + "\r\n" +
             section_extra);
  }
  // Destination -> how many times the SMSC accepted it.
  static std::map<std::string, int> Accepted(const FakeSmsc& smsc) {
    std::map<std::string, int> out;
    for (const JsonValue& r : smsc.RecordsOf("accepted"))
      ++out[r["fields"]["destination_addr"].str()];
    return out;
  }
  static int MaxInFlight(const FakeSmsc& smsc) {
    int most = 0;
    for (const JsonValue& r : smsc.RecordsOf("submit_sm"))
      most = std::max(most, static_cast<int>(r["in_flight"].num()));
    return most;
  }
  static std::vector<double> SubmitTimes(const FakeSmsc& smsc) {
    std::vector<double> out;
    for (const JsonValue& r : smsc.RecordsOf("submit_sm")) out.push_back(r["at_ms"].num());
    return out;
  }
  bool QueueEmpty(int timeout_ms) {
    return WaitUntil(
        [&] {
          std::vector<std::string> left;
          (void)fs::ListDir(Queue(), "*.req", fs::EntryKind::kFile, &left);
          return left.empty();
        },
        timeout_ms);
  }
  // Every one of `count` messages was accepted at least once, the SMSC's
  // duplicates are at most `max_duplicates`, and the queue holds no copy
  // of a failed message.
  void ExpectEachDelivered(const FakeSmsc& smsc, int count, int max_duplicates) {
    std::map<std::string, int> accepted = Accepted(smsc);
    int duplicates = 0;
    for (const auto& [to, n] : accepted) duplicates += n - 1;
    EXPECT_EQ(accepted.size(), static_cast<size_t>(count));
    EXPECT_LE(duplicates, max_duplicates);
    std::vector<std::string> failed;
    (void)fs::ListDir(Queue(), "*.ERR", fs::EntryKind::kFile, &failed);
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed copies";
  }
  void ExpectThrottlePause(const char* helper);
  // One "OK" line per message of the SMSOUT log, each naming the id the
  // SMSC gave for that destination.
  void ExpectOneOkLineEach(const FakeSmsc& smsc, const std::string& name, int count) {
    std::vector<std::string> ok = OutLinesWhen("OK -- " + name, static_cast<size_t>(count));
    EXPECT_EQ(ok.size(), static_cast<size_t>(count));
    std::map<std::string, std::string> id_of;
    for (const JsonValue& r : smsc.RecordsOf("accepted"))
      id_of[r["fields"]["destination_addr"].str()] = r["fields"]["message_id"].str();
    for (const std::string& line : ok) {
      size_t at = line.find(",4477");
      ASSERT_NE(at, std::string::npos) << line;
      std::string to = line.substr(at + 1, 12);
      EXPECT_NE(line.find(id_of[to]), std::string::npos) << line;
    }
  }
};

TEST_F(WindowInteropTest, TenInFlightAgainstASlowSmscBeatsOneAtATime) {
  constexpr int kMessages = 60;
  FakeSmscConfig config;
  config.response_delay_ms = 20;
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  double span[2] = {0, 0};
  for (int window : {0, 10}) {
    size_t before = smsc->RecordsOf("submit_sm").size();
    // "SMPPNoDelay" is on by default: the second submit of a burst never
    // waits for the SMSC's delayed acknowledgement of the first.
    WriteWindowIni(name, window, "", "DebugAsyncSMPP=1\r\n");
    std::vector<std::string> files = PublishMany(kMessages, window * 1000);
    StartService(1);
    ASSERT_TRUE(Gone(files, 60000)) << svc_->Output();
    StopService();
    std::vector<double> at = SubmitTimes(*smsc);
    ASSERT_EQ(at.size(), before + kMessages);
    span[window ? 1 : 0] = at.back() - at[before];
  }
  printf("%d submits, 20 ms answers: window 0 took %.0f ms, window 10 took %.0f ms (x%.1f)\n",
         kMessages, span[0], span[1], span[0] / std::max(span[1], 1.0));
  EXPECT_EQ(MaxInFlight(*smsc), 10);
  EXPECT_GT(span[0], 3 * span[1]);  // loosely: the benchmark carries the figures
  ExpectEachDelivered(*smsc, 2 * kMessages, 0);
  ExpectOneOkLineEach(*smsc, name, 2 * kMessages);
  EXPECT_FALSE(OutLines("ms wait time for SMPP window size 10").empty());
}

TEST_F(WindowInteropTest, AnswersInAnyOrderStrayOrNackedReachTheirOwnFiles) {
  constexpr int kMessages = 30;
  FakeSmscConfig config;
  config.hold_batches = 10;  // answered ten at a time, last first
  config.actions = {{3, "unknown"}, {7, "nack"}};
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteWindowIni(name, 10, "CommandTimeout=2\r\n");
  std::vector<std::string> files = PublishMany(kMessages);
  StartService(1);
  ASSERT_TRUE(Gone(files, 60000)) << svc_->Output();

  EXPECT_EQ(MaxInFlight(*smsc), 10);
  ExpectEachDelivered(*smsc, kMessages, 0);
  ExpectOneOkLineEach(*smsc, name, kMessages);
  // Only the nacked message went twice: the generic_nack refused it at once
  // (with its status) and it was retried.
  EXPECT_EQ(smsc->RecordsOf("submit_sm").size(), static_cast<size_t>(kMessages + 1));
  std::vector<std::string> retried = OutLinesWhen("Retry Pending - ", 1);
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_NE(retried[0].find(SMPPErrorText(0x08)), std::string::npos) << retried[0];
  std::string nacked = smsc->RecordsOf("submit_sm")[6]["fields"]["destination_addr"].str();
  EXPECT_NE(retried[0].find("," + nacked + ","), std::string::npos) << retried[0];
}

// A window larger than 255 against an SMSC that holds 300 answers and gives
// them last first: every submit in flight has a number of its own (never
// 0), so every answer reaches its own message and every OK line names the
// id the SMSC gave for that message's recipient.
TEST_F(WindowInteropTest, ThreeHundredInFlightAnsweredInReverseKeepTheirOwnIds) {
  constexpr int kMessages = 600;
  FakeSmscConfig config;
  config.hold_batches = 300;
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteWindowIni(name, 300, "CommandTimeout=60\r\n", "SMPPNoDelay=1\r\n");
  std::vector<std::string> files = PublishMany(kMessages);
  StartService(1);
  ASSERT_TRUE(Gone(files, 120000)) << svc_->Output();

  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  ASSERT_EQ(submits.size(), static_cast<size_t>(kMessages));
  std::map<double, int> uses;
  for (const JsonValue& r : submits) ++uses[r["sequence_number"].num()];
  EXPECT_EQ(uses.size(), static_cast<size_t>(kMessages)) << "a sequence number was used twice";
  EXPECT_EQ(uses.count(0), 0u);
  EXPECT_GT(MaxInFlight(*smsc), 255);
  ExpectEachDelivered(*smsc, kMessages, 0);
  ExpectOneOkLineEach(*smsc, name, kMessages);
}

// With "SmppSubmitAsyncHelperThread" `helper`: a throttle answered in the
// middle of a batch pauses the whole window.
void WindowInteropTest::ExpectThrottlePause(const char* helper) {
  constexpr int kMessages = 30;
  FakeSmscConfig config;
  config.hold_batches = 10;
  config.status_sequence.assign(15, 0);
  config.status_sequence[14] = 0x58;  // the fifteenth answer, in the middle of a batch
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteWindowIni(
      name, 10, "",
      "SMPPThrottleErrorDelay=2\r\nSmppSubmitAsyncHelperThread=" + std::string(helper) + "\r\n");
  std::vector<std::string> files = PublishMany(kMessages);
  StartService(1);
  ASSERT_TRUE(Gone(files, 60000)) << svc_->Output();

  ExpectEachDelivered(*smsc, kMessages, 0);
  ExpectOneOkLineEach(*smsc, name, kMessages);
  EXPECT_EQ(smsc->RecordsOf("submit_sm").size(), static_cast<size_t>(kMessages + 1));
  EXPECT_EQ(OutLinesWhen("Retry Pending - " + std::string(SMPPErrorText(0x58)), 1).size(), 1u);
  // After the throttle no submit goes out for the pause, however many
  // answers for earlier submits arrive meanwhile.
  std::vector<double> at = SubmitTimes(*smsc);
  double longest = 0;
  size_t after = 0;
  for (size_t i = 1; i < at.size(); ++i)
    if (at[i] - at[i - 1] > longest) longest = at[i] - at[i - 1], after = i;
  EXPECT_GE(longest, 1900);
  EXPECT_GE(after, 20u);  // the throttle came with the second batch of answers
}

// The connection thread finishes the answered files itself.
TEST_F(WindowInteropTest, ThrottlePausesTheWholeWindow) { ExpectThrottlePause("0"); }

// The companion thread finishes them, woken by the connection thread.
TEST_F(WindowInteropTest, ThrottlePausesTheWholeWindowWithTheCompanion) {
  ExpectThrottlePause("Yes");
}

TEST_F(WindowInteropTest, RejectListMakesAnAnsweredCodePermanent) {
  FakeSmscConfig config;
  config.reject = {{"447700000001", 0xFE}, {"447700000002", 0x45}};
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteWindowIni(name, 10, "",
                 "SMPPRejectErrorCodes=0x45; 0x00fe\r\nSmppSubmitAsyncHelperThread=0\r\n");
  std::vector<std::string> files = PublishMany(4);
  StartService(1);
  ASSERT_TRUE(Gone(files, 30000)) << svc_->Output();
  EXPECT_EQ(smsc->RecordsOf("submit_sm").size(), 4u);  // no retries
  EXPECT_TRUE(fs::Exists(Queue() + "00000002.ERR"));
  EXPECT_TRUE(fs::Exists(Queue() + "00000003.ERR"));
  EXPECT_EQ(
      OutLinesWhen(",447700000001," + std::string(SMPPErrorText(0xFE)) + " -- " + name, 1).size(),
      1u);
  EXPECT_EQ(OutLinesWhen("OK -- " + name, 2).size(), 2u);
}

TEST_F(WindowInteropTest, DroppedLinkWithAFullWindowRetriesWhatWasInFlight) {
  constexpr int kMessages = 60;
  FakeSmscConfig config;
  config.response_delay_ms = 100;
  config.actions = {{25, "drop"}};
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteWindowIni(name, 10);
  std::vector<std::string> files = PublishMany(kMessages);
  StartService(1);
  ASSERT_TRUE(Gone(files, 60000)) << svc_->Output();

  EXPECT_EQ(MaxInFlight(*smsc), 10);
  ExpectEachDelivered(*smsc, kMessages, 0);
  ExpectOneOkLineEach(*smsc, name, kMessages);
  // The window at the drop (sent, some of it never read by the SMSC) was
  // abandoned and retried: each message of it sent again once; nothing
  // outside it was retried.
  size_t unanswered = smsc->RecordsOf("submit_sm").size() - kMessages;
  std::vector<std::string> retried = OutLines("Retry Pending - ");
  EXPECT_GE(unanswered, 1u);
  EXPECT_LE(unanswered, retried.size());
  EXPECT_LE(retried.size(), 11u);  // the window, and a submit tried on the dead link
  EXPECT_GE(Count(svc_->Output(), "SMPP connection OK"), 2);
}

TEST_F(WindowInteropTest, KilledWithAFullWindowRepeatsAtMostTheWindow) {
  constexpr int kMessages = 200;
  FakeSmscConfig config;
  config.response_delay_ms = 50;
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteWindowIni(name, 10);
  PublishMany(kMessages);
  StartService(1);
  ASSERT_TRUE(smsc->WaitFor("submit_sm", kMessages / 3, 60000));
  svc_->Signal(SIGKILL);
  svc_->WaitExit(10000);
  size_t at_kill = smsc->RecordsOf("submit_sm").size();

  StartService(1);
  ASSERT_TRUE(QueueEmpty(120000)) << svc_->Output();
  std::map<std::string, int> accepted = Accepted(*smsc);
  int duplicates = 0;
  for (const auto& [to, n] : accepted) duplicates += n - 1;
  printf("killed after %zu submits; %zu submits in all, %zu accepted once or more, %d repeated\n",
         at_kill, smsc->RecordsOf("submit_sm").size(), accepted.size(), duplicates);
  ExpectEachDelivered(*smsc, kMessages, 10);
  // What went out twice is at most the window at the kill.
  EXPECT_LE(smsc->RecordsOf("submit_sm").size(), static_cast<size_t>(kMessages + 10));
  // Each file has one OK line at most; those sent before the kill and never
  // finished have none in the first run and one in the second.
  std::vector<std::string> ok = OutLinesWhen("OK -- " + name, kMessages);
  std::map<std::string, int> per_file;
  for (const std::string& line : ok) ++per_file[line.substr(line.find(",4477") + 1, 12)];
  EXPECT_EQ(per_file.size(), static_cast<size_t>(kMessages));
  for (const auto& [to, n] : per_file) EXPECT_EQ(n, 1) << to;
}

TEST_F(WindowInteropTest, SendLimitHoldsTheRateOverFiveSeconds) {
  constexpr int kMessages = 101;  // 100 intervals of 50 ms
  std::unique_ptr<FakeSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteWindowIni(name, 10, "SMSCSendLimit=20\r\n");
  std::vector<std::string> files = PublishMany(kMessages);
  StartService(1);
  ASSERT_TRUE(Gone(files, 60000)) << svc_->Output();
  std::vector<double> at = SubmitTimes(*smsc);
  ASSERT_EQ(at.size(), static_cast<size_t>(kMessages));
  double rate = (kMessages - 1) * 1000.0 / (at.back() - at.front());
  printf("SMSCSendLimit=20: %.2f messages per second over %.0f ms\n", rate, at.back() - at.front());
  EXPECT_NEAR(rate, 20.0, 2.0);
  ExpectEachDelivered(*smsc, kMessages, 0);
}

}  // namespace
}  // namespace kel::testing
