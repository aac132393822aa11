// The client session against an SMSC played in process: bind, sequence
// numbers, keep-alive both ways, PDUs the SMSC sends while a response is
// awaited, unbind, link loss, and bad input from the SMSC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pdulink/builders.h"
#include "pdulink/client.h"
#include "pdulink/client_deliver_decoder.h"
#include "pdulink/connect.h"
#include "pdulink/pdulink.h"
#include "pdulink/session_hooks.h"
#include "pdulink/socket_state.h"
#include "tests/pdulink/session_fixture.h"
#include "userstore/userstore.h"

namespace {

using kel::smpp::Field;
using kel::smpp::Header;
using kel::smpp::Pdu;
namespace cmd = kel::smpp::cmd;
using kel::testing::ClientSessionTest;
using kel::testing::FakePeer;
using kel::testing::PeerLink;
using kel::testing::Received;

// A deliver_sm as an SMSC sends it.
Pdu DeliverSm(uint32_t sequence) {
  // The sender has TON 1 but no '+'; the library's own decoder reports it as "+4479000002".
  Pdu pdu(cmd::kDeliverSm, 0, sequence);
  pdu.SetText(Field::kSourceAddr, "4479000002")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetText(Field::kDestinationAddr, "12345")
      .SetText(Field::kShortMessage, "reply");
  return pdu;
}

// Uses EXPECT rather than ASSERT so that it can return a value; if encoding fails, the test is
// marked failed and the bytes are returned as they are.
std::string Encoded(const Pdu& pdu) {
  std::string bytes;
  EXPECT_EQ(kel::smpp::Encode(pdu, &bytes), kel::smpp::EncodeError::kNone);
  return bytes;
}

// Octets waiting on a socket.
int Waiting(int fd) {
  // If ioctl fails, n stays 0, so a broken socket reads as "nothing waiting".
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Polls once a millisecond, giving up after about 2 seconds even if the count is not reached; the
// test's later assertions catch that case.
void WaitForWaiting(int fd, int octets) {
  for (int i = 0; i < 2000 && Waiting(fd) < octets; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------- bind --

struct BindCase {
  uint32_t command_id;
  int32_t version;
};

class BindForms : public ClientSessionTest, public ::testing::WithParamInterface<BindCase> {};

// The connection section leaves BindTON unset, so the [SMPP] value 1 is used; BindNPI and
// AddressRange come from the section itself.
TEST_P(BindForms, BindIsSequenceOneWithTheConfiguredFields) {
  SetSmpp("BindTON", "1");  // the section leaves it empty: [SMPP] applies
  Set("BindNPI", "9");
  Set("AddressRange", "^4477");
  PeerLink link = kel::testing::ConnectToFakePeer();
  ASSERT_TRUE(link.peer);
  ASSERT_EQ(SMPPBind(link.client.get(), nullptr, kSection, GetParam().version,
                     GetParam().command_id, "esme", "secret", "VMS"),
            0);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  Received bind(link.peer->Received()[0]);
  EXPECT_EQ(bind.pdu.command_id, GetParam().command_id);
  EXPECT_EQ(bind.pdu.sequence_number, 1u);
  EXPECT_EQ(bind.pdu.Text(Field::kSystemId), "esme");
  EXPECT_EQ(bind.pdu.Text(Field::kPassword), "secret");
  EXPECT_EQ(bind.pdu.Text(Field::kSystemType), "VMS");
  EXPECT_EQ(bind.pdu.Int(Field::kInterfaceVersion), static_cast<uint32_t>(GetParam().version));
  EXPECT_EQ(bind.pdu.Int(Field::kAddrTon), 1u);
  EXPECT_EQ(bind.pdu.Int(Field::kAddrNpi), 9u);
  EXPECT_EQ(bind.pdu.Text(Field::kAddressRange), "^4477");
  // The next request continues from 2.
  EXPECT_EQ(SMPPEnquireLink(link.client.get(), nullptr, kSection, nullptr), 0);
  ASSERT_TRUE(link.peer->WaitForCount(2));
  EXPECT_EQ(Received(link.peer->Received()[1]).pdu.sequence_number, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Binds, BindForms,
    ::testing::Values(BindCase{cmd::kBindTransmitter, 0x34}, BindCase{cmd::kBindReceiver, 0x34},
                      BindCase{cmd::kBindTransceiver, 0x34}, BindCase{cmd::kBindTransmitter, 0x33},
                      BindCase{cmd::kBindReceiver, 0x33}, BindCase{cmd::kBindTransceiver, 0x33}));

// A bind_resp status such as 0x0E is returned as the result. With no answer within the timeout the
// result is -3, and a command id that is not a bind (4 here) gives 3.
TEST_F(ClientSessionTest, BindResultIsTheStatusOrMinusThreeWithoutAnswer) {
  PeerLink refused = kel::testing::ConnectToFakePeer(
      [](FakePeer& peer, const Header& h, std::string_view) { peer.Respond(h, 0x0E); });
  EXPECT_EQ(SMPPBind(refused.client.get(), nullptr, kSection, 0x34, cmd::kBindTransmitter, "esme",
                     "wrong", ""),
            0x0E);
  Set("CommandTimeout", "1");
  PeerLink silent = kel::testing::ConnectToFakePeer(nullptr);
  EXPECT_EQ(SMPPBind(silent.client.get(), nullptr, kSection, 0x34, cmd::kBindTransmitter, "esme",
                     "secret", ""),
            -3);
  EXPECT_NE(NewLogText().find("SMPP response failed"), std::string::npos);
  EXPECT_EQ(SMPPBind(silent.client.get(), nullptr, kSection, 0x34, 0x04, "esme", "secret", ""),
            3);  // not a bind command
}

TEST_F(ClientSessionTest, SequenceNumbersRunToTheLargestAllowedAndSkipZero) {
  // The counters need no open socket; each repetition takes unused numbers.
  static int run = 0;
  // The counters live per socket number for the whole process. Each repetition of the test
  // therefore uses a fresh even number (1000, 1002, ...) and its odd neighbour.
  const int kSocket = 1000 + 2 * run++;
  // The reset value is the next number handed out: 254 and then 255, 256, 257, counting straight
  // across the one-octet boundary.
  kel::smpp::ResetSequenceNumber(kSocket, 254);
  for (uint32_t expected : {254u, 255u, 256u, 257u})
    EXPECT_EQ(kel::smpp::NextSequenceNumber(kSocket), expected);
  kel::smpp::ResetSequenceNumber(kSocket, 0x7FFFFFFE);
  EXPECT_EQ(kel::smpp::NextSequenceNumber(kSocket), 0x7FFFFFFEu);
  EXPECT_EQ(kel::smpp::NextSequenceNumber(kSocket), 0x7FFFFFFFu);
  // After 0x7FFFFFFF, the largest allowed number, the counter wraps to 1 and skips 0.
  EXPECT_EQ(kel::smpp::NextSequenceNumber(kSocket), 1u);  // never 0
  kel::smpp::ResetSequenceNumber(kSocket, 0);
  EXPECT_EQ(kel::smpp::NextSequenceNumber(kSocket), 1u);
  // Both 0 and 0x80000000 lie outside 1..0x7FFFFFFF, so each makes the next number 1.
  kel::smpp::ResetSequenceNumber(kSocket, 0x80000000u);
  EXPECT_EQ(kel::smpp::NextSequenceNumber(kSocket), 1u);
  EXPECT_EQ(kel::smpp::NextSequenceNumber(kSocket + 1), 1u);  // a new socket starts at 1
}

// ----------------------------------------------------------- keep-alive --

TEST_F(ClientSessionTest, EnquireLinkGivesTheStatusOrMinusTwoOnADeadLink) {
  // The result is the enquire_link_resp status (8). Once the peer has closed the link it is -2,
  // the link reads as closed and the debug log names the termination.
  PeerLink link = kel::testing::ConnectToFakePeer(
      [](FakePeer& peer, const Header& h, std::string_view) { peer.Respond(h, 8); });
  EXPECT_EQ(SMPPEnquireLink(link.client.get(), nullptr, kSection, nullptr), 8);
  link.peer->Close();
  EXPECT_EQ(SMPPEnquireLink(link.client.get(), nullptr, kSection, nullptr), -2);
  EXPECT_EQ(SMPPCheckLinkStatus(link.client.get(), nullptr, kSection), 0);
  EXPECT_NE(NewLogText().find("connection was terminated unexpectedly"), std::string::npos);
}

TEST_F(ClientSessionTest, EnquireLinkFromTheSmscIsAnsweredWhileASubmitWaits) {
  PeerLink link =
      kel::testing::ConnectToFakePeer([](FakePeer& peer, const Header& h, std::string_view) {
        if (h.command_id != cmd::kSubmitSm) return;
        // The enquire_link (sequence 77) goes out before submit_sm_resp. The library answers it as
        // the client's second PDU while it still waits for the submit's response.
        peer.SendPdu(kel::smpp::HeaderOnly(cmd::kEnquireLink, 0, 77));
        peer.Respond(h, 0, "X1");
      });
  std::string id;
  EXPECT_EQ(SubmitText(link.client.get(), "hello", &id), 0);
  EXPECT_EQ(id, "X1");
  ASSERT_TRUE(link.peer->WaitForCount(2));
  Received answer(link.peer->Received()[1]);
  EXPECT_EQ(answer.pdu.command_id, cmd::kEnquireLinkResp);
  EXPECT_EQ(answer.pdu.sequence_number, 77u);
}

// -------------------------------------------------------------- inbound --

std::vector<std::string>& Decoded() {
  // A function-local static, so its lifetime covers every test that installs CaptureDecoder.
  static std::vector<std::string> decoded;
  return decoded;
}
std::atomic<uint32_t> g_decoder_status{0};

// Keeps the raw octets of each inbound PDU (the second argument) and returns the status the
// library then puts in deliver_sm_resp.
uint32_t CaptureDecoder(std::string_view, std::string_view pdu) {
  Decoded().emplace_back(pdu);
  return g_decoder_status.load();
}

// A receive callback must be installed for deliver_sm to be handled at all; without one, it is
// refused with generic_nack status 3.
int32_t IgnoreMessage(const char*, const char*, const char*, int32_t, int32_t, const char*,
                      const char*, SMPPMessageFlags, int32_t, const char*, const char*) {
  return 0;
}

TEST_F(ClientSessionTest, DeliverBeforeTheSubmitResponseIsHandedOnAndAcknowledged) {
  Decoded().clear();
  g_decoder_status = 0;
  SMPPSetReceiveMessageCallback(IgnoreMessage);
  kel::smpp::SetInboundDecoder(CaptureDecoder);
  PeerLink link =
      kel::testing::ConnectToFakePeer([](FakePeer& peer, const Header& h, std::string_view) {
        if (h.command_id != cmd::kSubmitSm) return;
        peer.SendPdu(DeliverSm(50));
        peer.Respond(h, 0, "X2");
      });
  EXPECT_EQ(SubmitText(link.client.get(), "hello"), 0);
  ASSERT_EQ(Decoded().size(), 1u);
  EXPECT_EQ(Received(Decoded()[0]).pdu.Text(Field::kShortMessage), "reply");
  ASSERT_TRUE(link.peer->WaitForCount(2));
  Received ack(link.peer->Received()[1]);
  EXPECT_EQ(ack.pdu.command_id, cmd::kDeliverSmResp);
  EXPECT_EQ(ack.pdu.sequence_number, 50u);
  EXPECT_EQ(ack.pdu.command_status, 0u);
  // 17 octets: the 16-octet header plus the null that ends an empty message_id.
  EXPECT_EQ(ack.bytes.size(), 17u);
}

TEST_F(ClientSessionTest, DeliverIsAnsweredWithTheDecodersStatusOrRefusedWithoutCallback) {
  g_decoder_status = 0x64;
  SMPPSetReceiveMessageCallback(IgnoreMessage);
  kel::smpp::SetInboundDecoder(CaptureDecoder);
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  link.peer->SendPdu(DeliverSm(5));
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 1, nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  // The decoder's 0x64 becomes the deliver_sm_resp status.
  EXPECT_EQ(Received(link.peer->Received()[0]).pdu.command_status, 0x64u);

  // No decoder to store it: refused for now (ESME_RX_T_APPN), never
  // acknowledged and dropped, so the SMSC delivers it again later.
  kel::smpp::SetInboundDecoder(nullptr);
  link.peer->SendPdu(DeliverSm(7));
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 1, nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(2));
  EXPECT_EQ(Received(link.peer->Received()[1]).pdu.command_status, 0x64u);

  // Clearing the receive callback makes the library answer deliver_sm with generic_nack status 3,
  // whatever the decoder would do.
  SMPPSetReceiveMessageCallback(nullptr);
  link.peer->SendPdu(DeliverSm(6));
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 1, nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(3));
  Received nack(link.peer->Received()[2]);
  EXPECT_EQ(nack.pdu.command_id, cmd::kGenericNack);
  EXPECT_EQ(nack.pdu.command_status, 3u);
  EXPECT_EQ(nack.pdu.sequence_number, 6u);
}

// With no wait, one yield answers at most four of the six deliver_sm; the next yield takes the
// other two.
TEST_F(ClientSessionTest, YieldWithoutWaitHandlesAtMostFourMessages) {
  SMPPSetReceiveMessageCallback(IgnoreMessage);
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  std::string six;
  for (uint32_t seq = 10; seq < 16; ++seq) six += Encoded(DeliverSm(seq));
  link.peer->Send(six);
  // Waits until all six PDUs sit on the socket, so the first yield can read them all at once.
  WaitForWaiting(link.client.get(), static_cast<int>(six.size()));
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 0, nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(4));
  // Leaves time for a fifth answer to show up if the limit were not kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(link.peer->Received().size(), 4u);
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 0, nullptr);
  EXPECT_TRUE(link.peer->WaitForCount(6));
}

// What the library read without handling it is reported until a Yield
// takes it: PDUs behind an awaited answer, the rest of a run beyond four
// messages; a PDU only partly arrived is not (its rest comes on the socket).
TEST_F(ClientSessionTest, InputReadButNotHandledIsReportedUntilAYieldTakesIt) {
  SMPPSetReceiveMessageCallback(IgnoreMessage);
  std::string behind;
  for (uint32_t seq = 30; seq < 36; ++seq) behind += Encoded(DeliverSm(seq));
  behind += Encoded(kel::smpp::HeaderOnly(cmd::kEnquireLink, 0, 40));
  PeerLink link = kel::testing::ConnectToFakePeer([&](FakePeer& peer, const Header& h,
                                                      std::string_view) {
    if (h.command_id != cmd::kEnquireLink) return;
    // The enquire_link_resp is sent in one write together with six deliver_sm and an enquire_link.
    // All of them arrive while SMPPEnquireLink awaits its answer.
    peer.Send(Encoded(kel::smpp::HeaderOnly(cmd::kEnquireLinkResp, 0, h.sequence_number)) + behind);
  });
  int fd = link.client.get();
  // Nothing has been read yet, so nothing is pending.
  EXPECT_EQ(SMPPInputPending(fd, nullptr), 0);
  ASSERT_EQ(SMPPEnquireLink(fd, nullptr, kSection, nullptr), 0);
  // The socket is empty, yet the library still holds the seven PDUs it read behind the answer.
  EXPECT_EQ(Waiting(fd), 0);  // all of it was read with the answer
  EXPECT_NE(SMPPInputPending(fd, nullptr), 0);
  SMPPYield(fd, nullptr, kSection, nullptr, 0, nullptr);  // four messages
  // One enquire_link from the client plus four deliver_sm_resp.
  ASSERT_TRUE(link.peer->WaitForCount(1 + 4));
  EXPECT_NE(SMPPInputPending(fd, nullptr), 0);
  SMPPYield(fd, nullptr, kSection, nullptr, 0, nullptr);
  // One enquire_link, six deliver_sm_resp and the final enquire_link_resp: eight PDUs in all.
  ASSERT_TRUE(link.peer->WaitForCount(1 + 6 + 1));
  EXPECT_EQ(Received(link.peer->Received().back()).pdu.command_id, cmd::kEnquireLinkResp);
  EXPECT_EQ(SMPPInputPending(fd, nullptr), 0);

  std::string split = Encoded(DeliverSm(50));
  // 10 octets, less than the 16-octet header, so this part cannot be handled yet.
  link.peer->Send(split.substr(0, 10));
  WaitForWaiting(fd, 10);
  SMPPYield(fd, nullptr, kSection, nullptr, 0, nullptr);
  // A partial PDU held in the library is not reported as pending; its rest will arrive on the
  // socket.
  EXPECT_EQ(SMPPInputPending(fd, nullptr), 0);
  link.peer->Send(split.substr(10));
  WaitForWaiting(fd, static_cast<int>(split.size()) - 10);
  SMPPYield(fd, nullptr, kSection, nullptr, 0, nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(1 + 6 + 1 + 1));
  EXPECT_EQ(Received(link.peer->Received().back()).pdu.sequence_number, 50u);
}

// A receive callback that calls back into the library for the same socket
// must neither deadlock nor disturb the PDU being handled.
int g_reentrant_socket = -1;
// Calls SMPPYield on the socket whose PDU is being handled, waiting up to 1 second, and only then
// lets the handling finish.
int32_t YieldFromCallback(const char*, const char*, const char*, int32_t, int32_t, const char*,
                          const char*, SMPPMessageFlags, int32_t, const char*, const char*) {
  SMPPYield(g_reentrant_socket, nullptr, "", nullptr, 1, nullptr);
  return 0;
}
// Routes the decoder through the reentrant callback, so the nested yield runs while the library is
// inside its decoder step.
uint32_t CallBackDecoder(std::string_view, std::string_view) {
  return static_cast<uint32_t>(YieldFromCallback("", "", "", 0, 0, "", "", 0, 0, "", ""));
}

TEST_F(ClientSessionTest, ReentrantCallbackIsHarmless) {
  SMPPSetReceiveMessageCallback(YieldFromCallback);
  kel::smpp::SetInboundDecoder(CallBackDecoder);
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  g_reentrant_socket = link.client.get();
  link.peer->SendPdu(DeliverSm(21));
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 1, nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  EXPECT_EQ(Received(link.peer->Received()[0]).pdu.command_id, cmd::kDeliverSmResp);
}

// The library's own decoder: the callback gets the decoded message, and its
// result decides the answer (stored: 0; not stored: ESME_RX_T_APPN, so the
// SMSC delivers it again).
std::vector<std::string> g_delivered;
int32_t g_store_result = 1;
// Joins the connection, sender, recipient, dcs, text and flags with '|' for a single string
// comparison.
int32_t StoreMessage(const char* connection, const char* sender, const char* recip, int32_t,
                     int32_t dcs, const char*, const char* msg, SMPPMessageFlags flags, int32_t,
                     const char*, const char*) {
  g_delivered.push_back(std::string(connection) + "|" + sender + "|" + recip + "|" +
                        std::to_string(dcs) + "|" + msg + "|" + std::to_string(flags));
  return g_store_result;
}

TEST_F(ClientSessionTest, LibraryDecoderHandsOnAndAnswersWithTheStoreResult) {
  g_delivered.clear();
  SMPPSetReceiveMessageCallback(StoreMessage);
  kel::smpp::InstallClientDeliverDecoder();
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  // Result 1 goes with sequence 41 and result 0 with sequence 40.
  for (int32_t result : {1, 0}) {
    g_store_result = result;
    link.peer->SendPdu(DeliverSm(40 + result));
    SMPPYield(link.client.get(), nullptr, kSection, nullptr, 1, nullptr);
  }
  ASSERT_TRUE(link.peer->WaitForCount(2));
  ASSERT_EQ(g_delivered.size(), 2u);
  // The connection name is the section name, the sender has gained '+', and dcs and flags are 0.
  EXPECT_EQ(g_delivered[0], std::string(kSection) + "|+4479000002|12345|0|reply|0");
  Received stored(link.peer->Received()[0]);
  // The callback's result 1 is answered with status 0, meaning stored.
  EXPECT_EQ(stored.pdu.sequence_number, 41u);
  EXPECT_EQ(stored.pdu.command_status, 0u);
  Received refused(link.peer->Received()[1]);
  EXPECT_EQ(refused.pdu.sequence_number, 40u);
  // The callback's result 0 is answered with 0x64, which the test comments call ESME_RX_T_APPN, so
  // the SMSC delivers it again.
  EXPECT_EQ(refused.pdu.command_status, 0x64u);
}

// --------------------------------------------------------------- unbind --

TEST_F(ClientSessionTest, UnbindBothWays) {
  PeerLink ours = kel::testing::ConnectToFakePeer();
  EXPECT_EQ(SMPPUnbind(ours.client.get(), nullptr, kSection, nullptr), 0);
  ASSERT_TRUE(ours.peer->WaitForCount(1));
  EXPECT_EQ(Received(ours.peer->Received()[0]).pdu.command_id, cmd::kUnbind);

  PeerLink theirs = kel::testing::ConnectToFakePeer(nullptr);
  theirs.peer->SendPdu(kel::smpp::HeaderOnly(cmd::kUnbind, 0, 9));
  int32_t error = 0;
  // error receives an error code from the yield; this test checks only the answer and the link
  // status.
  SMPPYield(theirs.client.get(), nullptr, kSection, nullptr, 1, &error);
  ASSERT_TRUE(theirs.peer->WaitForCount(1));
  Received answer(theirs.peer->Received()[0]);
  EXPECT_EQ(answer.pdu.command_id, cmd::kUnbindResp);
  EXPECT_EQ(answer.pdu.sequence_number, 9u);
  // After answering the SMSC's unbind, the library has closed the link.
  EXPECT_EQ(SMPPCheckLinkStatus(theirs.client.get(), nullptr, kSection), 0);
}

// ------------------------------------------------- responses and errors --

TEST_F(ClientSessionTest, SubmitOnADroppedLinkIsMinusTwo) {
  PeerLink link = kel::testing::ConnectToFakePeer();
  EXPECT_EQ(SMPPCheckLinkStatus(link.client.get(), nullptr, kSection), 1);
  link.peer->Close();
  EXPECT_EQ(SubmitText(link.client.get(), "hello"), -2);
  // The log text here differs from the enquire_link case ("connection was terminated
  // unexpectedly"), so each test searches for its own wording.
  EXPECT_NE(NewLogText().find("Connection is terminated unexpectedly"), std::string::npos);
}

// Even with a 30-second timeout, the peer's close ends the wait with -3 at once, well under 10
// seconds.
TEST_F(ClientSessionTest, LinkDroppedWhileWaitingIsMinusThreeAtOnce) {
  Set("CommandTimeout", "30");
  PeerLink link = kel::testing::ConnectToFakePeer(
      [](FakePeer& peer, const Header&, std::string_view) { peer.Close(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SubmitText(link.client.get(), "hello"), -3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The response trickles in one octet every 2 ms; the library must keep reading until the whole PDU
// is there.
TEST_F(ClientSessionTest, ResponseArrivingOneOctetAtATimeIsRead) {
  PeerLink link =
      kel::testing::ConnectToFakePeer([](FakePeer& peer, const Header& h, std::string_view) {
        std::string bytes =
            Encoded(kel::smpp::MessageIdResponse(h.command_id, 0, h.sequence_number, "SLOW-1"));
        for (char c : bytes) {
          peer.Send(std::string_view(&c, 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
  std::string id;
  EXPECT_EQ(SubmitText(link.client.get(), "hello", &id), 0);
  EXPECT_EQ(id, "SLOW-1");
}

TEST_F(ClientSessionTest, APduSplitAcrossTwoCallsIsKeptWhole) {
  SMPPSetReceiveMessageCallback(IgnoreMessage);
  Decoded().clear();
  g_decoder_status = 0;
  kel::smpp::SetInboundDecoder(CaptureDecoder);
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  std::string bytes = Encoded(DeliverSm(31));
  link.peer->Send(bytes.substr(0, 10));
  WaitForWaiting(link.client.get(), 10);
  // With no wait, the 10 partial octets are read but kept, so no PDU reaches the decoder yet.
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 0, nullptr);
  EXPECT_TRUE(Decoded().empty());
  link.peer->Send(bytes.substr(10));
  SMPPYield(link.client.get(), nullptr, kSection, nullptr, 1, nullptr);
  ASSERT_EQ(Decoded().size(), 1u);
  // The decoder gets the two pieces joined back into the original PDU octets.
  EXPECT_EQ(Decoded()[0], bytes);
}

// A deliver_sm with the longest message_payload is handed on whole; a PDU
// longer than the library takes is refused with generic_nack "invalid
// command length" and the link goes on with the next PDU.
TEST_F(ClientSessionTest, LongestPayloadIsTakenAndALongerPduIsRefusedOnALiveLink) {
  SMPPSetReceiveMessageCallback(IgnoreMessage);
  Decoded().clear();
  g_decoder_status = 0;
  kel::smpp::SetInboundDecoder(CaptureDecoder);
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  // 65535 is the largest value a 16-bit TLV length can carry, so this is the longest possible
  // message_payload.
  const std::string payload(65535, 'P');
  Pdu longest = DeliverSm(51);
  longest.SetText(Field::kShortMessage, "");
  longest.AddTlv({.tag = kel::smpp::tag::kMessagePayload, .value = payload});
  Pdu longer = DeliverSm(52);
  longer.SetText(Field::kShortMessage, "");
  longer.AddTlv({.tag = kel::smpp::tag::kMessagePayload, .value = payload});
  // The extra 4000-octet TLV pushes the encoded PDU past kMaxPduLength, which the next line
  // checks.
  longer.AddTlv({.tag = 0x1400, .value = std::string_view(payload).substr(0, 4000)});
  std::string longer_bytes = Encoded(longer);
  ASSERT_GT(longer_bytes.size(), kel::smpp::kMaxPduLength);
  link.peer->Send(Encoded(longest) + longer_bytes + Encoded(DeliverSm(53)));
  // Up to 20 yields of 1 second each, stopping once three answers have been received.
  for (int i = 0; i < 20 && link.peer->Received().size() < 3; ++i)
    SMPPYield(link.client.get(), nullptr, kSection, nullptr, 1, nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(3));
  ASSERT_EQ(Decoded().size(), 2u);
  EXPECT_TRUE(Decoded()[0] == Encoded(longest));
  EXPECT_EQ(Decoded()[1], Encoded(DeliverSm(53)));
  std::vector<std::string> answers = link.peer->Received();
  Received nack(answers[1]);
  EXPECT_EQ(nack.pdu.command_id, cmd::kGenericNack);
  EXPECT_EQ(nack.pdu.command_status, 2u);  // ESME_RINVCMDLEN
  EXPECT_EQ(nack.pdu.sequence_number, 52u);
  for (size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_EQ(Received(answers[i]).pdu.command_id, cmd::kDeliverSmResp);
    EXPECT_EQ(Received(answers[i]).pdu.command_status, 0u);
  }
  EXPECT_NE(NewLogText().find("exceeds the largest accepted"), std::string::npos);
  // The oversized PDU was skipped by its length, so the link stays open.
  EXPECT_EQ(SMPPCheckLinkStatus(link.client.get(), nullptr, kSection), 1);
}

// The caller closes a link while part of a PDU waits in the library and
// gets the same socket number back for its next connection: the new link's
// bind must not be read behind the old link's octets.
TEST_F(ClientSessionTest, PartOfAPduLeftOnAClosedSocketDoesNotReachTheNextOne) {
  Set("CommandTimeout", "2");
  PeerLink old_link = kel::testing::ConnectToFakePeer(nullptr);
  int number = old_link.client.get();
  // The library keeps these first 10 octets of a deliver_sm, waiting for the rest.
  old_link.peer->Send(Encoded(DeliverSm(33)).substr(0, 10));
  WaitForWaiting(number, 10);
  SMPPYield(number, nullptr, kSection, nullptr, 0, nullptr);
  PeerLink next = kel::testing::ConnectToFakePeer();
  // After dup2, number refers to the new link and the old socket is closed. The bind on number
  // must succeed, so the 10 stale octets must not be read in front of the new link's bind_resp.
  ASSERT_EQ(::dup2(next.client.get(), number), number);  // closes the old socket
  EXPECT_EQ(SMPPBind(number, nullptr, kSection, 0x34, cmd::kBindTransmitter, "esme", "secret", ""),
            0);
  (void)old_link.client.release();  // `number` now belongs to the new link
  ::close(number);
}

// The peer answers every request with sequence 0. That answer is accepted, with a log line,
// because its command matches the one awaited; an enquire_link_resp with sequence 0 fails below
// with "Invalid Packet".
TEST_F(ClientSessionTest, ZeroSequenceIsAcceptedOnlyFromTheAwaitedCommand) {
  PeerLink link =
      kel::testing::ConnectToFakePeer([](FakePeer& peer, const Header& h, std::string_view) {
        peer.SendPdu(kel::smpp::MessageIdResponse(h.command_id, 0, 0, "ZERO"));
      });
  std::string id;
  EXPECT_EQ(SubmitText(link.client.get(), "hello", &id), 0);
  EXPECT_EQ(id, "ZERO");
  EXPECT_NE(NewLogText().find("Invalid SMPP sequence number, accepting anyway"), std::string::npos);
}

TEST_F(ClientSessionTest, MessageIdIsCutAtTheStandardsLength) {
  PeerLink link =
      kel::testing::ConnectToFakePeer([](FakePeer& peer, const Header& h, std::string_view) {
        peer.Respond(h, 0, std::string(300, 'M'));
      });
  std::string id;
  EXPECT_EQ(SubmitText(link.client.get(), "hello", &id), 0);
  // 300 characters of message id come back cut to 65.
  EXPECT_EQ(id, std::string(65, 'M'));
}

TEST_F(ClientSessionTest, SmscMessageIdIsRecordedOnlyWhenAReceiptIsTracked) {
  PeerLink link = kel::testing::ConnectToFakePeer();
  std::string id;
  ASSERT_EQ(SubmitText(link.client.get(), "hello", &id, FlagReceiptRequested, "GW-1",
                       "LocalUser=alice; Validity=2d"),
            0);
  char gateway[US_ID_SIZE] = "", account[US_ID_SIZE] = "", sender[US_ID_SIZE] = "",
       recipient[US_ID_SIZE] = "";
  // A non-zero result means the SMSC id was recorded, together with the gateway id, the LocalUser
  // account from the extra text, and both numbers.
  ASSERT_NE(SMSCMessageIdGet2(kSection, id.c_str(), gateway, account, sender, recipient, nullptr),
            0);
  EXPECT_STREQ(gateway, "GW-1");
  EXPECT_STREQ(account, "alice");
  EXPECT_STREQ(sender, "+4470000001");
  EXPECT_STREQ(recipient, "+4479000002");

  // Without FlagReceiptRequested nothing is recorded, so the lookup returns 0.
  ASSERT_EQ(SubmitText(link.client.get(), "hello", &id, 0, "GW-2"), 0);  // no receipt
  EXPECT_EQ(SMSCMessageIdGet2(kSection, id.c_str(), gateway, nullptr, nullptr, nullptr, nullptr),
            0);
  // TrackSMPPReceipts=No stops recording even for a receipt request; the key is deleted again
  // right after the submit.
  SMSIniWriteProfileString("RELAYCFG", "TrackSMPPReceipts", "No");
  ASSERT_EQ(SubmitText(link.client.get(), "hello", &id, FlagReceiptRequested, "GW-3"), 0);
  SMSIniWriteProfileString("RELAYCFG", "TrackSMPPReceipts", nullptr);
  EXPECT_EQ(SMSCMessageIdGet2(kSection, id.c_str(), gateway, nullptr, nullptr, nullptr, nullptr),
            0);
}

// Bad input from the SMSC ends the call with an error code and a debug
// line; a stream that cannot be framed any more is closed.
struct BadInput {
  const char* name;
  std::function<void(FakePeer&, const Header&)> respond;
  const char* log_text;
  // true when the bad input should leave the link closed (status 0) instead of open (status 1).
  bool link_closed;
};

class BadInputFromSmsc : public ClientSessionTest,
                         public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputFromSmsc, EndsTheCallWithAnErrorAndADebugLine) {
  // Each case times out or fails within 1 second and returns -3.
  Set("CommandTimeout", "1");
  const BadInput& c = GetParam();
  PeerLink link = kel::testing::ConnectToFakePeer(
      [&c](FakePeer& peer, const Header& h, std::string_view) { c.respond(peer, h); });
  std::string id = "untouched";
  EXPECT_EQ(SubmitText(link.client.get(), "hello", &id), -3);
  EXPECT_NE(NewLogText().find(c.log_text), std::string::npos) << NewLogText();
  EXPECT_EQ(SMPPCheckLinkStatus(link.client.get(), nullptr, kSection), c.link_closed ? 0 : 1);
}

// Four octets, most significant first; for example, 8 becomes 00 00 00 08.
std::string LengthPrefix(uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputFromSmsc,
    ::testing::Values(
        BadInput{"OversizedPdu",
                 [](FakePeer& p, const Header&) {
                   // One octet over kMaxSkippedPduLength is too long even to skip, so the stream
                   // cannot be framed and the link is closed.
                   p.Send(LengthPrefix(kel::smpp::kMaxSkippedPduLength + 1) +
                          std::string(200, '\x80'));
                 },
                 "SMPP packet size exceeds max length", true},
        BadInput{"LengthBelowHeader",
                 [](FakePeer& p, const Header&) { p.Send(LengthPrefix(8) + "abcd"); },
                 "below the 16-octet header", true},
        BadInput{"GarbageBytes",
                 [](FakePeer& p, const Header&) { p.Send("GARBAGE\r\nGARBAGE\r\nGARBAGE"); },
                 "cannot be framed, closing the link", true},
        BadInput{"WrongSequenceNumber",
                 [](FakePeer& p, const Header& h) {
                   // A response with the wrong sequence fails the call, but the link stays open
                   // because the stream still frames.
                   p.SendPdu(kel::smpp::MessageIdResponse(h.command_id, 0, h.sequence_number + 1,
                                                          "WRONG"));
                 },
                 "Invalid Packet", false},
        BadInput{"OtherResponseWithSequenceZero",
                 [](FakePeer& p, const Header&) {
                   p.SendPdu(kel::smpp::HeaderOnly(cmd::kEnquireLinkResp, 0, 0));
                 },
                 "Invalid Packet", false},
        BadInput{"GenericNack",
                 [](FakePeer& p, const Header& h) {
                   // A generic_nack carrying the request's sequence ends the call with -3 and a
                   // log line; the link stays open.
                   p.SendPdu(kel::smpp::HeaderOnly(cmd::kGenericNack, 3, h.sequence_number));
                 },
                 "received generic NACK", false}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- connect --

TEST(ConnectHost, SuffixAndDottedAddressRules) {
  // Only a '#' followed by digits is stripped; "#2a" and a bare '#' are kept as part of the name.
  EXPECT_EQ(kel::smpp::HostWithoutSuffix("smsc.example.com#2"), "smsc.example.com");
  EXPECT_EQ(kel::smpp::HostWithoutSuffix("smsc.example.com#2a"), "smsc.example.com#2a");
  EXPECT_EQ(kel::smpp::HostWithoutSuffix("smsc#"), "smsc#");
  // A 300-character name comes back cut to 249 characters.
  EXPECT_EQ(kel::smpp::HostWithoutSuffix(std::string(300, 'h')).size(), 249u);
  for (const char* yes : {"10.0.0.1", "127.1", "192.168.1.255", "8"})
    EXPECT_TRUE(kel::smpp::IsDottedAddress(yes)) << yes;
  // Refused: a leading 0, an octet over 255, five parts, an empty part, a non-number, an empty
  // string and a trailing dot.
  for (const char* no : {"0.1.2.3", "10.0.0.256", "1.2.3.4.5", "10..1", "host", "", "1.2.3."})
    EXPECT_FALSE(kel::smpp::IsDottedAddress(no)) << no;
}

TEST(ConnectHost, NamesSuffixesAndRefusedPorts) {
  PeerLink link = kel::testing::ConnectToFakePeer();  // connects to "127.0.0.1"
  ASSERT_TRUE(link.peer);
  // A closed port on this host: connection refused.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the kernel pick a free loopback port. After getsockname reads it and
  // the socket closes, nothing listens there, so a connect is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  kel::UniqueFd refused(::socket(AF_INET, SOCK_STREAM, 0));
  // The "#7" suffix is stripped before the lookup, so this reaches localhost and fails only
  // because the port is refused.
  EXPECT_EQ(SMPPConnect(refused.get(), nullptr, "localhost#7", ntohs(addr.sin_port)), -1);
  kel::UniqueFd unknown(::socket(AF_INET, SOCK_STREAM, 0));
  // The reserved .invalid domain never resolves, so the connect returns -1.
  EXPECT_EQ(SMPPConnect(unknown.get(), nullptr, "no-such-host.invalid", 2775), -1);
}

}  // namespace
