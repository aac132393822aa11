// relaysvc bound to an SMSC played by the test (a FakePeer on the link the
// service opened), which writes an answer the service waits for and, in the
// same write, a run of deliver_sm and an enquire_link. The library reads
// them together with the answer; what it has read must be handled as fast
// as the service stores messages, not a few at a time whenever a wait of
// the connection thread on the (already empty) socket runs out.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>

#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "platform/files.h"
#include "platform/net.h"
#include "tests/pdulink/fake_peer.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

namespace cmd = smpp::cmd;
using smpp::Field;
using smpp::Header;
using smpp::Pdu;

// Four deliveries per idle second would take half a minute for these; all
// of them are stored within a few hundred milliseconds on an idle machine.
constexpr uint32_t kDeliveries = 120;
constexpr uint32_t kFirstDelivery = 1000;
constexpr uint32_t kEnquireSequence = 5000;
constexpr int kAnsweredWithinMs = 10000;

enum class Trigger { kBindResponse, kSubmitResponse };

struct Case {
  const char* name;
  uint32_t window_size;  // 0: synchronous submits
  Trigger trigger;       // the answer the run of PDUs rides behind
};

std::string Encoded(const Pdu& pdu) {
  std::string bytes;
  EXPECT_EQ(smpp::Encode(pdu, &bytes), smpp::EncodeError::kNone);
  return bytes;
}

// The deliveries and, last, an enquire_link.
std::string Burst() {
  std::string out;
  for (uint32_t i = 0; i < kDeliveries; ++i) {
    Pdu pdu(cmd::kDeliverSm, 0, kFirstDelivery + i);
    pdu.SetText(Field::kSourceAddr, "4479000002")
        .SetInt(Field::kSourceAddrTon, 1)
        .SetText(Field::kDestinationAddr, "12345")
        .SetText(Field::kShortMessage, "read ahead");
    out += Encoded(pdu);
  }
  return out + Encoded(smpp::HeaderOnly(cmd::kEnquireLink, 0, kEnquireSequence));
}

class ReadAheadTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
    peer_.reset();
  }

  // Answers like an SMSC; the awaited answer of the case goes out in one
  // write with the burst behind it.
  void Handle(FakePeer& peer, const Header& h) {
    if (smpp::IsResponse(h.command_id)) return;
    std::string answer;
    if (smpp::IsBind(h.command_id)) {
      answer = Encoded(smpp::BindAccept(h.command_id, h.sequence_number, true));
    } else if (h.command_id == cmd::kSubmitSm || h.command_id == cmd::kDataSm) {
      answer = Encoded(smpp::MessageIdResponse(h.command_id, 0, h.sequence_number, "ID1"));
    } else {
      answer = Encoded(smpp::HeaderOnly(smpp::ResponseIdFor(h.command_id), 0, h.sequence_number));
    }
    bool rides = GetParam().trigger == Trigger::kBindResponse ? smpp::IsBind(h.command_id)
                                                              : h.command_id == cmd::kSubmitSm;
    if (rides && !burst_sent_.exchange(true)) answer += Burst();
    peer.Send(answer);
  }

  // deliver_sm_resp with status 0 of the burst, and whether the enquire_link
  // of the burst was answered.
  void Answers(size_t* stored, bool* enquire_answered) const {
    *stored = 0;
    *enquire_answered = false;
    for (const std::string& octets : peer_->Received()) {
      Header h;
      smpp::ReadHeader(octets, &h);
      if (h.command_id == cmd::kDeliverSmResp && h.command_status == 0 &&
          h.sequence_number >= kFirstDelivery && h.sequence_number < kFirstDelivery + kDeliveries)
        ++*stored;
      if (h.command_id == cmd::kEnquireLinkResp && h.sequence_number == kEnquireSequence)
        *enquire_answered = true;
    }
  }

  TempDir tmp_;
  ReservedTcpPort web_port_;
  ReservedTcpPort smsc_port_;
  std::unique_ptr<ServiceProcess> svc_;
  std::atomic<bool> burst_sent_{false};
  std::unique_ptr<FakePeer> peer_;  // its thread uses the members above
};

TEST_P(ReadAheadTest, WhatComesWithAnAnswerIsHandledAtOnce) {
  const Case& c = GetParam();
  const std::string home = tmp_.path();
  net::ListenResult listener = net::OpenTcpListener("", smsc_port_.port(), 1);
  ASSERT_EQ(listener.stage, net::ListenResult::kOk) << listener.error;
  UniqueFd listening(listener.fd);
  std::string name = "SMPP - 127.0.0.1:" + smsc_port_.text();
  ASSERT_TRUE(
      fs::ReplaceFile(home + "RELAYCFG.INI", "[RELAYCFG]\r\nWebPort=" + web_port_.text() +
                                                 "\r\nModem1=" + name + "\r\n[" + name +
                                                 "]\r\nReceiveSingleConnection=Yes\r\nWindowSize=" +
                                                 std::to_string(c.window_size) + "\r\n")
          .ok());
  ASSERT_TRUE(fs::MakeDirs(home + "Q").ok());
  if (c.trigger == Trigger::kSubmitResponse) {
    ASSERT_EQ(fs::PublishNew(home + "Q/R1.req", "[SMS]\r\nPhoneNumber=447700900001\r\nData=hi\r\n"),
              fs::PublishResult::kPublished);
  }
  svc_ = std::make_unique<ServiceProcess>(home);
  ASSERT_TRUE(svc_->Start());
  ASSERT_EQ(net::WaitReadable(listening.get(), 20000).state, net::WaitResult::kReadable)
      << svc_->Output();
  net::SocketResult accepted = net::Accept(listening.get());
  ASSERT_TRUE(accepted.ok()) << accepted.error;
  peer_ = std::make_unique<FakePeer>(
      UniqueFd(accepted.fd),
      [this](FakePeer& peer, const Header& h, std::string_view) { Handle(peer, h); });
  ASSERT_TRUE(WaitUntil([&] { return burst_sent_.load(); }, 20000)) << svc_->Output();

  size_t stored = 0;
  bool enquire_answered = false;
  WaitUntil(
      [&] {
        Answers(&stored, &enquire_answered);
        return stored == kDeliveries && enquire_answered;
      },
      kAnsweredWithinMs);
  EXPECT_EQ(stored, kDeliveries) << svc_->Output();
  EXPECT_TRUE(enquire_answered) << svc_->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, ReadAheadTest,
    ::testing::Values(Case{"BehindTheBindResponse", 0, Trigger::kBindResponse},
                      Case{"BehindASubmitResponse", 0, Trigger::kSubmitResponse},
                      Case{"BehindTheBindResponseWindowed", 10, Trigger::kBindResponse},
                      Case{"BehindASubmitResponseWindowed", 10, Trigger::kSubmitResponse}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kel::testing
