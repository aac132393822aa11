/*
 * Drives a UCP or CIMD2 link through a per-kind LibraryCalls object. The session loop connects,
 * logs in and calls Serve, which runs the send cycle (Submit for each message, EndOfPass after
 * each pass) and then drains any windowed submits. Begin and End bracket the optional inbound
 * listener. A windowed submit moves its message into an InFlight record keyed by the library's
 * ticket, with its path in the set that HoldsClaim answers from, until Collect or DrainWindow
 * finishes it. Every outcome goes through Finish, which records it, settles the link-error flag
 * and releases the file's claim.
 */
#include "service/connections/library_session.h"

#include <chrono>
#include <thread>

#include "service/connections/addressing.h"
#include "service/connections/outcome.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
// 150 rounds of 100 ms give the listener up to 15 seconds to see its stop flag and return.
constexpr int kListenerStopRounds = 150;  // x 100 ms
constexpr uint32_t kIdleWaitMs = 1000;
// At the end of a windowed cycle, answers are awaited this long.
constexpr uint32_t kDrainMs = 5000;
// The result of a windowed submit left without an answer (the libraries'
// "no response").
constexpr int32_t kNoAnswer = -3;

// Empty values add nothing: billing "B7", no user and id "42" give "BillingInfo=B7; OurMsgId=42".
void AppendItem(std::string* out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!out->empty()) out->append("; ");
  out->append(name).append("=").append(value);
}

}  // namespace

std::string LibraryExtraParms(const queue::SmsMessage& message, std::string_view local_id) {
  std::string out;
  AppendItem(&out, "BillingInfo", message.billing_info);
  AppendItem(&out, "LocalUser", message.submit_user);
  AppendItem(&out, "OurMsgId", local_id);
  return out;
}

// Settings and the server address are read once here, so a changed setting reaches this session
// only through ReloadCheck or a new session.
LibrarySession::LibrarySession(ConnectionState& state, const LibraryKind& kind,
                               std::unique_ptr<LibraryCalls> calls)
    : s_(state),
      kind_(kind),
      calls_(std::move(calls)),
      settings_(LoadUcpCimdSettings(state.config, state.name)),
      server_(ParseServerAddress(state.name)) {}

// End can be repeated because it resets listener_, so the destructor stops any listener still
// running.
LibrarySession::~LibrarySession() { End(); }

LinkTarget LibrarySession::Target() const {
  LinkTarget t;
  t.host = server_.host;
  t.port = server_.port;
  t.local_port = settings_.local_port;
  t.local_address = settings_.bind_ip;
  t.local_bind = settings_.local_port != 0;
  return t;
}

void LibrarySession::Begin() {
  // The receive callbacks are registered before the listener starts, so a link accepted at once
  // already has somewhere to deliver. A receive port of 0 leaves listener_ null.
  if (!LibraryAvailable() || !settings_.receive) return;
  calls_->SetCallbacks();
  listener_ = StartInboundListener(
      kind_.listener_texts, calls_->ListenerCalls(s_.name), settings_.bind_ip,
      static_cast<uint16_t>(settings_.receive_port),
      AllowedPeers(server_.host,
                   s_.config.Connection(s_.name, kReceiveAllowedKey, "", kReceiveAllowedLimit)));
}

void LibrarySession::End() {
  if (!listener_) return;
  // The stop is only requested. The wait below is bounded, and the handle is dropped after it
  // whether or not the thread reported finished.
  listener_->RequestStop();
  for (int i = 0; i < kListenerStopRounds && !listener_->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listener_.reset();
}

int32_t LibrarySession::Connect(const Link& link, const std::string& host, uint32_t port) {
  // The socket is kept for the later calls, which take it from socket_ rather than from a Link.
  socket_ = link.socket;
  return calls_->Connect(link.socket, s_.name, host, port);
}

int32_t LibrarySession::Login(const Link& link) {
  return calls_->Login(link.socket, s_.name, settings_.user_name, settings_.password);
}

void LibrarySession::Serve(const Link& link) {
  socket_ = link.socket;
  RunSendCycle(s_, *this);
  // Runs after the cycle ends for any reason, so no windowed submit is left claimed when the link
  // is given up.
  DrainWindow();
}

std::string LibrarySession::ErrorText(int32_t code) const {
  const char* text = LibraryAvailable() ? calls_->ErrorText(code) : nullptr;
  return text ? text : "";
}

void LibrarySession::PrepareMessage(queue::SmsMessage* message) {
  // Both receipt request flags are cleared before the submit, so the SMSC is asked for neither
  // kind of receipt.
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
}

LibrarySubmit LibrarySession::SubmitOf(const QueuedMessage& m, std::string sender) const {
  const queue::SmsMessage& msg = m.message;
  LibrarySubmit submit;
  submit.sender = std::move(sender);
  submit.recipient = NormaliseRecipient(msg.phone_number);
  submit.content = msg.content();
  submit.flags = msg.option_flags;
  submit.extra_parms = LibraryExtraParms(msg, m.LocalId());
  return submit;
}

void LibrarySession::Finish(QueuedMessage* m, std::string_view sender, int32_t result) {
  bool sent = result == 0;
  if (sent) {
    RecordSuccess(s_, m, sender, "");
  } else {
    // The link is marked suspect before the failure is recorded, and cleared again only if the
    // library still reports it usable.
    s_.link_error = true;
    (void)RecordFailure(s_, m, kind_.kind, SendFailure{result, ErrorText(result)});
    if (LinkUsable()) s_.link_error = false;
  }
  m->lock.Release(sent);
}

bool LibrarySession::Submit(QueuedMessage* m) {
  if (Windowed()) return SubmitWindowed(m);
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  // Pacing: wait until the send interval has passed since the last submit.
  (void)core::InterruptibleWait(s_.send_interval_ms, s_.send_stamp);
  // Returning false before the submit leaves the message untried; true means an outcome was
  // recorded.
  if (core::StopRequested()) return false;
  s_.send_stamp = TickMs();
  const queue::SmsMessage& msg = m->message;
  LibrarySubmit submit = SubmitOf(
      *m, ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override));
  int32_t result = calls_->Submit(socket_, s_.name, submit);
  // Only an accepted submit restarts the keep-alive interval.
  if (result == 0) s_.keepalive_base = TickMs();
  Finish(m, submit.sender, result);
  return true;
}

bool LibrarySession::SubmitWindowed(QueuedMessage* m) {
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  // A full window is emptied by collecting answers a second at a time. A link error or a stop ends
  // the wait without a submit.
  while (in_flight_.size() >= settings_.window_size && !s_.link_error && !core::StopRequested())
    Collect(static_cast<int>(kIdleWaitMs));
  // The link failed or the service stops before the submit: the message was
  // not tried and stays queued as it is.
  if (s_.link_error || core::StopRequested()) return false;
  (void)core::InterruptibleWait(s_.send_interval_ms, s_.send_stamp);
  if (core::StopRequested()) return false;
  s_.send_stamp = TickMs();
  auto w = std::make_unique<InFlight>();
  const queue::SmsMessage& msg = m->message;
  w->sender = ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override);
  // The attempt limit in force now is stored with the message, so its answer is judged by that
  // limit even if it changes before the answer arrives.
  w->max_attempts = s_.max_attempts;
  // The message moves into the in-flight record, so the caller's copy is left moved-from and the
  // claim travels with the record.
  w->m = std::move(*m);
  LibrarySubmit submit = SubmitOf(w->m, w->sender);
  uint32_t ticket = 0;
  int32_t result = calls_->SubmitAsync(socket_, s_.name, submit, &ticket);
  s_.keepalive_base = TickMs();
  if (result != 0) {
    // A submit refused at once never enters the window and is finished like a single submit.
    Finish(&w->m, w->sender, result);
    return true;
  }
  in_flight_paths_.insert(w->m.path);
  in_flight_[ticket] = std::move(w);
  return true;
}

void LibrarySession::Collect(int wait_ms) {
  for (const AsyncOutcome& o : calls_->TakeResults(socket_, s_.name, wait_ms)) {
    auto it = in_flight_.find(o.ticket);
    // An answer whose ticket is not in flight is skipped.
    if (it == in_flight_.end()) continue;
    std::unique_ptr<InFlight> w = std::move(it->second);
    in_flight_.erase(it);
    in_flight_paths_.erase(w->m.path);
    uint32_t max_attempts = s_.max_attempts;
    s_.max_attempts = w->max_attempts;  // the rule the message was sent under
    Finish(&w->m, w->sender, o.result);
    // The limit is restored so that later messages use the current one.
    s_.max_attempts = max_attempts;
  }
  // With answers still outstanding, a link the library calls unusable sets link_error, which also
  // ends SubmitWindowed's wait on a full window.
  if (!in_flight_.empty() && !LinkUsable()) s_.link_error = true;
}

void LibrarySession::DrainWindow() {
  uint32_t start = TickMs();
  // Answers are awaited for at most five seconds, and only while the link is usable. The final
  // Collect(0) takes whatever is already there without waiting.
  while (!in_flight_.empty() && TickElapsed(TickMs(), start) < kDrainMs && LinkUsable())
    Collect(static_cast<int>(kIdleWaitMs));
  Collect(0);
  // Unanswered: retried by the usual rules, as a submit without an answer.
  while (!in_flight_.empty()) {
    // Remaining submits are finished in ticket order (the map's order), each with the no-answer
    // result under its own stored attempt limit.
    std::unique_ptr<InFlight> w = std::move(in_flight_.begin()->second);
    in_flight_.erase(in_flight_.begin());
    in_flight_paths_.erase(w->m.path);
    uint32_t max_attempts = s_.max_attempts;
    s_.max_attempts = w->max_attempts;
    Finish(&w->m, w->sender, kNoAnswer);
    s_.max_attempts = max_attempts;
  }
}

void LibrarySession::EndOfPass() {
  // Answers that came meanwhile; with nothing more to send, wait for them.
  if (!in_flight_.empty()) Collect(s_.sent_in_pass == 0 ? static_cast<int>(kIdleWaitMs) : 0);
  // The interval is in seconds and is widened to 64 bits before scaling: 30 gives 30000 ms. A
  // keep-alive is due once more than that has passed since the last keep-alive or qualifying
  // submit.
  uint64_t keep_alive_ms = uint64_t{settings_.keep_alive} * 1000;
  bool due = settings_.keep_alive != 0 && TickElapsed(TickMs(), s_.keepalive_base) > keep_alive_ms;
  if (settings_.keep_alive != 0 && (s_.link_error || due)) {
    // A successful keep-alive clears a suspect link; a failed one marks it broken.
    if (calls_->EnquireLink(socket_, s_.name, settings_.user_name) == 0) {
      s_.link_error = false;
      s_.keepalive_base = TickMs();
    } else {
      s_.link_error = true;
    }
  }
  if (!LinkUsable()) s_.link_error = true;
  // A link error skips both the idle wait and Yield.
  if (s_.link_error) return;
  // Up to a second for the SMSC or new work, then serve what arrived. The
  // socket shows all input not yet handled: both libraries serve what came
  // in one read with an answer before the awaiting call returns.
  if (s_.sent_in_pass == 0) (void)waiter_.Wait(socket_, kIdleWaitMs);
  // Serves what the SMSC sent without a further wait, since any wait happened just before.
  calls_->Yield(socket_, s_.name, 0);
  if (!LinkUsable()) s_.link_error = true;
}

void LibrarySession::ReloadCheck() {
  bool changed = s_.SettingsMayHaveChanged();
  // Once a restart is pending, nothing else is tested. A reload that returns true sets it, and so
  // does a backup connection whose watched primary PrimaryFailed no longer reports as failed.
  if (!s_.restart) {
    if (changed && ReloadUcpCimdSettings(s_.config, static_cast<int>(s_.number), s_.name,
                                         kind_.kind, &settings_))
      s_.restart = true;
    else if (s_.backup && !PrimaryFailed(s_.config, s_.backup->watched))
      s_.restart = true;
  }
  // Run-time settings are reread whenever the settings may have changed, even when a restart is
  // now pending.
  if (changed) s_.ReadRunTimeSettings();
}

}  // namespace kel::connections
