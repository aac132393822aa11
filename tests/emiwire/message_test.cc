// The 50-series message forms: what a submit carries for each kind of
// message, and what a delivery or a notification from an SMSC becomes; the
// window of transaction references.
#include "bridges/emiwire/message.h"

#include <gtest/gtest.h>

#include <map>

#include "bridges/emiwire/operations.h"
#include "bridges/emiwire/trn_window.h"

namespace kel::emi {
namespace {

using Fields = std::map<std::string, std::string>;

// Turns the positional 50-series fields into a map keyed by the submit's field names and leaves
// out empty ones, so each expected map lists only what a case sets.
Fields Named(const std::vector<std::string>& fields) {
  Fields out;
  auto names = FieldNames(kOtSubmit, FrameKind::kOperation);
  for (size_t i = 0; i < fields.size(); ++i)
    if (!fields[i].empty()) out[std::string(names[i])] = fields[i];
  return out;
}

// A leading + is dropped from AdC and OAdC, and for OAdC it becomes OTOA 1139. Text outside ISO
// 8859-1 is packed with MT 4, and NB gives the bit count: five characters of seven bits make NB
// 0035. XSer ends in the coding scheme, 00 for packed text and 08 for UCS-2, where "AB" takes four
// bytes and NB 0032.
TEST(SubmitTest, EachKindOfMessageTakesItsForm) {
  // In the binary case, pid 0x7F becomes RPID 0127. The lower-case data is written in upper case
  // with NB 0016 for two bytes, and the header goes into XSer ahead of the coding scheme. Receipt
  // on failure sets NRq 1 with NT 2, where a plain receipt request gives NT 3.
  struct Case {
    const char* label;
    OutgoingMessage m;
    Fields expected;
  } cases[] = {
      {"GSM text as IRA",
       {.sender = "12345", .recipient = "+447700900001", .data = "Hello"},
       {{"AdC", "447700900001"}, {"OAdC", "12345"}, {"MT", "3"}, {"Msg", "48656C6C6F"}}},
      {"GSM text outside ISO 8859-1, packed",
       {.sender = "+4412345", .recipient = "1", .data = "Ωmega"},
       {{"AdC", "1"},
        {"OAdC", "4412345"},
        {"OTOA", "1139"},
        {"MT", "4"},
        {"NB", "0035"},
        {"Msg", "9576F91C06"},
        {"XSer", "020100"}}},
      {"UCS-2 text",
       {.sender = "Kel", .recipient = "1", .dcs = 8, .data = "AB"},
       {{"AdC", "1"},
        {"OAdC", "06CB321B"},
        {"OTOA", "5039"},
        {"MT", "4"},
        {"NB", "0032"},
        {"Msg", "00410042"},
        {"XSer", "020108"}}},
      {"binary with a header, receipt on failure, PID",
       {.recipient = "1",
        .pid = 0x7F,
        .dcs = 4,
        .udh = "050003010201",
        .data = "cafe",
        .binary = true,
        .flags = kFlagReceiptOnFailure},
       {{"AdC", "1"},
        {"NRq", "1"},
        {"NT", "2"},
        {"NPID", "0539"},
        {"RPID", "0127"},
        {"MT", "4"},
        {"NB", "0016"},
        {"Msg", "CAFE"},
        {"XSer", "0106050003010201020104"}}},
      {"receipt requested",
       {.recipient = "1", .data = "x", .flags = kFlagReceiptRequested},
       {{"AdC", "1"}, {"NRq", "1"}, {"NT", "3"}, {"NPID", "0539"}, {"MT", "3"}, {"Msg", "78"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields;
    std::string why;
    ASSERT_EQ(SubmitFields(c.m, &fields, &why), 0) << c.label << ": " << why;
    // Every submit carries all f5x::kCount positions, set or empty.
    EXPECT_EQ(fields.size(), size_t{f5x::kCount});
    EXPECT_EQ(Named(fields), c.expected) << c.label;
  }
}

TEST(SubmitTest, MessagesThatCannotGoAreRefusedWithACode) {
  // 282 hex digits are 141 bytes, more than one binary message holds, and this is refused with 24;
  // a bad recipient gets 6, and non-hex data or header gets 2.
  std::string long_hex(2 * 141, 'A');
  struct Case {
    const char* label;
    OutgoingMessage m;
    int code;
  } cases[] = {
      {"letters in the recipient", {.recipient = "12ab", .data = "x"}, 6},
      {"no recipient", {.recipient = "", .data = "x"}, 6},
      {"17 digits", {.recipient = "12345678901234567", .data = "x"}, 6},
      {"binary data not hex", {.recipient = "1", .data = "XYZ", .binary = true}, 2},
      {"header not hex", {.recipient = "1", .udh = "0G", .data = "x"}, 2},
      {"longer than one message",
       {.recipient = "1", .dcs = 4, .data = long_hex, .binary = true},
       24},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields;
    std::string why;
    EXPECT_EQ(SubmitFields(c.m, &fields, &why), c.code) << c.label;
  }
}

// Builds an operation with trn 3, placing each named value by the operation's own field names; a
// name the operation lacks is left out.
Frame Incoming(uint8_t ot, const Fields& set) {
  std::vector<std::string> fields(f5x::kCount);
  auto names = FieldNames(ot, FrameKind::kOperation);
  for (const auto& [name, value] : set)
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) fields[i] = value;
  return OperationFrame(3, ot, fields);
}

// OTOA 1139 puts + before the sender and 5039 decodes an alphanumeric one. NB may lack leading
// zeros, UCS-2 stays hex and is marked binary, and lower-case hex comes out upper case. For a 53,
// smsc_id is OAdC and SCTS joined by a colon, and Dst 0, 1 and 2 give delivered, buffered and
// failed.
TEST(IncomingTest, DeliveriesAndNotificationsDecode) {
  struct Case {
    const char* label;
    Frame frame;
    IncomingMessage expected;
  } cases[] = {
      {"IRA text",
       Incoming(52, {{"AdC", "4420"}, {"OAdC", "4477"}, {"MT", "3"}, {"Msg", "48E9"}}),
       {.sender = "4477", .recipient = "4420", .data = "Hé"}},
      {"alphanumeric sender",
       Incoming(52, {{"OAdC", "06CB321B"}, {"OTOA", "5039"}, {"MT", "3"}}),
       {.sender = "Kel"}},
      {"international sender",
       Incoming(52, {{"OAdC", "4477"}, {"OTOA", "1139"}, {"MT", "2"}, {"Msg", "123"}}),
       {.sender = "+4477", .data = "123"}},
      {"binary with a header",
       Incoming(52, {{"MT", "4"},
                     {"NB", "16"},
                     {"Msg", "cafe"},
                     {"RPID", "0127"},
                     {"XSer", "0106050003010201020104"}}),
       {.pid = 0x7F, .dcs = 4, .udh = "050003010201", .data = "CAFE", .binary = true}},
      {"UCS-2 stays hex",
       Incoming(52, {{"MT", "4"}, {"Msg", "00410042"}, {"XSer", "020108"}}),
       {.dcs = 8, .data = "00410042", .binary = true}},
      {"packed GSM text",
       Incoming(52, {{"MT", "4"}, {"NB", "35"}, {"Msg", "9576F91C06"}}),
       {.data = "Ωmega"}},
      {"delivered",
       Incoming(53, {{"AdC", "12"},
                     {"OAdC", "4477"},
                     {"SCTS", "130526101010"},
                     {"Dst", "0"},
                     {"MT", "3"},
                     {"Msg", "6F6B"}}),
       {.sender = "4477",
        .recipient = "12",
        .data = "ok",
        .flags = kFlagIsReceipt,
        .smsc_id = "4477:130526101010"}},
      {"buffered",
       Incoming(53, {{"OAdC", "1"}, {"SCTS", "1"}, {"Dst", "1"}, {"MT", "3"}}),
       {.sender = "1", .flags = kFlagIsReceipt | kFlagReceiptBuffered, .smsc_id = "1:1"}},
      {"not delivered",
       Incoming(53, {{"OAdC", "1"}, {"SCTS", "1"}, {"Dst", "2"}, {"MT", "3"}}),
       {.sender = "1", .flags = kFlagIsReceipt | kFlagReceiptFailed, .smsc_id = "1:1"}},
  };
  for (const Case& c : cases) {
    IncomingMessage m;
    std::string why;
    ASSERT_TRUE(DecodeIncoming(c.frame, &m, &why)) << c.label << ": " << why;
    const IncomingMessage& e = c.expected;
    // Only these fields take part in the comparison.
    EXPECT_EQ(
        std::tie(m.sender, m.recipient, m.pid, m.dcs, m.udh, m.data, m.binary, m.flags, m.smsc_id),
        std::tie(e.sender, e.recipient, e.pid, e.dcs, e.udh, e.data, e.binary, e.flags, e.smsc_id))
        << c.label;
  }
}

// Each frame breaks one rule: an XSer length past its data or an XSer cut short, an odd count of
// hex digits, NB of 99 bits against one byte of data, an unknown MT or Dst, an over-long RPID, a
// 53 without SCTS, or too few fields. Each refusal must also say why.
TEST(IncomingTest, MalformedFieldsAreRefused) {
  struct Case {
    const char* label;
    Frame frame;
  } cases[] = {
      {"XSer length past its end", Incoming(52, {{"MT", "3"}, {"XSer", "01FF00"}})},
      {"XSer cut", Incoming(52, {{"MT", "3"}, {"XSer", "01"}})},
      {"odd IRA text", Incoming(52, {{"MT", "3"}, {"Msg", "4"}})},
      {"NB beyond the data", Incoming(52, {{"MT", "4"}, {"NB", "99"}, {"Msg", "00"}})},
      {"unknown message type", Incoming(52, {{"MT", "9"}})},
      {"RPID too long", Incoming(52, {{"MT", "3"}, {"RPID", "12345"}})},
      {"alphanumeric sender too short",
       Incoming(52, {{"MT", "3"}, {"OTOA", "5039"}, {"OAdC", "0FCB"}})},
      {"unknown delivery status", Incoming(53, {{"MT", "3"}, {"SCTS", "1"}, {"Dst", "7"}})},
      {"notification without SCTS", Incoming(53, {{"MT", "3"}, {"Dst", "0"}})},
      {"fields missing", OperationFrame(1, 52, {"1", "2"})},
  };
  for (const Case& c : cases) {
    IncomingMessage m;
    std::string why;
    EXPECT_FALSE(DecodeIncoming(c.frame, &m, &why)) << c.label;
    EXPECT_FALSE(why.empty()) << c.label;
  }
}

// Open hands out references 0 to 99 in turn and refuses another while all are outstanding, and
// Close accepts a reference only once. Open's argument is a time: at kHoldMs, 43 comes next rather
// than 0, so the search goes on from the reference last given.
TEST(TrnWindowTest, ReferencesWrapAndOutstandingOnesAreNotReused) {
  TrnWindow w;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(w.Open(0), i);
  EXPECT_FALSE(w.Open(0));  // all outstanding
  EXPECT_TRUE(w.Close(42));
  EXPECT_FALSE(w.Close(42));  // a second result for it is not ours
  EXPECT_EQ(w.Open(0), 42);
  // A reference whose result never came is free again after its hold.
  EXPECT_EQ(w.Open(TrnWindow::kHoldMs), 43);
  // 42 was closed and reopened, and 43 lapsed and was reopened, so all 100 are still out.
  EXPECT_EQ(w.outstanding(), 100u);
}

}  // namespace
}  // namespace kel::emi
