/*
 * Serves the administration pages under "/ADMIN". HandleAdminRequest runs the access gate, cuts
 * the query off the path, upper-cases what follows the six-character prefix and looks it up in a
 * table of page handlers. A path not in the table but starting with '/' is served as a file from
 * the WEBADMIN directory. Most pages build a map of tag names to ready HTML and pass it to
 * SendTemplate, which fills the "@@Tag@@" placeholders of a template file. A POST that changes
 * accounts must pass FormRequestGenuine first, and a log file is served only under a name the log
 * listing itself produced.
 */
#include "service/http/admin_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/quota.h"
#include "service/http/admin_access.h"
#include "service/http/admin_messages.h"
#include "service/http/admin_status.h"
#include "service/http/menu.h"
#include "service/http/pages.h"
#include "service/http/request.h"
#include "service/http/sms_accounts.h"
#include "service/http/traffic_charts.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

// Source name written with every debug line of this file.
constexpr const char* kSource = "ProcessAdminRequest";
// Longest value read from a form or query parameter here.
constexpr size_t kParamMax = 1024;
// StaticFile compares a relative path's length plus 9 against this, so a relative path longer than
// 252 characters is refused.
constexpr size_t kMaxStaticPath = 261;
// Globs matched in both log directories; a file that matches several patterns still appears once,
// because LogFileNames collects the names in a set.
constexpr std::string_view kLogPatterns[] = {"SMS*.LOG", "*DEBUG.LOG", "MMS*.LOG"};

using Tags = std::map<std::string, std::string>;  // tag name -> HTML (escaped)

// Cuts at the first '?' or space, so "/ADMIN/LOGFILES?LogFile=A" gives "/ADMIN/LOGFILES"; a path
// with neither is returned whole.
std::string PathOnly(std::string_view path) {
  return std::string(path.substr(0, path.find_first_of("? ")));
}

// Holds both the page templates and the static files of the admin site.
std::string WebAdminDir() { return ProgramHtmlDir() + "WEBADMIN/"; }

// Sends the template with every "@@Tag@@" of `tags` replaced.
void SendTemplate(WebRequest& r, std::string_view name, const Tags& tags) {
  std::string page;
  // A missing or unreadable template is answered with a bare 404 that has no body.
  if (!fs::ReadFile(WebAdminDir() + std::string(name), &page).ok()) {
    core::DebugLinef(kSource, "Not found:  %.*s", static_cast<int>(name.size()), name.data());
    r.connection.SendData("HTTP/1.0 404 File Not Found\r\n\r\n");
    return;
  }
  std::string out;
  out.reserve(page.size());
  // Each pass copies text up to the next "@@...@@" pair. Once no closing "@@" remains, the rest of
  // the page is copied unchanged, so a lone "@@" is harmless.
  for (size_t at = 0; at < page.size();) {
    size_t open = page.find("@@", at);
    size_t close = open == std::string::npos ? open : page.find("@@", open + 2);
    if (close == std::string::npos) {
      out.append(page, at);
      break;
    }
    // Tag names must match exactly, case included.
    auto it = tags.find(page.substr(open + 2, close - open - 2));
    // Example: in "@@x@@Name@@" with only Name known, "@@x" is kept and the search resumes at the
    // second "@@", which then opens "@@Name@@" and is replaced.
    if (it == tags.end()) {
      out.append(page, at, close - at);  // not ours: keep, and look again from the second "@@"
      at = close;
      continue;
    }
    // The replacement is inserted as given; the values in Tags are already escaped HTML.
    out.append(page, at, open - at).append(it->second);
    at = close + 2;
  }
  // The 200 head goes out only after the whole page has been built.
  SendHtmlHead(r.connection, "HTTP/1.0 200 OK");
  r.connection.SendData(out);
}

Tags CommonTags(const WebRequest& r) {
  // PostURL is the request's own path without its query, so each form posts back to the page that
  // drew it. AdminToken is the token that FormRequestGenuine checks.
  return {{"PostURL", HtmlEscape(PathOnly(r.path))},
          {"QuitURL", "/ADMIN"},
          {"AdminToken", AdminFormToken()}};
}

std::string Yes(bool b) { return b ? "Yes" : "No"; }

// ---- Accounts ----------------------------------------------------------------

std::string AccountRows() {
  // If the user file cannot be opened, one row spanning all nine columns is returned and nothing
  // needs closing.
  SMSUserHandle users = nullptr;
  if (!SMSOpenUserFile(&users, US_GENERIC_READ))
    return "<tr><td colspan=\"9\">Unable to access user database</td></tr>\r\n";
  std::string rows;
  SMSUserRecord u{};
  // Records are read by index from 0 and reading stops at the first index the store cannot return.
  for (unsigned i = 0; SMSGetUserRecord(users, i, &u); ++i) {
    // An account with no credit balance shows "-" in the credits column.
    std::optional<int64_t> credits = core::ReadCreditBalance(u.UserName);
    std::string name = HtmlEscape(u.UserName);
    // Nine cells per row. The last cell is a POST form that deletes this account; it carries the
    // admin token so that it passes FormRequestGenuine, and the escaped user name as "Name".
    rows +=
        "<tr class=\"account\"><td class=\"name\">" + name + "</td><td>" + HtmlEscape(u.FullName) +
        "</td><td>" + Yes(!u.WebLoginDisabled) + "</td><td>" + Yes(u.EnableSmppLogin) +
        "</td><td>" + (credits ? std::to_string(*credits) : std::string("-")) + "</td><td>" +
        HtmlEscape(u.ForcedSenderAddress) + "</td><td>" + HtmlEscape(u.RestrictIPAddress) +
        "</td><td>" + HtmlEscape(WebOptionsName(u.WebOptions)) + "</td><td>" +
        "<form method=\"POST\" action=\"/ADMIN/SMSUSERS\">"
        "<input type=\"hidden\" name=\"AdminToken\" value=\"" +
        AdminFormToken() +
        "\"><input type=\"hidden\" name=\"AdminAction\" value=\"Delete\">"
        "<input type=\"hidden\" name=\"Name\" value=\"" +
        name + "\"><input type=\"submit\" class=\"delete\" value=\"Delete\"></form></td></tr>\r\n";
  }
  SMSCloseUserFile(users);
  // The placeholder row also spans the nine columns.
  if (rows.empty()) rows = "<tr><td colspan=\"9\">No accounts defined</td></tr>\r\n";
  return rows;
}

// A POST of the account forms; the text to show above the list.
std::string AccountFormAction(WebRequest& r) {
  const Params& p = r.params();
  std::string action = p.Value("AdminAction", kParamMax);
  // A POST without AdminAction changes nothing and leaves the result line empty.
  if (action.empty()) return "";
  static const std::map<std::string, AccountAction, std::less<>> kActions = {
      {"add", AccountAction::kAdd},
      {"modify", AccountAction::kModify},
      {"delete", AccountAction::kDelete}};
  // The action is matched without regard to case ("Delete" and "DELETE" both give kDelete), but
  // the reply echoes the action as it was sent.
  std::string lower = action;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = kActions.find(lower);
  if (it == kActions.end()) return "ERROR: Unsupported request (invalid or missing AdminAction)";
  // The name is taken from "Name" when present, else from "UserName". It is used only for the log
  // and the reply; ApplyAccountAction reads the parameters itself.
  std::string name = p.Get("Name", kParamMax).value_or(p.Value("UserName", kParamMax));
  AccountResult result = ApplyAccountAction(it->second, p);
  // A failed action is not logged.
  if (!result.error.empty()) return "ERROR: " + result.error;
  core::DebugLinef(kSource, "Account %s: %s", name.c_str(), action.c_str());
  return "OK: " + action + " " + name;
}

// True when a state-changing POST may go on; answers the refusal itself.
bool FormRequestGenuine(WebRequest& r) {
  const Params& p = r.params();
  // Both checks must hold: the posted token (read up to 64 characters) must match, and the headers
  // must not mark the request as coming from another site.
  if (AdminTokenMatches(p.Value("AdminToken", 64)) && !CrossSiteRequest(r.request.headers()))
    return true;
  core::DebugLinef(kSource, "Form request from %s without a valid token refused", r.peer.c_str());
  // The refusal page is sent here, so after a false return the caller must send nothing more.
  SendErrorPage(r.connection, "HTTP/1.0 403 Forbidden", "Request refused", "Request refused",
                "The form was not sent from this administration site. Reload the page and try "
                "again.");
  return false;
}

void AccountsPage(WebRequest& r) {
  std::string result;
  // The action runs before AccountRows, so the list drawn below already shows an added or deleted
  // account.
  if (IsPost(r.request.request_line())) {
    if (!FormRequestGenuine(r)) return;
    result = AccountFormAction(r);
  }
  Tags tags = CommonTags(r);
  tags["DefinedSMSUsers"] = AccountRows();
  // Escaped because the result can echo submitted values such as the account name.
  tags["ActionResult"] = HtmlEscape(result);
  SendTemplate(r, "SMSUSERS.HTM", tags);
}

void MmscUsersPage(WebRequest& r) {
  Tags tags = CommonTags(r);
  // Fixed text; no user store is read for this page.
  tags["DefinedUsers"] =
      "MMSC users are not available: the MMSC library is not part of this build.";
  SendTemplate(r, "USERS.HTM", tags);
}

// ---- Log files ----------------------------------------------------------------

std::vector<std::string> LogFileNames() {
  // The set drops a name found in both directories or by two patterns, and it keeps the list
  // sorted.
  std::set<std::string> names;
  for (const std::string& dir : {core::LogDir(), core::DebugLogDir()}) {
    for (std::string_view pattern : kLogPatterns) {
      std::vector<std::string> found;
      // A directory that cannot be listed is skipped instead of failing the page.
      if (fs::ListDir(dir, pattern, fs::EntryKind::kFile, &found).ok())
        names.insert(found.begin(), found.end());
    }
  }
  return {names.begin(), names.end()};
}

std::string LogFilePath(const std::string& name) {
  // When both directories hold the name, the file in LogDir is the one served.
  for (const std::string& dir : {core::LogDir(), core::DebugLogDir()})
    if (fs::Exists(dir + name)) return dir + name;
  return "";
}

void SendLogFile(WebRequest& r, const std::string& name) {
  std::vector<std::string> listed = LogFileNames();
  std::string path;
  // Only a name from the current listing is looked up. Any other name, such as one containing
  // "../", leaves path empty and ends in the 404 below.
  if (std::find(listed.begin(), listed.end(), name) != listed.end()) path = LogFilePath(name);
  UniqueFd fd = path.empty() ? UniqueFd() : fs::OpenFile(path, fs::OpenMode::kRead);
  struct stat st {};
  // A name not in the listing, a file removed since the listing was made, or a failing fstat all
  // give the same bare 404.
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    core::DebugLinef(kSource, "Not found:  %s", name.c_str());
    r.connection.SendData("HTTP/1.0 404 Not Found\r\n\r\n");
    return;
  }
  // The length is fixed when the answer starts; what a busy log gains
  // meanwhile is left for the next look.
  auto size = static_cast<uint64_t>(st.st_size);
  r.connection.SendData("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(size) + "\r\n\r\n");
  std::string block(16384, '\0');
  uint64_t sent = 0;
  while (sent < size) {
    // A read never asks for more than the announced size, so a log that grows meanwhile cannot
    // push the body past Content-Length.
    ssize_t n = ::read(fd.get(), block.data(), std::min<uint64_t>(block.size(), size - sent));
    // End of file or a read error stops the copy; the padding below makes up any shortfall.
    if (n <= 0) break;
    r.connection.SendData(std::string_view(block.data(), static_cast<size_t>(n)));
    sent += static_cast<uint64_t>(n);
  }
  // A file that shrank meanwhile: pad, so the answer keeps its announced length.
  if (sent < size) r.connection.SendData(std::string(size - sent, ' '));
}

void LogFilesPage(WebRequest& r) {
  const Params& p = r.params();
  // A non-empty LogFile parameter serves that file; an absent or empty one shows the list.
  if (std::optional<std::string> name = p.Get("LogFile", kParamMax); name && !name->empty()) {
    SendLogFile(r, *name);
    return;
  }
  std::string rows;
  for (const std::string& name : LogFileNames())
    rows += "<li><a href=\"/ADMIN/LOGFILES?LogFile=" + HtmlEscape(UrlEncode(name)) + "\">" +
            HtmlEscape(name) + "</a></li>\r\n";
  Tags tags = CommonTags(r);
  tags["LogFileList"] = rows.empty() ? "<li>No log files</li>" : rows;
  SendTemplate(r, "LOGFILES.HTM", tags);
}

// ---- Status -------------------------------------------------------------------

std::string QueueCount(uint64_t n) { return n == 0 ? "Empty" : std::to_string(n); }

std::string ConnectionRows(const GatewayStatus& s) {
  std::string rows;
  // A connection with a non-empty error shows "ERROR: " plus the escaped text instead of "OK". The
  // count columns are today, the last 7 and the last 30.
  for (const ConnectionStatus& c : s.connections)
    rows += "<tr class=\"connection\"><td class=\"name\">" + HtmlEscape(c.name) + "</td><td>" +
            HtmlEscape(c.kind) + "</td><td class=\"state\">" +
            (c.error.empty() ? std::string("OK") : "ERROR: " + HtmlEscape(c.error)) + "</td><td>" +
            std::to_string(c.counts.today) + "</td><td>" + std::to_string(c.counts.last7) +
            "</td><td>" + std::to_string(c.counts.last30) + "</td></tr>\r\n";
  // The placeholder spans the six cells of a connection row.
  return rows.empty() ? "<tr><td colspan=\"6\">No connections configured</td></tr>\r\n" : rows;
}

void StatusPage(WebRequest& r) {
  // Status is collected once, so every tag on the page comes from the same snapshot.
  GatewayStatus s = CollectStatus();
  Tags tags = CommonTags(r);
  std::string errors;
  for (const ConnectionStatus& c : s.connections)
    if (!c.error.empty()) errors += HtmlEscape(c.name) + " : " + HtmlEscape(c.error) + "<br/>\r\n";
  // Only failing connections are listed, one per line; when none fail, the tag reads "All
  // Connections OK".
  tags["SMSCSTATUS"] = errors.empty() ? "All Connections OK" : errors;
  // QueueCount shows an empty queue as "Empty", so 0 is never shown.
  tags["SMSQCOUNT"] = QueueCount(s.outbound_queue);
  tags["SMSINQCOUNT"] = QueueCount(s.inbound_queue);
  tags["SMSRCPTQCOUNT"] = QueueCount(s.receipt_queue);
  tags["MMSQCOUNT"] = QueueCount(s.mms_queue);
  // Set to empty so that the template's placeholder is still removed.
  tags["MMSCSTATUS"] = "";
  tags["CONNECTIONTABLE"] = ConnectionRows(s);
  std::string counters;
  for (const CounterBlock& b : s.counters)
    counters += "<tr><td>" + std::string(b.tag) + "</td><td>" + std::to_string(b.totals.today) +
                "</td><td>" + std::to_string(b.totals.last7) + "</td><td>" +
                std::to_string(b.totals.last30) + "</td></tr>\r\n";
  tags["COUNTERTABLE"] = counters;
  std::string clients;
  for (const SmppClient& c : s.smpp_clients)
    clients += "<li>" + HtmlEscape(c.name) + " (" + HtmlEscape(c.type) + ") from " +
               HtmlEscape(c.address) + "</li>\r\n";
  // Three cases: the SMPP server is not running, it runs with no bound clients, or the list of
  // clients.
  tags["SMPPCLIENTS"] = !s.smpp_server    ? "<li>SMPP server not running</li>"
                        : clients.empty() ? "<li>No SMPP clients bound</li>"
                                          : clients;
  std::string stuck;
  for (const StuckMessages& m : s.stuck)
    stuck += "<li class=\"unsendable\">" + std::to_string(m.count) + " " + HtmlEscape(m.kind) +
             " message(s): " + HtmlEscape(m.reason) + "</li>\r\n";
  tags["UNSENDABLE"] = stuck.empty() ? "<li>None</li>" : stuck;
  // The charts are drawn from a traffic snapshot taken at the current time.
  tags["TRAFFICCHARTS"] = TrafficChartsHtml(core::SnapshotTraffic(UnixNow()));
  SendTemplate(r, "STATUS.HTM", tags);
}

void SendDocument(WebRequest& r, std::string_view type, const std::string& body) {
  // Sends the body with an exact Content-Length and with headers that tell clients not to reuse a
  // cached copy.
  r.connection.SendData("HTTP/1.0 200 OK\r\nContent-Type: " + std::string(type) +
                        "\r\nExpires: Tue, 01 Jan 1980 12:00 GMT\r\nCache-Control: "
                        "max-age=0\r\nCache-Control: must-revalidate\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n");
  r.connection.SendData(body);
}

// ---- Index and static files -----------------------------------------------------

void IndexPage(WebRequest& r) {
  // A POST from the index page's selector redirects with 303, so the browser fetches the chosen
  // page with GET.
  if (IsPost(r.request.request_line())) {
    std::string option = r.params().Value("AdminSelectOption", 32);
    for (std::string_view page : {"SMSUSERS", "USERS", "LOGFILES", "STATUS"}) {
      // Matched without regard to case: "status" redirects to "/ADMIN/STATUS".
      if (!EqualsNoCase(option, page)) continue;
      r.connection.SendData("HTTP/1.0 303 See Other\r\nLocation: /ADMIN/" + std::string(page) +
                            "\r\nContent-length: 0\r\n\r\n");
      return;
    }
  }
  // A GET, or a POST whose option matches none of the four pages, gets the index.
  SendTemplate(r, "INDEX.HTM", CommonTags(r));
}

std::string_view StaticContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".htm", "text/html"},      {".html", "text/html"},   {".css", "text/css"},
      {".js", "text/javascript"}, {".png", "image/png"},    {".gif", "image/gif"},
      {".jpg", "image/jpeg"},     {".ico", "image/x-icon"}, {".txt", "text/plain"},
      {".xml", "application/xml"}};
  // The first suffix that matches without regard to case wins, so ".HTM" gives text/html. An
  // unknown suffix is sent as application/octet-stream.
  for (const auto& [ext, type] : kTypes)
    if (EndsWithNoCase(name, ext)) return type;
  return "application/octet-stream";
}

void StaticFile(WebRequest& r, std::string_view rest) {
  std::optional<std::string> relative = MenuRelativePath(rest);
  std::optional<std::string> file;
  // A relative path longer than 252 characters never reaches FileInside; file stays empty and the
  // request ends in the 404 below.
  if (relative && relative->size() + 9 <= kMaxStaticPath)
    file = FileInside(WebAdminDir(), *relative);
  std::string content;
  // The whole file is read into memory before the head is sent, which keeps Content-Length exact.
  if (!file || !fs::ReadFile(*file, &content).ok()) {
    // Logs the relative path, or an empty name when MenuRelativePath gave none.
    core::DebugLinef(kSource, "Not found:  %s", relative.value_or("").c_str());
    r.connection.SendData("HTTP/1.0 404 Not Found\r\n\r\n");
    return;
  }
  r.connection.SendData(
      "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(StaticContentType(*file)) +
      "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
  r.connection.SendData(content);
}

}  // namespace

void HandleAdminRequest(WebRequest& r) {
  // AdminGate answers a refused request itself.
  if (!AdminGate(r).access) return;
  std::string path = PathOnly(r.path);
  // Drops the six characters of "/ADMIN"; the min keeps substr in range for a shorter path.
  std::string_view rest = std::string_view(path).substr(std::min<size_t>(path.size(), 6));
  // Keys are upper case because the lookup key is upper-cased. "/ADMIN" gives the key "" and
  // "/ADMIN/" gives "/", and both reach the index.
  static const std::map<std::string, std::function<void(WebRequest&)>, std::less<>> kPages = {
      {"/SMSUSERS", AccountsPage},
      {"/USERS", MmscUsersPage},
      {"/LOGFILES", LogFilesPage},
      {"/STATUS", StatusPage},
      {"/XMLSTATUS",
       [](WebRequest& q) { SendDocument(q, "application/xml", StatusXml(CollectStatus())); }},
      {"/STATUS.JSON",
       [](WebRequest& q) { SendDocument(q, "application/json", StatusJson(CollectStatus())); }},
      {"/MESSAGES", MessagesPage},
      {"/MESSAGES.JSON",
       [](WebRequest& q) { SendDocument(q, "application/json", MessagesJson(q)); }},
      {"/MESSAGE", MessagePage},
      {"", IndexPage},
      {"/", IndexPage},
  };
  std::string key(rest);
  // Page names match without regard to case: "/admin/status" finds "/STATUS".
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (auto it = kPages.find(key); it != kPages.end()) {
    it->second(r);
    return;
  }
  if (!rest.starts_with('/')) {  // "/ADMINX": not ours
    SendNotFound(r.connection);
    return;
  }
  // Static files receive rest in its original case.
  StaticFile(r, rest);
}

void HandleMetricsRequest(WebRequest& r) {
  if (!MetricsAddressGate(r)) return;
  // Status is collected anew on each request.
  std::string body = StatusMetrics(CollectStatus());
  r.connection.SendData(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Cache-Control: no-cache\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  r.connection.SendData(body);
}

}  // namespace kel::http
