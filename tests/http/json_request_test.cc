// The JSON API's submission as the form parameters the send steps read:
// every member lands in its parameter, no value can add a parameter of its
// own, each refusal has its code, and RFC 3339 times read and print right.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>

#include "service/http/api/message_request.h"
#include "service/http/server/params.h"

namespace kel::http::api {
namespace {

// The fixture switches the process to UTC for every test and puts the earlier zone back
// afterwards, so the "DelayUntil" expectations can be written as plain UTC wall-clock times.
class JsonRequestTest : public ::testing::Test {
 protected:
  // Local time is UTC here, so "DelayUntil" can be written down.
  void SetUp() override {
    // getenv returns null when TZ is unset, so both the value and whether it existed are kept; an
    // unset TZ and an empty TZ are not the same setting.
    const char* tz = getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    // The 1 lets setenv overwrite an existing TZ. tzset is needed after each change so the C
    // library's local-time conversion reads the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // Unset TZ again if it was unset before, rather than leaving it as an empty string that would
    // name a different zone.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this tzset, later tests would keep converting with UTC.
    tzset();
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

// Each case gives one JSON body and the form parameters it must produce. An expected value of ""
// means the parameter must be missing, so an empty-valued parameter cannot be checked this way.
TEST_F(JsonRequestTest, MembersBecomeTheFormParameters) {
  struct Case {
    const char* body;
    std::map<std::string, std::string> params;  // "" : must be absent
  };
  // Worked cases: an array "to" becomes one comma-joined PhoneNumber, and dcs 245 prints as the
  // hex "F5". In the rounded case, 18:30:20.5 at +01:00 is 17:30:20.5 UTC, which goes up to 17:31.
  // The last case requires '&' and non-ASCII text to come back unchanged.
  const Case cases[] = {
      {R"({"to": "+447700900123", "text": "Hello"})",
       {{"PhoneNumber", "+447700900123"},
        {"Text", "Hello"},
        {"ReceiptRequested", "Yes"},
        {"Data", ""},
        {"Sender", ""}}},
      {R"({"to": ["+447700900123", "447700900124"], "text": "Hi", "from": "Shop",
           "route": "uk", "validity": 1440})",
       {{"PhoneNumber", "+447700900123,447700900124"},
        {"Sender", "Shop"},
        {"SMSCRoute", "uk"},
        {"Validity", "1440"}}},
      {R"({"to": "+447700900123", "data": "0102ff", "udh": "0605040B8423F0", "dcs": 245})",
       {{"Data", "0102ff"}, {"UDH", "0605040B8423F0"}, {"dcs", "F5"}, {"Text", ""}}},
      {R"({"to": "+447700900123", "text": "x", "send_at": "2030-12-31T18:30:00Z"})",
       {{"DelayUntil", "2030-12-31 18:30"}}},
      // To the next whole minute, never earlier than asked.
      {R"({"to": "+447700900123", "text": "x", "send_at": "2030-12-31T18:30:20.5+01:00"})",
       {{"DelayUntil", "2030-12-31 17:31"}}},
      {R"({"to": "+447700900123", "text": "Grüße, 你好 & more"})",
       {{"Text", "Grüße, 你好 & more"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiError error;
    // On refusal TranslateSubmission returns an empty optional and fills error. The assert prints
    // the code and message so a wrong refusal is visible.
    std::optional<MessageSubmission> s = TranslateSubmission(c.body, &error);
    ASSERT_TRUE(s) << error.code << ": " << error.message;
    // The parameters are read back from the translated form alone, with an empty first view, the
    // way the send steps would see them.
    Params p(std::string_view(), s->form);
    for (const auto& [name, value] : c.params) {
      if (value.empty()) {
        EXPECT_FALSE(p.Has(name)) << name;
      } else {
        EXPECT_EQ(p.Value(name, 8191), value) << name;
      }
    }
  }
}

// Every hostile value holds '&', '=', '?', '+' or '%', any of which could start a new parameter or
// change a value if the form were built by plain joining.
TEST_F(JsonRequestTest, NoValueCanAddAParameter) {
  const std::string hostile = "a&Sender=evil&PhoneNumber=1?LocalUser=x%41+b=c";
  std::string body = R"({"to": "+447700900123", "text": ")" + hostile +
                     R"(", "from": "x&LocalUser=admin", "reference": "r&Text=no",
                        "receipt_url": "http://app.example/r?a=1&b=2"})";
  ApiError error;
  std::optional<MessageSubmission> s = TranslateSubmission(body, &error);
  ASSERT_TRUE(s) << error.message;
  Params p(std::string_view(), s->form);
  // Text must come back byte for byte, including the '+' and "%41", so neither '+' nor a percent
  // sequence in a value may be decoded into something else.
  EXPECT_EQ(p.Value("Text", 8191), hostile);
  EXPECT_EQ(p.Value("PhoneNumber", 8191), "+447700900123");
  EXPECT_EQ(p.Value("Sender", 8191), "x&LocalUser=admin");
  // Two values tried to inject LocalUser, and neither may become a parameter.
  EXPECT_FALSE(p.Has("LocalUser"));
  // reference and receipt_url are kept in extras, not in the form, and their '&' and '=' stay as
  // they are.
  EXPECT_EQ(s->extras.reference, "r&Text=no");
  EXPECT_EQ(s->extras.receipt_url, "http://app.example/r?a=1&b=2");
  // The '?' in Text must appear escaped, so a raw '?' anywhere in the form means a value was
  // copied in unescaped.
  EXPECT_EQ(s->form.find('?'), std::string::npos) << s->form;
}

// Every refusal must come with status 400, its own code and a non-empty message.
TEST_F(JsonRequestTest, RefusalsCarryTheirCodes) {
  struct Case {
    std::string body;
    const char* code;
  };
  // Cases to note: 100000 nested brackets must be refused as malformed, not accepted. A missing
  // "to" is invalid_number, while a missing "text" is empty_text. "data" together with "text" is
  // refused. Odd-length udh "123", dcs 256 and dcs given as a string are invalid. A key "Text"
  // that differs from "text" only in case is refused, and so is a text of 8192 characters.
  const Case cases[] = {
      {"", "malformed_json"},
      {"{", "malformed_json"},
      {R"({"to": "1", "text": "x"} trailing)", "malformed_json"},
      {"\"just a string\"", "malformed_json"},
      {std::string(100000, '[') + std::string(100000, ']'), "malformed_json"},
      {R"({"text": "x"})", "invalid_number"},
      {R"({"to": [], "text": "x"})", "invalid_number"},
      {R"({"to": ["+447700900123", null], "text": "x"})", "invalid_number"},
      {R"({"to": "phone", "text": "x"})", "invalid_number"},
      {R"({"to": "+44 7700 900123", "text": "x"})", "invalid_number"},
      {R"({"to": "123456789012345678901", "text": "x"})", "invalid_number"},
      {R"({"to": "+447700900123"})", "empty_text"},
      {R"({"to": "+447700900123", "text": ""})", "empty_text"},
      {R"({"to": "+447700900123", "text": "x", "data": "01"})", "invalid_parameter"},
      {R"({"to": "+447700900123", "data": "0G"})", "invalid_parameter"},
      {R"({"to": "+447700900123", "text": "x", "udh": "123"})", "invalid_parameter"},
      {R"({"to": "+447700900123", "text": "x", "dcs": 256})", "invalid_parameter"},
      {R"({"to": "+447700900123", "text": "x", "dcs": "8"})", "invalid_parameter"},
      {R"({"to": "+447700900123", "text": 5})", "invalid_parameter"},
      {R"({"to": "+447700900123", "text": "x", "validity": -1})", "invalid_parameter"},
      {R"({"to": "+447700900123", "text": "x", "send_at": "2030-13-01T00:00:00Z"})",
       "invalid_parameter"},
      {R"j({"to": "+447700900123", "text": "x", "receipt_url": "javascript:alert(1)"})j",
       "invalid_parameter"},
      {R"({"to": "+447700900123", "text": "x", "receipt_url": "http://a b"})", "invalid_parameter"},
      {R"({"to": "+447700900123", "text": ")" + std::string(8192, 'a') + "\"}",
       "invalid_parameter"},
      {R"({"to": "+447700900123", "text": "x", "Text": "y"})", "invalid_parameter"},
  };
  for (const Case& c : cases) {
    // The trace shows at most 80 characters because one body is 200000 bytes long.
    SCOPED_TRACE(c.body.substr(0, 80));
    ApiError error;
    EXPECT_FALSE(TranslateSubmission(c.body, &error));
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.code, c.code) << error.message;
    EXPECT_FALSE(error.message.empty());
  }
}

// Each case is a text and its Unix seconds, with -1 for a text that must not parse. Example: 01:11
// at -05:30 is 01:11 + 5:30 = 06:41 UTC, the same instant as the Z and +01:00 rows. A lowercase
// 't' and 'z' are accepted and fractional seconds are dropped. A missing offset, a space separator
// without seconds, hour 24, a one-digit offset hour and a dot with no digits are all refused.
TEST(Rfc3339Test, TimesReadAndPrint) {
  struct Case {
    const char* text;
    int64_t unix_seconds;  // -1: not a time
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-14T06:41:00Z", 1797230460},
      {"2026-12-14T07:41:00+01:00", 1797230460},
      {"2026-12-14T01:11:00-05:30", 1797230460},
      {"2026-12-14t06:41:00.123456z", 1797230460},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2026-12-14T06:41:00", -1},
      {"2026-12-14 06:41Z", -1},
      {"2026-12-14T24:00:00Z", -1},
      {"2026-12-14T06:41:00+1:00", -1},
      {"2026-12-14T06:41:00.Z", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<int64_t> t = ParseRfc3339(c.text);
    if (c.unix_seconds < 0) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, c.unix_seconds);
    }
  }
  EXPECT_EQ(FormatRfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(1797230460), "2026-12-14T06:41:00Z");
  EXPECT_EQ(FormatRfc3339(1709208000), "2024-02-29T12:00:00Z");
  // Each printed time must read back as the same number of seconds.
  for (int64_t t : {int64_t{951782399}, int64_t{4102444800}, int64_t{1797230460}})
    EXPECT_EQ(ParseRfc3339(FormatRfc3339(t)), t);
}

}  // namespace
}  // namespace kel::http::api
