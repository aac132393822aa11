// A session over a socket pair, the test playing the SMSC with raw frames:
// operations the SMSC sends while a submit waits are served, results are
// matched by reference, damage is answered and never ends the link, and a
// closed link is seen.
#include "bridges/emiwire/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bridges/emiwire/client.h"
#include "bridges/emiwire/operations.h"
#include "platform/fd.h"

namespace kel::emi {
namespace {

struct Received {
  std::string sender, recipient, data;
  uint32_t flags = 0;
};
Received g_received;
int32_t g_answer = 1;

int32_t Record(const char*, const char* sender, const char* recip, int32_t, int32_t, const char*,
               const char* msg, uint32_t flags, int32_t, const char*, const char*) {
  g_received = {sender, recip, msg, flags};
  return g_answer;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours_.reset(fds[0]);
    smsc_.reset(fds[1]);
    session_ = SessionFor(ours_.get(), true);
    UCPReceiveCallback previous;
    SetCallback(Record, &previous);
    g_received = {};
    g_answer = 1;
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
  }

  // The next frame the session sent, parsed (the test fails on timeout).
  Frame Next() {
    std::string body;
    char c;
    while (true) {
      pollfd p{smsc_.get(), POLLIN, 0};
      if (poll(&p, 1, 5000) != 1 || read(smsc_.get(), &c, 1) != 1) break;
      if (c == kStx)
        body.clear();
      else if (c == kEtx)
        break;
      else
        body.push_back(c);
    }
    Frame f;
    std::string detail;
    EXPECT_EQ(ParseFrame(body, &f, &detail), ParseError::kNone) << body << ": " << detail;
    return f;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(smsc_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Send(const Frame& f) { Send(EncodeFrame(f)); }

  OutgoingMessage Message() { return {.recipient = "447700900001", .data = "Hi"}; }

  UniqueFd ours_, smsc_;
  std::shared_ptr<Session> session_;
  std::thread peer_;
};

Frame Deliver(uint8_t trn) {
  std::vector<std::string> f(f5x::kCount);
  f[f5x::kAdC] = "4420";
  f[f5x::kOAdC] = "447700900111";
  f[f5x::kSCTS] = "130526101010";
  f[f5x::kMT] = "3";
  f[f5x::kMsg] = "4D4F";
  return OperationFrame(trn, kOtDeliver, f);
}

TEST_F(SessionTest, DeliveryWhileASubmitWaitsIsServedFirst) {
  Frame deliver_answer, submit;
  peer_ = std::thread([&] {
    submit = Next();
    Send(Deliver(77));
    deliver_answer = Next();
    Send(AckFrame(submit, "447700900001:130526101011"));
  });
  EXPECT_EQ(Submit(*session_, Message(), {}), 0);
  peer_.join();
  EXPECT_EQ(submit.ot, kOtSubmit);
  EXPECT_EQ((std::vector<std::string>{deliver_answer.Field(0), deliver_answer.Field(2)}),
            (std::vector<std::string>{"A", "4420:130526101010"}));
  EXPECT_EQ(deliver_answer.trn, 77);
  EXPECT_EQ(g_received.sender, "447700900111");
  EXPECT_EQ(g_received.recipient, "4420");
  EXPECT_EQ(g_received.data, "MO");
}

// The SMSC writes the submit's result and, in the same write, a delivery and
// an alert of its own: every frame of a read is handled as it is read, so
// both are answered by the time the submit returns and nothing waits for the
// socket to report input again (no library call follows here).
TEST_F(SessionTest, WhatCameWithTheResultIsAnsweredBeforeTheSubmitReturns) {
  peer_ = std::thread([&] {
    Frame submit = Next();
    Send(EncodeFrame(AckFrame(submit, "447700900001:130526101011")) + EncodeFrame(Deliver(77)) +
         EncodeFrame(AlertFrame(78, "4420")));
  });
  EXPECT_EQ(Submit(*session_, Message(), {}), 0);
  peer_.join();
  EXPECT_EQ(g_received.sender, "447700900111");
  Frame deliver_answer = Next();
  EXPECT_EQ(deliver_answer.trn, 77);
  EXPECT_EQ(deliver_answer.ot, kOtDeliver);
  EXPECT_EQ(deliver_answer.Field(0), "A");
  Frame alert_answer = Next();
  EXPECT_EQ(alert_answer.trn, 78);
  EXPECT_EQ(alert_answer.ot, kOtAlert);
  EXPECT_EQ(alert_answer.Field(0), "A");
}

TEST_F(SessionTest, StaleResultsAndDamageDoNotConfuseTheSubmit) {
  Frame checksum_answer, syntax_answer, unknown_answer;
  peer_ = std::thread([&] {
    Frame submit = Next();
    Frame stale = AckFrame(submit, "");
    stale.trn = static_cast<uint8_t>((submit.trn + 1) % 100);
    Send(stale);  // not outstanding: dropped
    Send(
        "\x02"
        "01/00032/O/31/0612345678/0539/00\x03");  // bad checksum
    checksum_answer = Next();
    Send(EncodeFrame(OperationFrame(2, kOtDeliver, {"too", "few"})));  // wrong shape
    syntax_answer = Next();
    Send(EncodeFrame(OperationFrame(3, 99, {})));  // unknown operation
    unknown_answer = Next();
    Send(
        "garbage\x03\x02"
        "no frame\x03");
    Send(NackFrame(submit, 24));
  });
  EXPECT_EQ(Submit(*session_, Message(), {}), 24);
  peer_.join();
  EXPECT_EQ(ReadResult(checksum_answer).error_code, 1);
  EXPECT_EQ(ReadResult(syntax_answer).error_code, 2);
  EXPECT_EQ(ReadResult(unknown_answer).error_code, 3);
  EXPECT_TRUE(session_->Usable());
}

TEST_F(SessionTest, RefusedOrMalformedDeliveriesAreNotAcknowledged) {
  g_answer = 0;  // the service could not store it
  Send(Deliver(5));
  session_->Serve(1000);
  EXPECT_EQ(ReadResult(Next()).error_code, 4);
  Frame bad = Deliver(6);
  bad.fields[f5x::kXSer] = "01FF";
  Send(bad);
  session_->Serve(1000);
  EXPECT_EQ(ReadResult(Next()).error_code, 2);
}

TEST_F(SessionTest, ClosedLinkIsSeenAndNothingWaits) {
  EXPECT_TRUE(session_->Usable());
  smsc_.reset();
  EXPECT_FALSE(session_->Usable());
  EXPECT_EQ(Submit(*session_, Message(), {}), UCP_RESULT_SEND_FAILED);
}

// A late result frees its reference; when a later request gets that
// reference again, the late result is not taken for its answer.
TEST_F(SessionTest, ALateResultNeverAnswersTheRequestThatReusesItsReference) {
  std::vector<std::string> fields;
  std::string why;
  ASSERT_EQ(SubmitFields(Message(), &fields, &why), 0) << why;
  Frame result;
  EXPECT_EQ(session_->Exchange(OperationFrame(0, kOtSubmit, fields), 50, &result),
            UCP_RESULT_NO_RESPONSE);
  Frame first = Next();
  Send(AckFrame(first, "447700900001:010101010101"));  // late
  session_->Serve(1000);
  peer_ = std::thread([&] {
    for (int i = 0; i < 100; ++i) {
      Frame f = Next();
      if (i < 99) {
        Send(AckFrame(f, ""));
        continue;
      }
      EXPECT_EQ(f.trn, first.trn);  // the references went round once
      Send(NackFrame(f, 5));
    }
  });
  for (int i = 0; i < 99; ++i) ASSERT_EQ(Alert(*session_, "1"), 0) << i;
  EXPECT_EQ(Submit(*session_, Message(), {}), 5);
  peer_.join();
}

TEST_F(SessionTest, NoResultInTimeKeepsTheReferenceTaken) {
  Frame result;
  EXPECT_EQ(session_->Exchange(AlertFrame(0, "1"), 50, &result), UCP_RESULT_NO_RESPONSE);
  Frame first = Next();
  // The late result is not taken for the next request's.
  Send(AckFrame(first, ""));
  peer_ = std::thread([&] {
    Frame second = Next();
    EXPECT_NE(second.trn, first.trn);
    Send(NackFrame(second, 5));
  });
  EXPECT_EQ(Alert(*session_, "1"), 0);  // any answer shows the SMSC is there
  peer_.join();
}

}  // namespace
}  // namespace kel::emi
