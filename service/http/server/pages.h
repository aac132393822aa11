// The generated pages of the web server and the send interface: every answer
// that is not a menu file. Texts are fixed; values that come from the request
// are HTML-escaped. Generated pages carry no Content-length: closing the
// connection ends them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/server/connection.h"
#include "service/http/server/web_request.h"

namespace kel::http {

// Escapes the five markup characters (& < > " '), one rule for every page and
// document the server writes; what differs between formats is data.
struct MarkupRules {
  std::string_view apostrophe = "&#39;";  // XML documents: "&apos;"
  enum class Controls : uint8_t {
    kKeep,                // HTML pages
    kBlankButLineBreaks,  // XML 1.0: all but tab, CR and LF become blanks
    kBlankAll,            // one-line values: every control becomes a blank
  } controls = Controls::kKeep;
};
std::string EscapeMarkup(std::string_view text, const MarkupRules& rules = {});

// EscapeMarkup with the HTML rules.
std::string HtmlEscape(std::string_view text);
// The text holds a character that HtmlEscape changes.
bool NeedsHtmlEscape(std::string_view text);
// Percent-encodes every byte but letters, digits and "-_.~", for a query value.
std::string UrlEncode(std::string_view text);

// Status line, "Content-type: text/html", the no-cache block, blank line.
void SendHtmlHead(Connection& c, std::string_view status_line);
void SendNoCache(Connection& c);
// The head above, then the title, heading and (escaped) message as a page.
void SendErrorPage(Connection& c, std::string_view status, std::string_view title,
                   std::string_view heading, std::string_view message);

// "HTTP/1.0 200 OK" for a browser, else the given status.
std::string_view StatusFor(const WebRequest& r, std::string_view non_browser_status);

void SendInvalidParameterPage(WebRequest& r, std::string_view message);
void SendQuotaPage(WebRequest& r, std::string_view message);
void SendUnknownRequestPage(WebRequest& r);
void SendNotFound(Connection& c);
void SendForbidden(Connection& c, std::string_view body_text);
void SendAuthorizationRequired(Connection& c, std::string_view realm);
void SendTooLarge(Connection& c);
void SendBusy(Connection& c);
void SendRedirect(Connection& c, std::string_view location);

// The result page: html/SUBMITOK.HTM filled in when present, else the
// built-in page; one line per entry.
void SendResultPage(WebRequest& r, std::string_view continue_url,
                    const std::vector<std::string>& entries);

}  // namespace kel::http
