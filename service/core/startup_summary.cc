/*
 * Gathers what an operator needs to know after start-up and reports it. CurrentStartupState fills
 * a StartupState from the open listeners, settings, bound libraries and connection names.
 * StartupSummary turns that state into text lines without touching anything else.
 * ReportStartupSummary writes each line to the debug log or standard output and joins all lines
 * into one information event.
 */
#include "service/core/startup_summary.h"

#include <cstdio>

#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/connection_names.h"
#include "service/core/log.h"
#include "service/core/report_event.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

std::string Where(const StartupState::Port& p) {
  std::string address = p.address.empty() ? "0.0.0.0" : p.address;
  std::string text = address + ":" + std::to_string(p.port);
  if (p.address.empty()) text += " (all interfaces)";
  return text;
}

// Port 0 means not open. With both ports open the text is "listening on A, TLS on B". With only
// TLS it is "TLS listening on B", and with neither it is empty.
std::string Listening(const StartupState::Port& plain, const StartupState::Port& tls) {
  std::string text;
  if (plain.port) text = "listening on " + Where(plain);
  if (tls.port) text += (text.empty() ? "TLS listening on " : ", TLS on ") + Where(tls);
  return text;
}

}  // namespace

std::vector<std::string> StartupSummary(const StartupState& s) {
  std::vector<std::string> lines;
  lines.push_back("Web server: " + Listening(s.web, s.web_tls) + "; web login " +
                  (s.web_auth ? "on (WebAuth=Yes: requests need an account's credentials)"
                              : "off (WebAuth=No: anyone who reaches the port may send)"));
  if (s.connections.empty()) {
    lines.push_back("Connections: none: messages will wait in the queue");
  } else {
    std::string names;
    for (const std::string& n : s.connections) names += (names.empty() ? "" : ", ") + n;
    lines.push_back("Connections: " + std::to_string(s.connections.size()) + " configured (" +
                    names + ")");
  }
  if (s.smpp.port || s.smpp_tls.port) {
    lines.push_back("SMPP server: on, " + Listening(s.smpp, s.smpp_tls));
  } else {
    // When neither SMPP port is open, the reason given depends on whether libpdulink.so is bound.
    lines.push_back(s.smpp_library ? "SMPP server: off (no SMPPPort open)"
                                   : "SMPP server: off (libpdulink.so not loaded)");
  }
  lines.push_back(s.admin_user.empty()
                      ? "Administration: off (set AdminUser and AdminPassword, or run relaycfg "
                        "/SETADMINPASSWORD name)"
                      : "Administration: on for " + s.admin_user + " (/ADMIN, /PROVISION)");
  lines.push_back("Data root: " + s.data_root);
  return lines;
}

StartupState CurrentStartupState(StartupState::Port web, StartupState::Port web_tls,
                                 StartupState::Port smpp, StartupState::Port smpp_tls) {
  StartupState s;
  s.web = std::move(web);
  s.web_tls = std::move(web_tls);
  s.smpp = std::move(smpp);
  s.smpp_tls = std::move(smpp_tls);
  s.web_auth = MainBool("WebAuth", false);
  s.smpp_library = Libraries().Bound(ProtocolLibrary::kPdulink);
  bool previous_present = true;
  // Scans at least numbers 1 to 201, then goes on while the number before was present. With names
  // at 1 to 3 and at 205, the scan stops after 201 and misses 205. If 201 is present, it continues
  // until the first gap.
  for (unsigned n = 1; n <= 201 || previous_present; ++n) {
    std::optional<std::string> name = ConnectionNameAt(n);
    previous_present = name.has_value();
    if (name) s.connections.push_back(*name);
  }
  // A name that is all blanks trims to empty, so the summary shows administration as off.
  s.admin_user = std::string(TrimBlanks(MainKey("AdminUser")));
  s.data_root = userstore::DataRoot();
  return s;
}

void ReportStartupSummary(const StartupState& state) {
  std::string event;
  for (const std::string& line : StartupSummary(state)) {
    // Each line goes either to the debug log or through printf, never both.
    if (DebugWanted()) {
      DebugLine("main", line);  // also copied to standard output
    } else {
      std::printf("%s\n", line.c_str());
    }
    // Each line ends with a period, and the lines are joined by two spaces into a single event
    // text, such as "Web server: ….  Connections: …."
    event += (event.empty() ? "" : "  ") + line + ".";
  }
  // Flushes so the printed lines show up at once even when output is buffered.
  std::fflush(stdout);
  ReportEvent(EventType::kInformation, event);
}

}  // namespace kel::core
