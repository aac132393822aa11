/*
 * Builds every generated HTTP answer: markup and URL escaping, the shared HTML head with its
 * no-cache lines, fixed error and status pages, redirects, and the result page. Each Send function
 * writes straight to the connection in order: status line, headers, blank line, then the body.
 * Pages built on StatusFor send 200 to requests whose browser flag is set and the given error
 * status to the rest.
 */
#include "service/http/server/pages.h"

#include <cctype>

#include "platform/text.h"
#include "service/core/log.h"
#include "service/http/send/result_template.h"
#include "service/http/server/menu.h"

namespace kel::http {

// Checks exactly the five characters EscapeMarkup replaces, so a false result means HtmlEscape
// would return the text unchanged.
bool NeedsHtmlEscape(std::string_view text) {
  for (char c : text)
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') return true;
  return false;
}

std::string EscapeMarkup(std::string_view text, const MarkupRules& rules) {
  using Controls = MarkupRules::Controls;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned value keeps bytes of 128 and above out of the control test below.
    auto u = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += rules.apostrophe;
    } else if (u < 32 && (rules.controls == Controls::kBlankAll ||
                          (rules.controls == Controls::kBlankButLineBreaks && c != '\t' &&
                           c != '\n' && c != '\r'))) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) { return EscapeMarkup(text); }

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      // Each other byte becomes '%' and two upper-case hex digits: a blank (32 = 0x20) gives
      // "%20", and 'é' in UTF-8 gives "%C3%A9".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void SendErrorPage(Connection& c, std::string_view status, std::string_view title,
                   std::string_view heading, std::string_view message) {
  SendHtmlHead(c, status);
  // The title and heading are sent as given; only the message is escaped.
  c.SendLine("<HTML><HEAD><TITLE>");
  c.SendLine(title);
  c.SendLine("</TITLE></HEAD><BODY><H1>");
  c.SendLine(heading);
  c.SendLine("</H1>");
  c.SendLine(HtmlEscape(message));
  c.SendLine("</BODY></HTML>");
}

namespace {

// An expiry date in the past together with no-cache keeps clients from reusing the page.
constexpr std::string_view kNoCacheLines =
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n";

}  // namespace

void SendNoCache(Connection& c) { c.SendData(kNoCacheLines); }

void SendHtmlHead(Connection& c, std::string_view status_line) {
  // The status line comes without its CRLF; the next write supplies it.
  c.SendData(status_line);
  c.SendData("\r\nContent-type: text/html\r\n");
  c.SendData(kNoCacheLines);
  c.SendData("\r\n");
}

std::string_view StatusFor(const WebRequest& r, std::string_view non_browser_status) {
  return r.browser ? std::string_view("HTTP/1.0 200 OK") : non_browser_status;
}

void SendInvalidParameterPage(WebRequest& r, std::string_view message) {
  // The message goes to the log unescaped and into the page escaped.
  core::DebugLine("ThreadProcessConnection", message);
  SendErrorPage(r.connection, StatusFor(r, "HTTP/1.0 400 Bad Request"), "Invalid Parameter",
                "Error:  Invalid Parameter", message);
}

void SendQuotaPage(WebRequest& r, std::string_view message) {
  core::DebugLine("ThreadProcessConnection", message);
  SendErrorPage(r.connection, StatusFor(r, "HTTP/1.0 403 Forbidden"), "Message Quota Exceeded",
                "Error:  Message Quota Exceeded", message);
}

void SendUnknownRequestPage(WebRequest& r) {
  Connection& c = r.connection;
  SendHtmlHead(c, StatusFor(r, "HTTP/1.0 400 Bad Request"));
  c.SendLine("<HTML><HEAD><TITLE>Unknown Request</TITLE></HEAD><BODY>");
  c.SendLine("<H1>Error: No valid parameters specified, menu not enabled</H1>");
  c.SendLine("</BODY></HTML>");
}

void SendNotFound(Connection& c) {
  // A 404 has headers but no body; the blank line ends the head.
  c.SendLine("HTTP/1.0 404 Not Found");
  c.SendLine("");
}

void SendForbidden(Connection& c, std::string_view body_text) {
  c.SendLine("HTTP/1.0 403 Forbidden");
  c.SendLine("Content-type: text/html");
  c.SendLine("");
  c.SendLine("<HTML><HEAD><TITLE>Connection not allowed</TITLE></HEAD>");
  c.SendLine("<BODY>");
  c.SendLine(HtmlEscape(body_text));
  c.SendLine("</BODY></HTML>");
}

void SendAuthorizationRequired(Connection& c, std::string_view realm) {
  c.SendLine("HTTP/1.0 401 Authorization Required");
  // The realm is placed inside the quotes as given.
  c.SendLine("WWW-Authenticate: Basic realm=\"" + std::string(realm) + "\"");
  c.SendLine("Content-type: text/html");
  c.SendLine("");
  c.SendLine("<HTML><HEAD><TITLE>Authorization failed</TITLE></HEAD>");
  c.SendLine("<BODY><PRE>");
  c.SendLine("Invalid username and password, or your web browser does not support authentication.");
  c.SendLine("</PRE></BODY></HTML>");
}

void SendTooLarge(Connection& c) {
  c.SendLine("HTTP/1.0 413 Request Entity Too Large");
  c.SendLine("Content-type: text/html");
  c.SendLine("");
  c.SendLine("<HTML><HEAD><TITLE>Request Entity Too Large</TITLE></HEAD>");
  c.SendLine("<BODY>The request is larger than this server accepts.</BODY></HTML>");
}

void SendBusy(Connection& c) {
  c.SendLine("HTTP/1.0 503 Service Unavailable");
  c.SendLine("Content-type: text/html");
  c.SendLine("");
  c.SendLine("<HTML><HEAD><TITLE>Service Unavailable</TITLE></HEAD>");
  c.SendLine("<BODY>Too many connections, please try again later.</BODY></HTML>");
}

void SendRedirect(Connection& c, std::string_view location) {
  // Content-length 0 and Connection: close tell the client the answer has no body.
  c.SendData("HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: ");
  c.SendData(location);
  c.SendData("\r\nConnection: close\r\n\r\n");
}

void SendResultPage(WebRequest& r, std::string_view continue_url,
                    const std::vector<std::string>& entries) {
  Connection& c = r.connection;
  // The URL is escaped only when it holds a markup character; otherwise the original view is used
  // without a copy.
  std::string escaped = NeedsHtmlEscape(continue_url) ? HtmlEscape(continue_url) : "";
  std::string_view link = escaped.empty() ? continue_url : escaped;
  // The function-local static is built on the first call; when Current() returns null the built-in
  // page below is sent instead.
  static ResultTemplate page(ProgramHtmlDir() + "SUBMITOK.HTM", 1000);
  std::shared_ptr<const ResultTemplate::Parsed> parsed = page.Current();
  SendHtmlHead(c, "HTTP/1.0 200 OK");
  if (parsed) {
    parsed->Send(c, link, entries);
    return;
  }
  c.SendLine("<HTML>");
  c.SendLine("<HEAD><TITLE>Message Submitted</TITLE></HEAD>");
  c.SendLine("<BODY>");
  c.SendLine("<p>Message Submitted<p>");
  c.SendLine("<a href=\"" + std::string(link) + "\">Continue</a>");
  // Entries are escaped here, while the continue link was already escaped above.
  for (const std::string& entry : entries) c.SendLine("<br>" + HtmlEscape(entry));
  c.SendLine("<p>");
  c.SendLine("</BODY></HTML>");
}

}  // namespace kel::http
