// The inbound message store and the SMPP receive callback: which file a
// received message becomes, its exact content, and that nothing is
// reported as stored that was not written.
#include <sys/stat.h>

#include "service/core/paths.h"
#include "service/inbound/inbound.h"
#include "tests/inbound/inbound_fixture.h"

namespace kel::inbound::testing {
namespace {

// The connection name that every message here carries. SetUp clears this connection's routing
// keys, and the expected files repeat the name after ModemName=.
constexpr const char* kConn = "SMPP - smsc.test:2775";

// A plain text message from a fixed sender to a fixed recipient on kConn. The cases below copy it
// and change only the fields each one tests.
ReceivedMessage Text(std::string_view data) {
  ReceivedMessage m;
  m.connection = kConn;
  m.sender = "+447700900001";
  m.recipient = "12345";
  m.data = data;
  return m;
}

class StoreTest : public InboundTest {
 protected:
  void SetUp() override {
    InboundTest::SetUp();
    // Both keys are set empty, and with them every case of the first test lands in the inbound
    // directory. ReRouteAndLocalUser sets them again for its own cases.
    for (const char* key : {"RouteLocal", "ReRouteReceived"}) SetKey(kConn, key, "");
  }
};

// Each case stores one message, then checks its target, the file's ending, that the path lies
// under InboundDir and the whole file text byte for byte.
TEST_F(StoreTest, InboundQueueFilesAndTheirContent) {
  ReceivedMessage receipt = Text("id:G1 sub:001 dlvrd:001 stat:DELIVRD");
  receipt.flags = kIsReceipt | 0x08;
  receipt.smsc_message_id = "G1";
  // The copies keep the receipt's text. Changing only the id or the flags moves the receipt
  // between the .rec, .in and .rct files.
  ReceivedMessage receipt_without_id = receipt;
  receipt_without_id.smsc_message_id = "";
  ReceivedMessage unresolved = receipt;
  unresolved.flags = kIsReceipt | kReceiptFailed;
  // The ResolveReceiptID item sends the failed receipt to kReceipt (.rct). The item itself does
  // not appear in the expected file, while ReceiptMessageId=G1 still does.
  unresolved.extra = "ResolveReceiptID=Yes";
  ReceivedMessage binary = Text("CAFE");
  binary.udh = "050003AA0201";
  // Expected as pid=41: the value is written in hex digits without a prefix, while dcs=4 is the
  // same in either base.
  binary.pid = 0x41;
  binary.dcs = 4;
  binary.binary = true;
  // These two flags become the ReceiptRequested and NonDelReceiptRequested lines, and each extra
  // item gets a line of its own.
  binary.flags = kReceiptRequested | kReceiptOnFailure;
  binary.extra = "ServiceType=WAP; ReceivedSMSC=Op1";

  const struct {
    const char* name;
    ReceivedMessage message;
    StoreTarget target;
    const char* ext;
    std::string content;
  } cases[] = {
      {"text with a line break", Text("hello\r\nworld"), StoreTarget::kInbound, "in",
       "[SMS-IN]\r\nModemName=SMPP - smsc.test:2775\r\nSender=+447700900001\r\n"
       "PhoneNumber=12345\r\nData=hello\\r\\nworld\r\n"},
      {"receipt with an id", receipt, StoreTarget::kStatusReport, "rec",
       "[SMS-IN]\r\nModemName=SMPP - smsc.test:2775\r\nSender=+447700900001\r\n"
       "PhoneNumber=12345\r\nData=id:G1 sub:001 dlvrd:001 stat:DELIVRD\r\n"
       "ReceiptDelivered=Yes\r\nReceiptMessageId=G1\r\n"},
      {"receipt without an id", receipt_without_id, StoreTarget::kInbound, "in",
       "[SMS-IN]\r\nModemName=SMPP - smsc.test:2775\r\nSender=+447700900001\r\n"
       "PhoneNumber=12345\r\nData=id:G1 sub:001 dlvrd:001 stat:DELIVRD\r\n"
       "ReceiptDelivered=Yes\r\n"},
      {"receipt to resolve", unresolved, StoreTarget::kReceipt, "rct",
       "[SMS-IN]\r\nModemName=SMPP - smsc.test:2775\r\nSender=+447700900001\r\n"
       "PhoneNumber=12345\r\nData=id:G1 sub:001 dlvrd:001 stat:DELIVRD\r\n"
       "ReceiptFailed=Yes\r\nReceiptMessageId=G1\r\n"},
      {"binary with header and items", binary, StoreTarget::kInbound, "in",
       "[SMS-IN]\r\nModemName=SMPP - smsc.test:2775\r\nSender=+447700900001\r\n"
       "PhoneNumber=12345\r\nUDH=050003AA0201\r\npid=41\r\ndcs=4\r\nData=CAFE\r\nBinary=1\r\n"
       "ReceiptRequested=Yes\r\nNonDelReceiptRequested=Yes\r\nServiceType=WAP\r\n"
       "ReceivedSMSC=Op1\r\n"},
  };
  for (const auto& c : cases) {
    StoreResult r = Store(c.message);
    ASSERT_TRUE(r.stored) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.path.substr(r.path.size() - std::string(c.ext).size()), c.ext) << c.name;
    EXPECT_EQ(r.path.substr(0, core::InboundDir().size()), core::InboundDir()) << c.name;
    // The first case shows that a CR LF inside the text is written as the escaped characters \r\n,
    // so Data stays on one line of the file.
    EXPECT_EQ(Read(r.path), c.content) << c.name;
  }
}

// Only options named under the SMPPOptions key (here billing) are kept, gathered into one
// SMPPOptions= line. An unknown option is dropped entirely, and ServiceType is not put on that
// line.
TEST_F(StoreTest, OnlyKnownSmppOptionsAreKept) {
  SetKey("SMPPOptions", "billing", "1501,Integer");
  ReceivedMessage m = Text("x");
  m.extra = "SMPPOption_billing=12; SMPPOption_unknown=3; ServiceType=S";
  std::string content = Read(Store(m).path);
  EXPECT_NE(content.find("\r\nSMPPOptions=SMPPOption_billing=12\r\n"), std::string::npos)
      << content;
  EXPECT_EQ(content.find("unknown"), std::string::npos);
}

TEST_F(StoreTest, ReRouteAndLocalUser) {
  SetKey(kConn, "ReRouteReceived", "any");
  StoreResult any = Store(Text("again"));
  EXPECT_EQ(any.target, StoreTarget::kReRoute);
  EXPECT_EQ(any.path.substr(0, core::QueueDir().size()), core::QueueDir());
  // A rerouted message becomes an [SMS] file in the send queue with no ModemName line, unlike the
  // [SMS-IN] files of the inbound queue.
  EXPECT_EQ(Read(any.path), "[SMS]\r\nSender=+447700900001\r\nPhoneNumber=12345\r\nData=again\r\n");

  SetKey(kConn, "ReRouteReceived", "Backup");
  ReceivedMessage segment = Text("C0FFEE");
  segment.udh = "050003AA0302";
  segment.binary = true;
  StoreResult routed = Store(segment);
  // With a route name in place of any, the file opens with a line naming that route. The 25
  // characters are exactly these two lines.
  EXPECT_EQ(Read(routed.path).substr(0, 25), "[SMS]\r\nSMSCRoute=Backup\r\n");
  // The files are named by a number of the set's own, shared by the
  // segments of one message; a later message reusing the SMSC's reference
  // gets another and replaces nothing.
  std::string name = routed.path.substr(routed.path.rfind('/') + 1);
  // The UDH 050003AA0302 carries reference AA, count 3 and number 2, which gives the name its
  // ending -3-2.req.
  ASSERT_EQ(name.rfind("SAR-+447700900001-", 0), 0u) << name;
  ASSERT_EQ(name.substr(name.size() - 8), "-3-2.req") << name;
  std::string stem = name.substr(0, name.size() - 8);
  segment.udh = "050003AA0301";
  // Segment 1 of the same set gets the same stem, and only the number part of the name changes.
  EXPECT_EQ(Store(segment).path, core::QueueDir() + stem + "-3-1.req");
  segment.udh = "050003AA0302";
  segment.data = "BEEF";
  // The same reference and number arrive again with new data. The file gets a new path, and the
  // earlier file still holds C0FFEE.
  StoreResult again = Store(segment);
  ASSERT_FALSE(again.path.empty());
  EXPECT_NE(again.path, routed.path);
  EXPECT_NE(Read(routed.path).find("Data=C0FFEE"), std::string::npos);
  EXPECT_NE(Read(again.path).find("Data=BEEF"), std::string::npos);

  SetKey(kConn, "RouteLocal", "bob");
  StoreResult local = Store(Text("for bob"));
  EXPECT_EQ(local.target, StoreTarget::kLocalUser);
  EXPECT_NE(local.path.find("bob"), std::string::npos) << local.path;
  EXPECT_EQ(local.path.substr(local.path.size() - 4), ".req");
  std::string content = Read(local.path);
  // The 36 characters are the [SMS] line and the start of the ModemName line. A local-user file
  // therefore keeps the connection name, while a rerouted file drops it.
  EXPECT_EQ(content.substr(0, 36), "[SMS]\r\nModemName=SMPP - smsc.test:27");
  EXPECT_NE(content.find("RouteToLocalUser=bob\r\n"), std::string::npos);
  std::string long_text(5005, 'x');  // one message_payload, stored whole
  // The file is read back through ParseMessage, so the 5005 characters are compared as data rather
  // than as file text.
  EXPECT_EQ(queue::ParseMessage(Read(Store(Text(long_text)).path)).data, long_text);
}

// What an SMPP connection hands the receive side for a plain text message.
int32_t ReceiveText(const char* text) {
  static constexpr connections::ReceiveSource kSmpp{"SMPPReceiveMessageCallback", false};
  // Returns the callback's result. The test below reads 1 as written and 0 as not written.
  return ReceiveFromLibrary(kSmpp, {kConn, "+44", "123", 0, 0, "", text, 0, 0, "", ""});
}

TEST_F(StoreTest, CallbackAcknowledgesOnlyWhatWasWritten) {
  EXPECT_EQ(ReceiveText("stored"), 1);
  EXPECT_EQ(Files(core::InboundDir(), "in").size(), 1u);

  // The inbound queue cannot be created: a file stands where it should be.
  std::filesystem::remove_all(core::InboundDir());
  std::string dir = core::InboundDir();
  // InboundDir ends with a separator. Dropping it gives the directory's own path, and a plain file
  // created there keeps the directory from being created.
  dir.pop_back();
  { std::ofstream blocker(dir); }
  // When the file cannot be written, the callback answers 0, so the message is not acknowledged as
  // stored.
  EXPECT_EQ(ReceiveText("lost?"), 0);
  std::filesystem::remove(dir);
}

}  // namespace
}  // namespace kel::inbound::testing
