/*
 * Loads an administration page template from the WEBADMIN/ folder under the program's HTML
 * directory, replaces its "@@Name@@" tags with already-escaped values, and sends it after an HTML
 * head. It also supplies the tags shared by every page, and the check that must pass before a
 * posted form changes anything.
 */
#include "service/http/admin/admin_template.h"

#include "platform/files.h"
#include "service/core/log.h"
#include "service/http/admin/admin_access.h"
#include "service/http/server/menu.h"
#include "service/http/server/pages.h"

namespace kel::http::admin {
namespace {

std::string WebAdminDir() { return ProgramHtmlDir() + "WEBADMIN/"; }

}  // namespace

std::string PathOnly(std::string_view path) {
  // find_first_of stops at the first '?' or space, so "/ADMIN/X?a=1" gives "/ADMIN/X"; with
  // neither present, npos makes substr return the whole path.
  return std::string(path.substr(0, path.find_first_of("? ")));
}

void SendTemplate(WebRequest& r, std::string_view name, const Tags& tags) {
  std::string page;
  // The whole file is read into memory first, so a missing or unreadable template sends only a
  // bare 404 status line.
  if (!fs::ReadFile(WebAdminDir() + std::string(name), &page).ok()) {
    core::DebugLinef(kSource, "Not found:  %.*s", static_cast<int>(name.size()), name.data());
    r.connection.SendData("HTTP/1.0 404 File Not Found\r\n\r\n");
    return;
  }
  std::string out;
  out.reserve(page.size());
  for (size_t at = 0; at < page.size();) {
    // Each pass looks for a pair of "@@" markers; once no opening or no closing marker is left,
    // the rest of the page is copied unchanged. For example, "a@@x@@b" with x→"1" gives "a1b".
    size_t open = page.find("@@", at);
    size_t close = open == std::string::npos ? open : page.find("@@", open + 2);
    if (close == std::string::npos) {
      out.append(page, at);
      break;
    }
    auto it = tags.find(page.substr(open + 2, close - open - 2));
    if (it == tags.end()) {
      out.append(page, at, close - at);  // not ours: keep, and look again from the second "@@"
      at = close;
      continue;
    }
    // A known tag's text and both of its markers are replaced, and scanning resumes after the
    // closing marker, so the inserted value is never itself scanned for tags.
    out.append(page, at, open - at).append(it->second);
    at = close + 2;
  }
  SendHtmlHead(r.connection, "HTTP/1.0 200 OK");
  r.connection.SendData(out);
}

Tags CommonTags(const WebRequest& r) {
  // PostURL is the request's own path without its query, HTML-escaped.
  return {{"PostURL", HtmlEscape(PathOnly(r.path))},
          {"QuitURL", "/ADMIN"},
          {"AdminToken", AdminFormToken()}};
}

bool FormRequestGenuine(WebRequest& r) {
  const Params& p = r.params();
  // Both the token and the header check must pass; failing either one refuses the request.
  if (AdminTokenMatches(p.Value("AdminToken", 64)) && !CrossSiteRequest(r.request.headers()))
    return true;
  core::DebugLinef(kSource, "Form request from %s without a valid token refused", r.peer.c_str());
  // The 403 page is sent here, so a caller that gets false only has to return.
  SendErrorPage(r.connection, "HTTP/1.0 403 Forbidden", "Request refused", "Request refused",
                "The form was not sent from this administration site. Reload the page and try "
                "again.");
  return false;
}

}  // namespace kel::http::admin
