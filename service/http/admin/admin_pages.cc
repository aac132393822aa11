/*
 * Routes requests under /ADMIN once the admin gate allows them. The path past the prefix is
 * upper-cased and looked up in a fixed page table; other paths starting with '/' are served as
 * static files from the WEBADMIN folder, and anything else gets 404. Log files are listed from two
 * log directories by name pattern and can be downloaded only under a name from that listing.
 * HandleMetricsRequest serves the collected status as text behind its own address gate.
 */
#include "service/http/admin/admin_pages.h"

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
#include "service/http/admin/admin_access.h"
#include "service/http/admin/admin_messages.h"
#include "service/http/admin/admin_queues.h"
#include "service/http/admin/admin_status.h"
#include "service/http/admin/admin_template.h"
#include "service/http/server/menu.h"
#include "service/http/server/pages.h"
#include "service/http/server/request.h"

namespace kel::http {
namespace {

using admin::CommonTags;
using admin::kParamMax;
using admin::kSource;
using admin::PathOnly;
using admin::SendTemplate;
using admin::Tags;

constexpr size_t kMaxStaticPath = 261;
// File name patterns searched in both the log and the debug log directory.
constexpr std::string_view kLogPatterns[] = {"SMS*.LOG", "*DEBUG.LOG", "MMS*.LOG"};

std::string WebAdminDir() { return ProgramHtmlDir() + "WEBADMIN/"; }

void MmscUsersPage(WebRequest& r) {
  Tags tags = CommonTags(r);
  tags["DefinedUsers"] =
      "MMSC users are not available: the MMSC library is not part of this build.";
  SendTemplate(r, "USERS.HTM", tags);
}

// ---- Log files ----------------------------------------------------------------

std::vector<std::string> LogFileNames() {
  // The set merges both directories' matches, sorts them and keeps one entry for a name found in
  // both.
  std::set<std::string> names;
  for (const std::string& dir : {core::LogDir(), core::DebugLogDir()}) {
    for (std::string_view pattern : kLogPatterns) {
      std::vector<std::string> found;
      if (fs::ListDir(dir, pattern, fs::EntryKind::kFile, &found).ok())
        names.insert(found.begin(), found.end());
    }
  }
  return {names.begin(), names.end()};
}

std::string LogFilePath(const std::string& name) {
  // The log directory is checked before the debug one, so a name present in both resolves to the
  // log directory's file; "" when neither has it.
  for (const std::string& dir : {core::LogDir(), core::DebugLogDir()})
    if (fs::Exists(dir + name)) return dir + name;
  return "";
}

void SendLogFile(WebRequest& r, const std::string& name) {
  std::vector<std::string> listed = LogFileNames();
  std::string path;
  // A name is opened only if it appears in the current listing, so any other name, including one
  // with path parts, gets 404 without a path being built.
  if (std::find(listed.begin(), listed.end(), name) != listed.end()) path = LogFilePath(name);
  UniqueFd fd = path.empty() ? UniqueFd() : fs::OpenFile(path, fs::OpenMode::kRead);
  struct stat st {};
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
  // Copies in 16 KiB blocks, each read capped at what remains of the announced size. A read error
  // or end of file ends the loop early.
  std::string block(16384, '\0');
  uint64_t sent = 0;
  while (sent < size) {
    ssize_t n = ::read(fd.get(), block.data(), std::min<uint64_t>(block.size(), size - sent));
    if (n <= 0) break;
    r.connection.SendData(std::string_view(block.data(), static_cast<size_t>(n)));
    sent += static_cast<uint64_t>(n);
  }
  // A file that shrank meanwhile: pad, so the answer keeps its announced length.
  if (sent < size) r.connection.SendData(std::string(size - sent, ' '));
}

// "512 bytes", "12.1 KiB", "3.0 MiB", "1.2 GiB".
std::string SizeText(uint64_t bytes) {
  // 12390 bytes is 12.099… KiB and prints as "12.1 KiB"; past the last unit, values stay in TiB.
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

void LogFilesPage(WebRequest& r) {
  const Params& p = r.params();
  // A non-empty LogFile parameter downloads that file instead of showing the list.
  if (std::optional<std::string> name = p.Get("LogFile", kParamMax); name && !name->empty()) {
    SendLogFile(r, *name);
    return;
  }
  std::string rows;
  for (const std::string& name : LogFileNames()) {
    std::string path = LogFilePath(name);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    rows += "<tr class=\"logfile\"><td class=\"name\"><a href=\"/ADMIN/LOGFILES?LogFile=" +
            HtmlEscape(UrlEncode(name)) + "\">" + HtmlEscape(name) +
            "</a></td><td class=\"size\" title=\"" + std::to_string(st.st_size) + " bytes\">" +
            SizeText(static_cast<uint64_t>(st.st_size)) + "</td><td class=\"date\">" +
            HtmlEscape(LocalTimeText(st.st_mtime)) + "</td></tr>\r\n";
  }
  Tags tags = CommonTags(r);
  // With no files, one placeholder row spans the three columns.
  tags["LogFileList"] = rows.empty() ? "<tr><td colspan=\"3\">No log files</td></tr>" : rows;
  SendTemplate(r, "LOGFILES.HTM", tags);
}

// ---- Status documents -----------------------------------------------------------

void SendDocument(WebRequest& r, std::string_view type, const std::string& body) {
  // Headers ask clients not to reuse a cached copy, and the exact Content-Length comes from the
  // finished body.
  r.connection.SendData("HTTP/1.0 200 OK\r\nContent-Type: " + std::string(type) +
                        "\r\nExpires: Tue, 01 Jan 1980 12:00 GMT\r\nCache-Control: "
                        "max-age=0\r\nCache-Control: must-revalidate\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n");
  r.connection.SendData(body);
}

// ---- Index and static files -----------------------------------------------------

void IndexPage(WebRequest& r) {
  // A POST whose AdminSelectOption matches one of these pages, in any case, is redirected to it
  // with 303; any other option falls through to the index page.
  if (IsPost(r.request.request_line())) {
    std::string option = r.params().Value("AdminSelectOption", 32);
    for (std::string_view page : {"SMSUSERS", "USERS", "LOGFILES", "STATUS", "FAILED"}) {
      if (!EqualsNoCase(option, page)) continue;
      r.connection.SendData("HTTP/1.0 303 See Other\r\nLocation: /ADMIN/" + std::string(page) +
                            "\r\nContent-length: 0\r\n\r\n");
      return;
    }
  }
  SendTemplate(r, "INDEX.HTM", CommonTags(r));
}

// The extension is matched case-insensitively on the resolved file name; unknown ones are sent as
// binary data.
std::string_view StaticContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".htm", "text/html"},      {".html", "text/html"},   {".css", "text/css"},
      {".js", "text/javascript"}, {".png", "image/png"},    {".gif", "image/gif"},
      {".jpg", "image/jpeg"},     {".ico", "image/x-icon"}, {".txt", "text/plain"},
      {".xml", "application/xml"}};
  for (const auto& [ext, type] : kTypes)
    if (EndsWithNoCase(name, ext)) return type;
  return "application/octet-stream";
}

void StaticFile(WebRequest& r, std::string_view rest) {
  // MenuRelativePath and FileInside must both succeed within the length limit; otherwise the
  // answer is 404, as it is when the file cannot be read.
  std::optional<std::string> relative = MenuRelativePath(rest);
  std::optional<std::string> file;
  if (relative && relative->size() + 9 <= kMaxStaticPath)
    file = FileInside(WebAdminDir(), *relative);
  std::string content;
  if (!file || !fs::ReadFile(*file, &content).ok()) {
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
  // When the gate denies access, this handler sends nothing further.
  if (!AdminGate(r).access) return;
  std::string path = PathOnly(r.path);
  // Drops the six-character "/ADMIN" prefix; "/ADMIN" itself leaves "" and maps to the index.
  std::string_view rest = std::string_view(path).substr(std::min<size_t>(path.size(), 6));
  // Built once on first use; std::less<> allows lookups without building a separate key type.
  static const std::map<std::string, std::function<void(WebRequest&)>, std::less<>> kPages = {
      {"/SMSUSERS", admin::AccountsPage},
      {"/USERS", MmscUsersPage},
      {"/LOGFILES", LogFilesPage},
      {"/STATUS", admin::StatusPage},
      {"/FAILED", admin::FailedMessagesPage},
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
  // The key is upper-cased so "/admin/status.json" finds "/STATUS.JSON", while static files keep
  // the path's own case.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (auto it = kPages.find(key); it != kPages.end()) {
    it->second(r);
    return;
  }
  // A rest such as "X" from "/ADMINX" matches no page and is not under the folder.
  if (!rest.starts_with('/')) {  // "/ADMINX": not ours
    SendNotFound(r.connection);
    return;
  }
  StaticFile(r, rest);
}

// Sends nothing when the address gate refuses; otherwise sends the status as text with an exact
// length and no caching.
void HandleMetricsRequest(WebRequest& r) {
  if (!MetricsAddressGate(r)) return;
  std::string body = StatusMetrics(CollectStatus());
  r.connection.SendData(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Cache-Control: no-cache\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  r.connection.SendData(body);
}

}  // namespace kel::http
