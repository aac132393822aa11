// What the administration pages share: the HTML templates of the WEBADMIN/
// folder with "@@Tag@@" tags replaced by values that are already escaped,
// the tags every page has, and the check that a form was posted from this
// site. Declared here for the page files of the administration site
// (admin_pages.cc, admin_accounts.cc, admin_status_page.cc); called on web
// connection threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "service/http/server/web_request.h"

namespace kel::http::admin {

inline constexpr const char* kSource = "ProcessAdminRequest";
inline constexpr size_t kParamMax = 1024;

using Tags = std::map<std::string, std::string>;  // tag name -> HTML (escaped)

// The path of a request path without its query.
std::string PathOnly(std::string_view path);
// Sends the template with every "@@Tag@@" of `tags` replaced; a missing
// template answers 404.
void SendTemplate(WebRequest& r, std::string_view name, const Tags& tags);
// "PostURL", "QuitURL" and "AdminToken".
Tags CommonTags(const WebRequest& r);
// True when a state-changing POST may go on (it carries the form token and
// no browser says another site's page made it); answers the refusal itself.
bool FormRequestGenuine(WebRequest& r);

// The pages kept in files of their own.
void AccountsPage(WebRequest& r);        // /ADMIN/SMSUSERS
void StatusPage(WebRequest& r);          // /ADMIN/STATUS
void FailedMessagesPage(WebRequest& r);  // /ADMIN/FAILED

}  // namespace kel::http::admin
