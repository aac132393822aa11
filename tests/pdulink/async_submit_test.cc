// Windowed submits on a link to an SMSC played in process: several submits
// in flight, completed by responses in any order, by time-out, by the
// abandoned flag; the records and events the service sees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pdulink/async_queue.h"
#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/pdulink.h"
#include "pdulink/socket_state.h"
#include "tests/pdulink/session_fixture.h"
#include "userstore/userstore.h"

namespace {

using kel::smpp::Field;
using kel::smpp::Header;
namespace cmd = kel::smpp::cmd;
using kel::testing::ClientSessionTest;
using kel::testing::FakePeer;
using kel::testing::PeerLink;
using kel::testing::Received;

int32_t Completed(SMPPAsyncSubmitEntry& e) {
  return __atomic_load_n(&e.completed, __ATOMIC_ACQUIRE);
}

class AsyncSubmitTest : public ClientSessionTest {
 protected:
  void SetUp() override {
    ClientSessionTest::SetUp();
    kel::smpp::InstallAsyncSubmitHooks();
  }

  // A record as the service fills it.
  std::unique_ptr<SMPPAsyncSubmitEntry> Entry(const char* gateway_id, uint32_t timeout = 60,
                                              USEvent* event = nullptr) {
    auto e = std::make_unique<SMPPAsyncSubmitEntry>();
    std::memset(e.get(), 0, sizeof *e);
    std::strcpy(e->section, kSection);
    std::strcpy(e->gateway_id, gateway_id);
    std::strcpy(e->sender, "+4470000001");
    std::strcpy(e->recipient, "+4479000002");
    std::strcpy(e->local_user, "alice");
    e->timeout = timeout;
    e->event = event;
    return e;
  }

  int32_t SubmitAsync(int socket, SMPPAsyncSubmitEntry* e, SMPPMessageFlags flags = 0,
                      std::string text = "hello") {
    return SMPPSubmitMessageAsync(socket, nullptr, kSection, nullptr, "+4470000001", "+4479000002",
                                  0, 0, "", text.data(), flags, 0, "", "unused", "", e);
  }

  // Yields until the records are complete (or about five seconds passed).
  static void YieldUntilComplete(int socket, std::vector<SMPPAsyncSubmitEntry*> entries) {
    for (int round = 0; round < 50; ++round) {
      bool all = true;
      for (SMPPAsyncSubmitEntry* e : entries) all = all && Completed(*e);
      if (all) return;
      SMPPYield(socket, nullptr, kSection, nullptr, 1, nullptr);
    }
  }
};

// The SMSC holds the first `hold` submits back and then answers them in
// reverse order, with the message id "ID<sequence>".
FakePeer::Handler AnswerInReverse(size_t hold) {
  auto held = std::make_shared<std::vector<Header>>();
  return [held, hold](FakePeer& peer, const Header& h, std::string_view) {
    if (h.command_id != cmd::kSubmitSm) return;
    held->push_back(h);
    if (held->size() < hold) return;
    for (auto it = held->rbegin(); it != held->rend(); ++it)
      peer.Respond(*it, 0, "ID" + std::to_string(it->sequence_number));
    held->clear();
  };
}

TEST_F(AsyncSubmitTest, ResponsesInAnyOrderCompleteTheirOwnRecords) {
  USEvent* event = CreateEventForInterface("SmppSubmitAsync", "async-order-test");
  PeerLink link = kel::testing::ConnectToFakePeer(AnswerInReverse(2));
  int socket = link.client.get();
  kel::smpp::ResetSequenceNumber(socket, 7);
  auto first = Entry("GW-7", 60, event);
  auto second = Entry("GW-8", 60, event);
  ASSERT_EQ(SubmitAsync(socket, first.get(), FlagReceiptRequested), 0);
  ASSERT_EQ(SubmitAsync(socket, second.get()), 0);
  EXPECT_EQ(first->sequence_number, 7u);
  EXPECT_EQ(second->sequence_number, 8u);
  EXPECT_EQ(first->receipt_requested, 1);
  EXPECT_EQ(second->receipt_requested, 0);

  YieldUntilComplete(socket, {first.get(), second.get()});
  ASSERT_EQ(Completed(*first), 1);
  ASSERT_EQ(Completed(*second), 1);
  EXPECT_EQ(first->result, 0);
  EXPECT_STREQ(first->message_id, "ID7");
  EXPECT_STREQ(second->message_id, "ID8");
  EXPECT_NE(WaitEventForInterface(event, 0), 0);
  EXPECT_NE(NewLogText().find("Mark submit as complete GW-7"), std::string::npos);

  // Only the record that asked for a receipt is tracked.
  char gateway[US_ID_SIZE] = "", account[US_ID_SIZE] = "";
  ASSERT_NE(SMSCMessageIdGet2(kSection, "ID7", gateway, account, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(gateway, "GW-7");
  EXPECT_STREQ(account, "alice");
  EXPECT_EQ(SMSCMessageIdGet2(kSection, "ID8", gateway, nullptr, nullptr, nullptr, nullptr), 0);
}

// A submit_sm_resp with an error status and a generic_nack both refuse the
// submit they answer; a generic_nack without a status still refuses it.
TEST_F(AsyncSubmitTest, RefusalCompletesWithTheStatusAndNoId) {
  const struct {
    bool nack;
    uint32_t status;
    int32_t result;
  } cases[] = {{false, 0x58, 0x58}, {true, 0x03, 0x03}, {true, 0, 0x08}};
  for (const auto& c : cases) {
    PeerLink link =
        kel::testing::ConnectToFakePeer([c](FakePeer& peer, const Header& h, std::string_view) {
          if (h.command_id != cmd::kSubmitSm) return;
          if (c.nack)
            peer.SendPdu(kel::smpp::HeaderOnly(cmd::kGenericNack, c.status, h.sequence_number));
          else
            peer.Respond(h, c.status, "IGNORED");
        });
    auto e = Entry("GW-T");
    std::strcpy(e->message_id, "receipted");
    ASSERT_EQ(SubmitAsync(link.client.get(), e.get(), FlagReceiptRequested), 0);
    YieldUntilComplete(link.client.get(), {e.get()});
    ASSERT_EQ(Completed(*e), 1) << c.nack << " " << c.status;
    EXPECT_EQ(e->result, c.result);
    EXPECT_STREQ(e->message_id, "");
    EXPECT_EQ(SMSCMessageIdGet2(kSection, "IGNORED", nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
  }
}

TEST_F(AsyncSubmitTest, OverdueRecordCompletesWithMinusThreeOnTheNextYield) {
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);  // never answers
  int socket = link.client.get();
  auto timed = Entry("GW-30", 30);
  auto unset = Entry("GW-0", 0);
  ASSERT_EQ(SubmitAsync(socket, timed.get()), 0);
  ASSERT_EQ(SubmitAsync(socket, unset.get()), 0);
  EXPECT_EQ(unset->timeout, 2u) << "a zero timeout takes the section's CommandTimeout";

  SMPPYield(socket, nullptr, kSection, nullptr, 0, nullptr);
  EXPECT_EQ(Completed(*timed), 0);
  EXPECT_EQ(Completed(*unset), 0);
  // 31 seconds later for the first record (it was sent that long ago).
  timed->submit_time -= 31;
  SMPPYield(socket, nullptr, kSection, nullptr, 0, nullptr);
  ASSERT_EQ(Completed(*timed), 1);
  EXPECT_EQ(timed->result, -3);
  EXPECT_EQ(Completed(*unset), 0);
  unset->submit_time -= 3;
  SMPPYield(socket, nullptr, kSection, nullptr, 0, nullptr);
  EXPECT_EQ(Completed(*unset), 1);
}

TEST_F(AsyncSubmitTest, AbandonedRecordsCompleteAtAnyCheckOfTheirQueue) {
  PeerLink link = kel::testing::ConnectToFakePeer(AnswerInReverse(2));
  int socket = link.client.get();
  auto dropped = Entry("GW-A");
  auto answered = Entry("GW-B");
  auto waiting = Entry("GW-C");
  ASSERT_EQ(SubmitAsync(socket, dropped.get()), 0);
  __atomic_store_n(&dropped->abandoned, 1, __ATOMIC_RELEASE);
  // The abandoned record is first in the queue: the response that arrives
  // for the one behind it must still complete that one.
  ASSERT_EQ(SubmitAsync(socket, answered.get()), 0);
  YieldUntilComplete(socket, {dropped.get(), answered.get()});
  EXPECT_EQ(dropped->result, -3);
  ASSERT_EQ(Completed(*answered), 1);
  EXPECT_EQ(answered->result, 0);
  EXPECT_EQ(answered->message_id, "ID" + std::to_string(answered->sequence_number));

  // Another socket whose handle shares the queue (same low eight bits).
  ASSERT_EQ(SubmitAsync(socket, waiting.get()), 0);
  kel::smpp::ExpireAsyncSubmits(socket + 256);
  EXPECT_EQ(Completed(*waiting), 0);
  __atomic_store_n(&waiting->abandoned, 1, __ATOMIC_RELEASE);
  kel::smpp::ExpireAsyncSubmits(socket + 256);
  EXPECT_EQ(Completed(*waiting), 1);
  EXPECT_EQ(waiting->result, -3);
}

TEST_F(AsyncSubmitTest, DeadLinkLeavesTheRecordUntouched) {
  PeerLink link = kel::testing::ConnectToFakePeer();
  link.peer->Close();
  auto e = Entry("GW-D");
  e->result = 12345;
  EXPECT_EQ(SubmitAsync(link.client.get(), e.get()), -2);
  EXPECT_EQ(Completed(*e), 0);
  EXPECT_EQ(e->result, 12345);
  EXPECT_NE(NewLogText().find("SMPPSubmitMessageAsync"), std::string::npos);
  // Not in any queue: abandoning it completes nothing.
  __atomic_store_n(&e->abandoned, 1, __ATOMIC_RELEASE);
  kel::smpp::ExpireAsyncSubmits(link.client.get());
  EXPECT_EQ(Completed(*e), 0);
}

TEST_F(AsyncSubmitTest, SendsTheSamePduAsTheSynchronousSubmit) {
  Set("GSMPack", "Yes");
  Set("ValidityPeriod", "000002000000000R");
  PeerLink link = kel::testing::ConnectToFakePeer();
  int socket = link.client.get();
  kel::smpp::ResetSequenceNumber(socket, 40);
  std::string text = "same text, twice";
  ASSERT_EQ(SubmitText(socket, text, nullptr, FlagReceiptRequested, "GW-S", "ServiceType=CMT"), 0);
  kel::smpp::ResetSequenceNumber(socket, 40);
  auto e = Entry("GW-S");
  ASSERT_EQ(SMPPSubmitMessageAsync(socket, nullptr, kSection, nullptr, "+4470000001", "+4479000002",
                                   0, 0, "", text.data(), FlagReceiptRequested, 0, "", "",
                                   "ServiceType=CMT", e.get()),
            0);
  ASSERT_TRUE(link.peer->WaitForCount(2));
  EXPECT_EQ(link.peer->Received()[0], link.peer->Received()[1]);
  YieldUntilComplete(socket, {e.get()});
  EXPECT_STREQ(e->message_id, "ID40");
}

// The windowed cycle with its companion: one thread submits, another reads
// the responses. A response read before the submitting thread has returned
// from the send still finds its record.
TEST_F(AsyncSubmitTest, ManyInFlightWhileAnotherThreadReads) {
  constexpr int kCount = 200;  // below 256: sequence numbers stay unique
  PeerLink link = kel::testing::ConnectToFakePeer();
  int socket = link.client.get();
  std::vector<std::unique_ptr<SMPPAsyncSubmitEntry>> entries;
  for (int i = 0; i < kCount; ++i) entries.push_back(Entry(("GW-" + std::to_string(i)).c_str()));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) SMPPYield(socket, nullptr, kSection, nullptr, 1, nullptr);
  });
  for (auto& e : entries) ASSERT_EQ(SubmitAsync(socket, e.get()), 0);
  std::vector<SMPPAsyncSubmitEntry*> all;
  for (auto& e : entries) all.push_back(e.get());
  for (int i = 0; i < 100; ++i) {
    bool complete = true;
    for (auto* e : all) complete = complete && Completed(*e);
    if (complete) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  reader.join();
  for (auto* e : all) {
    ASSERT_EQ(Completed(*e), 1) << e->gateway_id;
    EXPECT_EQ(e->result, 0) << e->gateway_id;
    EXPECT_EQ(e->message_id, "ID" + std::to_string(e->sequence_number)) << e->gateway_id;
  }
}

}  // namespace
