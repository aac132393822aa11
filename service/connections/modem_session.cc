// Opening, initialising and keeping a modem connection; sending is in
// modem_send.cc, reading the modem's storage in modem_poll.cc.
#include "service/connections/modem_session.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/connections/session_loop.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr int kInitWait = 30;
// An idle Serve loop tests the modem once every minute.
constexpr uint32_t kTestEveryMs = 60000;
// Serve pauses this long between passes unless a poll or an acknowledgement is due.
constexpr uint32_t kPassPauseMs = 1000;
constexpr int kMaxNumberedCommands = 1000;

constexpr LinkTexts kModemTexts{
    .library_missing = "",
    .socket_error = "",
    .local_bind_failed = "",
    .local_bound = "",
    .connect_failed =
        "Modem Failure -- Unable to access modem, ensure that it is powered on and passes "
        "diagnostic tests.",
    .tls_failed = "",
    .login_failed = "",
    .connected = "Modem connection OK",
};

// Returns everything up to the first comma, or the whole text when there is no comma.
std::string FirstField(const std::string& text) { return text.substr(0, text.find(',')); }

// The value after "+CFUN:" ("" when absent).
std::string CfunValue(const std::string& answer) {
  // Returns the single character after "+CFUN:" and any spaces: "+CFUN: 1" gives "1".
  size_t at = answer.find("+CFUN:");
  if (at == std::string::npos) return "";
  at += 6;
  while (at < answer.size() && answer[at] == ' ') ++at;
  return answer.substr(at, 1);
}

}  // namespace

ModemSession::ModemSession(ConnectionState& state)
    : s_(state),
      settings_(LoadModemSettings(state.config, state.name)),
      route_name_(state.config.Connection(state.name, "RouteName", "", 149)),
      port_(state.config, state.name, LoadModemGlobals(state.config)) {
  // receiver_ holds what the StoreModem* functions need. The handler sends every indication the
  // port takes out to OnIndication.
  receiver_.connection = state.name;
  receiver_.own_number = FirstField(settings_.phone_number);
  receiver_.old_receipt_format = ParseBool(state.config.Main("OldModemReceiptFormat", "No", 9));
  receiver_.decode.check_invalid_status_report =
      !ParseBool(state.config.Main("DisableInvalidStatusReportCheck", "No", 9));
  receiver_.decode.alpha_sender_length_in_octets =
      ParseBool(state.config.Connection(state.name, "AlphaSenderAddressBug", "No", 9));
  port_.set_indication_handler([this](const Indication& ind) { OnIndication(ind); });
}

// "ModemHardResetAfterError" must be on in [RELAYCFG] and for the connection.
bool ModemSession::HardResetEnabled() const {
  // An empty per-connection setting defers to the global switch alone.
  const std::string& own = settings_.hard_reset_after_error;
  return LoadModemGlobals(s_.config).hard_reset && (own.empty() || ParseBool(own));
}

const LinkTexts& ModemSession::texts() const { return kModemTexts; }

LinkTarget ModemSession::Target() const {
  LinkTarget t;
  t.transport = LinkTransport::kOwn;
  t.host = s_.name;
  return t;
}

std::string ModemSession::ErrorText(int32_t code) const {
  (void)code;
  return init_error_;
}

int32_t ModemSession::Connect(const Link& link, const std::string& host, uint32_t port) {
  (void)link, (void)host, (void)port;
  // Connect only opens the port. All AT setup happens in Login through Initialise; 0 means success
  // and 1 failure.
  core::DebugLinef(kSource, "Re-initializing modem:  %s ...", s_.name.c_str());
  return port_.Open(HardResetEnabled()) ? 0 : 1;
}

int32_t ModemSession::Login(const Link& link) {
  (void)link;
  init_error_ = Initialise();
  if (!init_error_.empty()) return 1;
  core::DebugLinef(kSource, "Modem initialization complete:  %s", s_.name.c_str());
  // Both timers restart, so no idle test or timed poll fires at once. poll_due_ makes the first
  // pass read the modem's storage when receiving is on.
  last_test_ = last_poll_ = TickMs();
  poll_due_ = settings_.receive_sms;
  return 0;
}

void ModemSession::Drop(const Link& link) {
  (void)link;
  // AT+CNMI=0,0 turns off the direct delivery that InitReceiving switched on. It is sent only when
  // that happened and the port still works.
  if (port_.open() && !port_.broken() && close_cnmi_) (void)port_.Command("AT+CNMI=0,0\r", 5);
  close_cnmi_ = false;
  port_.Close();
}

void ModemSession::SendNumbered(const char* key) {
  // Commands named key1, key2, and so on are sent until the first missing name or 1000. A failed
  // write skips to the next number, and a missing answer is only logged.
  for (int n = 1; n <= kMaxNumberedCommands && !core::StopRequested(); ++n) {
    std::string name = key + std::to_string(n);
    std::string command = s_.config.Connection(s_.name, name, "", 499);
    if (command.empty()) break;
    if (!port_.Write(command + "\r")) {
      core::DebugLinef(kSource, "Error sending command: %s", name.c_str());
      continue;
    }
    if (port_.WaitOk(kInitWait).empty())
      core::DebugLinef(kSource, "Error waiting for response to command: %s", name.c_str());
  }
}

void ModemSession::CheckFunctionality() {
  std::string answer;
  (void)port_.Command("AT+CFUN?\r", kInitWait, &answer);
  // Only a reported "0" is switched to full functionality.
  if (CfunValue(answer) == "0" && port_.Command("AT+CFUN=1\r", kInitWait))
    core::DebugLine(kSource, "modem set for full functionality");
}

std::string ModemSession::Initialise() {
  // Every mode flag is reset, so a re-initialisation starts in PDU mode with no acknowledgement
  // pending.
  text_mode_ = phase2_ = wavecom_ = close_cnmi_ = ack_due_ = false;
  port_.set_text_mode(false);
  // These per-session copies may be overridden below when the modem identifies itself.
  send_extra_cr_ = settings_.send_extra_cr;
  delay_after_send_ = settings_.delay_after_send;
  smsc_ = settings_.smsc;
  CheckFunctionality();
  if (!settings_.pin.empty()) {
    std::string answer;
    (void)port_.Command("AT+CPIN?\r", 5, &answer);
    // The PIN is sent only when the SIM does not already answer READY. Neither reply is checked.
    if (answer.find("READY") == std::string::npos) {
      (void)port_.Command("AT+CPIN=\"" + settings_.pin + "\"\r", kInitWait, nullptr,
                          /*secret=*/true);
      (void)port_.Command("AT+CPIN?\r", 25);
    }
  }
  SendNumbered("CommandPreInit");
  // ATZ and ATE0V1 must both answer OK. ATE0V1 turns echo off and verbose result codes on, so the
  // answers hold "OK" as IsOk expects.
  if (!port_.Write("ATZ\r")) return "Modem Failure -- Unable to send initial command to modem";
  if (!IsOk(port_.WaitOk(kInitWait)))
    return "Modem Failure -- Error waiting for initial response from modem";
  if (!port_.Write("ATE0V1\r"))
    return "Modem Failure -- Unable to send initialization command to modem";
  if (!IsOk(port_.WaitOk(kInitWait)))
    return "Modem Failure -- Error waiting for initialization response from modem";
  std::string id;
  (void)port_.Command("ATI0\r", kInitWait, &id);
  if (id.find("WAVECOM") != std::string::npos) wavecom_ = true;
  // Nokia modems get an extra CR and a 7.5 second delay after sending, unless the connection sets
  // those keys itself.
  if (id.find("Nokia") != std::string::npos) {
    if (!s_.config.HasKey(core::SectionForConnection(s_.name), "ModemSendExtraCR"))
      send_extra_cr_ = true;
    if (!s_.config.HasKey(core::SectionForConnection(s_.name), "DelayAfterSend"))
      delay_after_send_ = 7500;
  }
  // Functionality is checked again because ATZ ran after the first check.
  CheckFunctionality();
  std::string failure = InitSmsService();
  // The message format is set only once the SMS service is accepted.
  if (failure.empty()) failure = InitMessageFormat();
  if (!failure.empty()) return failure;
  // Problems while setting up receiving do not fail the initialisation.
  if (settings_.receive_sms) InitReceiving();
  if (EqualsNoCase(settings_.sms_access, "GPRS")) {
    (void)port_.Command("AT+CGATT=1\r", kInitWait);
    (void)port_.Command("AT+CGSMS=2\r", kInitWait);
  } else if (EqualsNoCase(settings_.sms_access, "GSM")) {
    (void)port_.Command("AT+CGSMS=3\r", kInitWait);
  }
  (void)port_.Command("AT+CMEE=1\r", kInitWait);
  SendNumbered("CommandPostInit");
  if (port_.broken()) return "Modem Failure -- Error initializing modem";
  return "";
}

std::string ModemSession::InitSmsService() {
  // The order tried is phase 2+ (when allowed), then 0, then 128, then any "+CSMS:" answer to a
  // query. Failing all of that, it sets CFUN to 1 and retries eight times 5 seconds apart, about
  // 40 seconds, before giving up. phase2_ is what enables AT+CNMA acknowledgements.
  if (settings_.allow_phase2_plus && port_.Command("AT+CSMS=1\r", kInitWait)) {
    phase2_ = true;
    return "";
  }
  if (port_.Command("AT+CSMS=0\r", kInitWait) || port_.Command("AT+CSMS=128\r", kInitWait))
    return "";
  std::string answer;
  (void)port_.Command("AT+CSMS?\r", kInitWait, &answer);
  if (answer.find("+CSMS:") != std::string::npos) {
    if (settings_.allow_phase2_plus && answer.find("+CSMS: 1,") != std::string::npos)
      phase2_ = true;
    return "";
  }
  if (port_.broken()) return "Modem Failure -- Unable to send SMS initialization command to modem";
  (void)port_.Command("AT+CFUN?\r", kInitWait, &answer);
  if (CfunValue(answer) != "1") (void)port_.Command("AT+CFUN=1\r", kInitWait);
  for (int i = 0; i < 8 && !core::StopRequested() && !port_.broken(); ++i) {
    core::SleepUnlessStopping(5000);
    if (settings_.allow_phase2_plus && port_.Command("AT+CSMS=1\r", kInitWait)) {
      phase2_ = true;
      return "";
    }
    if (port_.Command("AT+CSMS=0\r", kInitWait) || port_.Command("AT+CSMS=128\r", kInitWait))
      return "";
  }
  return "Modem Failure -- Modem does not support SMS";
}

std::string ModemSession::InitMessageFormat() {
  // PDU mode is tried first unless text mode is configured. Text mode is used when it is
  // configured or when PDU mode was refused.
  if (!settings_.text_mode && port_.Command("AT+CMGF=0\r", kInitWait)) return "";
  if (port_.Command("AT+CMGF=1\r", kInitWait)) {
    text_mode_ = true;
    port_.set_text_mode(true);
    return "";
  }
  if (port_.broken())
    return "Modem Failure -- Unable to send SMS PDU mode initialization command to modem";
  std::string answer;
  // When both formats were refused, a modem that still answers "+CSMS:" is kept in its default
  // format.
  if (port_.Command("AT+CSMS?\r", kInitWait, &answer) && answer.find("+CSMS:") != std::string::npos)
    return "";
  return "Modem Failure -- modem does not support text or PDU mode for SMS";
}

void ModemSession::InitReceiving() {
  std::string answer;
  (void)port_.Command("AT+CPMS?\r", kInitWait, &answer);
  const std::string& to = settings_.receive_to;
  // An empty or "Direct" setting asks for messages and reports as indications. close_cnmi_
  // remembers this so Drop can turn it off.
  if (to.empty() || EqualsNoCase(to, "Direct")) {
    if (port_.Command("AT+CNMI=2,2,2,1,0\r", kInitWait) ||
        port_.Command("AT+CNMI=2,2\r", kInitWait))
      close_cnmi_ = true;
  }
  (void)port_.Command("AT+CNMI=,,,1\r", kInitWait);
  (void)port_.Command("AT+CNMI?\r", kInitWait);
  std::string offered;
  (void)port_.Command("AT+CPMS=?\r", kInitWait, &offered);
  bool has_me = offered.find("\"ME\"") != std::string::npos;
  bool has_sm = offered.find("\"SM\"") != std::string::npos;
  if (to.empty() || EqualsNoCase(to, "Direct")) {
    // Only an empty setting, not "Direct", also moves storage to "ME" when the modem offers it.
    if (to.empty() && has_me) (void)port_.Command("AT+CPMS=\"ME\",\"ME\",\"ME\"\r", kInitWait);
    return;
  }
  // "ME" falls back to "SM" when the modem offers "SM" but not "ME". Storage is then set with
  // three, then two, then one argument until one is accepted.
  std::string storage = EqualsNoCase(to, "ME") && has_sm && !has_me ? "SM" : to;
  std::string q = "\"" + storage + "\"";
  if (!port_.Command("AT+CPMS=" + q + "," + q + "," + q + "\r", kInitWait) &&
      !port_.Command("AT+CPMS=" + q + "," + q + "\r", kInitWait))
    (void)port_.Command("AT+CPMS=" + q + "\r", kInitWait);
}

void ModemSession::ReloadCheck() {
  if (!s_.SettingsMayHaveChanged()) return;
  // A settings change requests a restart only once. The route name and run-time settings are
  // re-read on every change.
  if (!s_.restart &&
      ReloadModemSettings(s_.config, static_cast<int>(s_.number), s_.name, &settings_))
    s_.restart = true;
  route_name_ = s_.config.Connection(s_.name, "RouteName", "", 149);
  s_.ReadRunTimeSettings();
}

void ModemSession::PrepareMessage(queue::SmsMessage* message) {
  // Clearing both receipt flags means no status report is requested and no reference is recorded.
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
  // The connection's validity only fills in when the message has none.
  if (message->validity.empty()) message->validity = settings_.validity;
}

bool ModemSession::TestModem() {
  last_test_ = TickMs();
  test_due_ = false;
  // There is one Recover between the two tries. After a second failure, with hard reset enabled,
  // AT+CFUN=1,1 is written without waiting for an answer.
  if (port_.Command("ATE0V1\r", 10)) return true;
  port_.Recover();
  if (port_.Command("ATE0V1\r", 10)) return true;
  core::DebugLine(kSource, "modem test failed");
  if (HardResetEnabled()) (void)port_.Write("AT+CFUN=1,1\r");
  return false;
}

void ModemSession::Serve(const Link& link) {
  (void)link;
  while (!s_.Interrupted() && !s_.link_error) {
    AcknowledgeIfDue();
    // A poll runs when one is due or more than 10 seconds have passed since the last. A failed
    // poll schedules a modem test.
    if (settings_.receive_sms && (poll_due_ || TickElapsed(TickMs(), last_poll_) > 10000) &&
        !Poll())
      test_due_ = true;
    RunScanPass(s_, *this);
    if (s_.Interrupted()) break;
    bool idle_test = TickElapsed(TickMs(), last_test_) >= kTestEveryMs;
    // A broken port or a failed test ends Serve with link_error set.
    if ((port_.broken() || ((test_due_ || idle_test) && !TestModem()))) {
      s_.link_error = true;
      break;
    }
    // There is no pause while a poll or an acknowledgement is waiting, so it runs on the next
    // pass.
    if (!poll_due_ && !ack_due_) core::SleepUnlessStopping(kPassPauseMs);
    // Input that arrived between exchanges (indications) is read here.
    port_.Discard(50);
  }
}

void ModemSession::OnIndication(const Indication& ind) {
  // Storage notices only schedule a poll, and status reports that arrive during a send are held.
  // Everything else is stored at once in the form the mode gives.
  core::DebugLine(kSource, "IN: " + ind.header + (ind.body.empty() ? "" : " " + ind.body));
  switch (ind.kind) {
    case IndicationKind::kMessageStored:
    case IndicationKind::kReportStored:
      poll_due_ = true;
      return;
    case IndicationKind::kStatusReport:
      if (sending_) {
        held_reports_.push_back(ind);
        return;
      }
      break;
    case IndicationKind::kMessage:
      break;
  }
  bool stored;
  if (text_mode_ && ind.kind == IndicationKind::kMessage) {
    // +CMT: "sender",[alpha],"time"
    std::string sender = FirstField(ind.header.substr(ind.header.find(':') + 1));
    std::string cleaned;
    for (char c : sender)
      if (c != '"' && c != ' ') cleaned.push_back(c);
    stored = StoreModemText(receiver_, cleaned, ind.body);
  } else if (text_mode_) {
    // In text mode a report's fields follow the colon on the header line, and there is no body.
    stored = StoreModemTextReport(receiver_, ind.header.substr(ind.header.find(':') + 1));
  } else {
    stored = StoreModemPdu(receiver_, ind.body);
  }
  // Unacknowledged, the network delivers it again.
  if (stored && phase2_) ack_due_ = true;
}

void ModemSession::HandleHeldReports() {
  // sending_ is cleared before the replay so the reports are stored now instead of being held
  // again. The swap empties held_reports_ before any replay.
  sending_ = false;
  std::vector<Indication> held;
  held.swap(held_reports_);
  for (const Indication& ind : held) OnIndication(ind);
}

void ModemSession::AcknowledgeIfDue() {
  if (!ack_due_) return;
  // The flag is cleared before sending, so a failed AT+CNMA is not repeated.
  ack_due_ = false;
  core::DebugLine(kSource, "OUT: AT+CNMA");
  (void)port_.Command("AT+CNMA\r", 10);
}

}  // namespace kel::connections
