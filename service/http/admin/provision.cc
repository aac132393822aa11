/*
 * Serves the plain-text provisioning requests. It first refuses cross-site requests and anything
 * the administrator gate rejects, then dispatches on the Type parameter. Virtual-link addresses
 * are written to the [SDKLink] INI section here, while SMS account actions go to
 * ApplyAccountAction. Every outcome passes through Answer, which turns an error text and a status
 * into the status line and the OK or ERROR body.
 */
#include "service/http/admin/provision.h"

#include <cctype>

#include "platform/net.h"
#include "platform/text.h"
#include "service/core/ip_filter.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/http/admin/admin_access.h"
#include "service/http/admin/sms_accounts.h"
#include "service/http/server/pages.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

constexpr size_t kParamMax = 1024;
constexpr const char* kSource = "ProcessAdminRequest";
constexpr const char* kIniFailure = "Unable to update RELAYCFG.INI";

struct ActionName {
  std::string_view name;
  AccountAction action;
};
// The AdminAction names accepted for Type=SMS; HandleProvisionRequest compares them
// case-insensitively.
constexpr ActionName kActions[] = {
    {"Add", AccountAction::kAdd},
    {"Modify", AccountAction::kModify},
    {"Delete", AccountAction::kDelete},
    {"CreditCheck", AccountAction::kCreditCheck},
};

// Any status not listed, including the 0 that marks a fault of the request itself, becomes 400.
std::string_view StatusLine(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.0 200 OK";
    case 404:
      return "HTTP/1.0 404 Not Found";
    case 409:
      return "HTTP/1.0 409 Conflict";
    case 500:
      return "HTTP/1.0 500 Internal Server Error";
    default:
      return "HTTP/1.0 400 Bad Request";
  }
}

// "OK" (and the balance) with 200, or "ERROR" and its text with the status
// the refusal deserves (400 unless given), so a caller that looks only at the
// status still sees the failure.
void Answer(WebRequest& r, const std::string& error, std::optional<int64_t> credits = {},
            int status = 0) {
  Connection& c = r.connection;
  // Success is decided by the empty error text alone, and status is then ignored; for example,
  // error "Missing PhoneNumber in request" with status 0 sends 400.
  c.SendLine(StatusLine(error.empty() ? 200 : status));
  c.SendData(
      "Content-Type: text/plain\r\nExpires: Tue, 01 Jan 1980 1:00:00 "
      "GMT\r\nCache-Control: no-cache\r\n\r\n");
  if (!error.empty()) {
    core::DebugLine(kSource, "Provisioning: " + error);
    c.SendLine("ERROR");
    c.SendLine(error);
    return;
  }
  c.SendLine("OK");
  if (credits) c.SendLine("Credits=" + std::to_string(*credits));
}

// Accepts 1 to 50 letters, digits or the characters + - . * #, which keeps '=', ';', brackets and
// line breaks out of the key written to [SDKLink].
bool ValidLinkNumber(std::string_view number) {
  if (number.empty() || number.size() > 50) return false;
  for (char c : number)
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("+-.*#").find(c) == std::string_view::npos)
      return false;
  return true;
}

// Returns "" on success or an error text. The caller recognises a 500 only by comparing against
// kIniFailure, so write failures must return exactly that text.
std::string RegisterLink(WebRequest& r, const Params& p) {
  if (!core::MainBool("SDKLinkEnabled", false))
    return "SDKLink not enabled.  Add SDKLinkEnabled=Yes under [RELAYCFG] header of "
           "RELAYCFG.INI";
  std::string action = p.Value("Action", kParamMax);
  std::string number = p.Value("PhoneNumber", kParamMax);
  bool store = EqualsNoCase(action, "Add") || EqualsNoCase(action, "Modify");
  if (!store && !EqualsNoCase(action, "Delete"))
    return "Unsupported request (invalid or missing Action)";
  if (number.empty()) return "Missing PhoneNumber in request";
  if (!ValidLinkNumber(number)) return "Invalid PhoneNumber " + number;
  // Delete passes a null value in place of an address and needs neither IPAddress nor IPPort.
  if (!store) {
    if (!SMSIniWriteProfileString("SDKLink", number.c_str(), nullptr)) return kIniFailure;
    return "";
  }
  std::string address = p.Value("IPAddress", kParamMax);
  // Without IPAddress, the requesting peer's own address is used; without IPPort, its source port.
  // This lets a client register itself.
  if (address.empty()) address = r.peer;
  if (!core::ParseIpv4(address)) return "Invalid IPAddress " + address;
  std::string port = p.Value("IPPort", kParamMax);
  if (port.empty()) {
    // A zero port is treated as unavailable, which leaves port empty and leads to the missing-port
    // error below.
    uint16_t peer_port = net::PeerPort(r.connection.fd());
    if (peer_port != 0) port = std::to_string(peer_port);
  }
  if (port.empty()) return "Missing IP Port number (IPPort) in request";
  uint16_t parsed = 0;
  // Port 0 is refused even though it parses. The stored value prints the port from its parsed
  // number, so "0080" is stored as "host:80".
  if (!core::ParsePort(port, &parsed) || parsed == 0) return "Invalid IPPort " + port;
  std::string value = address + ":" + std::to_string(parsed);
  if (!SMSIniWriteProfileString("SDKLink", number.c_str(), value.c_str())) return kIniFailure;
  return "";
}

}  // namespace

void HandleProvisionRequest(WebRequest& r) {
  // The cross-site check runs before the gate, so such a request is refused before any credential
  // is looked at.
  if (CrossSiteRequest(r.request.headers())) {
    core::DebugLinef(kSource, "Cross-site request from %s refused", r.peer.c_str());
    SendForbidden(r.connection, "ERROR:  Requests from other sites' pages are not accepted.");
    return;
  }
  if (!AdminGate(r).access) return;
  const Params& p = r.params();
  std::string type = p.Value("Type", kParamMax);
  if (EqualsNoCase(type, "SDKLink")) {
    std::string error = RegisterLink(r, p);
    // Register failures other than the INI write are the request's own fault and get 400.
    Answer(r, error, {}, error == kIniFailure ? 500 : 400);
    return;
  }
  if (EqualsNoCase(type, "MMS")) {
    // No status is given, so this answers 400.
    Answer(r, "MMSC users are not available: the MMSC library is not part of this build");
    return;
  }
  if (!EqualsNoCase(type, "SMS")) {
    Answer(r, type.empty() ? std::string("Unsupported request (no Type parameter)")
                           : "Unsupported request (unknown Type " + type +
                                 "; SMS, MMS or SDKLink expected)");
    return;
  }
  std::string action = p.Value("AdminAction", kParamMax);
  // The first name that matches case-insensitively selects the action; the account result's
  // status, which is 0 for request faults, goes straight to Answer.
  for (const ActionName& a : kActions) {
    if (!EqualsNoCase(action, a.name)) continue;
    AccountResult result = ApplyAccountAction(a.action, p);
    Answer(r, result.error, result.credits, result.status);
    return;
  }
  Answer(r, "Unsupported request (invalid or missing AdminAction)");
}

}  // namespace kel::http
