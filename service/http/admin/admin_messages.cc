/*
 * Serves the message search pages and their JSON form. ParseMessageSearch turns the request
 * parameters into a status query or an error text. RunSearch runs that query and turns the one
 * extra record it asks for into a next-page flag, and MessagesPage and MessagesJson render the
 * same result as HTML or as JSON. MessagePage reads one message's status record, shows its fields
 * and a history built from its timestamps, then searches the message log over the span in which
 * the message and its callbacks could have been logged. Record and request values pass through
 * HtmlEscape or the JSON encoder before they are output.
 */
#include "service/http/admin/admin_messages.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "service/core/message_log_search.h"
#include "service/core/message_status.h"
#include "service/core/status_records.h"
#include "service/http/server/pages.h"
#include "service/http/server/params.h"
#include "service/outbound/callback_queue.h"
#include "service/outbound/url_parts.h"

namespace kel::http {
namespace {

using Json = nlohmann::json;
// Cap on each text parameter. ParseMessageSearch rejects longer values, while the forms echo
// values cut to this length.
constexpr size_t kFieldMax = 64;
// Highest page number accepted; at 50 a page, page 1000 starts at offset 49950.
constexpr unsigned kMaxPage = 1000;
// Cap on the log lines MessagePage asks FindMessageLogLines for; the callback table and the log
// line table both draw on them.
constexpr size_t kHistoryLogLines = 200;

// Pointers to members let one loop in ParseMessageSearch copy each named parameter into its query
// field.
constexpr std::pair<std::string_view, std::string userstore::StatusQuery::*> kTextFields[] = {
    {"PhoneNumber", &userstore::StatusQuery::phone},
    {"MessageID", &userstore::StatusQuery::id},
    {"Account", &userstore::StatusQuery::account},
    {"Status", &userstore::StatusQuery::state},
};

// Zero means the step never happened and gives "", so unset timestamps show as blank cells or
// empty JSON strings; 86400 gives "1970-01-02 00:00:00".
std::string Utc(int64_t t) {
  if (t == 0) return "";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The whole text must be consumed, so "12x" and "" fail. from_chars into a signed type accepts a
// leading '-', which the final check turns away.
bool ParseUnsigned(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

// The title is escaped in both the title tag and the h1, so a message id in it cannot add markup.
std::string PageStart(std::string_view title) {
  return "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title>\r\n<link rel=\"stylesheet\" "
         "href=\"/ADMIN/admin.css\"></head>\r\n<body>\r\n<h1>" +
         HtmlEscape(title) +
         "</h1>\r\n<p><a href=\"/ADMIN\">Administration</a> &middot; <a "
         "href=\"/ADMIN/MESSAGES\">Message search</a></p>\r\n";
}

void SendPage(WebRequest& r, const std::string& html) {
  SendHtmlHead(r.connection, "HTTP/1.0 200 OK");
  r.connection.SendData(html);
}

std::string Cell(std::string_view cls, std::string_view text) {
  return "<td class=\"" + std::string(cls) + "\">" + HtmlEscape(text) + "</td>";
}

// The id is URL-encoded for the query string and then HTML-escaped for the attribute; the link
// text is only HTML-escaped.
std::string MessageLink(std::string_view id) {
  return "<a href=\"/ADMIN/MESSAGE?MessageID=" + HtmlEscape(UrlEncode(id)) + "\">" +
         HtmlEscape(id) + "</a>";
}

Json RecordJson(const userstore::StatusRecord& m) {
  return Json{{"id", m.id},
              {"submitted_at", Utc(m.submitted_at)},
              {"sent_at", Utc(m.sent_at)},
              {"done_at", Utc(m.done_at)},
              {"account", m.account},
              {"recipient", m.recipient},
              {"sender", m.sender},
              {"status", m.state},
              {"connection", m.connection},
              {"smsc_message_id", m.smsc_message_id},
              {"error", m.error}};
}

std::string JsonText(const Json& j) {
  // The replace handler swaps invalid UTF-8 in record text for a replacement character instead of
  // letting dump throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs the search: the page's records, whether a next page exists, and a
// note for the page ("" none) when the shared store could not be reached.
bool RunSearch(const MessageSearch& s, std::vector<userstore::StatusRecord>* found, bool* more,
               std::string* note) {
  // Fills found from the shared store, or on kFallback from this gateway's own records; kFailed
  // leaves the caller to report that nothing could be read.
  core::SearchSource source = core::SearchMessageStatus(s.query, found);
  if (source == core::SearchSource::kFailed) return false;
  note->clear();
  if (source == core::SearchSource::kFallback)
    *note =
        "The shared message database cannot be reached: only the records of this gateway are "
        "shown.";
  *more = found->size() > kMessagesPerPage;
  if (*more) found->resize(kMessagesPerPage);
  return true;
}

// A hidden-field form that asks for another page of the same query.
std::string PageButton(const Params& params, unsigned page, std::string_view label) {
  std::string form = "<form class=\"pager\" method=\"get\" action=\"/ADMIN/MESSAGES\">";
  // Repeats the six filters as hidden fields so the next page runs the same query; only Page
  // changes.
  for (std::string_view name : {"PhoneNumber", "MessageID", "Account", "Status", "From", "To"})
    form += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
            HtmlEscape(params.Value(name, kFieldMax)) + "\">";
  return form + "<input type=\"hidden\" name=\"Page\" value=\"" + std::to_string(page) +
         "\"><input type=\"submit\" value=\"" + std::string(label) + "\"></form>\r\n";
}

std::string SearchForm(const Params& params) {
  std::string form = "<form id=\"search\" method=\"get\" action=\"/ADMIN/MESSAGES\">\r\n";
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"PhoneNumber", "Phone number (trailing * for a prefix)"},
      {"MessageID", "Message id"},
      {"Account", "Account"},
      {"Status", "Status"},
      {"From", "From (UTC)"},
      {"To", "To (UTC)"}};
  // Each box is refilled from the request, so the form shows the query that produced the results
  // below it.
  for (const auto& [name, label] : kFields)
    form += "<label>" + std::string(label) + " <input type=\"text\" id=\"" + std::string(name) +
            "\" name=\"" + std::string(name) + "\" value=\"" +
            HtmlEscape(params.Value(name, kFieldMax)) + "\"></label>\r\n";
  return form + "<input type=\"submit\" id=\"find\" value=\"Search\">\r\n</form>\r\n";
}

std::string ResultTable(const std::vector<userstore::StatusRecord>& found) {
  std::string t =
      "<table id=\"messages\">\r\n<tr><th>Id</th><th>Time (UTC)</th><th>Account</th>"
      "<th>Recipient</th><th>Sender</th><th>Status</th><th>Connection</th><th>SMSC id</th>"
      "</tr>\r\n";
  for (const userstore::StatusRecord& m : found)
    t += "<tr class=\"message\"><td class=\"id\">" + MessageLink(m.id) + "</td>" +
         Cell("time", Utc(m.submitted_at)) + Cell("account", m.account) +
         Cell("recipient", m.recipient) + Cell("sender", m.sender) + Cell("status", m.state) +
         Cell("connection", m.connection) + Cell("smscid", m.smsc_message_id) + "</tr>\r\n";
  // The colspan spans the table's eight header columns.
  if (found.empty()) t += "<tr><td colspan=\"8\">No messages found</td></tr>\r\n";
  return t + "</table>\r\n";
}

// The callback log's lines ("<date time>,<id>,<event>,<method>,<url>,
// <detail>", message_log.h) as a table of their own.
std::string CallbackTable(const std::vector<core::LogLine>& lines) {
  std::string html =
      "<h2>Callbacks</h2>\r\n<table id=\"callbacks\">\r\n"
      "<tr><th>Time</th><th>Event</th><th>Method</th><th>URL</th><th>Detail</th></tr>\r\n";
  for (const core::LogLine& line : lines) {
    // Only lines from files whose names begin "CALLBACK-" go in this table; the log line table
    // below shows all of them.
    if (!line.file.starts_with("CALLBACK-")) continue;
    std::vector<std::string_view> f;
    std::string_view rest = line.text;
    // Splits off the first five comma fields and leaves the rest as the detail, which may itself
    // contain commas. "T,ID,EVENT,POST,URL,a,b" gives detail "a,b". A line with fewer than five
    // commas is skipped, and the id field f[1] is not shown.
    for (int i = 0; i < 5; ++i) {
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) break;
      f.push_back(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    if (f.size() != 5) continue;
    html += "<tr class=\"callback\" data-event=\"" + HtmlEscape(f[2]) + "\">" + Cell("time", f[0]) +
            Cell("event", f[2]) + Cell("method", f[3]) + Cell("url", f[4]) + Cell("detail", rest) +
            "</tr>\r\n";
  }
  return html + "</table>\r\n";
}

}  // namespace

// Whole Unix seconds are tried first. Then come "YYYY-MM-DD" (exactly ten characters) and
// date-time forms whose separator is ' ' or 'T', with seconds optional. Years before 1970 and
// out-of-range parts are rejected, and a seconds value of 60 is let through.
bool ParseSearchTime(std::string_view text, bool end_of_range, int64_t* out) {
  if (ParseUnsigned(text, out)) return true;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  std::string copy(text);
  // sscanf needs a NUL-terminated string, which a string_view does not promise.
  int n = std::sscanf(copy.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s);
  // n counts the converted fields. A bare day stops after 3, "…T10:30" gives 6, and seconds give
  // 7; 4 or 5 means a broken time and is rejected.
  bool day_only = n == 3 && copy.size() == 10;
  bool with_time = (n == 6 || n == 7) && (sep == ' ' || sep == 'T');
  if (!day_only && !with_time) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  *out = static_cast<int64_t>(timegm(&tm));
  // For the end of a range, a bare day moves to its last second (+86399) and a minute-only time to
  // that minute's 59th second, so "To" includes the whole unit given.
  if (end_of_range) *out += day_only ? 86399 : n == 6 ? 59 : 0;
  return true;
}

// Stops at the first bad parameter and returns with error set and the query partly filled; callers
// must check error before using query.
MessageSearch ParseMessageSearch(const Params& params) {
  MessageSearch s;
  for (const auto& [name, field] : kTextFields) {
    // Asking for one character more than the cap makes an overlong value detectable instead of
    // silently cut.
    std::optional<std::string> v = params.Get(name, kFieldMax + 1);
    if (!v) continue;
    if (v->size() > kFieldMax) {
      s.error = std::string(name) + " is longer than " + std::to_string(kFieldMax) + " characters";
      return s;
    }
    s.query.*field = *v;
  }
  core::MessageState state;
  // The state name is checked against the known names, but the query keeps the text as the user
  // gave it.
  if (!s.query.state.empty() && !core::MessageStateFromName(s.query.state, &state)) {
    s.error =
        "Status must be one of queued, sent, delivered, undeliverable, expired, rejected, "
        "failed";
    return s;
  }
  // "From" is parsed as a range start and "To" as a range end, so "To" given as a day covers that
  // whole day.
  for (auto [name, field, end] : {std::tuple{"From", &userstore::StatusQuery::from, false},
                                  std::tuple{"To", &userstore::StatusQuery::to, true}}) {
    std::string v = params.Value(name, kFieldMax);
    if (!v.empty() && !ParseSearchTime(v, end, &(s.query.*field))) {
      s.error = std::string(name) + " is not a time (YYYY-MM-DD HH:MM:SS, UTC)";
      return s;
    }
  }
  // Page is read with a cap of 8 characters and must be 1 to kMaxPage; when absent, the page stays
  // 1.
  if (std::string page = params.Value("Page", 8); !page.empty()) {
    int64_t n = 0;
    if (!ParseUnsigned(page, &n) || n < 1 || n > kMaxPage) {
      s.error = "Page must be a number from 1 to " + std::to_string(kMaxPage);
      return s;
    }
    s.page = static_cast<unsigned>(n);
  }
  // Page 3 gives offset (3 - 1) * 50 = 100 and limit 51.
  s.query.offset = (s.page - 1) * kMessagesPerPage;
  s.query.limit = kMessagesPerPage + 1;
  return s;
}

// The search form always comes first, refilled from the request; below it the page shows the parse
// error, a read failure or the results with their pager buttons.
void MessagesPage(WebRequest& r) {
  const Params& params = r.params();
  MessageSearch s = ParseMessageSearch(params);
  std::string html = PageStart("Message search") + SearchForm(params);
  std::vector<userstore::StatusRecord> found;
  bool more = false;
  if (!s.error.empty()) {
    html += "<p id=\"error\">" + HtmlEscape(s.error) + "</p>\r\n";
  } else if (std::string note; !RunSearch(s, &found, &more, &note)) {
    html += "<p id=\"error\">The message records cannot be read</p>\r\n";
  } else {
    if (!note.empty()) html += "<p id=\"note\">" + HtmlEscape(note) + "</p>\r\n";
    html += "<p id=\"pageinfo\">Page " + std::to_string(s.page) + "</p>\r\n" + ResultTable(found);
    // "Newer" appears from page 2 on; "Older" appears only when RunSearch found the extra record.
    if (s.page > 1) html += PageButton(params, s.page - 1, "Newer");
    if (more) html += PageButton(params, s.page + 1, "Older");
  }
  SendPage(r, html + "</body></html>\r\n");
}

// Uses the same parse and search as MessagesPage. Failures become an {"error": …} object;
// otherwise the answer holds page, more and messages, plus note when only local records were
// searched.
std::string MessagesJson(const WebRequest& r) {
  MessageSearch s = ParseMessageSearch(r.params());
  if (!s.error.empty()) return JsonText(Json{{"error", s.error}});
  std::vector<userstore::StatusRecord> found;
  bool more = false;
  std::string note;
  if (!RunSearch(s, &found, &more, &note))
    return JsonText(Json{{"error", "The message records cannot be read"}});
  Json list = Json::array();
  for (const userstore::StatusRecord& m : found) list.push_back(RecordJson(m));
  Json answer{{"page", s.page}, {"more", more}, {"messages", std::move(list)}};
  if (!note.empty()) answer["note"] = note;
  return JsonText(answer);
}

// An empty or unknown MessageID still gets a normal page, carrying only the error paragraph.
void MessagePage(WebRequest& r) {
  std::string id = r.params().Value("MessageID", kFieldMax);
  std::string html = PageStart("Message " + id);
  core::MessageStatus m;
  if (id.empty() || !core::ReadMessageStatus(id, &m)) {
    SendPage(r, html + "<p id=\"error\">No record of that message</p>\r\n</body></html>\r\n");
    return;
  }
  html += "<table id=\"record\">\r\n";
  const std::pair<std::string_view, std::string> fields[] = {
      {"Id", m.id},
      {"Account", m.account},
      {"Recipient", m.recipient},
      {"Sender", m.sender},
      {"Status", std::string(core::MessageStateName(m.state))},
      {"Connection", m.connection},
      {"SMSC id", m.smsc_message_id},
      {"Last error", m.error},
      {"Reference", m.reference},
      {"Receipt URL", outbound::UrlForLog(m.receipt_url)},
      {"Report URL", outbound::UrlForLog(m.report_url)}};
  for (const auto& [label, value] : fields)
    html += "<tr><th>" + std::string(label) + "</th><td>" + HtmlEscape(value) + "</td></tr>\r\n";
  html +=
      "</table>\r\n<h2>History</h2>\r\n<table id=\"history\">\r\n"
      "<tr><th>Time (UTC)</th><th>Event</th><th>Detail</th></tr>\r\n";
  // Adds a history row only when the timestamp is nonzero, so steps that never happened are left
  // out.
  auto event = [&](int64_t at, std::string_view kind, std::string_view detail) {
    if (at != 0)
      html += "<tr class=\"event\" data-event=\"" + std::string(kind) + "\">" +
              Cell("time", Utc(at)) + Cell("event", kind) + Cell("detail", detail) + "</tr>\r\n";
  };
  event(m.submitted_at, "submitted", "by " + (m.account.empty() ? "(anonymous)" : m.account));
  event(m.sent_at, "sent",
        "to " + m.connection + (m.smsc_message_id.empty() ? "" : ", SMSC id " + m.smsc_message_id));
  // A closing row appears only for a final state; it is labelled with the state's name and carries
  // the last error as detail.
  if (core::IsFinalState(m.state))
    event(m.done_at, std::string(core::MessageStateName(m.state)), m.error);
  // Callbacks are still tried up to "CallbackMaxAge" hours after the last
  // event, so their days are searched too, up to today.
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The log window runs from submission (or now, when unset) to the latest timestamp, stretched by
  // the callback max age but not past now. If done at T with a 24-hour age, last becomes min(now,
  // T + 86400), and never less than T.
  int64_t first = m.submitted_at != 0 ? m.submitted_at : now;
  int64_t last = std::max({first, m.sent_at, m.done_at});
  last = std::max(last,
                  std::min(now, last + int64_t{outbound::ReadCallbackSettings().max_age_h} * 3600));
  std::vector<core::LogLine> lines = core::FindMessageLogLines(m.id, first, last, kHistoryLogLines);
  html +=
      "</table>\r\n" + CallbackTable(lines) + "<h2>Log lines</h2>\r\n<table id=\"loglines\">\r\n";
  for (const core::LogLine& line : lines)
    html +=
        "<tr class=\"logline\">" + Cell("file", line.file) + Cell("line", line.text) + "</tr>\r\n";
  SendPage(r, html + "</table>\r\n</body></html>\r\n");
}

}  // namespace kel::http
