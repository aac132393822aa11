/*
 * Checks that the message file writer (MessageFileBuilder) and the readers (ParseMessage,
 * LoadSMSMessage) agree. Every key that is written reads back unchanged, and text with line breaks
 * or backslashes survives escaping. The tests also show that the reader tolerates lower-case
 * names, junk lines, a byte order mark and bare CRs. Values are cut to fixed limits, DataThatFits
 * picks the longest prefix that still round-trips, and only the first [ErrorDetail] section is
 * read. The LoadMessageTest cases go through a file descriptor on the QueueTest fixture and cover
 * unreadable input, route names looked up in the main ini store, and files longer than
 * kMaxLoadBytes.
 */
#include "service/queue/message_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fd.h"
#include "service/core/connection_names.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

// Sets every field that ExpectSameFields compares to a non-default value, so a key that the
// builder drops or the parser misreads shows up as a mismatch rather than as two equal defaults.
SmsMessage FullMessage() {
  SmsMessage m;
  m.kind = MessageKind::kOutbound;
  m.phone_number = "+447700900123";
  m.sender = "Kel";
  // Mixes CR LF, a lone LF and no trailing break, so the test can check that each of them is
  // written escaped on a single Data line.
  m.data = "line one\r\nline two\nend";
  m.binary = true;
  m.udh = "050003A50302";
  m.pid = 0x41;
  m.dcs = 0xF5;
  m.smsc_route = "RouteA";
  m.modem_name = "SMPP - 10.0.0.1:2775";
  m.route_name = m.modem_name;
  m.submit_user = "alice";
  m.submitted_by = "HTTP 10.1.1.1";
  m.service_type = "WAP";
  m.smpp_options = "SMPPOption_1403=01";
  m.validity = "1d";
  m.billing_info = "bill";
  m.received_smsc = "smsc1";
  m.route_to_local_user = "bob";
  m.receipt_message_id = "GW00000001";
  // Several flags are OR-ed together because the flags are compared as a whole word, apart from
  // the per-key loop.
  m.option_flags = kFlagReplyRequested | kFlagReceiptRequested | kFlagReceiptDelivered |
                   kFlagNonDelReceiptRequested;
  return m;
}

// Walks the MessageKeys table and compares each field through the member pointer that the key's
// rule selects. Rules other than text, data, bool and hex8 fall to default and are skipped, which
// is why option_flags is compared on its own at the end.
void ExpectSameFields(const SmsMessage& a, const SmsMessage& b) {
  for (const MessageKey& key : MessageKeys()) {
    switch (key.rule) {
      case KeyRule::kText:
      case KeyRule::kData:
        EXPECT_EQ(a.*key.text, b.*key.text) << key.name;
        break;
      case KeyRule::kBool:
        EXPECT_EQ(a.*key.boolean, b.*key.boolean) << key.name;
        break;
      case KeyRule::kHex8:
        EXPECT_EQ(a.*key.octet, b.*key.octet) << key.name;
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(a.option_flags, b.option_flags);
}

// Builds the same fields under an outbound header and then under an inbound one. The header alone
// decides kind, and every other field must survive both.
TEST(MessageFileTest, BuilderAndParserAgreeOnEveryKey) {
  SmsMessage original = FullMessage();
  std::string text = MessageFileBuilder(MessageKind::kOutbound).Fields(original).Take();
  // rfind from position 0 can only match at the start, so this is a prefix check for the header
  // and its CR LF.
  EXPECT_EQ(text.rfind("[SMS]\r\n", 0), 0u);
  // Inside the file, CR and LF in Data become the two-character escapes \r and \n, while the line
  // itself still ends with a real CR LF.
  EXPECT_NE(text.find("Data=line one\\r\\nline two\\nend\r\n"), std::string::npos);
  SmsMessage loaded = ParseMessage(text);
  EXPECT_EQ(loaded.kind, MessageKind::kOutbound);
  ExpectSameFields(original, loaded);

  SmsMessage inbound =
      ParseMessage(MessageFileBuilder(MessageKind::kInbound).Fields(original).Take());
  EXPECT_EQ(inbound.kind, MessageKind::kInbound);
  ExpectSameFields(original, inbound);
}

// Each row gives raw text plus the expected kind, recipient, PID, DCS and flags; other fields are
// not checked. Without a header nothing loads (kind kNone), and header and key names match
// regardless of case. Hex values keep only their low octet, so 1F5 gives F5 and 0141 gives 41. A
// repeated key takes its last value, a key name must match whole, and the section stops at the
// next line that starts with [.
TEST(MessageFileTest, ReaderEdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    std::string phone;
    uint8_t pid, dcs;
    uint32_t flags;
    MessageKind kind;
  } cases[] = {
      {"no header loads empty", "PhoneNumber=123\r\nDCS=F5\r\n", "", 0, 0, 0, MessageKind::kNone},
      {"lower-case header", "[sms]\r\nphonenumber=123\r\n", "123", 0, 0, 0, MessageKind::kOutbound},
      {"inbound header", "[SMS-IN]\r\nPhoneNumber=9\r\n", "9", 0, 0, 0, MessageKind::kInbound},
      {"DCS F5", "[SMS]\r\nDCS=F5\r\n", "", 0, 0xF5, 0, MessageKind::kOutbound},
      {"DCS 1F5 lower-case key", "[SMS]\r\ndcs=1F5\r\n", "", 0, 0xF5, 0, MessageKind::kOutbound},
      {"PID modulo 256", "[SMS]\r\nPID=0141\r\n", "", 0x41, 0, 0, MessageKind::kOutbound},
      {"ReceiptDelivered Yes", "[SMS]\r\nReceiptDelivered=Yes\r\n", "", 0, 0, 0x0C,
       MessageKind::kOutbound},
      {"ReceiptFailed No", "[SMS]\r\nReceiptFailed=No\r\n", "", 0, 0, 0, MessageKind::kOutbound},
      {"flags are OR-ed", "[SMS]\r\nReceiptIntransit=1\r\nReceiptFailed=true\r\n", "", 0, 0, 0x34,
       MessageKind::kOutbound},
      {"repeated key overrides", "[SMS]\r\nPhoneNumber=1\r\nPhoneNumber=2\r\n", "2", 0, 0, 0,
       MessageKind::kOutbound},
      {"unknown keys and junk ignored", "[SMS]\r\nFoo=1\r\njunk\r\nPhoneNumber=5\r\n", "5", 0, 0, 0,
       MessageKind::kOutbound},
      {"leading blanks and bare CR", "\t [SMS]\r  PhoneNumber=7\r\r\n\nDCS=08", "7", 0, 8, 0,
       MessageKind::kOutbound},
      {"name must be whole", "[SMS]\r\nPhoneNumberX=1\r\nPhone=2\r\n", "", 0, 0, 0,
       MessageKind::kOutbound},
      {"section ends at next [", "[SMS]\r\nPhoneNumber=1\r\n[Other]\r\nDCS=08\r\n", "1", 0, 0, 0,
       MessageKind::kOutbound},
      {"header after other text", "garbage\r\n[SMS-IN]\r\nPID=7F\r\n", "", 0x7F, 0, 0,
       MessageKind::kInbound},
  };
  for (const Case& c : cases) {
    SmsMessage m = ParseMessage(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.what;
    EXPECT_EQ(m.phone_number, c.phone) << c.what;
    EXPECT_EQ(m.pid, c.pid) << c.what;
    EXPECT_EQ(m.dcs, c.dcs) << c.what;
    EXPECT_EQ(m.option_flags, c.flags) << c.what;
  }
}

// Each row pairs the text given to Data with the form expected in the file, and parsing must give
// the original text back. A backslash is doubled only when an n, r, backslash or line break
// follows it. So C:\temp\x is written as it is, \\r becomes four backslashes and r, and a lone or
// trailing backslash stays single.
TEST(MessageFileTest, TextsArriveAsTypedWhateverTheirBackslashes) {
  struct Case {
    std::string text;
    std::string written;  // the Data value in the file
  } cases[] = {
      {"C:\\new\\rates", "C:\\\\new\\\\rates"},
      {"C:\\temp\\x", "C:\\temp\\x"},  // nothing to double: written as before
      {"a\r\nb", "a\\r\\nb"},
      {"end\\", "end\\"},
      {"\\\\server\\share", "\\\\\\server\\share"},  // before a backslash: doubled
      {"\\\\r", "\\\\\\\\r"},
      {"x\\\n", "x\\\\\\n"},
      {"\\\\\\y", "\\\\\\\\\\y"},
      {"\\", "\\"},
  };
  for (const Case& c : cases) {
    std::string file = MessageFileBuilder().Data(c.text).Line("PhoneNumber", "1").Take();
    EXPECT_NE(file.find("Data=" + c.written + "\r\n"), std::string::npos) << c.text << "\n" << file;
    EXPECT_EQ(ParseMessage(file).data, c.text) << file;
  }
  // Files of older writers read as they always did.
  const std::pair<std::string, std::string> old_files[] = {
      {"Data=line1\\r\\nline2", "line1\r\nline2"},
      {"Data=C:\\temp", "C:\\temp"},
      {"Data=\\\\server\\share", "\\\\server\\share"},
      {"Data=50\\%", "50\\%"},
  };
  // The reader collapses a backslash pair only when n, r or a backslash follows it. An old line
  // holding a leading double backslash, or a backslash before some other character, therefore
  // reads back unchanged.
  for (const auto& [line, text] : old_files)
    EXPECT_EQ(ParseMessage("[SMS]\r\n" + line + "\r\n").data, text) << line;
}

// A UTF-8 byte order mark before the header is skipped. UnusableReason returns a fixed sentence
// for each fault found and an empty string for a usable message. A 150-character recipient is
// still reported as too long even though parsing cuts values, while 149 characters pass.
TEST(MessageFileTest, ByteOrderMarkAndUnusableFiles) {
  SmsMessage bom = ParseMessage("\xEF\xBB\xBF[SMS]\r\nPhoneNumber=+1\r\nData=x\r\n");
  EXPECT_EQ(bom.kind, MessageKind::kOutbound);
  EXPECT_EQ(bom.phone_number, "+1");
  EXPECT_EQ(UnusableReason(bom), "");
  const std::pair<std::string, std::string> cases[] = {
      {"", "no [SMS] header line (empty or not a message file)"},
      {"garbage\x01\x02", "no [SMS] header line (empty or not a message file)"},
      {"[SMS]\r\nData=x\r\n", "no recipient (PhoneNumber)"},
      {"[SMS]\r\nPhoneNumber=\r\n", "no recipient (PhoneNumber)"},
      {"[SMS]\r\nPhoneNumber=" + std::string(150, '1') + "\r\n",
       "recipient longer than 149 characters"},
      {"[SMS]\r\nPhoneNumber=" + std::string(149, '1') + "\r\n", ""},
  };
  for (const auto& [text, reason] : cases)
    EXPECT_EQ(UnusableReason(ParseMessage(text)), reason) << text;
}

// Over-long values are cut rather than rejected: the recipient to 149 characters, Validity to 49
// and Data to 8191. Only the first = separates name from value, so a value that holds more = signs
// keeps them.
TEST(MessageFileTest, ValuesAreCutToTheirLimits) {
  std::string text = "[SMS]\r\nPhoneNumber=" + std::string(300, '1') +
                     "\r\nValidity=" + std::string(60, 'v') + "\r\nData=" + std::string(9000, 'd') +
                     "\r\nSMSCRoute=a=b=c\r\n";
  SmsMessage m = ParseMessage(text);
  EXPECT_EQ(m.phone_number.size(), 149u);
  EXPECT_EQ(m.validity.size(), 49u);
  EXPECT_EQ(m.data.size(), 8191u);
  EXPECT_EQ(m.smsc_route, "a=b=c");  // the value runs to the end of the line
}

// A writer keeps what a "Data=" line holds and the loader reads back whole:
// the longest start that fits once escaped, never half a character or half
// an octet.
TEST(MessageFileTest, DataThatFitsReadsBackWhole) {
  // A three-byte UTF-8 sequence; the cut must keep all of it or none of it.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string data;
    bool binary;
    size_t kept;
  } cases[] = {
      {std::string(kDataLimit, 'a'), false, kDataLimit},
      {std::string(kDataLimit + 1, 'a'), false, kDataLimit},
      {std::string(5005, 'a'), false, 5005},
      {std::string(kDataLimit - 1, 'a') + "\n", false, kDataLimit - 1},  // "\n" takes two
      {"\n" + std::string(kDataLimit, 'a'), false, kDataLimit - 1},
      {std::string(kDataLimit - 2, 'a') + euro, false, kDataLimit - 2},  // not half a euro
      {std::string(kDataLimit + 1, 'A'), true, kDataLimit - 1},          // whole octets
  };
  for (const Case& c : cases) {
    std::string_view kept = DataThatFits(c.data, c.binary);
    // The failure text prints only the last four bytes, since most inputs share a long run of one
    // letter.
    EXPECT_EQ(kept.size(), c.kept) << c.data.substr(c.data.size() - 4);
    // Every kept prefix must survive a full build and parse. This ties DataThatFits to the
    // builder's escaping, where an LF counts as two characters.
    std::string file = MessageFileBuilder().Data(kept).Line("PhoneNumber", "1").Take();
    EXPECT_EQ(ParseMessage(file).data, kept);
  }
}

// Only the first [ErrorDetail] section sets retry_count, the times and LastErrorInfo; the later
// one with RetryCount=9 is ignored. A fourteen-digit time splits into year, month, day, hour,
// minute and second, so 20090102030405 gives {2009,1,2,3,4,5}. ErrorDetailOffset is the offset of
// the first section header, which is where the message body ends.
TEST(MessageFileTest, ErrorDetailFirstSectionWins) {
  std::string text =
      "[SMS]\r\nPhoneNumber=1\r\n"
      "[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20090102030405\r\n"
      "LastErrorInfo=timeout -- SMPP - a:1\r\nFirstAttemptTime=20090101000000\r\n"
      "[ErrorDetail]\r\nRetryCount=9\r\nLastRetryTime=20100101000000\r\n";
  SmsMessage m = ParseMessage(text);
  EXPECT_EQ(m.phone_number, "1");
  EXPECT_EQ(m.retry_count, 3u);
  EXPECT_EQ(m.last_retry_time, (MessageTime{2009, 1, 2, 3, 4, 5}));
  EXPECT_EQ(m.first_attempt_time, (MessageTime{2009, 1, 1, 0, 0, 0}));
  EXPECT_EQ(m.last_error_info, "timeout -- SMPP - a:1");
  EXPECT_EQ(ErrorDetailOffset(text), text.find("[ErrorDetail]"));
}

// A time needs fourteen leading digits. Thirteen digits, or a non-digit among them, yields the
// fixed year-2000 value, while text after the fourteenth digit is ignored. A key missing from the
// section leaves the time unknown, which is different from that fallback.
TEST(MessageFileTest, TimesThatAreNotFourteenDigitsReadAsYear2000) {
  EXPECT_EQ(MessageTime::Parse("2009010203040"), (MessageTime{2000, 1, 1, 0, 0, 0}));
  EXPECT_EQ(MessageTime::Parse("2009x102030405"), (MessageTime{2000, 1, 1, 0, 0, 0}));
  EXPECT_EQ(MessageTime::Parse("20090102030405 extra"), (MessageTime{2009, 1, 2, 3, 4, 5}));
  SmsMessage absent = ParseMessage("[SMS]\r\n[ErrorDetail]\r\nRetryCount=1\r\n");
  EXPECT_FALSE(absent.last_retry_time.known());
}

TEST(MessageFileTest, ErrorDetailTextInsideDataIsNotASection) {
  // A value can never begin a line: the builder escapes or blanks line breaks.
  std::string text = MessageFileBuilder()
                         .Line("PhoneNumber", "1\r\n[ErrorDetail]\r\nRetryCount=99")
                         .Data("x\r\n[ErrorDetail]\r\nRetryCount=98")
                         .Line("Sender", "a\nSMSCRoute=evil")
                         .Take();
  // text.size() is what ErrorDetailOffset returns when no line starts with a section header.
  EXPECT_EQ(ErrorDetailOffset(text), text.size());
  SmsMessage m = ParseMessage(text);
  EXPECT_EQ(m.retry_count, 0u);
  EXPECT_EQ(m.smsc_route, "");
  EXPECT_EQ(m.data, "x\r\n[ErrorDetail]\r\nRetryCount=98");
  // Each CR and each LF in a plain value became one blank, so CR LF shows as two spaces; only Data
  // keeps its breaks, through escapes.
  EXPECT_EQ(m.phone_number, "1  [ErrorDetail]  RetryCount=99");
}

// Gives these tests the QueueTest temporary directory and its WriteAged file writer.
class LoadMessageTest : public QueueTest {};

// A directory descriptor and -1 both fail to read and produce a message marked load_failed. For
// the directory case the test also checks the ERROR recipient and the ErrorLoadMessage route.
TEST_F(LoadMessageTest, UnreadableFileLoadsAsError) {
  UniqueFd dir(::open(tmp().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  SmsMessage m = LoadSMSMessage(dir.get());  // reading a directory fails
  EXPECT_TRUE(m.load_failed());
  EXPECT_EQ(m.phone_number, "ERROR");
  EXPECT_EQ(m.smsc_route, "ErrorLoadMessage");
  EXPECT_TRUE(LoadSMSMessage(-1).load_failed());
}

// The loader looks up RouteName in the main ini store, under the connection's section name passed
// through EscapeSectionName, and falls back to the modem name itself when that key is absent.
TEST_F(LoadMessageTest, ModemNameGivesTheConnectionsRouteName) {
  std::string section = core::EscapeSectionName(core::SectionForConnection("SMPP - [x]:2775"));
  ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMain, section, "RouteName", "Gold"));
  std::string path = tmp() + "m.in";
  WriteAged(path, "[SMS-IN]\r\nModemName=SMPP - [x]:2775\r\n");
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  EXPECT_EQ(LoadSMSMessage(fd.get()).route_name, "Gold");

  WriteAged(path, "[SMS-IN]\r\nModemName=COM7\r\n");  // no RouteName: the name itself
  UniqueFd fd2(::open(path.c_str(), O_RDONLY));
  EXPECT_EQ(LoadSMSMessage(fd2.get()).route_name, "COM7");
  // Removes the section so that later tests find no RouteName.
  userstore::IniDeleteSection(userstore::IniFile::kMain, section);
}

// PhoneNumber lies within the first kMaxLoadBytes and Sender lies after them. The load keeps what
// it read from the start instead of failing, so the late Sender is simply absent.
TEST_F(LoadMessageTest, HugeFileIsLoadedFromItsBeginning) {
  std::string path = tmp() + "big.req";
  WriteAged(path, "[SMS]\r\nPhoneNumber=42\r\n" + std::string(kMaxLoadBytes, 'x') +
                      "\r\nSender=late\r\n");
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  SmsMessage m = LoadSMSMessage(fd.get());
  EXPECT_EQ(m.phone_number, "42");
  EXPECT_EQ(m.sender, "");
}

}  // namespace
}  // namespace kel::queue
