// Over-the-air settings families of the send interface against a running
// relaysvc: stored settings files and documents built from parameters become
// queue files whose UDH, DCS and data carry a WSP push; the WBXML inside
// decodes with libwbxml's wbxml2xml where it knows the document type, and
// tshark reads the push headers. Refusals write nothing; the preview answers
// the XML.

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "service/wbxml/wbxml.h"
#include "tests/http/http_client.h"
#include "tests/support/accounts.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wsp_dissect.h"

namespace kel::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBrowserFile =
    "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
    "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>\r\n<PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>\r\n"
    "<PARM NAME=\"GPRS_ACCESSPOINTNAME\" VALUE=\"internet\"/>\r\n</CHARACTERISTIC>\r\n"
    "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.example.com/\"/>\r\n"
    "</CHARACTERISTIC-LIST>\r\n";
// Stored bookmark document, fetched by OTABookmark=bm; OTABookmark=sync is refused, so the
// bookmark family checks the document's kind, not only that the file exists.
constexpr std::string_view kBookmarkFile =
    "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"BOOKMARK\">"
    "<PARM NAME=\"NAME\" VALUE=\"News\"/><PARM NAME=\"URL\" VALUE=\"http://news.example.com/\"/>"
    "</CHARACTERISTIC></CHARACTERISTIC-LIST>";
// Stored OMA provisioning document; kept() compares kept TEMP files with it octet for octet, and
// provx.xml is this text with a vendor extension inserted before the NAME parm.
constexpr std::string_view kProvisioningFile =
    "<wap-provisioningdoc version=\"1.1\"><characteristic type=\"NAPDEF\">"
    "<parm name=\"NAPID\" value=\"N1\"/><parm name=\"NAME\" value=\"Stored APN\"/>"
    "<parm name=\"NAP-ADDRESS\" value=\"stored.apn\"/><parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>"
    "</characteristic></wap-provisioningdoc>";
// Stored sync settings; the sync family has no wbxml2xml language in the cases, so only the
// preview-compile comparison checks its WBXML.
constexpr std::string_view kSyncFile =
    "<SyncSettings><Version>1.0</Version><HostAddr>http://sync.example.com</HostAddr>"
    "<Name>Stored sync</Name></SyncSettings>";

// Browser settings from parameters: GPRS (given in lower case) with proxy,
// login, URL, MMS URL (the bookmark defaults to the name and URL) and id.
constexpr std::string_view kBrowserQuery =
    "OTA_BEARER=gprs&OTA_NAME=Kel%20WAP&OTA_PROXY=10.0.0.5&OTA_GPRS_ACCESSPOINTNAME=internet"
    "&OTA_PPP_AUTHTYPE=pap&OTA_PPP_AUTHNAME=u&OTA_PPP_AUTHSECRET=s&OTA_PPP_LOGINTYPE=AUTOMATIC"
    "&OTA_PROXY_LOGINTYPE=automatic&OTA_URL=http://wap.kel/&OTA_MMSURL=http://mms.kel/"
    "&OTA_ID=kel1";

// Reads the whole file in binary mode so CR, LF and NUL octets survive; a file that cannot be
// opened yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the value of the first line that starts with key=, up to but not including CR or LF; for
// "Binary=1\r\nUDH=0605\r\n" and key "UDH" it gives "0605". The "(^|\n)" anchor stops "dcs"
// matching inside a longer key, and "<absent>" tells a missing key from an empty value. The key is
// pasted into the pattern unescaped and matched case-sensitively.
std::string Key(const std::string& content, const std::string& key) {
  std::smatch m;
  std::regex re("(^|\n)" + key + "=([^\r\n]*)");
  return std::regex_search(content, m, re) ? m[2].str() : std::string("<absent>");
}

// Turns pairs of hex digits into octets, "6A01" giving 0x6A 0x01; a lone trailing digit is dropped
// by the i + 1 bound, and stoi throws on a non-hex pair such as the "<a" of "<absent>".
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Upper-case, two digits per octet, so 0x03 0x01 gives "0301"; the UDH and header expectations are
// written in upper case to match.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A WSP Push PDU taken apart: its content type (text or well-known number as
// "#NN") and body.
struct Push {
  // Either the text type up to its NUL, or "#" plus two hex digits of the low seven bits of a
  // well-known value.
  std::string content_type;
  // Every octet after the headers, i.e. the WBXML document.
  std::string body;
};

// Reads a uintvar: seven bits per octet, most significant first, continuing while the high bit is
// set; 0x81 0x02 gives (1 << 7) | 2 = 130. It advances *at past what it read and stops at the end
// of the string.
size_t ReadUintvar(const std::string& s, size_t* at) {
  size_t v = 0;
  while (*at < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[(*at)++]);
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  return v;
}

// Octet 0 is the transaction id and is skipped; octet 1 must be 0x06 or an empty Push comes back.
// Then a uintvar headers length, the headers, and the body. Traced on the browser push: 06 2C
// gives length 44; headers[0] is 0x1F so h steps over it and the uintvar 0x2A to reach 2; 'a' is
// below 0x80, so the type is the text up to the NUL.
Push ParsePush(const std::string& pdu) {
  Push p;
  // Fewer than four octets cannot hold transaction id, type, length and one header octet.
  if (pdu.size() < 4 || pdu[1] != '\x06') return p;
  size_t at = 2;
  size_t length = ReadUintvar(pdu, &at);
  std::string headers = pdu.substr(at, length);
  p.body = pdu.substr(at + length);
  size_t h = 0;
  unsigned char first = static_cast<unsigned char>(headers[0]);
  // 0x1F starts a general form whose length follows as a uintvar; any smaller first octet is a
  // one-octet length; otherwise the type starts at once.
  if (first == 0x1F) {
    ++h;
    ReadUintvar(headers, &h);
  } else if (first < 0x1F) {
    ++h;
  }
  if (static_cast<unsigned char>(headers[h]) >= 0x80) {
    p.content_type = "#" + Hex(std::string(1, static_cast<char>(headers[h] & 0x7F)));
  } else {
    // Without a NUL, find returns npos and the rest of the headers becomes the type.
    p.content_type = headers.substr(h, headers.find('\0', h) - h);
  }
  return p;
}

// Writes the WBXML to a scratch file, runs wbxml2xml with the given language and keeps its console
// output in a log file. A nonzero exit returns "", which callers turn into a failure showing the
// body in hex.
std::string DecodeWithLibwbxml(const std::string& wbxml, const std::string& language) {
  TempDir dir;
  std::string in = dir / "in.wbxml", out = dir / "out.xml";
  std::ofstream(in, std::ios::binary) << wbxml;
  std::string command =
      "wbxml2xml -m 0 -l " + language + " -o " + out + " " + in + " >" + dir / "log" + " 2>&1";
  if (system(command.c_str()) != 0) return "";
  return Slurp(out);
}

// One running relaysvc serves every test in the suite, so each test must leave the queue empty;
// TearDown does that after each test, and loops inside a test clear it themselves.
class SettingsFamilyTest : public ::testing::Test {
 protected:
  // Users, configuration and OTA files are all written before Start, so the service sees them on
  // launch. Readiness is any answer on the web port; the path requested does not matter.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    port_ = new ReservedTcpPort;
    svc_ = new ServiceProcess(dir_->path());
    // carol's USERS folder later holds the SMS.CTR credit file; alice and bob compare own and
    // shared settings.
    for (const char* user : {"alice", "bob", "carol"}) {
      AddUser(dir_->path(), user, "pw");
      stdfs::create_directories(dir_->path() + "USERS/" + user);
    }
    // WebAuth=Yes is why Send passes User and Password; the last test depends on the two
    // settings-document keys.
    svc_->WriteFile("RELAYCFG.INI", "[RELAYCFG]\r\nWebPort=" + port_->text() +
                                        "\r\nSeparateUserQueues=No\r\nWebAuth=Yes\r\n"
                                        "DebugXmlSettings=Yes\r\n"
                                        "OMAProvisioningContentDisableLiterals=Yes\r\n");
    stdfs::create_directories(dir_->path() + "OTA");
    // provx.xml equals Prov.XML plus a vendor-extension element placed before the NAME parm.
    std::string extended(kProvisioningFile);
    extended.insert(extended.find("<parm name=\"NAME\""),
                    "<vendor-extension><vendor-parm>x</vendor-parm></vendor-extension>");
    svc_->WriteFile("OTA/provx.xml", extended);
    svc_->WriteFile("OTA/browser.xml", std::string(kBrowserFile));
    svc_->WriteFile("OTA/bm.xml", std::string(kBookmarkFile));
    // Requests use "Prov", "prov" and "BROWSER.XML", and all resolve, so the lookup found these
    // files whatever the case and with or without ".xml".
    svc_->WriteFile("OTA/Prov.XML", std::string(kProvisioningFile));
    svc_->WriteFile("OTA/sync.xml", std::string(kSyncFile));
    // Well-formed XML that is not a settings document; OTA=si must be refused as a bad format.
    svc_->WriteFile("OTA/si.xml", "<si><indication href=\"http://x.example/\">x</indication></si>");
    svc_->WriteFile("OTA/broken.xml", "no document here");
    // Over 70000 octets, enough that OTA=big is refused as too large before any parsing.
    svc_->WriteFile("OTA/big.xml", "<CHARACTERISTIC-LIST>" + std::string(70000, ' '));
    // Outside OTA/, so "../secret.xml" can test that names cannot climb out of the folder.
    svc_->WriteFile("secret.xml", std::string(kBrowserFile));
    stdfs::create_directories(dir_->path() + "OTA/alice");
    std::string own(kBrowserFile);
    own.replace(own.find("10.0.0.1"), 8, "10.9.9.9");
    svc_->WriteFile("OTA/alice/browser.xml", own);
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(WaitUntil([] { return Get(port_->port(), "/x").connected; }, 20000))
        << svc_->Output();
  }
  // The sanitizer report is taken while stopping the service and must be empty; the service is
  // deleted before the port and directory it uses.
  static void TearDownTestSuite() {
    std::string report = StopAndTakeSanitizerReport(svc_);
    EXPECT_TRUE(report.empty()) << report;
    delete svc_;
    delete port_;
    delete dir_;
  }
  void TearDown() override {
    for (const std::string& f : QueueFiles()) stdfs::remove(f);
  }

  // Finds every .req file under Q at any depth, with a case-insensitive extension; a missing Q or
  // a walk error gives fewer files, not an exception. Sorting keeps the order stable.
  static std::vector<std::string> QueueFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    std::string q = dir_->path() + "Q";
    if (!stdfs::exists(q, ec)) return out;
    for (auto& e : stdfs::recursive_directory_iterator(q, ec)) {
      std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.size() > 4 &&
          strcasecmp(name.c_str() + name.size() - 4, ".req") == 0)
        out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every request authenticates; bob is the default user.
  static HttpAnswer Send(const std::string& query, const std::string& user = "bob") {
    return Get(port_->port(), "/?User=" + user + "&Password=pw&" + query);
  }

  // The queue files of one push: their UDHs in segment order, and the PDU
  // they carry reassembled.
  struct Queued {
    // One UDH per queue file, as hex from the file's UDH key.
    std::vector<std::string> udh;
    // Each segment's dcs value, in the same order as udh.
    std::vector<std::string> dcs;
    // The Data octets of all segments concatenated in UDH order.
    std::string pdu;
  };
  // Keying by UDH sorts segments, since their UDHs differ only in the final segment-number octet.
  // Two files with the same UDH would collapse into one entry, so one push at a time must be
  // queued.
  static Queued Collect() {
    std::map<std::string, std::string> by_udh;
    for (const std::string& f : QueueFiles()) {
      std::string c = Slurp(f);
      EXPECT_EQ(Key(c, "Binary"), "1");
      by_udh[Key(c, "UDH")] = c;
    }
    Queued q;
    for (auto& [udh, c] : by_udh) {  // the segment number is the UDH's last octet
      q.udh.push_back(udh);
      q.dcs.push_back(Key(c, "dcs"));
      q.pdu += Unhex(Key(c, "Data"));
    }
    return q;
  }

  static TempDir* dir_;
  static ReservedTcpPort* port_;
  static ServiceProcess* svc_;
};

TempDir* SettingsFamilyTest::dir_ = nullptr;
ReservedTcpPort* SettingsFamilyTest::port_ = nullptr;
ServiceProcess* SettingsFamilyTest::svc_ = nullptr;

TEST_F(SettingsFamilyTest, EveryFamilyQueuesACompiledPush) {
  struct Case {
    std::string query;
    std::string ports;                 // destination and source of the UDH
    std::string content_type;          // text, or "#NN" for a WSP assigned number
    std::string language;              // wbxml2xml's, "" when it has none
    std::vector<std::string> decoded;  // in wbxml2xml's output
    size_t segments = 1;
  };
  const Case cases[] = {
      {"OTA=browser",
       "C34FC002",
       "application/x-wap-prov.browser-settings",
       "OTA",
       {"<PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>", "VALUE=\"http://wap.example.com/\""}},
      {"OTAXMLSettings=BROWSER.XML",
       "C34FC002",
       "application/x-wap-prov.browser-settings",
       "OTA",
       {"<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>"}},
      {"OTABookmark=bm",
       "C34FC002",
       "application/x-wap-prov.browser-bookmarks",
       "OTA",
       {"<PARM NAME=\"URL\" VALUE=\"http://news.example.com/\"/>"}},
      {"OMAOTA=prov", "0B8423F0", "#36", "PROV10", {"value=\"stored.apn\""}},
      {"OTASyncML=sync", "C34FC002", "application/vnd.nokia.syncset+wbxml", "", {}},
      {"WAPBookmark=http://a.example/p%3Fx=1%26y=$z&WAPBookmarkName=Caf%C3%A9%20%3C%3E",
       "C34FC002",
       "application/x-wap-prov.browser-bookmarks",
       "OTA",
       {"<PARM NAME=\"NAME\" VALUE=\"Café &lt;&gt;\"/>",
        "<PARM NAME=\"URL\" VALUE=\"http://a.example/p?x=1&amp;y=$z\"/>"}},
      {"OTAOMA_NAME=Kel%20Net&OTAOMA_APN=internet.kel&OTAOMA_PROXY=10.1.2.3&OTAOMA_PORT=8080"
       "&OTAOMA_AUTHTYPE=chap&OTAOMA_AUTHNAME=u&OTAOMA_AUTHSECRET=p%26w"
       "&OTAOMA_URL=http://home.kel/&OTAOMA_MMSURL=http://mmsc.kel/",
       "0B8423F0",
       "#36",
       "PROV10",
       {"<parm name=\"NAP-ADDRESS\" value=\"internet.kel\"/>",
        "<parm name=\"AUTHTYPE\" value=\"CHAP\"/>", "<parm name=\"AUTHSECRET\" value=\"p&amp;w\"/>",
        "<parm name=\"PXADDR\" value=\"10.1.2.3\"/>", "<parm name=\"PORTNBR\" value=\"8080\"/>",
        "<parm name=\"APPID\" value=\"w4\"/>", "<parm name=\"ADDR\" value=\"http://mmsc.kel/\"/>",
        "<parm name=\"URI\" value=\"http://home.kel/\"/>"},
       3},
      {"OTASYNCML_NAME=Sync&OTASYNCML_HOSTADDR=http://s.kel/&OTASYNCML_CONTACTS_URI=./c",
       "C34FC002",
       "application/vnd.nokia.syncset+wbxml",
       "",
       {}},
      {std::string(kBrowserQuery),
       "C34FC002",
       "application/x-wap-prov.browser-settings",
       "OTA",
       {"<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>", "<PARM NAME=\"PORT\" VALUE=\"9201\"/>",
        "<PARM NAME=\"PPP_AUTHTYPE\" VALUE=\"PAP\"/>",
        "<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"http://mms.kel/\"/>",
        "<PARM NAME=\"URL\" VALUE=\"http://wap.kel/\"/>", "<PARM NAME=\"NAME\" VALUE=\"kel1\"/>"},
       2},
      {"OTA_BEARER=GSM/CSD&OTA_NAME=Dial&OTA_CSD_DIALSTRING=%2B441234&OTA_CSD_CALLTYPE=isdn"
       "&OTA_CSD_CALLSPEED=9600&OTA_PPP_LOGINTYPE=manual&OTA_PORT=9203",
       "C34FC002",
       "application/x-wap-prov.browser-settings",
       "OTA",
       {"<PARM NAME=\"BEARER\" VALUE=\"GSM/CSD\"/>", "<PARM NAME=\"PORT\" VALUE=\"9203\"/>",
        "<PARM NAME=\"CSD_CALLTYPE\" VALUE=\"ISDN\"/>",
        "<PARM NAME=\"PPP_LOGINTYPE\" VALUE=\"MANUAL\"/>",
        "<PARM NAME=\"CSD_DIALSTRING\" VALUE=\"+441234\"/>"}},
      {"OTAIMPS_NAME=Chat&OTAIMPS_URL=http://imps.kel/&OTAIMPS_USERID=me",
       "C34FC002",
       "application/x-wap-prov.wv-settings",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // TearDown runs only after the whole test, so each case clears the previous case's queue files
    // itself.
    TearDown();
    HttpAnswer a = Send("PhoneNumber=447700900123&" + c.query);
    ASSERT_EQ(a.status(), 200) << a.text;
    Queued q = Collect();
    // The expected counts include 3 for the full OMA set and 2 for the full browser query; most
    // cases fit one segment.
    ASSERT_EQ(q.udh.size(), c.segments);
    for (size_t i = 0; i < q.udh.size(); ++i) {
      EXPECT_EQ(q.dcs[i], "F5");
      if (q.udh.size() == 1) {
        // One segment: "060504" followed by the eight port digits.
        EXPECT_EQ(q.udh[i], "060504" + c.ports);
      } else {
        // Several segments: "0B0504", the ports and "0003", then two digits not compared, then
        // total and 1-based index; the second of three segments ends "0302".
        EXPECT_EQ(q.udh[i].substr(0, 18), "0B0504" + c.ports + "0003");
        EXPECT_EQ(q.udh[i].substr(20),
                  Hex(std::string{static_cast<char>(q.udh.size()), static_cast<char>(i + 1)}));
      }
    }
    Push push = ParsePush(q.pdu);
    EXPECT_EQ(push.content_type, c.content_type);
    ASSERT_FALSE(push.body.empty());
    // The charset octet sits at index 2, or at 3 when octet 1 is zero; the browser push begins "01
    // 01 6A", so 1 is nonzero and index 2 holds 0x6A.
    EXPECT_EQ(push.body[2 + (push.body[1] == 0)], '\x6A');  // UTF-8
    // The preview shows the document that was compiled and sent.
    HttpAnswer view = Send("PhoneNumber=&OTA_SUBMIT_VIEWXML=1&" + c.query);
    ASSERT_EQ(view.status(), 200) << view.text;
    const wbxml::DocumentType* type = wbxml::DocumentTypeOf(view.body());
    ASSERT_NE(type, nullptr) << view.body();
    // Compiling the previewed XML with default options must give the pushed body octet for octet,
    // proving preview and push come from one document.
    EXPECT_EQ(wbxml::Compile(*type, view.body(), {}).wbxml, push.body);
    // Families without a wbxml2xml language stop after the compile comparison.
    if (c.language.empty()) continue;
    std::string decoded = DecodeWithLibwbxml(push.body, c.language);
    ASSERT_FALSE(decoded.empty()) << Hex(push.body);
    for (const std::string& d : c.decoded) EXPECT_NE(decoded.find(d), std::string::npos) << decoded;
  }
}

// alice's request uses her own browser.xml, bob's the shared one, and bob cannot name alice's file
// through a path.
TEST_F(SettingsFamilyTest, UsersOwnFolderComesFirstAndStaysTheirs) {
  auto proxy_of = [](const std::string& user) {
    EXPECT_EQ(Send("PhoneNumber=447700900123&OTA=browser", user).status(), 200);
    std::string decoded = DecodeWithLibwbxml(ParsePush(Collect().pdu).body, "OTA");
    // Cleared between the two users because TearDown only runs once the test ends.
    for (const auto& f : QueueFiles()) stdfs::remove(f);
    // Returns a string literal so EXPECT_STREQ can compare it.
    return decoded.find("10.9.9.9") != std::string::npos ? "own" : "shared";
  };
  EXPECT_STREQ(proxy_of("alice"), "own");
  EXPECT_STREQ(proxy_of("bob"), "shared");
  // The encoded slash makes the name "alice/browser.xml"; refused with 400 and nothing queued.
  HttpAnswer reach = Send("PhoneNumber=447700900123&OTA=alice%2Fbrowser.xml", "bob");
  EXPECT_EQ(reach.status(), 400);
  EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(SettingsFamilyTest, CreditsAreChargedPerSegment) {
  const std::string oma =
      "PhoneNumber=447700900123&OTAOMA_NAME=Kel%20Net&OTAOMA_APN=internet.kel"
      "&OTAOMA_PROXY=10.1.2.3&OTAOMA_PORT=8080&OTAOMA_AUTHTYPE=chap&OTAOMA_AUTHNAME=u"
      "&OTAOMA_AUTHSECRET=p%26w&OTAOMA_URL=http://home.kel/&OTAOMA_MMSURL=http://mmsc.kel/";
  std::string credits = dir_->path() + "USERS/carol/SMS.CTR";
  // Two credits in the four-octet counter file.
  std::ofstream(credits, std::ios::binary) << std::string("\x02\x00\x00\x00", 4);
  // Three segments against two credits: refused with 403 and nothing queued, so no partial push is
  // sent.
  HttpAnswer refused = Send(oma, "carol");  // three segments
  EXPECT_EQ(refused.status(), 403);
  EXPECT_NE(refused.text.find("Account carol:  credit limit exceeded."), std::string::npos);
  EXPECT_TRUE(QueueFiles().empty());
  // With five credits the push goes out and three segments are charged.
  std::ofstream(credits, std::ios::binary) << std::string("\x05\x00\x00\x00", 4);
  EXPECT_EQ(Send(oma, "carol").status(), 200);
  EXPECT_EQ(QueueFiles().size(), 3u);
  // Five less three leaves two, read back in the same four-octet layout as written.
  EXPECT_EQ(Slurp(credits), std::string("\x02\x00\x00\x00", 4));
}

TEST_F(SettingsFamilyTest, TsharkReadsTheSettingsPush) {
  ASSERT_EQ(Send("PhoneNumber=447700900123&OTA=browser").status(), 200);
  // An empty dissection means tshark did not run, kept apart from a failed dissection.
  std::string dissection = DissectWspDatagram(Collect().pdu);
  ASSERT_FALSE(dissection.empty()) << "tshark did not run";
  EXPECT_NE(dissection.find("application/x-wap-prov.browser-settings"), std::string::npos)
      << dissection;
  EXPECT_EQ(dissection.find("Malformed"), std::string::npos) << dissection;
}

// No TearDown runs between cases, so any case that queued a file would also fail every later
// check.
TEST_F(SettingsFamilyTest, RefusalsWriteNothing) {
  struct Case {
    std::string query;
    std::string answer;
  };
  const Case cases[] = {
      {"OTA=missing", "OTA settings file not found: missing"},
      {"OTA=../secret.xml", "Invalid OTA settings file name: ../secret.xml"},
      {"OTA=..", "Invalid OTA settings file name"},
      {"OTA=%2Fetc%2Fpasswd", "Invalid OTA settings file name: /etc/passwd"},
      {"OTA=OTA%5Cbrowser.xml", "Invalid OTA settings file name"},
      {"OTA=*.xml", "Invalid OTA settings file name"},
      {"OTA=big", "OTA settings file too large: big"},
      {"OTA=broken", "Invalid Format for OTA File"},
      {"OTA=si", "Invalid Format for OTA File"},
      {"OTAOMA=browser", "The file browser is not a settings document that OTAOMA takes."},
      {"OTABookmark=sync", "Invalid Format for OTA File"},
      {"OTAOMA_NAME=x", "OTAOMA_APN parameter missing"},
      {"OTAOMA_NAME=x&OTAOMA_APN=a&OTAOMA_PROXY=proxy.kel",
       "OTAOMA_PROXY (proxy.kel) is not a valid IP address"},
      {"OTAOMA_NAME=x&OTAOMA_APN=a&OTAOMA_PORT=0", "Invalid value for OTAOMA_PORT:  0"},
      {"OTAOMA_NAME=x&OTAOMA_APN=a&OTAOMA_AUTHTYPE=digest",
       "Invalid value for OTAOMA_AUTHTYPE:  digest"},
      {"OTASYNCML_NAME=x&OTASYNCML_HOSTADR=typo", "Unknown parameter OTASYNCML_HOSTADR"},
      {"OTASYNCML_NAME=x", "OTASYNCML_HOSTADDR parameter missing"},
      {"OTAIMPS_NAME=x&OTAIMPS_URL=http://i/&OTAIMPS_PORT=70000",
       "Invalid value for OTAIMPS_PORT:  70000"},
      {"OTA_URL=http://x/", "OTA_BEARER parameter missing"},
      {"OTA_BEARER=WAP&OTA_NAME=x", "Invalid value for OTA_BEARER:  WAP"},
      {"OTA_BEARER=GPRS&OTA_URL=http://x/", "OTA_NAME parameter missing"},
      {"OTA_BEARER=GPRS&OTA_NAME=x&OTA_PROXY=proxy.kel",
       "OTA_PROXY (proxy.kel) is not a valid IP address"},
      {"OTA_BEARER=GSM/CSD&OTA_NAME=x&OTA_PROXY=10.0.0", "OTA_PROXY (10.0.0) is not a valid IP"},
      {"OTA_BEARER=GPRS&OTA_NAME=x&OTA_PPP_AUTHTYPE=digest",
       "Invalid value for OTA_PPP_AUTHTYPE:  digest"},
      {"OTA_BEARER=GPRS&OTA_NAME=x&OTA_PPP_LOGINTYPE=later",
       "Invalid value for OTA_PPP_LOGINTYPE:  later"},
      {"OTA_BEARER=GPRS&OTA_NAME=x&OTA_PROXY_LOGINTYPE=later",
       "Invalid value for OTA_PROXY_LOGINTYPE:  later"},
      {"OTA_BEARER=GPRS&OTA_NAME=x&OTA_PORT=0", "Invalid value for OTA_PORT:  0"},
      {"OTA_BEARER=GPRS&OTA_NAME=x&OTA_PORT=http", "Invalid value for OTA_PORT:  http"},
      {"OTA_BEARER=GSM/CSD&OTA_NAME=x&OTA_CSD_CALLTYPE=radio",
       "Invalid value for OTA_CSD_CALLTYPE:  radio"},
      {"OTA_BEARER=GSM/CSD&OTA_NAME=x&OTA_CSD_CALLSPEED=300",
       "Invalid value for OTA_CSD_CALLSPEED:  300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer a = Send("PhoneNumber=447700900123&" + c.query);
    EXPECT_EQ(a.status(), 400) << a.text;
    // Substring match; the expected texts keep the answer's two spaces after the colon.
    EXPECT_NE(a.text.find(c.answer), std::string::npos) << a.text;
    EXPECT_TRUE(QueueFiles().empty());
  }
}

TEST_F(SettingsFamilyTest, PreviewAnswersTheXmlAndSendsNothing) {
  HttpAnswer file = Send("PhoneNumber=&OTA_SUBMIT_VIEWXML=1&OTA=browser");
  ASSERT_EQ(file.status(), 200) << file.text;
  // The stored file comes back unchanged, as XML, with a length equal to its octets.
  EXPECT_NE(file.text.find("Content-type: application/xml\r\n"), std::string::npos);
  EXPECT_NE(file.text.find("Content-Length: " + std::to_string(kBrowserFile.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(file.body(), kBrowserFile);
  // A recipient is given this time, yet the view flag still queues nothing.
  HttpAnswer built = Send(
      "PhoneNumber=447700900123&OTA_SUBMIT_VIEWXML=1&OTASYNCML_NAME=My%20%22sync%22"
      "&OTASYNCML_HOSTADDR=http://s.kel/a%3Fb=1%26c=2&OTASYNCML_PORT=8080"
      "&OTASYNCML_CONTACTS_URI=./contacts&OTASYNCML_USERNAME=me&OTASYNCML_PASSWORD=pa$$");
  ASSERT_EQ(built.status(), 200) << built.text;
  // The query's "&" and quotes become entities; the "pa$$" password appears as "pa$$$$" while "$z"
  // in a bookmark URL stayed as given. RemoteDB carries contact defaults not present in the query.
  EXPECT_EQ(built.body(),
            "<SyncSettings>\r\n<Version>1.0</Version>\r\n"
            "<HostAddr>http://s.kel/a?b=1&amp;c=2</HostAddr>\r\n<Port>8080</Port>\r\n"
            "<RemoteDB>\r\n<CTType>text/x-vcard</CTType>\r\n<CTVer>2.1</CTVer>\r\n"
            "<URI>./contacts</URI>\r\n<Name>Contacts</Name>\r\n</RemoteDB>\r\n"
            "<Name>My &quot;sync&quot;</Name>\r\n<Auth>\r\n<AuthLevel>1</AuthLevel>\r\n"
            "<AuthScheme>1</AuthScheme>\r\n<Username>me</Username>\r\n<Cred>pa$$$$</Cred>\r\n"
            "</Auth>\r\n</SyncSettings>\r\n");
  EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(SettingsFamilyTest, BrowserSettingsDocumentAndPushHeader) {
  // Without a recipient the preview answers the document and sends nothing.
  HttpAnswer view = Send("PhoneNumber=&OTA_SUBMIT_VIEWXML=1&" + std::string(kBrowserQuery));
  ASSERT_EQ(view.status(), 200) << view.text;
  // Lower-case gprs and pap come back upper case, PORT 9201 appears though not given, OTA_NAME
  // fills ISP_NAME, NAME and the bookmark name, and the two login types given as automatic do not
  // appear in this document.
  EXPECT_EQ(
      view.body(),
      "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
      "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>\r\n<PARM NAME=\"PROXY\" VALUE=\"10.0.0.5\"/>\r\n"
      "<PARM NAME=\"PORT\" VALUE=\"9201\"/>\r\n"
      "<PARM NAME=\"GPRS_ACCESSPOINTNAME\" VALUE=\"internet\"/>\r\n"
      "<PARM NAME=\"PPP_AUTHTYPE\" VALUE=\"PAP\"/>\r\n<PARM NAME=\"PPP_AUTHNAME\" VALUE=\"u\"/>\r\n"
      "<PARM NAME=\"PPP_AUTHSECRET\" VALUE=\"s\"/>\r\n<PARM NAME=\"ISP_NAME\" VALUE=\"Kel "
      "WAP\"/>\r\n"
      "</CHARACTERISTIC>\r\n<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.kel/\"/>\r\n"
      "<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"http://mms.kel/\"/>\r\n"
      "<CHARACTERISTIC TYPE=\"NAME\">\r\n<PARM NAME=\"NAME\" VALUE=\"Kel WAP\"/>\r\n"
      "</CHARACTERISTIC>\r\n<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n"
      "<PARM NAME=\"NAME\" VALUE=\"Kel WAP\"/>\r\n<PARM NAME=\"URL\" "
      "VALUE=\"http://wap.kel/\"/>\r\n"
      "</CHARACTERISTIC>\r\n<CHARACTERISTIC TYPE=\"ID\">\r\n"
      "<PARM NAME=\"NAME\" VALUE=\"kel1\"/>\r\n</CHARACTERISTIC>\r\n</CHARACTERISTIC-LIST>\r\n");
  EXPECT_TRUE(QueueFiles().empty());
  // Proxy credentials keep an automatic proxy login; a URL equal to the MMS
  // URL makes no bookmark; values cannot break out of their attribute.
  HttpAnswer other = Send(
      "PhoneNumber=&OTA_SUBMIT_VIEWXML=1&OTA_BEARER=GSM/SMS&OTA_NAME=a%22/%3E%3Cx%3E"
      "&OTA_PROXY=proxy.kel&OTA_PROXY_AUTHNAME=p&OTA_PROXY_LOGINTYPE=Automatic"
      "&OTA_URL=http://same/&OTA_MMSURL=http://same/");
  ASSERT_EQ(other.status(), 200) << other.text;
  // A host name is taken as proxy for GSM/SMS, while the refusal cases reject the same value for
  // GPRS and GSM/CSD.
  EXPECT_NE(other.body().find("<PARM NAME=\"PROXY\" VALUE=\"proxy.kel\"/>"), std::string::npos);
  EXPECT_NE(other.body().find("<PARM NAME=\"PROXY_LOGINTYPE\" VALUE=\"AUTOMATIC\"/>"),
            std::string::npos);
  EXPECT_EQ(other.body().find("BOOKMARK"), std::string::npos) << other.body();
  // The quote and angle brackets in OTA_NAME arrive as entities inside the VALUE attribute.
  EXPECT_NE(other.body().find("VALUE=\"a&quot;/&gt;&lt;x&gt;\""), std::string::npos)
      << other.body();
  // The push: transaction id, 06, headers length 2C, the type in general
  // form with charset UTF-8, then the WBXML.
  ASSERT_EQ(Send("PhoneNumber=447700900123&" + std::string(kBrowserQuery)).status(), 200);
  std::string pdu = Collect().pdu;
  // 0x2C is 44: the 0x1F, 0x2A, 39 type characters, the NUL and the two charset octets. 0x2A is
  // 42, the same less the first two.
  std::string header = std::string("\x06\x2C\x1F\x2A", 4) +
                       "application/x-wap-prov.browser-settings" + std::string("\0\x81\xEA", 3);
  ASSERT_GT(pdu.size(), header.size() + 1);
  // Starts at 1, skipping the transaction id, which is not fixed.
  EXPECT_EQ(Hex(pdu.substr(1, header.size())), Hex(header));
  EXPECT_EQ(Hex(pdu.substr(1 + header.size(), 3)), "01016A");
}

// "DebugXmlSettings" keeps every settings document in TEMP/ as a ".TMP"
// file; "OMAProvisioningContentDisableLiterals" leaves an element the
// provisioning compiler does not know out of the push, so the push of a
// document with a vendor extension is the push of the document without it.
TEST_F(SettingsFamilyTest, KeptDocumentsAndProvisioningWithoutLiterals) {
  // How many kept documents are the stored provisioning file, and how many
  // hold the vendor extension.
  auto kept = [] {
    // first counts kept files equal to the stored provisioning file; second counts those holding
    // the vendor extension.
    std::pair<int, int> n{0, 0};
    std::error_code ec;
    // The error code keeps a missing TEMP folder from throwing; it then counts zero.
    for (auto& e : stdfs::directory_iterator(dir_->path() + "TEMP", ec)) {
      if (e.path().extension() != ".TMP") continue;
      std::string d = Slurp(e.path().string());
      if (d == kProvisioningFile) ++n.first;
      if (d.find("<vendor-extension>") != std::string::npos) ++n.second;
    }
    return n;
  };
  // Counts before are needed because TEMP is never cleared and earlier tests may have kept
  // documents.
  std::pair<int, int> before = kept();
  ASSERT_EQ(Send("PhoneNumber=447700900123&OTAOMA=Prov").status(), 200);
  std::string plain = Collect().pdu;
  // Removed by hand so Collect after the second request sees only its segments.
  for (const std::string& f : QueueFiles()) stdfs::remove(f);
  HttpAnswer a = Send("PhoneNumber=447700900123&OTAOMA=provx");
  ASSERT_EQ(a.status(), 200) << a.text;
  std::string without = Collect().pdu;
  ASSERT_GT(plain.size(), 1u);
  // Equal pushes mean the vendor extension was dropped from the compiled document.
  EXPECT_EQ(Hex(without.substr(1)), Hex(plain.substr(1)));  // all but the transaction id
  EXPECT_EQ(without.find("vendor"), std::string::npos);

  std::pair<int, int> after = kept();
  // One kept file is the plain stored file and one still holds the extension, so the kept copy is
  // the document before the extension was dropped.
  EXPECT_EQ(after.first, before.first + 1);
  EXPECT_EQ(after.second, before.second + 1);
}

}  // namespace
}  // namespace kel::testing
