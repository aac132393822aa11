// The SMPP client of libpdulink.so against a fake SMSC on the npm package
// "smpp", over plain TCP and over TLS through libtlsbridge.so (the SMSC's
// certificate is made by the bridge and trusted as SSLCAFile; verification
// stays on). What the library sends is checked as the other side decoded it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "bridges/tlsbridge/tlsbridge.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "pdulink/pdulink.h"
#include "platform/fd.h"
#include "platform/text.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace {

using kel::testing::FakeSmsc;
using kel::testing::FakeSmscConfig;
using kel::testing::JsonValue;

// The profile section every SMPP call here reads its settings from. SetUp clears it before each
// test, so UseTLV, WDPAdaptation and CommandTimeout set by one test start afresh in the next.
constexpr const char* kSection = "SMPP - fake-smsc";
constexpr const char* kSender = "+447700900123";
constexpr const char* kRecipient = "+447911123456";

enum class Transport { kPlain, kTls };

// One connected (and, for TLS, handshaken) client socket.
struct Link {
  kel::UniqueFd socket;
  // TLS session handle, 0 for plain links. The destructor body frees it before the socket member
  // is destroyed, so the session goes away while its fd is still open.
  SSLSESSION tls = 0;
  ~Link() {
    if (tls) sslFreeSession(tls);
  }
  // Converts the bridge's handle to the type the SMPP calls take; for plain links it is 0.
  SMPPTlsSession session() const { return reinterpret_cast<SMPPTlsSession>(tls); }
};

struct Submitted {
  int32_t result = 0;
  std::string message_id;
};

// Receive callback that ignores every argument and returns 0; it is installed only for the
// enquire-link test.
int32_t IgnoreInbound(const char*, const char*, const char*, int32_t, int32_t, const char*,
                      const char*, SMPPMessageFlags, int32_t, const char*, const char*) {
  return 0;
}

class SmppInterop : public ::testing::TestWithParam<Transport> {
 protected:
  static void SetUpTestSuite() {
    char error[512] = {0};
    ASSERT_EQ(sslGenerateCertificate("127.0.0.1", error, sizeof error), 1) << error;
    cert_ = userstore::PrivateDataDir() + "SSLSERVER.CRT";
    key_ = userstore::PrivateDataDir() + "SSLSERVER.KEY";
    SMSIniWriteProfileString("RELAYCFG", "SSLCAFile", cert_.c_str());
    SMPPSetDebugMode(1);
  }

  void SetUp() override {
    // Fails rather than skips when node is missing; GTEST_FAIL returns from SetUp, so the test
    // body does not run.
    if (!kel::testing::NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    SMSIniWriteProfileString(kSection, nullptr, nullptr);
    // CommandTimeout 5 is the baseline for each test; the drop and silent tests change it partway
    // through.
    Set("CommandTimeout", "5");
  }

  void Set(const char* key, const char* value) { SMSIniWriteProfileString(kSection, key, value); }

  // Both transports use the same config, and only TLS adds the cert and key, which makes the
  // script serve TLS. On a start failure it returns null with a non-fatal failure, so callers must
  // ASSERT_TRUE the result.
  std::unique_ptr<FakeSmsc> StartSmsc(FakeSmscConfig config = {}) {
    if (GetParam() == Transport::kTls) {
      config.tls_cert = cert_;
      config.tls_key = key_;
    }
    std::string error;
    auto smsc = FakeSmsc::Start(dir_.path(), config, &error);
    EXPECT_TRUE(smsc) << error;
    return smsc;
  }

  // Connects over TCP through the library and, for TLS, runs the bridge's client handshake for
  // 127.0.0.1. Failures are non-fatal, so a broken link makes the later calls fail too.
  std::unique_ptr<Link> Connect(const FakeSmsc& smsc) {
    auto link = std::make_unique<Link>();
    link->socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(SMPPConnect(link->socket.get(), nullptr, "127.0.0.1", smsc.port()), 0);
    if (GetParam() == Transport::kTls) {
      char error[1024] = {0};
      link->tls = sslInitSession(link->socket.get(), "127.0.0.1", error, sizeof error);
      EXPECT_NE(link->tls, 0u) << error;
    }
    return link;
  }

  // bind 9 is transceiver, 2 is transmitter and 1 is receiver, as the forms table below pairs
  // them. 0x34 is sent as the interface_version the bind record reports.
  std::unique_ptr<Link> ConnectAndBind(const FakeSmsc& smsc, uint32_t bind = 9 /* transceiver */) {
    auto link = Connect(smsc);
    EXPECT_EQ(
        SMPPBind(link->socket.get(), link->session(), kSection, 0x34, bind, "esme", "secret", "GW"),
        0);
    return link;
  }

  // When binary is true, udh and data are hex, as PackedHex output or "0102030405" are; otherwise
  // data is text. The id buffer starts empty, so a refused submit leaves message_id empty.
  Submitted Submit(const Link& link, const std::string& recipient, int32_t dcs,
                   const std::string& udh, std::string data, bool binary,
                   SMPPMessageFlags flags = 0, const char* gateway_id = "",
                   const char* extra = "") {
    Submitted s;
    char id[100] = "";
    s.result = SMPPSubmitMessage(link.socket.get(), link.session(), kSection, nullptr, kSender,
                                 recipient.c_str(), 0, dcs, udh.c_str(), data.data(), flags,
                                 binary ? 1 : 0, id, gateway_id, extra);
    s.message_id = id;
    return s;
  }

  static std::string cert_;
  static std::string key_;
  kel::testing::TempDir dir_;
};

std::string SmppInterop::cert_;
std::string SmppInterop::key_;

// Packs the UTF-8 text as GSM septets into hex, aligned after header_octets octets of UDH. The SAR
// test passes 6 to match its six-octet headers.
std::string PackedHex(std::string_view text, size_t header_octets) {
  std::string hex;
  kel::gsm::PackSeptetsHex(kel::gsm::GsmFromUtf8(text), kel::gsm::FillPhase(header_octets), &hex);
  return hex;
}

// ------------------------------------------------------------ sessions --

TEST_P(SmppInterop, BindsAsEveryTypeAndVersionAndUnbinds) {
  struct Form {
    uint32_t id;
    const char* command;
  };
  // Command ids paired with the command name the SMSC records for each.
  const Form forms[] = {{2, "bind_transmitter"}, {1, "bind_receiver"}, {9, "bind_transceiver"}};
  for (int version : {0x33, 0x34}) {
    for (const Form& form : forms) {
      // A fresh SMSC for each version and bind type, so its record holds exactly this bind and its
      // unbind.
      auto smsc = StartSmsc();
      ASSERT_TRUE(smsc);
      auto link = Connect(*smsc);
      ASSERT_EQ(SMPPBind(link->socket.get(), link->session(), kSection, version, form.id, "esme",
                         "secret", "GW"),
                0)
          << form.command << " " << version;
      EXPECT_EQ(SMPPUnbind(link->socket.get(), link->session(), kSection, nullptr), 0);
      std::vector<JsonValue> records = smsc->Records();
      // Two records, because the SMSC records only what it received: the bind and the unbind.
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0]["command"].str(), form.command);
      // sequence_number 1 shows the bind is the first PDU on the new link.
      EXPECT_EQ(records[0]["sequence_number"].integer(), 1);
      EXPECT_EQ(records[0]["fields"]["system_id"].str(), "esme");
      EXPECT_EQ(records[0]["fields"]["password"].str(), "secret");
      EXPECT_EQ(records[0]["fields"]["system_type"].str(), "GW");
      EXPECT_EQ(records[0]["fields"]["interface_version"].integer(), version);
      EXPECT_EQ(records[1]["command"].str(), "unbind");
    }
  }
}

TEST_P(SmppInterop, EnquireLinkBothWaysAndUndecodableInboundIsKeptBySmsc) {
  FakeSmscConfig config;
  // The SMSC sends its own enquire_link 50 ms after bind and a deliver_sm 100 ms after bind. The
  // client answers both only while it yields below.
  config.enquire_link_after_bind_ms = 50;
  config.deliver_after_bind_ms = 100;
  auto smsc = StartSmsc(config);
  ASSERT_TRUE(smsc);
  SMPPSetReceiveMessageCallback(IgnoreInbound);
  auto link = ConnectAndBind(*smsc);
  EXPECT_EQ(SMPPEnquireLink(link->socket.get(), link->session(), kSection, nullptr), 0);
  // Up to five yields, ending early once the SMSC has recorded the client's deliver_sm answer.
  for (int i = 0; i < 5 && smsc->RecordsOf("deliver_sm_resp").empty(); ++i)
    SMPPYield(link->socket.get(), link->session(), kSection, nullptr, 1, nullptr);
  // Removes the process-wide callback so that later tests do not call it.
  SMPPSetReceiveMessageCallback(nullptr);
  // enquire_link is the client's own, sent by SMPPEnquireLink; enquire_link_resp is the client's
  // answer to the SMSC's enquire_link.
  EXPECT_EQ(smsc->RecordsOf("enquire_link").size(), 1u);
  ASSERT_EQ(smsc->RecordsOf("enquire_link_resp").size(), 1u);
  EXPECT_EQ(smsc->RecordsOf("enquire_link_resp")[0]["command_status"].integer(), 0);
  // No inbound decoder is installed here: the message is refused as a
  // temporary error (0x64) so that the SMSC keeps it.
  ASSERT_EQ(smsc->RecordsOf("deliver_sm_resp").size(), 1u);
  EXPECT_EQ(smsc->RecordsOf("deliver_sm_resp")[0]["command_status"].integer(), 0x64);
  // After both exchanges and the refused delivery, the library still reports the link up.
  EXPECT_EQ(SMPPCheckLinkStatus(link->socket.get(), nullptr, kSection), 1);
}

// ------------------------------------------------------------ messages --

TEST_P(SmppInterop, GsmAndUcs2TextsArriveAsSent) {
  auto smsc = StartSmsc();
  ASSERT_TRUE(smsc);
  auto link = ConnectAndBind(*smsc);
  // Mixes GSM basic characters with ones from its extension table (the braces and the euro sign)
  // and a non-ASCII letter.
  const std::string gsm = "Hello @ world {\xE2\x82\xAC} \xC3\xA4";  // @, braces, euro, ä
  Submitted first = Submit(*link, kRecipient, 0, "", gsm, false);
  EXPECT_EQ(first.result, 0);
  // Ids given by the fake SMSC start with FAKE.
  EXPECT_EQ(first.message_id.substr(0, 4), "FAKE");
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
  // UCS-2 is sent as hex, with binary set and data_coding 8; the SMSC must decode it back to the
  // same Cyrillic word.
  std::string ucs2_hex = kel::HexEncode(kel::gsm::Utf8ToUcs2(cyrillic));
  EXPECT_EQ(Submit(*link, kRecipient, 8, "", ucs2_hex, true).result, 0);

  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  ASSERT_EQ(submits.size(), 2u);
  const JsonValue& f = submits[0]["fields"];
  // The leading '+' of kSender is dropped on the wire and shows as TON 1 and NPI 1.
  EXPECT_EQ(f["source_addr"].str(), "447700900123");
  EXPECT_EQ(f["source_addr_ton"].integer(), 1);
  EXPECT_EQ(f["source_addr_npi"].integer(), 1);
  EXPECT_EQ(f["destination_addr"].str(), "447911123456");
  EXPECT_EQ(f["dest_addr_ton"].integer(), 1);
  EXPECT_EQ(f["data_coding"].integer(), 0);
  EXPECT_EQ(f["short_message"]["message"].str(), gsm);
  EXPECT_EQ(submits[1]["fields"]["data_coding"].integer(), 8);
  EXPECT_EQ(submits[1]["fields"]["short_message"]["message"].str(), cyrillic);
}

TEST_P(SmppInterop, LongTextGoesAsMessagePayloadOrAsSarSegments) {
  auto smsc = StartSmsc();
  ASSERT_TRUE(smsc);
  auto link = ConnectAndBind(*smsc);
  std::string text;
  // Builds a text of exactly 300 characters, which is longer than one GSM segment.
  for (int i = 0; text.size() < 300; ++i) text += "Segment text " + std::to_string(i) + ". ";
  text.resize(300);

  // Default settings: the whole text in message_payload.
  ASSERT_EQ(Submit(*link, kRecipient, 0, "", text, false).result, 0);
  // UseTLV: the segments the service made, with sar_ TLVs instead of headers.
  Set("UseTLV", "Yes");
  // 153 septets fit in a segment that carries a six-octet header; the two parts must rejoin to the
  // full text.
  std::string first = text.substr(0, 153), second = text.substr(153);
  // Header 0500034C02nn is the concatenation element with reference 0x4C, 2 parts and part nn.
  // With UseTLV the library must carry these values as sar_ TLVs, which the loop below checks.
  ASSERT_EQ(Submit(*link, kRecipient, 0, "0500034C0201", PackedHex(first, 6), true).result, 0);
  ASSERT_EQ(Submit(*link, kRecipient, 0, "0500034C0202", PackedHex(second, 6), true).result, 0);

  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_EQ(submits[0]["fields"]["message_payload"]["message"].str(), text);
  EXPECT_EQ(submits[0]["fields"]["short_message"]["message"].str(), "");
  std::string joined;
  for (int seg = 1; seg <= 2; ++seg) {
    const JsonValue& f = submits[static_cast<size_t>(seg)]["fields"];
    EXPECT_EQ(f["sar_msg_ref_num"].integer(), 0x4C);
    EXPECT_EQ(f["sar_total_segments"].integer(), 2);
    EXPECT_EQ(f["sar_segment_seqnum"].integer(), seg);
    // The UDHI bit 0x40 must be clear, since the header went into TLVs and not into the message.
    EXPECT_EQ(f["esm_class"].integer() & 0x40, 0);
    // With UseTLV each segment's text arrives in message_payload.
    joined += f["message_payload"]["message"].str();
  }
  EXPECT_EQ(joined, text);
}

TEST_P(SmppInterop, BinaryWithHeaderAndWapDatagram) {
  auto smsc = StartSmsc();
  ASSERT_TRUE(smsc);
  auto link = ConnectAndBind(*smsc);
  // A port-addressing header on data_coding 4. Its 0x0B84 = 2948 and 0x23F0 = 9200 reappear below
  // as dest_port and source_port of the data_sm.
  ASSERT_EQ(Submit(*link, kRecipient, 4, "0605040B8423F0", "0102030405", true).result, 0);
  // From here on the same message goes out as a WAP data_sm instead of a submit_sm.
  Set("WDPAdaptation", "Yes");
  ASSERT_EQ(Submit(*link, kRecipient, 4, "0605040B8423F0", "DEADBEEF", true).result, 0);

  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  // Only the first send is a submit_sm.
  ASSERT_EQ(submits.size(), 1u);
  const JsonValue& bin = submits[0]["fields"];
  // UDHI is set, and the SMSC's decoded header lacks the leading length octet 06.
  EXPECT_EQ(bin["esm_class"].integer() & 0x40, 0x40);
  EXPECT_EQ(bin["data_coding"].integer(), 4);
  ASSERT_EQ(bin["short_message"]["udh"].items().size(), 1u);
  EXPECT_EQ(bin["short_message"]["udh"][0].str(), "05040B8423F0");
  EXPECT_EQ(bin["short_message"]["message"].str(), "0102030405");

  std::vector<JsonValue> datagrams = smsc->RecordsOf("data_sm");
  ASSERT_EQ(datagrams.size(), 1u);
  const JsonValue& wdp = datagrams[0]["fields"];
  EXPECT_EQ(wdp["service_type"].str(), "WAP");
  EXPECT_EQ(wdp["source_port"].integer(), 9200);
  EXPECT_EQ(wdp["dest_port"].integer(), 2948);  // destination_port, as this peer names it
  EXPECT_EQ(wdp["esm_class"].integer(), 0);
  EXPECT_EQ(wdp["message_payload"]["message"].str(), "DEADBEEF");
}

// --------------------------------------------------------- the results --

TEST_P(SmppInterop, ErrorStatusesComeBackAsTheirCodes) {
  FakeSmscConfig config;
  // The SMSC answers submits to these destinations with the given command_status; any other
  // destination succeeds.
  config.reject = {{"447911000011", 0x0B}, {"447911000058", 0x58}};
  auto smsc = StartSmsc(config);
  ASSERT_TRUE(smsc);
  auto link = ConnectAndBind(*smsc);
  Submitted bad = Submit(*link, "+447911000011", 0, "", "x", false);
  EXPECT_EQ(bad.result, 0x0B);
  // A refused submit yields no message id.
  EXPECT_EQ(bad.message_id, "");
  EXPECT_EQ(Submit(*link, "+447911000058", 0, "", "x", false).result, 0x58);
  EXPECT_EQ(Submit(*link, kRecipient, 0, "", "x", false).result, 0);
  FakeSmscConfig refusing;
  refusing.bind_status = 0x0E;
  auto strict = StartSmsc(refusing);
  ASSERT_TRUE(strict);
  auto refused = Connect(*strict);
  // The bind's command_status comes back as SMPPBind's result.
  EXPECT_EQ(
      SMPPBind(refused->socket.get(), refused->session(), kSection, 0x34, 2, "esme", "bad", ""),
      0x0E);
}

TEST_P(SmppInterop, DroppedLinkIsMinusTwoOrMinusThreeWhileWaiting) {
  FakeSmscConfig after_bind;
  after_bind.drop = "after_bind";
  auto smsc = StartSmsc(after_bind);
  ASSERT_TRUE(smsc);
  auto link = ConnectAndBind(*smsc);
  // Polls for up to 2 s (100 × 20 ms) until the library sees the SMSC's close.
  for (int i = 0; i < 100 && SMPPCheckLinkStatus(link->socket.get(), nullptr, kSection); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // -2 is the result for a submit on a link already seen as down.
  EXPECT_EQ(Submit(*link, kRecipient, 0, "", "x", false).result, -2);

  FakeSmscConfig on_submit;
  on_submit.drop = "on_submit";
  auto dropping = StartSmsc(on_submit);
  ASSERT_TRUE(dropping);
  auto waiting = ConnectAndBind(*dropping);
  // Raised to 30 s so that the -3 below, within the 15 s bound, can only come from noticing the
  // drop and not from the timeout.
  Set("CommandTimeout", "30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Submit(*waiting, kRecipient, 0, "", "x", false).result, -3);
  // At once, not after CommandTimeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_P(SmppInterop, SilentSmscIsMinusThreeAfterCommandTimeoutAndSlowOneIsWaitedFor) {
  FakeSmscConfig silent;
  silent.silent = true;
  auto smsc = StartSmsc(silent);
  ASSERT_TRUE(smsc);
  auto link = ConnectAndBind(*smsc);
  // Lowered to 2 s; the bounds of 1.9 s and 8 s below check that the wait follows it.
  Set("CommandTimeout", "2");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Submit(*link, kRecipient, 0, "", "x", false).result, -3);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(8));  // CommandTimeout, not the default 120 s

  FakeSmscConfig slow;
  // 700 ms per answer stays below the 2 s CommandTimeout still set in kSection, so the submit must
  // succeed.
  slow.response_delay_ms = 700;
  auto slow_smsc = StartSmsc(slow);
  ASSERT_TRUE(slow_smsc);
  auto slow_link = ConnectAndBind(*slow_smsc);
  EXPECT_EQ(Submit(*slow_link, kRecipient, 0, "", "x", false).result, 0);
}

TEST_P(SmppInterop, SmscMessageIdIsStoredWhenAReceiptIsRequested) {
  auto smsc = StartSmsc();
  ASSERT_TRUE(smsc);
  auto link = ConnectAndBind(*smsc);
  // Requests a receipt with gateway id GW-4711 and extra LocalUser=alice. The SMSC's message id
  // from the answer is the key for the lookup below.
  Submitted s = Submit(*link, kRecipient, 0, "", "receipt please", false, FlagReceiptRequested,
                       "GW-4711", "LocalUser=alice");
  ASSERT_EQ(s.result, 0);
  // registered_delivery 1 shows the receipt request on the wire.
  EXPECT_EQ(smsc->RecordsOf("submit_sm")[0]["fields"]["registered_delivery"].integer(), 1);
  char gateway[US_ID_SIZE] = "", account[US_ID_SIZE] = "";
  char sender[US_ID_SIZE] = "", recipient[US_ID_SIZE] = "";
  // A nonzero result means the SMSC's id was stored. The account read back comes from the
  // LocalUser field given with the submit.
  ASSERT_NE(SMSCMessageIdGet2(kSection, s.message_id.c_str(), gateway, account, sender, recipient,
                              nullptr),
            0);
  EXPECT_STREQ(gateway, "GW-4711");
  EXPECT_STREQ(account, "alice");
  EXPECT_STREQ(sender, kSender);
  EXPECT_STREQ(recipient, kRecipient);
}

// Each test runs twice, with the suffix Plain or Tls.
INSTANTIATE_TEST_SUITE_P(Transports, SmppInterop,
                         ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return std::string(info.param == Transport::kTls ? "Tls" : "Plain");
                         });

}  // namespace
