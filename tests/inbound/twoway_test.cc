// The pure rules of inbound processing: command entries and their choice,
// how message fields reach a URL or a program, the routing table, the
// header fields read from a UDH and the e-mail file of a mailto command.
#include <gtest/gtest.h>

#include "service/inbound/command_runner.h"
#include "service/inbound/inbound_routing.h"
#include "service/inbound/reply_builder.h"
#include "service/inbound/two_way_commands.h"
#include "service/inbound/udh_info.h"

namespace kel::inbound {
namespace {

// With tabs, the fields are split exactly there, so a command can keep its spaces. Without tabs,
// the first word is the keyword and a trailing Yes sets the reply flag.
TEST(TwoWayCommandTest, EntriesAreSplitAtTabsOrRepairedFromSpaces) {
  struct Case {
    const char* value;
    TwoWayCommand want;
  } cases[] = {
      {"HELLO\thttp://h/x?a=@@SMS@@\tYes\t1234,5678",
       {"HELLO", "http://h/x?a=@@SMS@@", true, "1234,5678"}},
      {"HELLO http://h/x Yes", {"HELLO", "http://h/x", true, ""}},
      {"PING\t/bin/echo pong\tNo", {"PING", "/bin/echo pong", false, ""}},
      {"PING /bin/echo", {"PING", "/bin/echo", false, ""}},
  };
  for (const Case& c : cases) {
    TwoWayCommand got = ParseCommandEntry(c.value);
    EXPECT_EQ(got.keyword, c.want.keyword) << c.value;
    EXPECT_EQ(got.command, c.want.command) << c.value;
    EXPECT_EQ(got.reply, c.want.reply) << c.value;
    EXPECT_EQ(got.filter, c.want.filter) << c.value;
  }
}

TEST(TwoWayCommandTest, SelectionScoresExactMatchesFiltersAndBinary) {
  // The expected indexes of the cases point into this list. The last entry, with "*" as both
  // keyword and filter, catches any word and any recipient.
  std::vector<TwoWayCommand> commands = {
      {"HEL*", "/bin/a", false, ""},
      {"HELLO", "/bin/b", false, ""},
      {"LONGKEYWORD*", "/bin/c", false, ""},
      {"L*", "/bin/d", false, "1234"},
      {"BIN*", "/bin/e @@Binary@@", false, ""},
      {"BINX", "/bin/f", false, ""},
      {"*", "/bin/g", false, "*"},
  };
  struct Case {
    const char* word;
    const char* recipient;
    bool binary;
    int want;
  } cases[] = {
      {"hello", "1", false, 1},            // exact: 6 beats 4
      {"help", "1", false, 0},             // HEL*
      {"LONGKEYWORDX", "1234", false, 3},  // a filtered match beats a longer keyword
      {"LONGKEYWORDX", "999", false, 2},
      {"BINX", "1", true, 4},  // binary only takes @@Binary@@ commands
      {"BINX", "1", false, 5},
      {"zzz", "1", false, 6},
      {"zzz", "1", true, -1},
  };
  // Words match regardless of case, so "hello" picks HELLO. A binary message with no @@Binary@@
  // command gets -1, even though the catch-all matches its word.
  for (const Case& c : cases)
    EXPECT_EQ(SelectCommand(commands, c.word, c.recipient, c.binary), c.want) << c.word;
}

TEST(TwoWayCommandTest, FieldsAreEncodedForUrlsAndReplacedOnce) {
  queue::SmsMessage m;
  m.sender = "+44 7700";
  m.phone_number = "1234";
  m.receipt_message_id = "R1";
  // FieldsOf splits the text at its first word. A&B becomes the prefix, and the text after the
  // spaces, @@SENDER@@ included, becomes the message.
  CommandFields f = FieldsOf(m, "A&B  the rest @@SENDER@@", "F1.in", "20261213", "081500");
  // Field names match in any case. Values are URL-encoded, so +44 7700 becomes %2B44%207700. The
  // receipt id is filled as R1.req. An unknown name is left untouched, and the @@SENDER@@ inside a
  // filled value is not replaced again.
  EXPECT_EQ(FillCommand("http://h/?s=@@sender@@&p=@@SMSPREFIX@@&t=@@SMS@@&r=@@RECEIPTMESSAGEID@@"
                        "&d=@@MSGDATE@@@@MSGTIME@@&x=@@NOSUCH@@",
                        f, true),
            "http://h/?s=%2B44%207700&p=A%26B&t=the%20rest%20@@SENDER@@&r=R1.req"
            "&d=20261213081500&x=@@NOSUCH@@");
  // Letters, digits and the listed punctuation pass unchanged. Space, +, % and " are
  // percent-encoded, and so is each byte of UTF-8 é (C3 A9).
  EXPECT_EQ(UrlEncodeValue("az09`$'()-./:=@[]^_{|}~ +%\"\xC3\xA9"),
            "az09`$'()-./:=@[]^_{|}~%20%2B%25%22%C3%A9");
}

TEST(TwoWayCommandTest, ProgramArgumentsAreSplitBeforeFieldsAreFilled) {
  queue::SmsMessage m;
  m.sender = "447700900001";
  // Nothing here runs, but the text stays harmless should it ever reach a shell.
  std::string hostile = "; touch canary $(touch canary) \"a b\"";
  CommandFields f = FieldsOf(m, "CMD " + hostile, "F.in", "", "");
  std::vector<std::string> argv =
      ProgramArguments("/bin/prog \"--from=@@SENDER@@\" @@SMS@@ @@SMSPREFIX@@x", f);
  // Quotes group "--from=@@SENDER@@" into one argument before filling. The hostile text fills
  // @@SMS@@ as a single argument, and @@SMSPREFIX@@x becomes CMDx.
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/prog", "--from=447700900001", hostile, "CMDx"}));
  // The program name itself is never filled from the message.
  EXPECT_EQ(ProgramArguments("@@SMS@@ x", f)[0], "@@SMS@@");
}

TEST(InboundRoutingTest, TableRules) {
  RoutingLines lines = {
      {"short", "12*"},
      {"long", "1234*, !12345"},
      {"wap", "service_type=WAP"},
      {"wapnum", "service_type=W*, 99*"},
  };
  struct Case {
    const char* recipient;
    const char* service_type;
    const char* want;  // "" for none
  } cases[] = {
      {"12399", "", "short"},
      {"123499", "", "long"},  // the longest pattern wins
      {"12345", "", "short"},  // excluded from "long"
      {"555", "", ""},
      {"555", "WAP", "wap"},       // service type only: every recipient
      {"99000", "WAP", "wapnum"},  // a recipient pattern beats a service-type-only line
      {"123499", "WAP", "wap"},    // recipient-only lines no longer count
  };
  for (const Case& c : cases) {
    // RouteByTable gives no value when no line matches, which the cases write as "".
    std::optional<std::string> got = RouteByTable(lines, c.recipient, c.service_type);
    EXPECT_EQ(got.value_or(""), c.want) << c.recipient << " " << c.service_type;
  }
}

TEST(UdhInfoTest, ConcatenationAndPortElements) {
  struct Case {
    const char* udh;
    UdhInfo want;
  } cases[] = {
      {"050003A70302", {true, 0xA7, 3, 2, false, 0, 0, 6}},
      {"0C080412340201050413880000", {true, 0x1234, 2, 1, true, 5000, 0, 13}},
      {"0605040B8423F0", {false, 0, 0, 0, true, 2948, 9200, 7}},
      {"050003A703", {false, 0, 0, 0, false, 0, 0, 5}},  // element runs past the end
      {"zz", {}},
  };
  // The loop compares every field but the last one of each expected value.
  for (const Case& c : cases) {
    UdhInfo got = ParseUdh(c.udh);
    EXPECT_EQ(got.concatenated, c.want.concatenated) << c.udh;
    EXPECT_EQ(got.reference, c.want.reference) << c.udh;
    EXPECT_EQ(got.count, c.want.count) << c.udh;
    EXPECT_EQ(got.number, c.want.number) << c.udh;
    EXPECT_EQ(got.has_ports, c.want.has_ports) << c.udh;
    EXPECT_EQ(got.destination_port, c.want.destination_port) << c.udh;
    EXPECT_EQ(got.source_port, c.want.source_port) << c.udh;
  }
}

TEST(MailtoTest, TheEmailFileAndItsHeadersCannotBeExtended) {
  // The address list is folded after each comma, and the subject is decoded. From is the sender's
  // part before any @ joined with the given domain.
  EXPECT_EQ(MailtoFile("mailto:a@x.test,b@y.test?subject=Hi%20there&cc=c@z.test", "447700@ignored",
                       "the text", "sms.example"),
            "From: 447700@sms.example\r\nTo: a@x.test,\r\n b@y.test\r\nCc: c@z.test\r\n"
            "Subject: Hi there\r\nContent-type: text/plain; charset=\"utf-8\"\r\n\r\nthe text");
  // The encoded CR LF in the subject becomes two spaces, so no Bcc header can be added.
  EXPECT_EQ(MailtoFile("mailto:a@x.test?subject=x%0D%0ABcc:%20evil@x.test", "1", "t", "d"),
            "From: 1@d\r\nTo: a@x.test\r\nSubject: x  Bcc: evil@x.test\r\n"
            "Content-type: text/plain; charset=\"utf-8\"\r\n\r\nt");
  // An address without an @ gives no file at all, which is the empty string.
  EXPECT_EQ(MailtoFile("mailto:nobody", "1", "t", "d"), "");
}

TEST(ReplyOptionsTest, NamedOptionsAreCopied) {
  // Names may be separated by commas or semicolons with spaces. Options are copied in the order of
  // the names and joined with ';', unknown names are skipped, and empty options give an empty
  // result.
  EXPECT_EQ(CopiedReplyOptions("SMPPOption_a=1; SMPPOption_b=2; SMPPOption_c=3", "c, a;zz"),
            "SMPPOption_c=3;SMPPOption_a=1");
  EXPECT_EQ(CopiedReplyOptions("", "a"), "");
}

}  // namespace
}  // namespace kel::inbound
