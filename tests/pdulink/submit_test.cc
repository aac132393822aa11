// SMPPSubmitMessage on a link: settings read from the INI file at the moment
// of the submit, named options, the user message reference counter.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pdulink/codec.h"
#include "pdulink/pdulink.h"
#include "pdulink/user_message_ref.h"
#include "platform/files.h"
#include "tests/pdulink/session_fixture.h"
#include "userstore/userstore.h"

namespace {

using kel::smpp::Field;
namespace tag = kel::smpp::tag;
using kel::testing::ClientSessionTest;
using kel::testing::PeerLink;
using kel::testing::Received;

std::string TlvOf(const Received& r, uint16_t t) {
  const kel::smpp::Tlv* tlv = r.pdu.FindTlv(t);
  return tlv ? std::string(tlv->value) : std::string("<none>");
}

// Settings changed with Set between two submits on one open link must reach only the later PDU;
// the first 200-character text, sent before GSMPack was set, arrives unpacked in message_payload.
TEST_F(ClientSessionTest, SettingsApplyFromTheNextSubmit) {
  PeerLink link = kel::testing::ConnectToFakePeer();
  std::string long_text(200, 'x');
  ASSERT_EQ(SubmitText(link.client.get(), long_text), 0);
  Set("GSMPack", "Yes");
  Set("PriorityFlag", "2");
  ASSERT_EQ(SubmitText(link.client.get(), "short"), 0);
  // Waits for both PDUs before indexing Received(), which would otherwise be short.
  ASSERT_TRUE(link.peer->WaitForCount(2));
  Received first(link.peer->Received()[0]);
  Received second(link.peer->Received()[1]);
  EXPECT_EQ(TlvOf(first, tag::kMessagePayload), long_text);
  EXPECT_EQ(second.pdu.Text(Field::kShortMessage).size(), 5u);  // 5 septets pack into 5 octets
  EXPECT_NE(second.pdu.Text(Field::kShortMessage), "short");
  EXPECT_EQ(second.pdu.Int(Field::kPriorityFlag), 2u);
}

TEST_F(ClientSessionTest, MessageOptionWinsOverTheDefaultOfTheConnection) {
  // Each named option maps a name to a tag and a value type in the SMPPOptions section, and
  // DefaultSMPPOptions gives connection-wide values by name.
  SMSIniWriteProfileString("SMPPOptions", "billing", "1501,Integer");
  SMSIniWriteProfileString("SMPPOptions", "campaign", "1502,String");
  Set("DefaultSMPPOptions", "billing=7;campaign=spring");
  PeerLink link = kel::testing::ConnectToFakePeer();
  // The message's SMPPOption_billing=300 must replace the default 7, not add a second TLV, while
  // campaign keeps its default.
  ASSERT_EQ(SubmitText(link.client.get(), "hi", nullptr, 0, "", "SMPPOption_billing=300"), 0);
  ASSERT_TRUE(link.peer->WaitForCount(1));
  Received r(link.peer->Received()[0]);
  int billing = 0;
  for (const kel::smpp::Tlv& t : r.pdu.tlvs) billing += t.tag == 0x1501;
  EXPECT_EQ(billing, 1);
  // 300 as an Integer option is written in two octets, 0x01 0x2C.
  EXPECT_EQ(TlvOf(r, 0x1501), std::string("\x01\x2C", 2));
  EXPECT_EQ(TlvOf(r, 0x1502), "spring");
}

TEST_F(ClientSessionTest, UserMessageReferenceCountsPerConnection) {
  Set("GenerateUserMessageReference", "Yes");
  // Removing the counter file first makes the count start at 0, whatever earlier runs left behind.
  std::string path = userstore::PrivateDataDir() + "SMPPData/" +
                     kel::smpp::UserMessageRefDirName(kSection) + "/UMSGREF.DAT";
  ::unlink(path.c_str());
  PeerLink link = kel::testing::ConnectToFakePeer();
  ASSERT_EQ(SubmitText(link.client.get(), "one"), 0);
  ASSERT_EQ(SubmitText(link.client.get(), "two"), 0);
  ASSERT_TRUE(link.peer->WaitForCount(2));
  // Two submits on one connection get references 0 and then 1, each in two octets, and the counter
  // file exists afterwards.
  EXPECT_EQ(TlvOf(Received(link.peer->Received()[0]), tag::kUserMessageReference),
            std::string("\0\0", 2));
  EXPECT_EQ(TlvOf(Received(link.peer->Received()[1]), tag::kUserMessageReference),
            std::string("\0\1", 2));
  EXPECT_TRUE(kel::fs::Exists(path));
}

TEST(UserMessageRef, DirectoryNameRules) {
  using kel::smpp::UserMessageRefDirName;
  // Colons, slashes, backslashes, '*', '?' and quotes become '_', trailing blanks and line ends
  // are dropped, ".." becomes "__", an empty name becomes "_", and a 300-character name is cut to
  // 249.
  EXPECT_EQ(UserMessageRefDirName("SMPP - smsc.example.com:2775"), "SMPP - smsc.example.com_2775");
  EXPECT_EQ(UserMessageRefDirName("SMPP - smsc#2:2775  \r\n"), "SMPP - smsc_2775");
  EXPECT_EQ(UserMessageRefDirName("SMPP - a#x:1"), "SMPP - a#x_1");
  EXPECT_EQ(UserMessageRefDirName("a/b\\c*d?e\"f'g"), "a_b_c_d_e_f_g");
  EXPECT_EQ(UserMessageRefDirName(".."), "__");
  EXPECT_EQ(UserMessageRefDirName(""), "_");
  EXPECT_EQ(UserMessageRefDirName(std::string(300, 'n')).size(), 249u);
}

TEST(UserMessageRef, ConcurrentSubmitsNeverShareAValue) {
  constexpr int kPerThread = 100;
  // A static counter gives each repetition of the test under gtest's repeat option its own
  // section, so each repetition's counter starts at 0.
  static int repetition = 0;  // a new counter file for each repetition
  const std::string section = "SMPP - concurrent " + std::to_string(++repetition);
  std::vector<int> values[2];
  auto run = [&section](std::vector<int>* out) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string error;
      auto v = kel::smpp::NextUserMessageReference(section, &error);
      // A failed call records -1, which the range checks below would catch.
      out->push_back(v ? *v : -1);
    }
  };
  std::thread a(run, &values[0]), b(run, &values[1]);
  a.join();
  b.join();
  std::set<int> all(values[0].begin(), values[0].end());
  all.insert(values[1].begin(), values[1].end());
  // 200 distinct values show that no two calls shared one, and with the smallest 0 and the largest
  // 199 they also leave no gap.
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), 2 * kPerThread - 1);
}

}  // namespace
