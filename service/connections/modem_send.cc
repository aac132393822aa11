// Sending one queued message through a modem with AT+CMGS.
#include <cstdio>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/connections/modem_pdu.h"
#include "service/connections/modem_session.h"
#include "service/connections/outcome.h"
#include "service/connections/smpp_session.h"
#include "service/core/log.h"
#include "service/core/threads.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr int kResultWait = 120;
// This limit caps SendWithRetries for every modem, not only for Wavecom ones.
constexpr int kWavecomAttempts = 10;
// SendOnce's loop runs at most kMaxAckRestarts + 1 = 4 times.
constexpr int kMaxAckRestarts = 3;
constexpr size_t kMaxAnswerText = 499;

// The modem's answer for an error text: control characters as spaces.
std::string AnswerText(const std::string& answer) {
  std::string out;
  for (char c : answer.substr(0, kMaxAnswerText))
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out;
}

// The number after "+CMGS:" ("" when absent).
std::string CmgsValue(const std::string& answer) {
  // Spaces after the prefix are skipped and the run of digits is taken: "+CMGS: 17\r\nOK" gives
  // "17".
  size_t at = answer.find("+CMGS:");
  if (at == std::string::npos) return "";
  at += 6;
  while (at < answer.size() && answer[at] == ' ') ++at;
  size_t end = at;
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
  return answer.substr(at, end - at);
}

// The service-centre number of a "+CSCA:" answer ("" when unusable).
std::string CscaNumber(const std::string& answer) {
  // The number starts at a quote followed by '+'. It must end at a quote, comma, space or the end
  // of the text, and must be at least six characters counting '+': "\"+12345\",145" gives
  // "+12345".
  size_t q = answer.find("\"+");
  if (q == std::string::npos) return "";
  size_t end = q + 2;
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
  if (end < answer.size() && answer[end] != '"' && answer[end] != ',' && answer[end] != ' ')
    return "";
  std::string number = answer.substr(q + 1, end - q - 1);
  return number.size() >= 6 ? number : "";
}

bool Wants(const queue::SmsMessage& m, uint32_t flags) { return (m.option_flags & flags) != 0; }

// Ctrl-Z would end the text early and ESC would cancel it.
std::string WithoutControlEnds(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\x1A' && c != '\x1B') out.push_back(c);
  return out;
}

}  // namespace

std::string ModemSession::MessageBody(const queue::SmsMessage& m, std::string* command) {
  // Both the command and the body are rebuilt on every restart of SendOnce, so each attempt takes
  // a fresh message reference.
  std::string recipient = NormaliseRecipient(m.phone_number);
  if (text_mode_) {
    *command = "AT+CMGS=\"" + recipient + "\"\r";
    return WithoutControlEnds(m.data);
  }
  SubmitFields f;
  f.smsc = smsc_;
  f.exclude_smsc = settings_.exclude_smsc;
  f.recipient = recipient;
  // "TestZeroMR" forces message reference 0.
  f.message_reference =
      ParseBool(s_.config.Main("TestZeroMR", "No", 9)) ? 0 : NextMessageReference();
  f.pid = m.pid;
  f.dcs = m.dcs;
  f.binary = m.binary;
  f.udh = m.udh;
  f.data = m.data;
  // A status report is requested when either receipt flag is set.
  f.status_report = Wants(m, queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
  f.reply_path = Wants(m, queue::kFlagReplyRequested);
  f.validity = m.validity;
  SubmitPdu pdu = BuildSubmitPdu(f);
  *command = "AT+CMGS=" + std::to_string(pdu.length) + "\r";
  return pdu.hex;
}

ModemSession::SendResult ModemSession::SendOnce(const queue::SmsMessage& m) {
  SendResult r;
  // The modem is not touched in this case, and this is the only failure that returns without
  // Recover.
  if (text_mode_ && m.binary) {
    r.error = "ERROR - binary messages not supported for this modem";
    return r;
  }
  // With the workaround, the prompt wait lasts only 2 seconds and the body is sent whether or not
  // '>' arrived.
  bool workaround = ModemSendWorkaround(settings_, s_.name);
  for (int restart = 0; restart <= kMaxAckRestarts; ++restart) {
    // Acknowledging before AT+CMGS keeps AT+CNMA out of the prompt exchange.
    AcknowledgeIfDue();  // a message that arrived before this send
    std::string command;
    std::string body = MessageBody(m, &command);
    core::DebugLinef(kSource, "OUT: %s", command.c_str());
    if (!port_.Write(command)) {
      r.error = "ERROR - Error communication with modem (1)";
      break;
    }
    std::string answer = port_.WaitPrompt(workaround ? 2 : 15);
    // One that arrived while we waited for the prompt must be acknowledged
    // first: the text already half-sent is abandoned and sent again.
    if (ack_due_ && restart < kMaxAckRestarts) {
      // Clearing the flag keeps the AcknowledgeIfDue at the top of the next pass from repeating
      // AT+CNMA. ESC cancels the text entry, and OK is then awaited in up to ten one-second waits.
      // On the last restart this branch is skipped and the acknowledgement stays due.
      ack_due_ = false;
      (void)port_.Write("\x1B");
      core::SleepUnlessStopping(100);
      (void)port_.Write("\r");
      core::DebugLine(kSource, "OUT: AT+CNMA");
      (void)port_.Write("AT+CNMA\r");
      for (int i = 0; i < 10 && !IsOk(port_.WaitOk(1)); ++i) {
      }
      continue;
    }
    // Without the workaround, an answer lacking '>' ends the send as a failure.
    if (!workaround && answer.find('>') == std::string::npos) {
      r.error = answer.empty() ? "ERROR - Error waiting for response from modem (1)"
                               : "ERROR - Modem Response (1):  " + AnswerText(answer);
      break;
    }
    core::DebugLinef(kSource, "OUT: %s", body.c_str());
    // Ctrl-Z ends the body and submits it, which is why MessageBody strips it from the text.
    if (!port_.Write(body + "\x1A")) {
      r.error = "ERROR - Error communication with modem (2)";
      break;
    }
    if (send_extra_cr_) {
      core::SleepUnlessStopping(100);
      (void)port_.Write("\r");
    }
    bool simple = settings_.send_response_simple;
    // With send_response_simple the wait does not look for "+CMGS:", and an OK alone counts as
    // success.
    answer = port_.WaitOk(kResultWait, simple ? "" : "+CMGS:", send_extra_cr_);
    r.reference = CmgsValue(answer);
    bool has_cmgs = answer.find("+CMGS:") != std::string::npos;
    // Success needs "+CMGS:", or OK in simple mode, and no "ERROR" anywhere in the answer.
    if ((has_cmgs || (simple && IsOk(answer))) && answer.find("ERROR") == std::string::npos) {
      r.ok = true;
      return r;
    }
    r.error = answer.empty() ? "ERROR - Error waiting for response from modem (2)"
                             : "ERROR - Modem Response (2):  " + AnswerText(answer);
    break;
  }
  if (r.error.empty()) r.error = "ERROR - Error waiting for response from modem (1)";
  // Every failure after the first write leaves through here, so the port is recovered before the
  // caller retries.
  port_.Recover();
  return r;
}

bool ModemSession::LearnServiceCentre() {
  std::string answer;
  (void)port_.Command("AT+CSCA?\r", 30, &answer);
  std::string number = CscaNumber(answer);
  // smsc_ changes only when a usable number was found. It then goes into every PDU MessageBody
  // builds.
  if (number.empty()) return false;
  smsc_ = number;
  core::DebugLinef(kSource, "Service centre address from the modem:  %s", number.c_str());
  return true;
}

ModemSession::SendResult ModemSession::SendWithRetries(const queue::SmsMessage& m) {
  SendResult r;
  bool asked_smsc = false;
  for (int attempt = 1; attempt <= kWavecomAttempts && !core::StopRequested(); ++attempt) {
    // CommandPreSend and CommandPostSend commands run around every attempt, including retries.
    SendNumbered("CommandPreSend");
    r = SendOnce(m);
    SendNumbered("CommandPostSend");
    // A broken port ends the retries at once.
    if (r.ok || port_.broken()) break;
    bool e512 = r.error.find("CMS ERROR: 512") != std::string::npos ||
                r.error.find("ERROR 512") != std::string::npos;
    // Wavecom error 512 is retried after 3 seconds, up to kWavecomAttempts.
    if (wavecom_ && e512) {
      core::DebugLine(kSource, "Retry CMS ERROR 512 for Wavecom modems");
      core::SleepUnlessStopping(3000);
      continue;
    }
    bool e330 =
        r.error.find("CMS ERROR") != std::string::npos && r.error.find("330") != std::string::npos;
    // Error 330 with no service centre known makes the modem be asked once with AT+CSCA?. The send
    // is retried only if a number came back, and only in PDU mode, since only PDUs use smsc_.
    if (e330 && smsc_.empty() && !asked_smsc && !text_mode_) {
      asked_smsc = true;
      if (LearnServiceCentre()) continue;
    }
    break;
  }
  return r;
}

void ModemSession::RecordReference(const QueuedMessage& m, const std::string& reference) {
  uint32_t n = ParseLeadingUInt(reference);
  // Only 1 to 255 is taken as a message reference. "17" is stored under ReportKey(17, recipient),
  // which the status report is later matched by.
  if (n < 1 || n > 255) return;
  std::string recipient = NormaliseRecipient(m.message.phone_number);
  std::string key = ReportKey(static_cast<uint8_t>(n), recipient);
  (void)SMSCMessageIdAdd(s_.name.c_str(), key.c_str(), m.LocalId().c_str(),
                         m.message.submit_user.c_str(), receiver_.own_number.c_str(),
                         recipient.c_str());
}

bool ModemSession::Submit(QueuedMessage* m) {
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  // When the interval gate is closed, this waits a millisecond at a time. A stop request during
  // the wait returns false and leaves the message unsent.
  if (!core::IntervalGate(s_.send_interval_ms, &s_.send_stamp)) {
    while (!core::IntervalGate(s_.send_interval_ms, &s_.send_stamp) && !core::StopRequested())
      core::SleepUnlessStopping(1);
    if (core::StopRequested()) return false;
  }
  // While sending_ is set, OnIndication holds status reports. They are replayed only after
  // RecordReference, so a fast report still finds its reference.
  sending_ = true;
  SendResult r = SendWithRetries(m->message);
  if (r.ok && Wants(m->message, queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested))
    RecordReference(*m, r.reference);
  HandleHeldReports();
  if (r.ok) {
    RecordSuccess(s_, m, receiver_.own_number, r.reference);
    if (delay_after_send_) core::SleepUnlessStopping(delay_after_send_);
    last_test_ = TickMs();
  } else {
    // A modem that went away is no verdict on the message: it stays under
    // the attempt limit and waits for the modem to come back.
    if (port_.broken() && s_.max_attempts > 0 && m->message.retry_count + 1 > s_.max_attempts)
      m->message.retry_count = s_.max_attempts - 1;
    SendFailure failure;
    failure.error_text = r.error;
    (void)RecordFailure(s_, m, core::ConnectionKind::kModem, failure);
    if (settings_.delay_after_error) core::SleepUnlessStopping(settings_.delay_after_error);
    // test_due_ makes Serve test the modem on its next pass.
    test_due_ = true;
    // A broken port sets link_error, which ends Serve's loop.
    if (port_.broken()) s_.link_error = true;
  }
  return true;
}

}  // namespace kel::connections
