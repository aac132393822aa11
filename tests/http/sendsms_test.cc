// The sendsms parameters as the send path's request: coding, class, header,
// validity, delay and report settings, and the refusals of bad values.
#include "service/http/api/sendsms.h"

#include <gtest/gtest.h>

namespace kel::http {
namespace {

// 2026-12-14 06:41:00 UTC (the test binary runs with TZ=UTC).
constexpr int64_t kNow = 1797230460;

// The translation, read back as the send path reads the form interface's
// parameters (with "ReceiptRequested" off).
struct Read {
  std::string failure;
  SendRequest q;
  SendExtras extras;
};

Read ReadQuery(const std::string& query) {
  std::string line = "GET /cgi-bin/sendsms?" + query + " HTTP/1.0";
  Params p(line, "");
  Read r;
  SendSmsSubmission out;
  r.failure = TranslateSendSms(p, kNow, &out);
  r.q = ReadSendRequest(Params("", out.form), false);
  r.extras = out.extras;
  return r;
}

TEST(SendSmsTest, PlainTextKeepsItsTextForTheSendPath) {
  Read r = ReadQuery("to=447700900001+447700900002&text=hello%20there&from=Shop&smsc=Main");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.q.phone, "447700900001 447700900002");
  EXPECT_EQ(r.q.text, "hello there");
  EXPECT_FALSE(r.q.binary);
  EXPECT_FALSE(r.q.data_given);
  EXPECT_EQ(r.q.dcs, 0);
  EXPECT_EQ(r.q.sender, "Shop");
  EXPECT_EQ(r.q.smsc_route, "Main");
  EXPECT_FALSE(r.q.receipt_requested);
}

TEST(SendSmsTest, CodingsAndClasses) {
  struct Case {
    std::string query;
    std::string text;
    uint8_t dcs;
    bool binary;
  };
  const Case cases[] = {
      {"coding=1&text=%00%FFab", "00FF6162", 0x04, true},
      {"coding=1&text=a%00%20", "610020", 0x04, true},  // trailing octets are data too
      {"coding=2&text=%C3%A9", "00E9", 0x08, true},
      {"coding=2&charset=iso-8859-1&text=%E9", "00E9", 0x08, true},
      {"coding=2&text=A", "0041", 0x08, true},
      {"coding=0&mclass=1&text=hi", "hi", 0x11, false},
      {"coding=1&mclass=2&text=A", "41", 0x16, true},
      {"mclass=0&text=hi", "hi", 0x10, false},
  };
  for (const Case& c : cases) {
    Read r = ReadQuery("to=1&" + c.query);
    ASSERT_EQ(r.failure, "") << c.query;
    EXPECT_EQ(r.q.text, c.text) << c.query;
    EXPECT_EQ(r.q.dcs, c.dcs) << c.query;
    EXPECT_EQ(r.q.binary, c.binary) << c.query;
    EXPECT_EQ(r.q.data_given, c.binary) << c.query;
  }
}

// A header is taken as hex digits or as the octets themselves; text behind
// it is packed here, so text that looks like hex is never read as data.
TEST(SendSmsTest, HeadersAsHexOrOctets) {
  for (std::string udh : {"050003010201", "%05%00%03%01%02%01"}) {
    Read r = ReadQuery("to=1&udh=" + udh + "&text=CAFE");
    ASSERT_EQ(r.failure, "") << udh;
    EXPECT_EQ(r.q.udh, "050003010201") << udh;
    EXPECT_TRUE(r.q.binary);
    EXPECT_TRUE(r.q.data_given);
    EXPECT_NE(r.q.text, "CAFE");
    EXPECT_EQ(r.q.text.size(), 8u) << r.q.text;  // four septets behind a six-octet header
  }
}

TEST(SendSmsTest, ValidityDelayAndReports) {
  Read r = ReadQuery("to=1&text=x&validity=90&deferred=30&dlr-mask=3&dlr-url=" +
                     std::string("http%3A%2F%2Fapp.example%2Fdlr%3Ft%3D%25d"));
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.q.validity, "90M");
  EXPECT_EQ(r.q.delay_until.year, 2026);
  EXPECT_EQ(r.q.delay_until.month, 12);
  EXPECT_EQ(r.q.delay_until.day, 14);
  EXPECT_EQ(r.q.delay_until.hour, 7);
  EXPECT_EQ(r.q.delay_until.minute, 11);
  EXPECT_EQ(r.extras.report_mask, 3);
  EXPECT_EQ(r.extras.report_url, "http://app.example/dlr?t=%d");
  EXPECT_TRUE(r.q.receipt_requested);
  // Reports the SMSC's answer alone gives need no receipt.
  Read accepted = ReadQuery("to=1&text=x&dlr-mask=24&dlr-url=http%3A%2F%2Fapp.example%2F");
  ASSERT_EQ(accepted.failure, "");
  EXPECT_FALSE(accepted.q.receipt_requested);
}

TEST(SendSmsTest, BadValuesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"text=x", "Missing receiver number (to)"},
      {"to=%20&text=x", "Missing receiver number (to)"},
      {"to=1&coding=x", "Invalid coding"},
      {"to=1&coding=-1", "Invalid coding"},
      {"to=1&mclass=4", "Invalid mclass"},
      {"to=1&validity=0", "Invalid validity"},
      {"to=1&validity=1e3", "Invalid validity"},
      {"to=1&deferred=99999999999", "Invalid deferred"},
      {"to=1&dlr-mask=32", "Invalid dlr-mask"},
      {"to=1&dlr-url=javascript%3Aalert(1)", "Invalid dlr-url"},
      {"to=1&dlr-url=http%3A%2F%2Fh%2Fa%0D%0AX%3A%20y", "Invalid dlr-url"},
      {"to=1&udh=" + std::string(282, 'A'), "Invalid udh"},
  };
  for (const auto& [query, says] : cases) {
    Read r = ReadQuery(query);
    EXPECT_NE(r.failure.find(says), std::string::npos) << query << ": " << r.failure;
  }
}

TEST(SendSmsTest, OnlyItsOwnPath) {
  EXPECT_TRUE(IsSendSmsPath("/cgi-bin/sendsms"));
  EXPECT_TRUE(IsSendSmsPath("/cgi-bin/sendsms?to=1"));
  EXPECT_FALSE(IsSendSmsPath("/cgi-bin/sendsmsx"));
  EXPECT_FALSE(IsSendSmsPath("/cgi-bin/"));
  EXPECT_FALSE(IsSendSmsPath("/CGI-BIN/SENDSMS/../x"));
}

}  // namespace
}  // namespace kel::http
