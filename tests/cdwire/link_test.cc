// A CIMD2 link against a peer played over a socket pair: the peer's frames
// are written before the request, so the library finds them waiting.
#include "bridges/cdwire/link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bridges/cdwire/cdwire.h"
#include "bridges/cdwire/frame.h"
#include "bridges/cdwire/inbound.h"
#include "platform/fd.h"

namespace kel::cimd {
namespace {

struct Received {
  std::string connection, sender, msg, msg_id;
  uint32_t flags;
};
std::vector<Received> g_received;
int32_t g_answer = 1;

int32_t Callback(const char* connection, const char* sender, const char*, int32_t, int32_t,
                 const char*, const char* msg, uint32_t flags, int32_t, const char* msg_id,
                 const char*) {
  g_received.push_back({connection, sender, msg, msg_id, flags});
  return g_answer;
}

class CimdLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours_.reset(fds[0]);
    peer_.reset(fds[1]);
    link_ = ResetLink(ours_.get(), "CIMD - test:1");
    ASSERT_NE(link_, nullptr);
    g_received.clear();
    g_answer = 1;
    SetCallbackEx(Callback);
  }
  void TearDown() override { SetCallbackEx(nullptr); }

  void PeerSends(const std::string& octets) {
    ASSERT_EQ(::write(peer_.get(), octets.data(), octets.size()),
              static_cast<ssize_t>(octets.size()));
  }
  static std::string Frame(uint8_t op, uint16_t packet,
                           std::vector<std::pair<uint16_t, std::string>> params = {}) {
    cimd::Frame f;
    f.op = op;
    f.packet = packet;
    for (auto& [code, value] : params) f.Add(code, value);
    return Encode(f);
  }
  // The frames the library sent to the peer so far.
  std::vector<cimd::Frame> PeerReads() {
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes.append(buf, n);
    Reader reader;
    reader.Feed(bytes);
    std::vector<cimd::Frame> out;
    std::string body;
    while (reader.Next(&body) == Reader::Status::kFrame) {
      cimd::Frame f;
      EXPECT_EQ(ParseBody(body, &f), ParseError::kNone) << body;
      out.push_back(f);
    }
    return out;
  }
  int32_t Alive(int timeout_ms = 2000) {
    cimd::Frame alive, response;
    alive.op = kAlive;
    return Request(*link_, alive, &response, timeout_ms);
  }

  // Windowed submits on all 128 packet numbers; *ticket_of by packet.
  void FillWindow(std::map<uint16_t, uint32_t>* ticket_of) {
    for (int i = 0; i < 128; ++i) {
      cimd::Frame submit;
      submit.op = kSubmit;
      submit.Add(kDestinationAddress, "44770090" + std::to_string(1000 + i));
      uint32_t ticket = 0;
      ASSERT_EQ(SendSubmit(*link_, submit, {}, &ticket, 100), 0) << i;
      std::vector<cimd::Frame> sent = PeerReads();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].packet % 2, 1);
      EXPECT_TRUE(ticket_of->emplace(sent[0].packet, ticket).second) << "packet used twice";
    }
  }

  UniqueFd ours_, peer_;
  Link* link_ = nullptr;
};

TEST_F(CimdLinkTest, DeliveryArrivingBeforeTheResponseIsServedAndAnswered) {
  PeerSends(Frame(kDeliverMessage, 2, {{kOriginatingAddress, "4477"}, {kUserData, "hi"}}) +
            Frame(kAlive + kResponseOffset, 1));
  EXPECT_EQ(Alive(), 0);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].connection, "CIMD - test:1");
  EXPECT_EQ(g_received[0].sender, "4477");
  EXPECT_EQ(g_received[0].msg, "hi");
  std::vector<cimd::Frame> sent = PeerReads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, kAlive);
  EXPECT_EQ(sent[0].packet, 1);
  EXPECT_EQ(sent[1].op, kDeliverMessage + kResponseOffset);
  EXPECT_EQ(sent[1].packet, 2);
  EXPECT_FALSE(sent[1].Get(kErrorCode));
  // Requests take the odd packet numbers in turn.
  PeerSends(Frame(kAlive + kResponseOffset, 3));
  EXPECT_EQ(Alive(), 0);
  EXPECT_EQ(PeerReads()[0].packet, 3);
}

// The SMSC writes its response and, in the same write, a delivery and an
// alive of its own. The awaited call returns with both served and answered:
// left in the library's reader, they would wait for the socket to report
// input that it already gave (the gateway idles on the socket between
// passes), until the SMSC happened to send something else.
TEST_F(CimdLinkTest, WhatCameBehindTheResponseIsServedBeforeTheCallReturns) {
  struct Case {
    const char* name;
    uint8_t op;
  };
  const Case cases[] = {{"login", kLogin}, {"submit", kSubmit}, {"alive", kAlive}};
  uint16_t packet = 1;  // the n-th request of the link uses 2n - 1
  for (const Case& c : cases) {
    g_received.clear();
    PeerSends(Frame(c.op + kResponseOffset, packet) +
              Frame(kDeliverMessage, 2, {{kOriginatingAddress, "4477"}, {kUserData, c.name}}) +
              Frame(kAlive, 4));
    cimd::Frame request, response;
    request.op = c.op;
    ASSERT_EQ(Request(*link_, request, &response, 2000), 0) << c.name;
    // Nothing more is read: what the peer finds was sent before the return.
    ASSERT_EQ(g_received.size(), 1u) << c.name;
    EXPECT_EQ(g_received[0].msg, c.name);
    std::vector<cimd::Frame> sent = PeerReads();
    ASSERT_EQ(sent.size(), 3u) << c.name;
    EXPECT_EQ(sent[0].op, c.op);
    EXPECT_EQ(sent[1].op, kDeliverMessage + kResponseOffset) << c.name;
    EXPECT_EQ(sent[1].packet, 2);
    EXPECT_EQ(sent[2].op, kAlive + kResponseOffset) << c.name;
    EXPECT_EQ(sent[2].packet, 4);
    packet += 2;
  }
}

// A status report right behind the response of its own submit: the submit
// has recorded the SMSC's id (the accepted hook) before the report is handed
// on, so that the report can be resolved to the gateway's message.
TEST_F(CimdLinkTest, ReportBehindItsSubmitsResponseComesAfterTheAcceptedHook) {
  const std::string report_id = SmscId("447700900001", "261214101010");
  PeerSends(
      Frame(kSubmit + kResponseOffset, 1,
            {{kDestinationAddress, "447700900001"}, {kServiceCentreTimeStamp, "261214101010"}}) +
      Frame(kDeliverStatusReport, 2,
            {{kDestinationAddress, "447700900001"},
             {kServiceCentreTimeStamp, "261214101010"},
             {kStatusCode, "4"}}));
  cimd::Frame submit, response;
  submit.op = kSubmit;
  size_t handed_on_at_hook = 99;
  ASSERT_EQ(Request(*link_, submit, &response, 2000,
                    [&](const cimd::Frame&) { handed_on_at_hook = g_received.size(); }),
            0);
  EXPECT_EQ(handed_on_at_hook, 0u);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].msg_id, report_id);
  EXPECT_TRUE(g_received[0].flags & CIMD_FLAG_IS_RECEIPT);
  std::vector<cimd::Frame> sent = PeerReads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].op, kDeliverStatusReport + kResponseOffset);
  // A refused submit does not run the hook.
  PeerSends(Frame(kSubmit + kResponseOffset, 3, {{kErrorCode, "300"}}));
  bool hooked = false;
  EXPECT_EQ(Request(*link_, submit, &response, 2000, [&](const cimd::Frame&) { hooked = true; }),
            300);
  EXPECT_FALSE(hooked);
}

TEST_F(CimdLinkTest, ResultsOfEachKindOfAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    int32_t result;
  };
  // Packet numbers: the n-th request of the link uses 2n - 1.
  const Case cases[] = {
      {"error code", Frame(kAlive + kResponseOffset, 1, {{kErrorCode, "300"}}), 300},
      {"general error", Frame(kGeneralError, 3, {{kErrorCode, "2"}}), 2},
      {"nack", Frame(kNack, 5), CIMD_RESULT_SEND_FAILED},
      {"wrong response", Frame(kLogin + kResponseOffset, 7), CIMD_RESULT_SEND_FAILED},
      {"stale response, then none", Frame(kAlive + kResponseOffset, 99), CIMD_RESULT_TIMEOUT},
  };
  for (const Case& c : cases) {
    PeerSends(c.answer);
    EXPECT_EQ(Alive(300), c.result) << c.name;
  }
  EXPECT_TRUE(Usable(*link_));
}

// Windowed submits: all 128 odd packet numbers in flight at once, each its
// own; with every number taken the next submit waits (here: in vain). The
// answers come last first, some refusing: each outcome reaches the ticket of
// the submit it answers, and the numbers are free again afterwards.
TEST_F(CimdLinkTest, WindowedSubmitsKeepTheirNumbersAndTheirOwnAnswers) {
  std::map<uint16_t, uint32_t> ticket_of;  // packet -> ticket
  ASSERT_NO_FATAL_FAILURE(FillWindow(&ticket_of));
  cimd::Frame one_more;
  one_more.op = kSubmit;
  uint32_t ticket = 0;
  EXPECT_EQ(SendSubmit(*link_, one_more, {}, &ticket, 100), CIMD_RESULT_TIMEOUT);
  EXPECT_TRUE(PeerReads().empty());

  std::string answers;
  std::map<uint32_t, int32_t> expected;  // ticket -> result
  for (auto it = ticket_of.rbegin(); it != ticket_of.rend(); ++it) {
    bool refuse = it->first % 3 == 0;
    answers += refuse ? Frame(kSubmit + kResponseOffset, it->first, {{kErrorCode, "300"}})
                      : Frame(kSubmit + kResponseOffset, it->first);
    expected[it->second] = refuse ? 300 : 0;
  }
  PeerSends(answers);
  std::map<uint32_t, int32_t> got;
  for (int round = 0; round < 50 && got.size() < expected.size(); ++round)
    for (const Completed& c : TakeCompleted(*link_, 200)) got[c.ticket] = c.result;
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(link_->outstanding.empty());
  PeerSends(Frame(kAlive + kResponseOffset, link_->next_packet));
  EXPECT_EQ(Alive(), 0);
}

// With every number taken, a windowed submit waits until an answer frees
// one; a delivery that came in the same read behind that answer is served
// before the submit returns.
TEST_F(CimdLinkTest, DeliveryBehindTheAnswerThatFreesANumberIsServed) {
  std::map<uint16_t, uint32_t> ticket_of;
  ASSERT_NO_FATAL_FAILURE(FillWindow(&ticket_of));
  PeerSends(Frame(kSubmit + kResponseOffset, 1) +
            Frame(kDeliverMessage, 2, {{kOriginatingAddress, "4477"}, {kUserData, "behind"}}));
  cimd::Frame submit;
  submit.op = kSubmit;
  uint32_t ticket = 0;
  ASSERT_EQ(SendSubmit(*link_, submit, {}, &ticket, 2000), 0);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].msg, "behind");
  std::vector<cimd::Frame> sent = PeerReads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, kDeliverMessage + kResponseOffset);
  EXPECT_EQ(sent[1].op, kSubmit);
  EXPECT_EQ(sent[1].packet, 1);  // the number the answer freed
}

// A windowed submit without an answer completes with -3; its number is held,
// so its late answer is dropped instead of answering a newer request.
TEST_F(CimdLinkTest, UnansweredWindowedSubmitTimesOutAndItsLateAnswerIsDropped) {
  cimd::Frame submit;
  submit.op = kSubmit;
  uint32_t ticket = 0;
  ASSERT_EQ(SendSubmit(*link_, submit, {}, &ticket), 0);
  uint16_t packet = PeerReads().at(0).packet;
  link_->outstanding[packet].sent_ms -= kResponseTimeoutMs;  // as if a minute had passed
  std::vector<Completed> done = TakeCompleted(*link_, 0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].ticket, ticket);
  EXPECT_EQ(done[0].result, CIMD_RESULT_TIMEOUT);
  ASSERT_TRUE(link_->outstanding.contains(packet));  // held
  // The next requests skip the held number.
  for (int i = 0; i < 128; ++i) {
    uint16_t next =
        link_->next_packet == packet ? (packet >= 255 ? 1 : packet + 2) : link_->next_packet;
    PeerSends(Frame(kAlive + kResponseOffset, next));
    ASSERT_EQ(Alive(), 0) << i;
    EXPECT_NE(PeerReads().at(0).packet, packet);
  }
  PeerSends(Frame(kSubmit + kResponseOffset, packet));
  EXPECT_TRUE(TakeCompleted(*link_, 100).empty());
  EXPECT_FALSE(link_->outstanding.contains(packet));
}

TEST_F(CimdLinkTest, DamagedOrRefusedDeliveriesGetTheirAnswers) {
  std::string damaged = Frame(kDeliverMessage, 4, {{kUserData, "x"}});
  damaged[damaged.size() - 2] ^= 1;  // spoil the checksum
  PeerSends(damaged + Frame(kDeliverMessage, 6, {{kUserData, "bad\x01"}}));
  g_answer = 0;  // the gateway cannot store it
  PeerSends(Frame(kDeliverMessage, 8, {{kUserData, "later"}}));
  Serve(*link_, 0);
  std::vector<cimd::Frame> sent = PeerReads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].op, kNack);
  EXPECT_EQ(sent[0].packet, 4);
  EXPECT_EQ(sent[1].op, kGeneralError);
  EXPECT_EQ(sent[1].packet, 6);
  EXPECT_EQ(sent[2].op, kDeliverMessage + kResponseOffset);
  EXPECT_EQ(sent[2].Get(kErrorCode).value_or(""), "10");
  ASSERT_EQ(g_received.size(), 1u);  // only the well-formed one reached the gateway
  EXPECT_TRUE(Usable(*link_));
}

TEST_F(CimdLinkTest, PeerGoneOrFramingLostKillsTheLink) {
  PeerSends("\x02" + std::string(kMaxFrame + 10, '1'));
  Serve(*link_, 0);
  EXPECT_FALSE(Usable(*link_));
  EXPECT_EQ(Alive(), CIMD_RESULT_SEND_FAILED);

  link_ = ResetLink(ours_.get(), "CIMD - test:1");
  EXPECT_TRUE(Usable(*link_));
  peer_.reset();
  EXPECT_FALSE(Usable(*link_));
  EXPECT_EQ(Alive(), CIMD_RESULT_SEND_FAILED);
}

// A response that arrived just before the SMSC closed still counts: the
// message was accepted and must not be sent again.
TEST_F(CimdLinkTest, ResponseJustBeforeTheCloseCounts) {
  PeerSends(Frame(kAlive + kResponseOffset, 1) +
            Frame(kDeliverMessage, 2, {{kUserData, "unanswerable"}}));
  ::shutdown(peer_.get(), SHUT_WR);
  EXPECT_EQ(Alive(), 0);
  Serve(*link_, 0);
  EXPECT_FALSE(Usable(*link_));
  // The delivery could not be acknowledged, so the gateway did not take it.
  EXPECT_TRUE(g_received.empty());
}

TEST_F(CimdLinkTest, AReusedSocketNumberStartsAFreshLink) {
  link_->next_packet = 9;
  int number = ours_.get();
  ours_.reset();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  int fresh = a.get() == number ? a.get() : b.get();
  ASSERT_EQ(fresh, number) << "the kernel did not reuse the number";
  Link* link = FindLink(fresh, "");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->next_packet, 1);
}

}  // namespace
}  // namespace kel::cimd
