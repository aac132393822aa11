// The synchronous send cycle of an SMPP session: pacing, the submit and its
// outcome, the throttle pause, WDP adaptation, and the link checks after each
// file and at the end of each pass.
#include <algorithm>
#include <optional>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/connections/outcome.h"
#include "service/connections/segment_group.h"
#include "service/connections/smpp_session.h"
#include "service/connections/wdp_adaptation.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr size_t kMaxExtraParms = 749;
constexpr uint32_t kIdleAfterMs = 60000;
// The first pass that sends nothing after a submit waits this long for more
// work before the next pass, so that the tail of a burst is found without
// rescanning at once; new work ends the wait at once.
constexpr uint32_t kBurstPauseMs = 5;
// Further passes that send nothing wait at most this long for work before
// the next one, instead of rescanning the queue without a break; new work,
// the SMSC's bytes or the stop flag end the wait early.
constexpr uint32_t kIdlePassWaitMs = 1000;
// How often a wait for work looks at the stop flag.
constexpr uint32_t kStopCheckMs = 100;

void AppendItem(std::string* out, std::string_view item) {
  if (item.empty()) return;
  if (!out->empty()) out->append("; ");
  out->append(item);
}

}  // namespace

std::string BuildExtraParms(const queue::SmsMessage& message) {
  std::string out;
  AppendItem(&out, message.smpp_options);
  if (!message.submit_user.empty()) AppendItem(&out, "LocalUser=" + message.submit_user);
  if (!message.service_type.empty()) AppendItem(&out, "ServiceType=" + message.service_type);
  if (!message.validity.empty()) AppendItem(&out, "Validity=" + message.validity);
  if (out.size() > kMaxExtraParms) out.resize(kMaxExtraParms);
  return out;
}

// ---- Session -------------------------------------------------------------------

void SmppSession::PrepareMessage(queue::SmsMessage* message) {
  if (message->validity.empty()) message->validity = settings_.validity;
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
}

constexpr size_t kMaxDestinationAddress = 20;
constexpr int32_t kInvalidDestinationAddress = 0x0B;  // always a permanent failure

std::optional<int32_t> SmppSession::SubmitOne(const queue::SmsMessage& msg, MessageContent content,
                                              std::string_view local_id, std::string* sender_used,
                                              std::string* smsc_id, std::string* error_text) {
  std::string recipient = NormaliseRecipient(msg.phone_number);
  // destination_addr holds at most 20 characters (without the '+'): a longer
  // number is refused for good, never cut or sent over-long.
  if (recipient.size() - (recipient.starts_with('+') ? 1 : 0) > kMaxDestinationAddress) {
    *error_text = "ERROR: Recipient longer than 20 characters - ESME_RINVDSTADR (0x0B)";
    return kInvalidDestinationAddress;
  }
  std::string extra = BuildExtraParms(msg);
  PollWhile([this] { return !core::IntervalGate(s_.send_interval_ms, &s_.send_stamp); });
  // The link failed or the service stops while pacing: the message was not
  // tried and stays queued as it is.
  if (s_.link_error || core::StopRequested()) return std::nullopt;
  *sender_used =
      ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override);
  SubmitRequest request;
  request.sender = *sender_used;
  request.recipient = recipient;
  request.content = std::move(content);
  request.flags = msg.option_flags;
  request.message_id = msg.receipt_message_id;
  request.local_id = local_id;
  request.extra_parms = extra;
  int32_t result = smpp_.Submit(link_, &request);
  if (result != 0) {
    s_.link_error = true;
    *error_text = smpp_.ErrorText(result);
  } else {
    s_.keepalive_base = TickMs();
    *smsc_id = std::move(request.message_id);
  }
  return result;
}

uint64_t ThrottleDelayMs() {
  std::string value = core::MainKey("SMPPThrottleErrorDelay", "", 49);
  uint64_t seconds = value.empty() ? 5 : ParseLeadingUInt(value);
  return std::min<uint64_t>(seconds * 1000, UINT32_MAX / 2);
}

void SmppSession::ThrottlePause() {
  uint64_t pause_ms = ThrottleDelayMs();
  if (pause_ms == 0) return;
  uint32_t start = TickMs();
  PollWhile([&] { return TickElapsed(TickMs(), start) < pause_ms; });
}

bool SmppSession::Submit(QueuedMessage* m) {
  if (settings_.wdp_adaptation && !settings_.use_tlv && ParseSegmentName(m->name))
    return SubmitWdp(m);
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  std::string sender, smsc_id, error;
  std::optional<int32_t> submitted = SubmitOne(m->message, MessageContent::Of(m->message.content()),
                                               m->LocalId(), &sender, &smsc_id, &error);
  if (!submitted) return false;
  int32_t result = *submitted;
  bool sent = result == 0;
  if (sent) {
    RecordSuccess(s_, m, sender, smsc_id);
  } else if (RecordFailure(s_, m, core::ConnectionKind::kSmpp, SendFailure{result, error})) {
    s_.link_error = false;
  }
  m->lock.Release(sent);
  if (result == kSmppThrottled) {
    s_.link_error = false;
    ThrottlePause();
  }
  return true;
}

bool SmppSession::SubmitWdp(QueuedMessage* m) {
  std::optional<SegmentGroup> group = ClaimSegments(m, *this);
  if (!group) return false;  // tried again in a later pass
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  std::string sender, smsc_id, error;
  std::optional<int32_t> submitted =
      SubmitOne(m->message, std::move(group->whole), m->LocalId(), &sender, &smsc_id, &error);
  if (!submitted) return false;
  int32_t result = *submitted;
  bool sent = result == 0;
  if (sent) {
    RecordSuccess(s_, m, sender, smsc_id);
    CompleteSegments(s_, &*group, sender, smsc_id);
  } else if (RecordFailure(s_, m, core::ConnectionKind::kSmpp, SendFailure{result, error})) {
    s_.link_error = false;
    FailSegments(s_, &*group, core::ConnectionKind::kSmpp,
                 SendFailure{.code = result, .error_text = error});
  }
  m->lock.Release(sent);
  if (result == kSmppThrottled) {
    s_.link_error = false;
    ThrottlePause();
  }
  return true;
}

void SmppSession::KeepAliveProbe() {
  if (settings_.keep_alive == 0) return;
  uint32_t now = TickMs();
  if (TickElapsed(now, s_.keepalive_base) <= settings_.keep_alive_ms()) return;
  if (smpp_.EnquireLink(link_) != 0)
    s_.link_error = true;
  else
    s_.keepalive_base = TickMs();
}

void SmppSession::AfterFile() {
  if (!s_.link_error) {
    KeepAliveProbe();
    return;
  }
  if (smpp_.EnquireLink(link_) == 0) {
    s_.link_error = false;
    s_.keepalive_base = TickMs();
  }
}

uint32_t SmppSession::IdleWaitSeconds() const {
  uint32_t now = TickMs();
  if (s_.sent_in_pass != 0 || TickElapsed(now, s_.last_submit_tick) <= kIdleAfterMs) return 0;
  bool keep_alive = settings_.keep_alive != 0;
  if (keep_alive && TickElapsed(now, s_.keepalive_base) >= settings_.keep_alive_ms()) return 0;
  return 1;
}

void SmppSession::EndOfPass() {
  uint32_t now = TickMs();
  bool keep_alive = settings_.keep_alive != 0;
  bool keep_alive_due =
      keep_alive && TickElapsed(now, s_.keepalive_base) > settings_.keep_alive_ms();
  if (keep_alive && (s_.link_error || keep_alive_due)) {
    if (smpp_.EnquireLink(link_) == 0) {
      s_.link_error = false;
      s_.keepalive_base = TickMs();
    } else {
      s_.link_error = true;
    }
  }
  if (!smpp_.CheckLink(link_)) s_.link_error = true;
  if (s_.link_error) return;
  bool idle = IdleWaitSeconds() != 0;
  if (!IdleYield()) s_.link_error = true;
  if (!s_.link_error && !idle && s_.sent_in_pass == 0) IdlePause();
}

bool SmppSession::IdleYield() {
  uint32_t wait = IdleWaitSeconds();
  if (wait != 0) WaitForWork(wait * 1000);
  return smpp_.Yield(link_, 0);
}

void SmppSession::IdlePause() {
  if (s_.last_submit_tick != paused_after_submit_) {
    paused_after_submit_ = s_.last_submit_tick;
    WaitForWork(kBurstPauseMs);
    return;
  }
  uint32_t wait = kIdlePassWaitMs;
  if (settings_.keep_alive != 0) {
    uint32_t spent = TickElapsed(TickMs(), s_.keepalive_base);
    uint32_t due = settings_.keep_alive_ms();
    // The probe goes out once more than the interval has passed.
    wait = spent > due ? 0 : std::min(wait, due - spent + 1);
  }
  WaitForWork(wait);
}

void SmppSession::WaitForWork(uint32_t ms) {
  uint32_t start = TickMs();
  while (!s_.Interrupted()) {
    uint32_t spent = TickElapsed(TickMs(), start);
    if (spent >= ms) return;
    // What the library has read already counts as the SMSC's bytes: the
    // socket will not report it again.
    if (smpp_.InputPending(link_)) return;
    if (waiter_.Wait(link_.socket, std::min(ms - spent, kStopCheckMs))) return;
  }
}

}  // namespace kel::connections
