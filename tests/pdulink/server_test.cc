// The server side against an SMPP client (ESME) played in process on a real
// loopback link: login, the client's submits through the receive callback,
// deliver_sm to the client, keep-alive and unbind, through the C entry
// points.
#include "pdulink/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/pdulink.h"
#include "pdulink/session_hooks.h"
#include "tests/pdulink/session_fixture.h"
#include "userstore/userstore.h"

namespace {

using kel::smpp::Field;
using kel::smpp::Header;
using kel::smpp::Pdu;
namespace cmd = kel::smpp::cmd;
namespace tag = kel::smpp::tag;
using kel::testing::FakePeer;
using kel::testing::PeerLink;
using kel::testing::Received;

// What the server receive callback was given.
struct Delivered {
  // Owned copies of the callback's C-string arguments, so the entries stay valid after the
  // server's buffers are reused; test bodies compare these copies.
  std::string peer, user, sender, recip, udh, msg, msg_id, extra;
  int32_t pid = 0, dcs = 0, binary = 0;
  SMPPMessageFlags flags = 0;
};

// Serialises the capture callbacks' writes with the test body's reads through DeliveredNow and
// ActivityNow.
std::mutex g_mu;
std::vector<Delivered> g_delivered;           // guarded by g_mu
std::vector<std::pair<int, int>> g_activity;  // guarded by g_mu
// Status that CaptureSubmit hands back to the server; SetUp resets it to 0, and a test that wants
// a refusal sets it before the link is made.
int32_t g_answer = 0;
const char* g_answer_id = "GW-77";

// Stands in for the server's receive callback: it records every argument as one Delivered entry,
// writes g_answer_id into id_out and returns g_answer, which the server sends back as the
// command_status of its submit_sm_resp or data_sm_resp.
int32_t CaptureSubmit(const char* peer, const char* user, const char* sender, const char* recip,
                      int32_t pid, int32_t dcs, const char* udh, const char* msg,
                      SMPPMessageFlags flags, int32_t binary, const char* msg_id, char* id_out,
                      const char* extra) {
  std::lock_guard lock(g_mu);
  g_delivered.push_back(
      {peer, user, sender, recip, udh, msg, msg_id, extra, pid, dcs, binary, flags});
  // The id is written even when g_answer is non-zero; the refusal test shows that the server then
  // answers with an empty message_id, so the id is used only for an accepted submit.
  std::strcpy(id_out, g_answer_id);
  return g_answer;
}

// Records each (socket, unbound) report; a handled submit gives (socket, 0) and an unbind from the
// client gives (socket, 1).
void CaptureActivity(SMPPSocket socket, int32_t unbound) {
  std::lock_guard lock(g_mu);
  g_activity.emplace_back(socket, unbound);
}

class ServerSideTest : public kel::testing::ClientSessionTest {
 protected:
  // The base SetUp runs first because it deletes the [SMPP] section; the CommandTimeout of 2
  // written here would otherwise be erased. The capture vectors are cleared under the lock before
  // the callbacks are installed.
  void SetUp() override {
    ClientSessionTest::SetUp();
    kel::smpp::InstallServerHooks();
    SetSmpp("CommandTimeout", "2");
    std::lock_guard lock(g_mu);
    g_delivered.clear();
    g_activity.clear();
    g_answer = 0;
    SMPPServerSetReceiveMessageCallback(CaptureSubmit);
    SMPPServerSetActivityCallback(CaptureActivity);
  }
  // The server callbacks are cleared before the base TearDown, so no later test reaches this
  // file's capture functions.
  void TearDown() override {
    SMPPServerSetReceiveMessageCallback(nullptr);
    SMPPServerSetActivityCallback(nullptr);
    ClientSessionTest::TearDown();
  }

  // Returns a copy taken under the lock, so the assertions work on a stable snapshot while
  // callbacks may still append.
  static std::vector<Delivered> DeliveredNow() {
    std::lock_guard lock(g_mu);
    return g_delivered;
  }
  static std::vector<std::pair<int, int>> ActivityNow() {
    std::lock_guard lock(g_mu);
    return g_activity;
  }
};

// Every bind carries the same credentials; the login tests expect exactly "alice" and "s3cret"
// back from SMPPServerWaitForLogin.
Pdu Bind(uint32_t command_id, uint32_t sequence, uint8_t version) {
  kel::smpp::BindArgs args;
  args.command_id = command_id;
  args.sequence_number = sequence;
  args.system_id = "alice";
  args.password = "s3cret";
  args.system_type = "APP";
  args.interface_version = version;
  return kel::smpp::BindRequest(args);
}

// A client's submit_sm: from an international number to a short code.
Pdu SubmitSm(uint32_t sequence, std::string_view text) {
  // TON 1 makes the server report the sender with a leading '+'. Registered delivery 1 becomes
  // FlagReceiptRequested. The relative validity "000001000000000R" (0 years, 0 months, 1 day) is
  // reported in the extra text as "Validity=1D".
  Pdu pdu(cmd::kSubmitSm, 0, sequence);
  pdu.SetText(Field::kServiceType, "CMT")
      .SetText(Field::kSourceAddr, "447700900001")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetInt(Field::kSourceAddrNpi, 1)
      .SetText(Field::kDestinationAddr, "12345")
      .SetText(Field::kValidityPeriod, "000001000000000R")
      .SetInt(Field::kRegisteredDelivery, 1)
      .SetText(Field::kShortMessage, text);
  return pdu;
}

// ---------------------------------------------------------------- login --

struct LoginCase {
  // Used as the suffix of the generated test name.
  const char* name;
  uint32_t command_id;
  uint8_t version;
  // Expected octet count of bind_resp: 23 is the 16-octet header plus "KelSMS" and its terminating
  // null (7 octets); 28 adds an sc_interface_version TLV of 2-octet tag, 2-octet length and 1
  // value octet.
  size_t answer_length;
};

class LoginAnswer : public ServerSideTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginAnswer, AcceptAnswersInTheClientsVersion) {
  const LoginCase& c = GetParam();
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  int socket = link.client.get();
  // 0x01020304 has four different octets, so any byte-order swap of the sequence number would
  // show.
  link.peer->SendPdu(Bind(c.command_id, 0x01020304, c.version));
  // One extra octet for the terminating null after a login text cut to SMPP_MAX_LOGIN_TEXT.
  char system_id[SMPP_MAX_LOGIN_TEXT + 1] = "", password[SMPP_MAX_LOGIN_TEXT + 1] = "";
  uint32_t sequence = 0, command_id = 0;
  uint8_t version = 0;
  // The wait gives up after 5 seconds; 1 means a bind arrived and every output was filled in.
  ASSERT_EQ(SMPPServerWaitForLogin(socket, nullptr, 5, system_id, password, &sequence, &command_id,
                                   &version),
            1);
  EXPECT_STREQ(system_id, "alice");
  EXPECT_STREQ(password, "s3cret");
  // The sequence number comes out in network byte order and is passed back unchanged to
  // SMPPServerAcceptLogin, which then echoes 0x01020304.
  EXPECT_EQ(ntohl(sequence), 0x01020304u) << "handed out as received, in network order";
  EXPECT_EQ(command_id, c.command_id);
  EXPECT_EQ(version, c.version);

  // The accept call returns the number of octets it sent, so the result must equal the expected
  // length of bind_resp.
  EXPECT_EQ(SMPPServerAcceptLogin(socket, nullptr, sequence, command_id, version),
            static_cast<int32_t>(c.answer_length));
  ASSERT_TRUE(link.peer->WaitForCount(1));
  Received answer(link.peer->Received()[0]);
  EXPECT_EQ(answer.bytes.size(), c.answer_length);
  // The response command id is the request id with the top bit set, as in SMPP.
  EXPECT_EQ(answer.pdu.command_id, c.command_id | 0x80000000u);
  EXPECT_EQ(answer.pdu.command_status, 0u);
  EXPECT_EQ(answer.pdu.sequence_number, 0x01020304u);
  EXPECT_EQ(answer.pdu.Text(Field::kSystemId), "KelSMS");
  const kel::smpp::Tlv* version_tlv = answer.pdu.FindTlv(tag::kScInterfaceVersion);
  // Only the interface version decides the TLV: both 0x34 cases get it (including the receiver
  // bind) and both 0x33 cases don't.
  if (c.answer_length == 28) {
    ASSERT_NE(version_tlv, nullptr);
    EXPECT_EQ(version_tlv->value, std::string_view("\x34", 1));
  } else {
    EXPECT_EQ(version_tlv, nullptr);
  }
}

// Each case is named by its name field, for example LoginAnswer/Transceiver34.
INSTANTIATE_TEST_SUITE_P(
    Versions, LoginAnswer,
    ::testing::Values(LoginCase{"Transceiver34", cmd::kBindTransceiver, 0x34, 28},
                      LoginCase{"Transceiver33", cmd::kBindTransceiver, 0x33, 23},
                      LoginCase{"Receiver34", cmd::kBindReceiver, 0x34, 28},
                      LoginCase{"Transmitter33", cmd::kBindTransmitter, 0x33, 23}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// The submit is refused with generic_nack status 4 and the enquire_link is answered, but neither
// ends the wait. The bind behind them is still returned, and the captures stay empty because no
// submit reaches the callback before login.
TEST_F(ServerSideTest, BeforeLoginSubmitsAreRefusedAndTheWaitGoesOn) {
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  int socket = link.client.get();
  link.peer->SendPdu(SubmitSm(3, "too early"));
  link.peer->SendPdu(kel::smpp::HeaderOnly(cmd::kEnquireLink, 0, 4));
  link.peer->SendPdu(Bind(cmd::kBindTransmitter, 5, 0x34));
  char system_id[SMPP_MAX_LOGIN_TEXT + 1], password[SMPP_MAX_LOGIN_TEXT + 1];
  uint32_t sequence = 0, command_id = 0;
  ASSERT_EQ(SMPPServerWaitForLogin(socket, nullptr, 5, system_id, password, &sequence, &command_id,
                                   nullptr),
            1);
  EXPECT_EQ(ntohl(sequence), 5u);
  EXPECT_TRUE(DeliveredNow().empty());

  // A rejection is the bare 16-octet header of bind_transmitter_resp with status 0x0D and no body.
  EXPECT_EQ(SMPPServerRejectLogin(socket, nullptr, sequence, command_id), 16);
  ASSERT_TRUE(link.peer->WaitForCount(3));
  Received nack(link.peer->Received()[0]);
  EXPECT_EQ(nack.pdu.command_id, cmd::kGenericNack);
  EXPECT_EQ(nack.pdu.command_status, 4u);
  EXPECT_EQ(nack.pdu.sequence_number, 3u);
  Received alive(link.peer->Received()[1]);
  EXPECT_EQ(alive.pdu.command_id, cmd::kEnquireLinkResp);
  EXPECT_EQ(alive.pdu.sequence_number, 4u);
  Received rejected(link.peer->Received()[2]);
  EXPECT_EQ(rejected.bytes.size(), 16u);
  EXPECT_EQ(rejected.pdu.command_id, cmd::kBindTransmitterResp);
  EXPECT_EQ(rejected.pdu.command_status, 0x0Du);
  EXPECT_EQ(rejected.pdu.sequence_number, 5u);
}

// A wait with no bind returns 0 and leaves the output buffers untouched. This holds both when the
// 1-second timeout runs out and when the client unbinds; an unbind is still answered with
// unbind_resp.
TEST_F(ServerSideTest, LoginWaitEndsWithoutABind) {
  PeerLink silent = kel::testing::ConnectToFakePeer(nullptr);
  char system_id[SMPP_MAX_LOGIN_TEXT + 1] = "untouched", password[SMPP_MAX_LOGIN_TEXT + 1];
  uint32_t sequence = 0, command_id = 0;
  EXPECT_EQ(SMPPServerWaitForLogin(silent.client.get(), nullptr, 1, system_id, password, &sequence,
                                   &command_id, nullptr),
            0);
  EXPECT_STREQ(system_id, "untouched");

  PeerLink leaving = kel::testing::ConnectToFakePeer(nullptr);
  leaving.peer->SendPdu(kel::smpp::HeaderOnly(cmd::kUnbind, 0, 1));
  EXPECT_EQ(SMPPServerWaitForLogin(leaving.client.get(), nullptr, 30, system_id, password,
                                   &sequence, &command_id, nullptr),
            0);
  ASSERT_TRUE(leaving.peer->WaitForCount(1));
  EXPECT_EQ(Received(leaving.peer->Received()[0]).pdu.command_id, cmd::kUnbindResp);

  // Accept and reject send nothing for a command that is not a bind.
  EXPECT_EQ(SMPPServerAcceptLogin(silent.client.get(), nullptr, htonl(1), cmd::kSubmitSm, 0x34), 0);
  EXPECT_EQ(SMPPServerRejectLogin(silent.client.get(), nullptr, htonl(1), cmd::kSubmitSm), 0);
}

// A 200-character system_id and password are each cut to SMPP_MAX_LOGIN_TEXT characters, so they
// fit the caller's SMPP_MAX_LOGIN_TEXT + 1 buffers.
TEST_F(ServerSideTest, LoginTextsAreCutToTheDocumentedLength) {
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  std::string long_name(200, 'n');
  kel::smpp::BindArgs args;
  args.command_id = cmd::kBindTransceiver;
  args.system_id = long_name;
  args.password = long_name;
  link.peer->SendPdu(kel::smpp::BindRequest(args));
  char system_id[SMPP_MAX_LOGIN_TEXT + 1], password[SMPP_MAX_LOGIN_TEXT + 1];
  uint32_t sequence = 0, command_id = 0;
  ASSERT_EQ(SMPPServerWaitForLogin(link.client.get(), nullptr, 5, system_id, password, &sequence,
                                   &command_id, nullptr),
            1);
  EXPECT_EQ(std::string(system_id), std::string(SMPP_MAX_LOGIN_TEXT, 'n'));
  EXPECT_EQ(std::string(password), std::string(SMPP_MAX_LOGIN_TEXT, 'n'));
}

// -------------------------------------------------------- client submits --

TEST_F(ServerSideTest, ClientSubmitReachesTheCallbackAndGetsItsId) {
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  int socket = link.client.get();
  link.peer->SendPdu(SubmitSm(11, "hello"));
  // Waits up to 1 second for input; "alice" is the user name passed through to the callback as its
  // user argument.
  SMPPServerYield(socket, nullptr, 1, "alice", nullptr);
  std::vector<Delivered> got = DeliveredNow();
  ASSERT_EQ(got.size(), 1u);
  const Delivered& d = got[0];
  // peer is the remote end's address, which is always loopback on this link.
  EXPECT_EQ(d.peer, "127.0.0.1");
  EXPECT_EQ(d.user, "alice");
  EXPECT_EQ(d.sender, "+447700900001");
  EXPECT_EQ(d.recip, "12345");
  EXPECT_EQ(d.msg, "hello");
  EXPECT_EQ(d.binary, 0);
  EXPECT_EQ(d.flags, static_cast<SMPPMessageFlags>(FlagReceiptRequested));
  // The extra text joins "Key=value" pairs with "; " in the order validity, service type.
  EXPECT_EQ(d.extra, "Validity=1D; ServiceType=CMT");

  ASSERT_TRUE(link.peer->WaitForCount(1));
  Received answer(link.peer->Received()[0]);
  EXPECT_EQ(answer.pdu.command_id, cmd::kSubmitSmResp);
  EXPECT_EQ(answer.pdu.command_status, 0u);
  EXPECT_EQ(answer.pdu.sequence_number, 11u);
  EXPECT_EQ(answer.pdu.Text(Field::kMessageId), "GW-77");
  // The first activity report for a handled submit is (socket, 0), meaning the link is still
  // bound.
  std::vector<std::pair<int, int>> activity = ActivityNow();
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity[0], std::make_pair(socket, 0));
}

TEST_F(ServerSideTest, RefusedSubmitIsAnsweredWithTheStatusAfterAPause) {
  // Set before the link exists, so CaptureSubmit returns 0x58 for the data_sm below.
  g_answer = 0x58;
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  Pdu data_sm(cmd::kDataSm, 0, 12);
  data_sm.SetText(Field::kSourceAddr, "app").SetText(Field::kDestinationAddr, "447700900002");
  // A data_sm carries its text only in the message_payload TLV; the callback receives that payload
  // as msg.
  data_sm.AddTlv(kel::smpp::Tlv::Octets(tag::kMessagePayload, "payload"));
  link.peer->SendPdu(data_sm);
  auto start = std::chrono::steady_clock::now();
  SMPPServerYield(link.client.get(), nullptr, 2, "alice", nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  // The refusal is held back for about a second: at least 900 ms pass between the start of the
  // yield and the arrival of the response.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  Received answer(link.peer->Received()[0]);
  EXPECT_EQ(answer.pdu.command_id, cmd::kDataSmResp);
  EXPECT_EQ(answer.pdu.command_status, 0x58u);
  EXPECT_EQ(answer.pdu.Text(Field::kMessageId), "");
  ASSERT_EQ(DeliveredNow().size(), 1u);
  EXPECT_EQ(DeliveredNow()[0].msg, "payload");
}

// With no receive callback, a submit_sm is answered with generic_nack status 3, the same way as a
// command the server does not handle.
TEST_F(ServerSideTest, WithoutCallbackSubmitsAreRefusedAsUnknownCommands) {
  SMPPServerSetReceiveMessageCallback(nullptr);
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  link.peer->SendPdu(SubmitSm(13, "nobody listens"));
  SMPPServerYield(link.client.get(), nullptr, 1, "alice", nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  Received nack(link.peer->Received()[0]);
  EXPECT_EQ(nack.pdu.command_id, cmd::kGenericNack);
  EXPECT_EQ(nack.pdu.command_status, 3u);
  EXPECT_EQ(nack.pdu.sequence_number, 13u);
}

TEST_F(ServerSideTest, UnbindIsAnsweredReportedAndClosesTheLink) {
  PeerLink link = kel::testing::ConnectToFakePeer(nullptr);
  int socket = link.client.get();
  link.peer->SendPdu(kel::smpp::HeaderOnly(cmd::kUnbind, 0, 14));
  SMPPServerYield(socket, nullptr, 2, "alice", nullptr);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  Received answer(link.peer->Received()[0]);
  EXPECT_EQ(answer.pdu.command_id, cmd::kUnbindResp);
  EXPECT_EQ(answer.pdu.sequence_number, 14u);
  std::vector<std::pair<int, int>> activity = ActivityNow();
  // The second report is (socket, 1): the link has been unbound.
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[1], std::make_pair(socket, 1));
  // After an unbind, the server has closed the link, so the link status is 0.
  EXPECT_EQ(SMPPCheckLinkStatus(socket, nullptr, ""), 0);
}

// ------------------------------------------------------------ keep-alive --

TEST_F(ServerSideTest, EnquireLinkGivesTheClientsStatusOrMinusThree) {
  // With the default responder the client answers enquire_link with status 0, and that status is
  // returned.
  PeerLink answering = kel::testing::ConnectToFakePeer();
  EXPECT_EQ(SMPPServerEnquireLink(answering.client.get(), nullptr, "alice"), 0);
  ASSERT_TRUE(answering.peer->WaitForCount(1));
  EXPECT_EQ(Received(answering.peer->Received()[0]).pdu.command_id, cmd::kEnquireLink);

  // Shortened so that the silent case, which waits out the whole timeout before returning -3, ends
  // after 1 second.
  SetSmpp("CommandTimeout", "1");
  PeerLink silent = kel::testing::ConnectToFakePeer(nullptr);
  EXPECT_EQ(SMPPServerEnquireLink(silent.client.get(), nullptr, "alice"), -3);
  EXPECT_NE(NewLogText().find("SMPP response failed on SMPPEnquireLink"), std::string::npos);
}

// A submit that arrives while the server waits for the client's answer is
// still handed on and answered.
TEST_F(ServerSideTest, SubmitWhileADeliverWaitsIsHandled) {
  // The client answers only deliver_sm, and first sends its own submit_sm. That submit reaches the
  // server while the server is still waiting for deliver_sm_resp.
  PeerLink link =
      kel::testing::ConnectToFakePeer([](FakePeer& peer, const Header& h, std::string_view) {
        if (h.command_id != cmd::kDeliverSm) return;
        peer.SendPdu(SubmitSm(90, "crossing"));
        peer.Respond(h, 8);
      });
  std::string data = "for alice";
  // The result 8 is the status of the deliver_sm_resp. The crossing submit has already gone to the
  // callback before this call returns.
  EXPECT_EQ(SMPPServerSubmitMessage(link.client.get(), nullptr, "alice", "12345", "+447700900001",
                                    0, 0, "", data.data(), 0, 0, "", nullptr, ""),
            8);
  ASSERT_EQ(DeliveredNow().size(), 1u);
  EXPECT_EQ(DeliveredNow()[0].msg, "crossing");
  // The client receives deliver_sm first and then the submit_sm_resp for its crossing submit.
  ASSERT_TRUE(link.peer->WaitForCount(2));
  EXPECT_EQ(Received(link.peer->Received()[1]).pdu.command_id, cmd::kSubmitSmResp);
}

// --------------------------------------------------------------- deliver --

TEST_F(ServerSideTest, DeliverCarriesTheSmppSectionsSettings) {
  SetSmpp("SourceTON", "2");
  SetSmpp("DestNPI", "9");
  SetSmpp("ValidityPeriod", "000003000000000R");
  SetSmpp("SMSCRouteTLV", "1401");
  Set("SourceTON", "7");  // a connection section never counts on this side
  // Maps the option name "billing" to TLV 0x1501 of type Integer. With "SMPPOption_billing=300" in
  // the extra text, this yields the two octets 0x01 0x2C (300).
  SMSIniWriteProfileString("SMPPOptions", "billing", "1501,Integer");
  PeerLink link = kel::testing::ConnectToFakePeer();
  std::string data = "hello";
  // The sender "Kel" is alphanumeric, the recipient keeps its '+', and protocol id 0x7F and the
  // receipt flag are passed straight through.
  ASSERT_EQ(
      SMPPServerSubmitMessage(link.client.get(), nullptr, "alice", "Kel", "+447700900001", 0x7F, 0,
                              "", data.data(), FlagReceiptRequested, 0, "", nullptr,
                              "ServiceType=CMT; SMSCRouteInfo=route-7; SMPPOption_billing=300"),
      0);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  Received d(link.peer->Received()[0]);
  EXPECT_EQ(d.pdu.command_id, cmd::kDeliverSm);
  EXPECT_EQ(d.pdu.Text(Field::kServiceType), "CMT");
  EXPECT_EQ(d.pdu.Text(Field::kSourceAddr), "Kel");
  EXPECT_EQ(d.pdu.Int(Field::kSourceAddrTon), 2u);
  EXPECT_EQ(d.pdu.Int(Field::kSourceAddrNpi), 0u) << "automatic for an alphanumeric sender";
  // The '+' is removed from the destination address and shows up as a destination TON of 1, even
  // though no DestTON is configured.
  EXPECT_EQ(d.pdu.Text(Field::kDestinationAddr), "447700900001");
  EXPECT_EQ(d.pdu.Int(Field::kDestAddrTon), 1u);
  EXPECT_EQ(d.pdu.Int(Field::kDestAddrNpi), 9u);
  EXPECT_EQ(d.pdu.Int(Field::kProtocolId), 0x7Fu);
  EXPECT_EQ(d.pdu.Int(Field::kRegisteredDelivery), 1u);
  EXPECT_EQ(d.pdu.Text(Field::kValidityPeriod), "000003000000000R");
  EXPECT_EQ(d.pdu.Text(Field::kShortMessage), "hello");
  // SMSCRouteTLV names tag 0x1401. The SMSCRouteInfo value from the extra text is sent as a C
  // string: 7 characters plus a null make 8 octets.
  const kel::smpp::Tlv* route = d.pdu.FindTlv(0x1401);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->value, std::string_view("route-7\0", 8));
  const kel::smpp::Tlv* option = d.pdu.FindTlv(0x1501);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->value, std::string_view("\x01\x2C", 2));
  // The caller's message buffer is left as it was.
  EXPECT_EQ(data, "hello");

  // WAP is not passed on as a service type.
  ASSERT_EQ(SMPPServerSubmitMessage(link.client.get(), nullptr, "alice", "Kel", "1", 0, 0, "",
                                    data.data(), 0, 0, "", nullptr, "ServiceType=WAP"),
            0);
  ASSERT_TRUE(link.peer->WaitForCount(2));
  EXPECT_EQ(Received(link.peer->Received()[1]).pdu.Text(Field::kServiceType), "");
  // Deletes the whole SMPPOptions section, so the billing mapping does not reach later tests.
  SMSIniWriteProfileString("SMPPOptions", nullptr, nullptr);
}

// The result is the client's deliver_sm_resp status (8 here), 1 for a message too long for
// deliver_sm, and -3 when no answer comes within CommandTimeout.
TEST_F(ServerSideTest, DeliverResultIsTheStatusOrAnErrorOfTheLibrary) {
  PeerLink refusing = kel::testing::ConnectToFakePeer(
      [](FakePeer& peer, const Header& h, std::string_view) { peer.Respond(h, 8); });
  std::string data = "x";
  EXPECT_EQ(SMPPServerSubmitMessage(refusing.client.get(), nullptr, "alice", "1", "2", 0, 0, "",
                                    data.data(), 0, 0, "", nullptr, ""),
            8);

  // 300 characters do not fit a deliver_sm: refused, nothing sent.
  std::string long_text(300, 'a');
  // 300 characters are refused with 1 before anything is written to the link.
  EXPECT_EQ(SMPPServerSubmitMessage(refusing.client.get(), nullptr, "alice", "1", "2", 0, 0, "",
                                    long_text.data(), 0, 0, "", nullptr, ""),
            1);
  // After a short pause, only the first deliver_sm has reached the client, which shows the long
  // message was never sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(refusing.peer->Received().size(), 1u);

  SetSmpp("CommandTimeout", "1");
  PeerLink silent = kel::testing::ConnectToFakePeer(nullptr);
  EXPECT_EQ(SMPPServerSubmitMessage(silent.client.get(), nullptr, "alice", "1", "2", 0, 0, "",
                                    data.data(), 0, 0, "", nullptr, ""),
            -3);
  EXPECT_NE(NewLogText().find("SMPP response failed"), std::string::npos);
}

}  // namespace
