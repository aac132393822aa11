/*
 * Keeps HTTP callbacks as files in one folder and sends them from a pool of threads. QueueCallback
 * publishes a file and raises the Wake flag. RunCallbackSenders, the dispatcher, lists the "*.CBK"
 * files, asks RetrySchedule which are due and pushes their names onto the shared Senders queue.
 * SenderLoop threads take names from that queue, call SendCallbackFile without holding the lock,
 * and report each outcome back to the schedule. SendCallbackFile claims, parses and checks a file,
 * fetches its URL with the CallbackPolicy check, and removes the file when it is answered or given
 * up. Retry counts and times live only in memory, keyed by file name.
 */
#include "service/outbound/callback_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/message_log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "service/outbound/retrieve.h"
#include "service/outbound/url_parts.h"

namespace kel::outbound {
namespace {

constexpr char kSource[] = "ThreadSendCallbacks";
constexpr std::string_view kExt = "CBK";
// The cap on the doubling retry delay, in seconds.
constexpr int64_t kMaxRetryDelayS = 3600;
// The upper limit applied to "CallbackThreads".
constexpr uint32_t kMaxThreads = 32;

// Wakes the dispatcher when a file is queued, so a callback leaves at once
// instead of at the next scan.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool queued = false;  // guarded by mu
};
// A function-local static that is initialised once on first use and never destroyed, so no thread
// waits on a mutex that has been torn down.
Wake& Waker() {
  static auto* wake = new Wake;  // lives as long as the threads
  return *wake;
}

// Returns the first line whose name matches without regard to case, with CR stripped, e.g. "url=x"
// for key "URL". "URL=" yields an empty value, while a line "URL" without '=' does not match.
std::string_view HeaderValue(std::string_view head, std::string_view key) {
  for (std::string_view line : Split(head, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line[key.size()] == '=' &&
        EqualsNoCase(line.substr(0, key.size()), key))
      return line.substr(key.size() + 1);
  }
  return {};
}

// The callback's line in the day's callback log.
void LogEvent(const Callback& c, std::string_view event, std::string_view detail) {
  core::LogCallback(c.message_id, event, c.method, UrlForLog(c.url), detail);
}

// Removes line breaks from a value written on one line of the file.
std::string OneLine(std::string_view value) {
  // Stripping CR and LF keeps a value on its own header line. For example, the URL
  // "a\r\nMethod=POST" is written as "aMethod=POST" and cannot add a header line of its own.
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

// The body is written unchanged; the parser takes everything after the first blank line.
std::string CallbackFileContent(const Callback& c) {
  return "Method=" + OneLine(c.method) + "\r\nURL=" + OneLine(c.url) +
         "\r\nMessageID=" + OneLine(c.message_id) + "\r\n\r\n" + c.body;
}

std::optional<Callback> ParseCallbackFile(std::string_view text) {
  // Only the first CR LF CR LF separates head from body, so the body may itself hold blank lines.
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, end);
  Callback c;
  c.method = std::string(HeaderValue(head, "Method"));
  c.url = std::string(HeaderValue(head, "URL"));
  c.message_id = std::string(HeaderValue(head, "MessageID"));
  c.body = std::string(text.substr(end + 4));
  // The method must be exactly "GET" or "POST", in uppercase.
  if (c.method != "GET" && c.method != "POST") return std::nullopt;
  if (c.url.empty()) return std::nullopt;
  return c;
}

std::string CallbackUrlFailure(std::string_view url) {
  // Checks run in order, and the first failing one gives the reason. Every byte up to 32 counts as
  // a blank or control character, space included, and the scheme is compared without regard to
  // case.
  if (url.empty()) return "no URL";
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 32 || c == 0x7F)
      return "the URL holds blanks or control characters";
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
    return "only http:// and https:// URLs are called";
  if (!ParseUrl(url)) return "the URL is not valid";
  return "";
}

std::string CallbackDir() { return core::ProgramDataDir() + "CALLBACKS/"; }

std::string QueueCallback(const Callback& callback, const std::string& dir) {
  Status error;
  std::string path = core::PublishUnique(dir, "", kExt, CallbackFileContent(callback), &error);
  // The first attempt fails when the folder is missing, so the folders are created and the write
  // is tried once more.
  if (path.empty()) {
    (void)fs::MakeDirs(dir);
    path = core::PublishUnique(dir, "", kExt, CallbackFileContent(callback), &error);
  }
  if (path.empty()) {
    core::DebugLinef(kSource, "Unable to queue the callback %s %s for message %s: %s",
                     callback.method.c_str(), UrlForLog(callback.url).c_str(),
                     callback.message_id.c_str(), error.message().c_str());
    LogEvent(callback, "not queued", error.message());
    return "";
  }
  LogEvent(callback, "queued", "");
  // The flag is set under the lock before notifying, so a dispatcher that was not yet waiting
  // still sees it in its wait predicate.
  Wake& w = Waker();
  {
    std::lock_guard lock(w.mu);
    w.queued = true;
  }
  w.cv.notify_one();
  return path;
}

std::vector<uint16_t> OwnListeningPorts() {
  std::vector<uint16_t> ports;
  uint16_t web = 0, web_tls = 0;
  (void)core::MainPort("WebPort", &web);
  (void)core::MainPort("WebPortSSL", &web_tls);
  // 8800 is assumed only when neither web port is set.
  if (web == 0 && web_tls == 0) web = 8800;
  for (uint16_t p : {web, web_tls})
    if (p) ports.push_back(p);
  for (const char* key : {"SMPPPort", "SMPPPortSSL"}) {
    uint16_t p = 0;
    if (core::MainPort(key, &p) && p) ports.push_back(p);
  }
  return ports;
}

bool CallbackServerAllowed(uint16_t port, const net::IpAddress& address,
                           const std::vector<uint16_t>& own_ports,
                           const std::vector<net::IpAddress>& own_addresses) {
  // These address kinds are refused on every port.
  if (net::IsLinkLocal(address) || net::IsMulticast(address) || net::IsUnspecified(address))
    return false;
  bool this_machine =
      net::IsLoopback(address) ||
      std::find(own_addresses.begin(), own_addresses.end(), address) != own_addresses.end();
  return !this_machine || std::find(own_ports.begin(), own_ports.end(), port) == own_ports.end();
}

CallbackSettings ReadCallbackSettings() {
  CallbackSettings s;
  s.retry_delay_s = core::MainCount("CallbackRetryDelay", s.retry_delay_s);
  s.max_age_h = core::MainCount("CallbackMaxAge", s.max_age_h);
  // The timeout is capped at an hour and the thread count at kMaxThreads; the retry delay and the
  // maximum age have no cap.
  s.timeout_s = std::min<uint32_t>(core::MainCount("CallbackTimeout", s.timeout_s), 3600);
  s.threads = std::min(core::MainCount("CallbackThreads", s.threads), kMaxThreads);
  return s;
}

// A first delay of 0 counts as 1. With a first delay of 30: 0 or 1 failures give 30, 2 give 60, 7
// give 1920, and 8 give 3840, capped to 3600. The loop stops once the cap is reached, so large
// failure counts cost nothing.
int64_t CallbackRetryDelay(uint32_t first_delay_s, unsigned failures) {
  int64_t delay = std::max<int64_t>(first_delay_s, 1);
  for (unsigned i = 1; i < failures && delay < kMaxRetryDelayS; ++i) delay *= 2;
  return std::min(delay, kMaxRetryDelayS);
}

// ---- Sending one file ---------------------------------------------------------

namespace {

// Writes the debug line and the callback log line first, then completes the claimed file; a
// failure to remove it is only logged.
void GiveUp(fs::ClaimedFile* file, const Callback& c, unsigned attempts,
            const std::string& reason) {
  core::DebugLinef(kSource, "Callback %s %s for message %s given up after %u attempt(s): %s",
                   c.method.c_str(), UrlForLog(c.url).c_str(), c.message_id.c_str(), attempts,
                   reason.c_str());
  LogEvent(c, "given up", "after " + std::to_string(attempts) + " attempt(s): " + reason);
  if (Status st = file->Complete(); !st.ok())
    core::DebugLinef(kSource, "Unable to remove the callback file %s: %s", file->path().c_str(),
                     st.message().c_str());
}

}  // namespace

SendOutcome SendCallbackFile(const std::string& path, unsigned failures_before,
                             const CallbackSettings& settings, const ServerCheck& allow) {
  fs::ClaimedFile file;
  Status error;
  // Only a claimed file is sent. A claim error is logged, and every other state ends quietly as
  // kNotTaken.
  fs::ClaimState state = fs::ClaimedFile::Claim(path, &file, &error);
  if (state == fs::ClaimState::kError)
    core::DebugLinef(kSource, "Unable to open the callback file %s: %s", path.c_str(),
                     error.message().c_str());
  if (state != fs::ClaimState::kClaimed) return SendOutcome::kNotTaken;
  std::string content;
  if (Status st = file.ReadAll(&content); !st.ok()) {
    core::DebugLinef(kSource, "Unable to read the callback file %s: %s", path.c_str(),
                     st.message().c_str());
    return SendOutcome::kNotTaken;
  }
  std::optional<Callback> c = ParseCallbackFile(content);
  if (!c) {
    // The path goes in the URL slot so that the log line names the unreadable file.
    Callback unknown{.method = "?", .url = path, .body = "", .message_id = "?"};
    GiveUp(&file, unknown, 0, "not a callback file");
    return SendOutcome::kGivenUp;
  }
  // Counts this attempt. URL failures are reported with 0 attempts because no request was made.
  unsigned attempts = failures_before + 1;
  if (std::string failure = CallbackUrlFailure(c->url); !failure.empty()) {
    GiveUp(&file, *c, 0, failure);
    return SendOutcome::kGivenUp;
  }
  RetrieveOptions options;
  options.accept_errors = true;
  options.timeout_s = static_cast<int>(settings.timeout_s);
  options.allow_server = allow;
  if (c->method == "POST") {
    options.method = "POST";
    options.body = c->body;
    options.body_type = "application/json";
  }
  UrlResponse r = RetrieveURL(c->url, options);
  // Success needs both a completed fetch and a 2xx status; any other final status is a failure.
  if (r.ok && r.status / 100 == 2) {
    core::DebugLinef(kSource, "Callback %s %s for message %s answered %d", c->method.c_str(),
                     UrlForLog(c->url).c_str(), c->message_id.c_str(), r.status);
    LogEvent(*c, "answered",
             "attempt " + std::to_string(attempts) + ": HTTP " + std::to_string(r.status));
    if (Status st = file.Complete(); !st.ok())
      core::DebugLinef(kSource, "Unable to remove the callback file %s: %s", path.c_str(),
                       st.message().c_str());
    return SendOutcome::kAnswered;
  }
  // A server refused by the allow check is given up at once; a retry would meet the same check.
  if (r.not_allowed) {
    GiveUp(&file, *c, attempts, "the gateway does not call this address (" + r.error + ")");
    return SendOutcome::kGivenUp;
  }
  std::string why = r.ok ? "HTTP status " + std::to_string(r.status) : r.error;
  // While stopping, the age check is skipped and the file stays. The schedule is not kept across
  // runs, so its retry count starts again after the restart.
  if (core::StopRequested()) {  // tried again at the next start
    LogEvent(*c, "failed",
             "attempt " + std::to_string(attempts) + ": " + why + "; tried again after a restart");
    return SendOutcome::kRetry;
  }
  // The age is taken from the file's birth time; when that cannot be read, the age is 0 and the
  // file is kept. With max_age_h 24, the limit is 86400 seconds.
  int64_t created = UnixNow();
  (void)fs::BirthTime(path, &created);
  if (UnixNow() - created >= int64_t{settings.max_age_h} * 3600) {
    GiveUp(&file, *c, attempts,
           "not answered with success within " + std::to_string(settings.max_age_h) +
               " hours: " + why);
    return SendOutcome::kGivenUp;
  }
  core::DebugLinef(kSource, "Callback %s %s for message %s failed (attempt %u), tried again: %s",
                   c->method.c_str(), UrlForLog(c->url).c_str(), c->message_id.c_str(), attempts,
                   why.c_str());
  LogEvent(*c, "failed", "attempt " + std::to_string(attempts) + ": " + why + "; tried again");
  return SendOutcome::kRetry;
}

// ---- Scheduling ------------------------------------------------------------------

std::vector<std::string> RetrySchedule::Due(const std::vector<std::string>& present, int64_t now,
                                            size_t most) {
  // Drops the entries of files that are gone, but keeps busy ones, because their sender will still
  // call Finished.
  std::set<std::string> names(present.begin(), present.end());
  std::erase_if(pending_,
                [&](const auto& e) { return !e.second.busy && !names.contains(e.first); });
  std::vector<std::string> due;
  for (const std::string& name : present) {
    if (due.size() >= most) break;
    // operator[] creates an entry with next_try 0 for a name seen for the first time, so a new
    // file is due at once. `present` is walked in the caller's sorted order.
    Entry& e = pending_[name];
    if (e.busy || e.next_try > now) continue;
    e.busy = true;
    due.push_back(name);
  }
  return due;
}

unsigned RetrySchedule::Failures(const std::string& name) const {
  auto it = pending_.find(name);
  // A name with no entry has 0 failures.
  return it == pending_.end() ? 0 : it->second.failures;
}

void RetrySchedule::Finished(const std::string& name, SendOutcome outcome, int64_t now,
                             uint32_t first_delay_s) {
  auto it = pending_.find(name);
  // A name already forgotten is ignored.
  if (it == pending_.end()) return;
  Entry& e = it->second;
  e.busy = false;
  switch (outcome) {
    case SendOutcome::kAnswered:
    case SendOutcome::kGivenUp:
      pending_.erase(it);
      break;
    case SendOutcome::kRetry:
      ++e.failures;
      // The count is raised before the delay is computed, so the first failure waits first_delay_s
      // and the second waits twice that.
      e.next_try = now + CallbackRetryDelay(first_delay_s, e.failures);
      break;
    case SendOutcome::kNotTaken:
      e.next_try = now + 1;  // held by another sender: looked at again shortly
      break;
  }
}

// ---- Threads -------------------------------------------------------------------

namespace {

// Shared by the dispatcher and its senders; the last thread to leave frees it.
struct Senders {
  // Shared through shared_ptr by the dispatcher and each sender lambda, so it outlives whichever
  // of them ends first.
  std::string dir;
  CallbackSettings settings;
  ServerCheck allow;
  std::mutex mu;
  std::condition_variable work_ready;
  std::deque<std::string> work;  // guarded by mu: names handed out, not yet taken
  RetrySchedule schedule;        // guarded by mu
};

void SenderLoop(const std::shared_ptr<Senders>& s) {
  // The lock is held except while a file is sent. The 500 ms wait lets the stop flag be seen even
  // when no notify comes.
  std::unique_lock lock(s->mu);
  while (!core::StopRequested()) {
    if (s->work.empty()) {
      s->work_ready.wait_for(lock, std::chrono::milliseconds(500));
      continue;
    }
    std::string name = std::move(s->work.front());
    s->work.pop_front();
    unsigned failures = s->schedule.Failures(name);
    // Released during the network request, so the dispatcher and the other senders are not held up
    // by one slow server.
    lock.unlock();
    SendOutcome outcome = SendCallbackFile(s->dir + name, failures, s->settings, s->allow);
    lock.lock();
    // The time is read after the attempt, so a retry delay counts from the end of that attempt.
    s->schedule.Finished(name, outcome, UnixNow(), s->settings.retry_delay_s);
  }
}

}  // namespace

// Ports and interface addresses are read once, when the policy is made; the host name argument is
// not used.
ServerCheck CallbackPolicy() {
  std::vector<uint16_t> ports = OwnListeningPorts();
  std::vector<net::IpAddress> addresses = net::InterfaceAddresses();
  return [ports, addresses](std::string_view, uint16_t port, const net::IpAddress& address) {
    return CallbackServerAllowed(port, address, ports, addresses);
  };
}

void RunCallbackSenders(const std::string& dir) {
  auto s = std::make_shared<Senders>();
  s->dir = dir;
  s->settings = ReadCallbackSettings();
  s->allow = CallbackPolicy();
  (void)fs::MakeDirs(dir);
  unsigned started = 0;
  // Threads that fail to start only lower the count. With none started, the dispatcher returns and
  // the files stay in the folder.
  for (uint32_t i = 0; i < s->settings.threads; ++i)
    if (core::StartServiceThread(kSource, [s] { SenderLoop(s); })) ++started;
  core::DebugLinef(kSource, "Callbacks in %s are sent by %u thread(s)", dir.c_str(), started);
  if (started == 0) return;
  Wake& w = Waker();
  while (!core::StopRequested()) {
    // A fresh listing each round: files removed by another gateway drop out, and files queued by
    // one appear.
    std::vector<std::string> names;
    (void)fs::ListDir(dir, "*.CBK", fs::EntryKind::kFile, &names);
    // Names grow with their unique ids: the older callbacks go first, so a
    // message's reports leave in the order they were made.
    std::sort(names.begin(), names.end());
    {
      std::lock_guard lock(s->mu);
      // At most a few files per sender wait in hand, so a large backlog is
      // taken in turns and new files are seen at the next scan.
      size_t room = size_t{started} * 4;
      // For example, 4 senders allow 16 names in hand; with 10 still queued, at most 6 more are
      // handed out.
      room = room > s->work.size() ? room - s->work.size() : 0;
      for (std::string& name : s->schedule.Due(names, UnixNow(), room))
        s->work.push_back(std::move(name));
    }
    s->work_ready.notify_all();
    std::unique_lock lock(w.mu);
    // Waits up to one second or until a file is queued. The flag is cleared either way, so one
    // wake covers every queueing that happened before the next listing.
    w.cv.wait_for(lock, std::chrono::seconds(1), [&w] { return w.queued; });
    w.queued = false;
  }
  // Wakes the senders waiting for work so that they see the stop flag without waiting out their
  // 500 ms.
  s->work_ready.notify_all();
}

}  // namespace kel::outbound
