// Inbound MMS files and the pieces behind them: the header file and part
// files of a retrieved message (byte for byte), reports alone, the text of
// single headers, part file names from hostile messages, damaged PDUs, and
// the waiting notification's retry state and notify response.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/paths.h"
#include "service/mms/mms_body.h"
#include "service/mms/mms_files.h"
#include "service/mms/mms_header_text.h"
#include "service/mms/mms_queue_file.h"
#include "service/mms/mms_routing.h"
#include "tests/inbound/inbound_fixture.h"
#include "tests/mms/mms_pdus.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/temp_dir.h"

namespace kel::inbound::testing {
namespace {

using namespace kel::testing::mms_pdus;
using namespace std::string_literals;

// Each test starts with an empty MMS inbound directory and no callback, so file names, part
// listings and callback output come only from that test's own ParseInboundMMS calls.
class MmsFilesTest : public InboundTest {
 protected:
  void SetUp() override {
    InboundTest::SetUp();
    // Leftover header files or part directories from an earlier test would change the generated
    // names and the part-directory listings checked below.
    std::filesystem::remove_all(core::MmsInboundDir());
    // Clearing the key keeps a callback set by another test from running here; the callback tests
    // set it again themselves.
    SetKey("RELAYCFG", "ReceiveMMSCallback", "");
  }
  // The part directory's files: name -> content.
  static std::map<std::string, std::string> PartFiles(const std::string& hdr_path) {
    std::map<std::string, std::string> out;
    // The part directory is the header path without its last four characters, the dot and
    // three-letter extension.
    std::string dir = hdr_path.substr(0, hdr_path.size() - 4);
    // directory_iterator without an error_code throws when the directory is missing, so a missing
    // part directory fails the test instead of giving an empty map.
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out[e.path().filename().string()] = Read(e.path().string());
    return out;
  }
  // The base name also names the part directory, which the expected part lines refer to.
  static std::string Base(const std::string& hdr_path) {
    std::string name(fs::BaseName(hdr_path));
    return name.substr(0, name.size() - 4);
  }
};

TEST_F(MmsFilesTest, RetrievedMessageBecomesHeaderFileAndPartFilesByteForByte) {
  // An empty recipient override keeps the To lines of the retrieved message.
  std::string path =
      ParseInboundMMS("", Notification("T-1", "http://mmsc/x"), std::string(RetrieveConf("T-1")));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::DirName(path), core::MmsInboundDir());
  std::string base = Base(path);
  // The base name must be exactly eight uppercase hexadecimal digits.
  EXPECT_EQ(base.size(), 8u);
  EXPECT_EQ(base.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(Read(path), RichHeaderLines("T-1") + RichPartLines(base));
  std::map<std::string, std::string> parts = PartFiles(path);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["presentation.smil"], kSmil);
  EXPECT_EQ(parts["hello.txt"], kHello);
  EXPECT_EQ(parts["image.jpg"], Jpeg());
}

TEST_F(MmsFilesTest, RecipientOverrideIsTheOnlyToLine) {
  std::string path = ParseInboundMMS("+4411/TYPE=PLMN", Notification("T-2", "http://mmsc/x"),
                                     std::string(RetrieveConf("T-2")));
  std::string text = Read(path);
  size_t first = text.find("To: ");
  ASSERT_NE(first, std::string::npos);
  // The 22 characters are "To: " (4), "+4411" (5), "/TYPE=PLMN" (10), CR LF (2) and one more: the
  // override line is followed directly by the line starting with F.
  EXPECT_EQ(text.substr(first, 22), "To: +4411/TYPE=PLMN\r\nF");
  EXPECT_EQ(text.find("To: ", first + 1), std::string::npos);
  EXPECT_EQ(text.find("Content-location"), std::string::npos);  // the notification's
}

TEST_F(MmsFilesTest, DeliveryReportAloneGivesHeadersAndAnEmptyPartDirectory) {
  // The bytes give Message-id, To, Date and Status, but the expected text lists Date before
  // Message-id and Status before To, so the header file uses its own order rather than the PDU's.
  std::string report = std::string("\x8C\x86\x8D\x92\x8B") + Text("MSG-9") + "\x97" +
                       Text("+4412/TYPE=PLMN") + "\x85\x04\x65\x53\xF1\x00\x95\x81"s;
  // The same bytes serve as notification and message, so the message has headers but no multipart
  // body.
  std::string path = ParseInboundMMS("", report, report);
  EXPECT_EQ(Read(path),
            "Message-type: m-delivery-ind\r\nMMS-version: 1.2\r\n"
            "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\nMessage-id: MSG-9\r\n"
            "Status: Retrieved\r\nTo: +4412/TYPE=PLMN\r\n");
  EXPECT_TRUE(PartFiles(path).empty());
  // Headers only: no part directory at all.
  std::string alone = ParseInboundMMS("", report, std::nullopt);
  EXPECT_FALSE(fs::Exists(alone.substr(0, alone.size() - 4)));
}

TEST_F(MmsFilesTest, CallbackProgramGetsTheHeaderFileName) {
  std::string out = core::MmsInboundDir() + "callback.out";
  // sh receives the substituted name as $0, so the output file shows what replaced @@Filename@@:
  // the header file's base name, not its full path.
  std::string command = "/bin/sh -c \"echo $0 > " + out + "\" @@Filename@@";
  SetKey("RELAYCFG", "ReceiveMMSCallback", command.c_str());
  std::string report = std::string("\x8C\x88\x8D\x92");
  std::string path = ParseInboundMMS("", report, report);
  EXPECT_EQ(Read(out), std::string(fs::BaseName(path)) + "\n");
}

TEST_F(MmsFilesTest, CallbackUrlIsFetchedWithTheHeaderFileName) {
  kel::testing::TempDir dir;
  std::string error;
  std::unique_ptr<kel::testing::UrlPeer> peer =
      kel::testing::UrlPeer::Start(dir.path(), false, "", &error);
  ASSERT_TRUE(peer) << error;
  // The placeholder sits in the query string between other text, and the request line at 541 shows
  // it replaced in place with the base name.
  SetKey("RELAYCFG", "ReceiveMMSCallback", peer->Http("/mms?file=@@Filename@@&x=1").c_str());
  std::string report = std::string("\x8C\x88\x8D\x92");
  std::string path = ParseInboundMMS("", report, report);
  std::vector<kel::testing::JsonValue> seen = peer->RequestsWith("/mms?");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["line"].str(),
            "GET /mms?file=" + std::string(fs::BaseName(path)) + "&x=1 HTTP/1.1");
}

// ---- single headers ------------------------------------------------------------

TEST(MmsHeaderText, Values) {
  // Each case pairs one encoded header field with its exact rendered text; an empty text means the
  // field produces no line at all.
  struct Case {
    std::string field;
    std::string text;
  } cases[] = {
      {"\x8D\x92", "MMS-version: 1.2\r\n"},
      {"\x8D\x9F", "MMS-version: 1\r\n"},
      {"\x96" + Valued("\x84" + Text("Caf\xE9 = ok")),
       "Subject: =?iso-8859-1?Q?Caf=E9 =3D ok?=\r\n"},
      {"\x96" + Text("plain"), "Subject: plain\r\n"},
      {"\x92\xF5", "Response-status: 245\r\n"},
      {"\x92\xE4", "Response-status: Error-permanent-message-not-found\r\n"},
      {"\x86\x85", ""},  // Delivery-report outside its list
      {"\x8A" + Text("custom"), ""},
      {"\x89\x01\x81", "From: Insert-address-token\r\n"},
      {"\x89" + Valued("\x80" + Valued("\x84" + Text("Bob"))), "From: ?iso-8859-1?Bob\r\n"},
      {"\x87\x03\x80\x05\x00\x65\x53\xF1\x00"s, ""},  // long integer runs past its value
      {"\x87\x06\x80\x04\x65\x53\xF1\x00"s, "Delivery-time: Tue, 14 Nov 2023 22:13:20 GMT\r\n"},
      {"\xA0" + Valued("\x81" + Text("+44")), "X-Mms-Previously-Sent-By: 1,+44\r\n"},
      {"\xAA\x02\x81\x85", "X-Mms-Mbox-Totals: Size-total-token,5\r\n"},
      {Text("X-Custom") + Text("v"), "X-Custom: v\r\n"},
      {Text("X-Other") + "\x80", "X-Other: \r\n"},
      {"\x96" + Text("a\r\nTo: forged"), "Subject: a  To: forged\r\n"},  // one line, always
      {"\xA8\x80", ""},
      {"\x84\x83", "Content-type: text/plain\r\n"},
      {"\x84\xCA", "Content-type: application/unknown\r\n"},
      {"\x84" + Valued("\x83\x81\x84\x80\x0A\x93\x01\x01"s + Text("y") + Text("z")),
       "Content-type: text/plain; charset=iso-8859-1; Q=0.9; creation-date=Thu, 01 Jan 1970 "
       "00:00:01 GMT; y=z\r\n"},
  };
  // The hex of the field is printed on failure to show which case broke.
  for (const Case& c : cases) EXPECT_EQ(mms::RenderHeaders(c.field), c.text) << HexEncode(c.field);
}

TEST(MmsHeaderText, MissingMessageTypeIsARetrieveConf) {
  // The block holds only a transaction id, and rendering supplies the message type line ahead of
  // it.
  std::string block = GatherHeaders("", std::string("\x98") + Text("T"), std::nullopt);
  EXPECT_EQ(mms::RenderHeaders(block), "Message-type: m-retrieve-conf\r\nTransaction-id: T\r\n");
}

// ---- part names ------------------------------------------------------------------

TEST_F(MmsFilesTest, PartNamesStayInsideThePartDirectory) {
  // The three helpers put the name in different places of a part's headers, so each naming path is
  // checked for escaping the part directory.
  auto located = [](std::string_view name) {
    return Part{std::string("\x83") + "\x8E" + Text(name), "x"};
  };
  auto named = [](std::string_view name) { return Part{Valued("\x83\x85" + Text(name)), "y"}; };
  auto identified = [](std::string_view id) {
    return Part{std::string("\x9E") + "\xC0" + Text(id), "z"};
  };
  // Fourteen parts: the second "a.jpg" becomes "a1.jpg", and every name that is refused falls back
  // to "unk" plus the part's 1-based position, from unk3 for the third part to unk14 for the last.
  std::vector<Part> parts = {
      located("a.jpg"),
      located("a.jpg"),
      {std::string("\x83"), "t"},
      located("../../etc/passwd"),
      named("/tmp/x"),
      identified("<..>"),
      identified("."),
      named(".hidden"),
      located("a\x01"
              "b"),
      located("c:d"),
      located("x|y"),
      located(std::string(250, 'n')),
      located("..\\..\\win.ini"),
      identified("<x\r\nX-KelMMS-Content-Location: ../../etc/passwd>"),
  };
  std::string message = std::string("\x8C\x84\x84\xB3") + Multipart(parts);
  std::string path = ParseInboundMMS("", std::string("\x8C\x82"), message);
  std::map<std::string, std::string> files = PartFiles(path);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  // The list is in std::map order, so unk10 to unk14 sort before unk3.
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.jpg", "a1.jpg", "unk10.txt", "unk11.txt", "unk12.txt",
                                      "unk13.txt", "unk14.jpg", "unk3.txt", "unk4.txt", "unk5.txt",
                                      "unk6.jpg", "unk7.jpg", "unk8.txt", "unk9.txt"}));
  // Traversal names like "../../etc/passwd" must not create anything outside the part directory.
  EXPECT_FALSE(fs::Exists(core::MmsInboundDir() + "etc"));
  // A Content-ID that holds a line break stays on its own line.
  std::string text = Read(path);
  size_t lines = 0;
  // Each part has exactly one such line, so 14 matches are expected; a Content-ID with a forged CR
  // LF must not add a fifteenth.
  for (size_t at = 0; (at = text.find("\r\nX-KelMMS-Content-Location: ", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, parts.size()) << text;
}

// ---- damaged PDUs ------------------------------------------------------------------

TEST(MmsDamagedPdu, EveryPrefixAndLengthDamageIsReadWithinBounds) {
  std::string whole = RetrieveConf("T-3");
  // Every truncation length, from zero bytes up to the whole PDU, is parsed, and the part data
  // read from it may never total more than the bytes present.
  for (size_t n = 0; n <= whole.size(); ++n) {
    std::string cut = whole.substr(0, n);
    // The result is ignored; the call only has to return on a cut PDU.
    mms::RenderHeaders(cut);
    std::optional<size_t> body = mms::BodyOffset(cut);
    size_t total = 0;
    if (body)
      for (const mms::BodyPart& p : mms::ReadBodyParts(cut, *body)) total += p.data.size();
    EXPECT_LE(total, n);
  }
  // A part claiming more data than there is ends the walk before it.
  std::string lying = std::string("\x8C\x84\x84\xB3") + "\x02" + "\x01\x02\x83" + "ok" +
                      "\x01\x8F\xFF\xFF\x7F\x83" + "short";
  std::optional<size_t> body = mms::BodyOffset(lying);
  ASSERT_TRUE(body);
  std::vector<mms::BodyPart> parts = mms::ReadBodyParts(lying, *body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "ok");
}

// ---- waiting notifications ------------------------------------------------------------

TEST(MmsQueueFile, RetryLinesAndDueTimes) {
  std::string text =
      "[MMSINQ]\r\nTo=+44/TYPE=PLMN\r\nModemName=SMPP - a:1\r\nNotification=8C82A\r\n"
      "ContentLocation=http://m/1\r\n";
  MmsQueueEntry e = ParseMmsQueueFile(text);
  EXPECT_EQ(e.to, "+44/TYPE=PLMN");
  EXPECT_EQ(e.connection, "SMPP - a:1");
  EXPECT_EQ(e.notification, std::string("\x8C\x82\xA0"));  // the odd digit is a high half
  EXPECT_EQ(e.retry_count, 0u);
  int64_t t0 = FromLocal(2026, 12, 13, 10, 0, 0);
  // The first write at count 0 adds all three lines, each stamp in local time as YYYYMMDDhhmmss,
  // with RetryCount 1.
  std::string once = WithRetryLines(text, e, t0);
  EXPECT_EQ(once, text +
                      "FirstAttemptTime=20261213100000\r\nRetryCount=1\r\n"
                      "LastRetryTime=20261213100000\r\n");
  MmsQueueEntry e1 = ParseMmsQueueFile(once);
  MmsQueueEntry e2 = e1;
  e2.retry_count = 2;
  // Each write stores the entry's count plus one and the new time, replacing the retry lines
  // instead of appending; FirstAttemptTime stays at the first stamp, 10:00:00.
  std::string thrice = WithRetryLines(WithRetryLines(once, e1, t0 + 60), e2, t0 + 180);
  EXPECT_EQ(thrice, text +
                        "FirstAttemptTime=20261213100000\r\nRetryCount=3\r\n"
                        "LastRetryTime=20261213100300\r\n");
  MmsQueueEntry e3 = ParseMmsQueueFile(thrice);
  MmsRetrySchedule day;
  // Three failures ask for three minutes after the last retry: at 179 seconds the entry is not yet
  // due, at 180 it is.
  EXPECT_EQ(DueState(e3, t0 + 180 + 179, day), MmsDue::kLater);
  EXPECT_EQ(DueState(e3, t0 + 180 + 180, day), MmsDue::kNow);
  e3.retry_count = 20;  // the interval stays at 15 minutes
  EXPECT_EQ(DueState(e3, t0 + 180 + 899, day), MmsDue::kLater);
  EXPECT_EQ(DueState(e3, t0 + 180 + 900, day), MmsDue::kNow);
  // Age counts from FirstAttemptTime: exactly 1440 minutes is still due, one second more gives up.
  EXPECT_EQ(DueState(e3, t0 + 1440 * 60, day), MmsDue::kNow);
  EXPECT_EQ(DueState(e3, t0 + 1440 * 60 + 1, day), MmsDue::kGiveUp);
  // A broken first-attempt time never gives up by age.
  MmsQueueEntry broken = ParseMmsQueueFile(text +
                                           "FirstAttemptTime=2026x\r\nRetryCount=2\r\n"
                                           "LastRetryTime=20261213100000\r\n");
  // Five days after the first attempt, the entry is still due.
  EXPECT_EQ(DueState(broken, t0 + 5 * 1440 * 60, day), MmsDue::kNow);
}

TEST(MmsQueueFile, NotifyResponse) {
  // An accepted response for T-9 ends in status 0x81.
  EXPECT_EQ(NotifyResponsePdu(Notification("T-9", "http://m/1"), false),
            std::string("\x8C\x83\x98") + Text("T-9") + "\x8D\x92\x95\x81\x91\x80");
  // A notification with no transaction id and no version header yields the id "unknown", version
  // byte 0x90 instead of 0x92, and status 0x82 for rejected.
  EXPECT_EQ(NotifyResponsePdu(std::string("\x8C\x82\x83") + Text("http://m/1"), true),
            std::string("\x8C\x83\x98") + Text("unknown") + "\x8D\x90\x95\x82\x91\x80");
}

// ---- routing targets ------------------------------------------------------------------

TEST(MmsRouting, SendRequestTakesHeadersFromMessageThenNotification) {
  std::string block =
      SendRequestHeaders("bob@example.com", Notification("T-4", "http://m/4"), RetrieveConf("T-4"));
  std::string expected = SendRequestHeaderBlock("T-4", "bob@example.com");
  EXPECT_EQ(HexEncode(block), HexEncode(expected));
  // PDUs that hold only a type byte yield an empty block, not a partial one.
  EXPECT_EQ(SendRequestHeaders("bob@example.com", "\x8C\x82"s, "\x8C\x86"s), "");
}

TEST(MmsRouting, EmbeddedSenderAddress) {
  // A bare name in the marker is completed with this domain.
  ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMmsc, "MMSC", "DomainName", "mmsc.example"));
  struct Case {
    bool enabled;
    std::string subject;
    std::string destination;
  } cases[] = {
      {true, "Hi (FM: carol)", "carol@mmsc.example"},
      {true, "Hi (FM:dave@x.example) more", "dave@x.example"},
      {true, "Hi (FM: )", "acme"},
      {true, "no marker", "acme"},
      {false, "Hi (FM:carol)", "acme"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMmsc, "MMSC", "EmbedSenderAddressEnabled",
                                  c.enabled ? "Yes" : "No"));
    std::string message = "\x8C\x84\x96"s + Text(c.subject) + "\x84\x83";
    EXPECT_EQ(EmbeddedSenderDestination(message, "acme"), c.destination) << c.subject;
  }
  // The setting is cleared again so later tests do not inherit the last case's value.
  ASSERT_TRUE(
      userstore::IniSet(userstore::IniFile::kMmsc, "MMSC", "EmbedSenderAddressEnabled", ""));
}

}  // namespace
}  // namespace kel::inbound::testing
