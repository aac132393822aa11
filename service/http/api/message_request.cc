/*
 * Turns a JSON submission into the URL-encoded parameter string that the form interface's send
 * steps read, plus the extras the form has no field for: the reference and the receipt URL.
 * TranslateSubmission parses the body without exceptions, and Translate checks the members in a
 * fixed order: recipients, content, sender, route, validity, send time, reference, receipt URL. It
 * stops at the first fault with an ApiError of status 400. AddParam appends each accepted value
 * under the form's parameter name. ParseRfc3339 and FormatRfc3339 convert between RFC 3339 text
 * and Unix seconds through DaysFromCivil and its inverse.
 */
#include "service/http/api/message_request.h"

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/http/send/recipients.h"

namespace kel::http::api {
namespace {

using Json = nlohmann::json;

// Longest "reference" accepted.
constexpr size_t kMaxReference = 255;
// Longest "receipt_url" accepted.
constexpr size_t kMaxUrl = 1023;
// Longest "from" or "route" accepted.
constexpr size_t kMaxField = 99;

// Every member a submission may carry; any other key refuses the whole body.
constexpr std::string_view kFields[] = {"to",    "text",      "from",       "data",
                                        "udh",   "dcs",       "validity",   "send_at",
                                        "route", "reference", "receipt_url"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so February 29 falls at the end of a year. Check: 1970-01-01
  // gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years, so era is a floor division.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Appends name=value with the value percent-encoded (all but unreserved).
void AddParam(std::string* form, std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Pairs are joined with '&'; the first pair gets no separator.
  if (!form->empty()) form->push_back('&');
  form->append(name).push_back('=');
  for (unsigned char c : value) {
    // c | 0x20 folds upper-case letters onto lower case, so A-Z and a-z pass one test. Every other
    // byte is escaped: a space becomes "%20" and '+' becomes "%2B".
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      form->push_back(static_cast<char>(c));
    } else {
      form->push_back('%');
      form->push_back(kHex[c >> 4]);
      form->push_back(kHex[c & 15]);
    }
  }
}

bool Fail(ApiError* error, std::string code, std::string message) {
  *error = ApiError{400, std::move(code), std::move(message)};
  return false;
}

bool Invalid(ApiError* error, std::string message) {
  return Fail(error, "invalid_parameter", std::move(message));
}

// A string member (absent: ""); false when present and not a string or too long.
bool StringField(const Json& j, const char* name, size_t max, std::string* out, ApiError* error) {
  auto it = j.find(name);
  // Absent and null both leave out unchanged and succeed.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return Invalid(error, std::string("\"") + name + "\" must be a string");
  *out = it->get<std::string>();
  if (out->size() > max)
    return Invalid(error, std::string("\"") + name + "\" is longer than " + std::to_string(max) +
                              " characters");
  return true;
}

bool AllHex(std::string_view text) {
  for (char c : text)
    if (!IsHexDigit(c)) return false;
  // An odd count of digits fails, so "ABC" is refused and "0A1B" passes. An empty string passes,
  // so callers test for empty first.
  return text.size() % 2 == 0;
}

// One recipient: a number the form interface takes as one entry.
bool CheckNumber(const Json& entry, std::string* out, ApiError* error) {
  if (!entry.is_string()) return Fail(error, "invalid_number", "\"to\" entries must be strings");
  std::string number = entry.get<std::string>();
  bool digit = false, separator = false;
  for (char c : number) {
    digit = digit || (c >= '0' && c <= '9');
    // A comma, semicolon, space or control byte would split the joined list, so any entry holding
    // one is refused.
    separator = separator || c == ',' || c == ';' || static_cast<unsigned char>(c) <= 32;
  }
  // A non-empty message from RecipientFailure becomes the error text; otherwise a generic message
  // quotes the number cut to 100 characters.
  std::string failure = RecipientFailure(number);
  if (!digit || separator || number.size() > 100 || !failure.empty())
    return Fail(
        error, "invalid_number",
        failure.empty() ? "Invalid number: \"" + std::string(CutTo(number, 100)) + "\"" : failure);
  *out = std::move(number);
  return true;
}

bool Recipients(const Json& j, std::string* list, ApiError* error) {
  auto it = j.find("to");
  // "to" may be a single string or an array of strings; absent, null and [] are all refused.
  if (it == j.end() || it->is_null() || (it->is_array() && it->empty()))
    return Fail(error, "invalid_number", "\"to\" is missing: give a number or a list of numbers");
  std::vector<const Json*> entries;
  if (it->is_array()) {
    for (const Json& e : *it) entries.push_back(&e);
  } else {
    entries.push_back(&*it);
  }
  for (const Json* e : entries) {
    std::string number;
    if (!CheckNumber(*e, &number, error)) return false;
    // The numbers are joined with commas into one PhoneNumber value: ["123","456"] gives
    // "123,456".
    if (!list->empty()) list->push_back(',');
    list->append(number);
  }
  return true;
}

// "dcs": an integer 0-255, written as the form's hexadecimal "dcs".
bool Dcs(const Json& j, std::string* form, ApiError* error) {
  auto it = j.find("dcs");
  if (it == j.end() || it->is_null()) return true;
  // Floats, strings and integers outside 0-255 are refused.
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 255)
    return Invalid(error, "\"dcs\" must be an integer from 0 to 255");
  char hex[8];
  // Written as two upper-case hex digits: 8 gives "08" and 245 gives "F5".
  snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(it->get<int64_t>()));
  AddParam(form, "dcs", hex);
  return true;
}

// "validity": as the form's "Validity" (a number is written in decimal).
bool Validity(const Json& j, std::string* form, ApiError* error) {
  auto it = j.find("validity");
  if (it == j.end() || it->is_null()) return true;
  std::string value;
  // A positive integer is written in decimal (60 gives "60"). A string of at most 49 characters is
  // passed on as it is. Zero, negatives, fractions and longer strings are refused.
  if (it->is_number_integer() && it->get<int64_t>() > 0) {
    value = std::to_string(it->get<int64_t>());
  } else if (it->is_string() && it->get<std::string>().size() <= 49) {
    value = it->get<std::string>();
  } else {
    return Invalid(error, "\"validity\" must be a positive integer or a short string");
  }
  AddParam(form, "Validity", value);
  return true;
}

// "send_at": the form's "DelayUntil" in local time, to the next minute.
bool SendAt(const Json& j, std::string* form, ApiError* error) {
  std::string text;
  if (!StringField(j, "send_at", 64, &text, error)) return false;
  // An absent or empty send_at leaves DelayUntil out.
  if (text.empty()) return true;
  std::optional<int64_t> at = ParseRfc3339(text);
  if (!at)
    return Invalid(error, "\"send_at\" must be an RFC 3339 time such as 2030-12-31T18:30:00Z");
  // Adding 59 seconds before the seconds are dropped rounds up to the whole minute: 18:30:00 stays
  // 18:30, and 18:30:01 becomes 18:31.
  LocalTime t = ToLocal(*at + 59);
  char value[32];
  snprintf(value, sizeof value, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
           t.minute);
  AddParam(form, "DelayUntil", value);
  return true;
}

bool Content(const Json& j, std::string* form, ApiError* error) {
  std::string text, data, udh;
  if (!StringField(j, "text", kMaxApiText, &text, error) ||
      !StringField(j, "data", kMaxApiText, &data, error) ||
      !StringField(j, "udh", 498, &udh, error))
    return false;
  // Exactly one of text and data is required; udh may go with either.
  if (!text.empty() && !data.empty()) return Invalid(error, "give \"text\" or \"data\", not both");
  if (text.empty() && data.empty())
    return Fail(error, "empty_text", "the message is empty: give \"text\" (or hex \"data\")");
  if (!data.empty() && !AllHex(data))
    return Invalid(error, "\"data\" must be hexadecimal, two digits per octet");
  // The limit of 498 hex digits allows a UDH of at most 249 octets.
  if (!udh.empty() && !AllHex(udh))
    return Invalid(error, "\"udh\" must be hexadecimal, two digits per octet");
  if (!text.empty()) AddParam(form, "Text", text);
  if (!data.empty()) AddParam(form, "Data", data);
  if (!udh.empty()) AddParam(form, "UDH", udh);
  // dcs is checked last, after the content parameters have been appended.
  return Dcs(j, form, error);
}

bool ReceiptUrl(const Json& j, SendExtras* extras, ApiError* error) {
  // Stored straight into extras. On failure Translate returns false and the whole submission is
  // dropped.
  if (!StringField(j, "receipt_url", kMaxUrl, &extras->receipt_url, error)) return false;
  const std::string& url = extras->receipt_url;
  if (url.empty()) return true;
  // The scheme is matched without regard to case; after that, any space, control byte or DEL in
  // the URL refuses it.
  bool http = StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
  for (char c : url) http = http && static_cast<unsigned char>(c) > 32 && c != 0x7F;
  if (!http) return Invalid(error, "\"receipt_url\" must be an http:// or https:// URL");
  return true;
}

bool Translate(const Json& j, MessageSubmission* out, ApiError* error) {
  if (!j.is_object()) return Fail(error, "malformed_json", "the body must be a JSON object");
  // Keys are checked before any value, so a misspelt member is reported even when other members
  // are also wrong. The key is cut to 64 characters in the message.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (std::string_view f : kFields) known = known || it.key() == f;
    if (!known) return Invalid(error, "unknown field \"" + std::string(CutTo(it.key(), 64)) + "\"");
  }
  std::string& form = out->form;
  std::string recipients, sender, route;
  // Recipients come first; the first check that fails in this order decides the error reported.
  if (!Recipients(j, &recipients, error)) return false;
  AddParam(&form, "PhoneNumber", recipients);
  if (!Content(j, &form, error)) return false;
  if (!StringField(j, "from", kMaxField, &sender, error)) return false;
  if (!sender.empty()) AddParam(&form, "Sender", sender);
  if (!StringField(j, "route", kMaxField, &route, error)) return false;
  if (!route.empty()) AddParam(&form, "SMSCRoute", route);
  if (!Validity(j, &form, error) || !SendAt(j, &form, error)) return false;
  // Every API submission asks for a delivery receipt; the body has no member to turn it off.
  AddParam(&form, "ReceiptRequested", "Yes");
  if (!StringField(j, "reference", kMaxReference, &out->extras.reference, error)) return false;
  return ReceiptUrl(j, &out->extras, error);
}

}  // namespace

std::optional<MessageSubmission> TranslateSubmission(std::string_view body, ApiError* error) {
  // With exceptions off, invalid JSON yields a discarded value instead of a throw.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    *error = ApiError{400, "malformed_json", "the body is not valid JSON"};
    return std::nullopt;
  }
  MessageSubmission out;
  if (!Translate(j, &out, error)) return std::nullopt;
  return out;
}

std::optional<int64_t> ParseRfc3339(std::string_view t) {
  // Reads n decimal digits starting at at into value; returns false past the end of the text or at
  // a non-digit.
  auto digits = [&](size_t at, size_t n, int* value) {
    if (at + n > t.size()) return false;
    *value = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      *value = *value * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test against 20 comes before t[4] is read, so short text is never indexed past its
  // end; the shortest accepted form is "YYYY-MM-DDTHH:MM:SSZ".
  if (!digits(0, 4, &y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, &mo) || t[7] != '-' ||
      !digits(8, 2, &d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, &h) ||
      t[13] != ':' || !digits(14, 2, &mi) || t[16] != ':' || !digits(17, 2, &s))
    return std::nullopt;
  // Seconds may be 60; the sum below then carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t at = 19;
  // Fractional seconds need at least one digit and are skipped, so the result is in whole seconds.
  if (at < t.size() && t[at] == '.') {
    ++at;
    size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  int64_t offset = 0;
  std::string_view zone = t.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digits(at + 1, 2, &oh) || !digits(at + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted to reach UTC: "2030-12-31T18:30:00+02:00" gives 16:30 UTC.
    offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  }
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
}

std::string FormatRfc3339(int64_t unix_seconds) {
  // Rounds down for negative times: −1 gives days −1 and secs 86399, i.e. 1969-12-31T23:59:59Z.
  int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  int64_t secs = unix_seconds - days * 86400;
  // Civil date from days (inverse of DaysFromCivil).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March: mp 10 and 11 are January and February, which belong to the next
  // calendar year, hence the increment below.
  int64_t m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
  char out[128];
  // Always UTC with a "Z" and whole seconds; fractions are never written.
  snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
           static_cast<long long>(m), static_cast<long long>(d),
           static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
           static_cast<long long>(secs % 60));
  return out;
}

}  // namespace kel::http::api
