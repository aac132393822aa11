/*
 * Runs the retrieval threads for the waiting folders. ThreadProcessInboundMMS starts a thread per
 * subfolder through StartMmsRetrieval and runs the base folder itself. RunMmsRetrieval registers
 * the folder in g_running, takes the folder's lock file and runs ScanLoop until stop. Each pass
 * lists the "*.Q" files; ProcessFile claims one, parses it, asks DueState whether it is due, and
 * lets Attempt fetch it, hand it on and answer the MMSC. The Outcome then decides whether the file
 * is rewritten for retry, renamed to .BAD or completed. g_running, guarded by g_running_mutex, is
 * shared by all these threads.
 */
#include "service/mms/mms_retrieval.h"

#include <mutex>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/counters.h"
#include "service/core/debug_log.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/report_event.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/mms/mms_files.h"
#include "service/mms/mms_queue_file.h"
#include "service/mms/mms_routing.h"
#include "service/outbound/fetch_guard.h"
#include "service/outbound/response_reader.h"
#include "service/outbound/retrieve.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "ThreadProcessInboundMMS";
constexpr std::string_view kMmsType = "application/vnd.wap.mms-message";
constexpr std::string_view kLockName = "MMSINQ.LCK";
constexpr int kAnswerWaitS = 1800;
constexpr int kConnectWaitMs = 120 * 1000;
constexpr size_t kMaxAnswer = 64 * 1024;

std::mutex g_running_mutex;
std::set<std::string> g_running;  // GUARDED_BY(g_running_mutex): folders with a thread

// kDone completes the file, kRetry rewrites its retry lines, and kGiveUp renames it to .BAD.
enum class Outcome { kDone, kRetry, kGiveUp };

MmsRetrySchedule Schedule() {
  MmsRetrySchedule s;
  s.minute_s = core::MainCount("MMSRetryMinuteSeconds", 60);
  // A zero or negative minute length falls back to 60 seconds; the give-up minutes are taken as
  // set.
  if (s.minute_s <= 0) s.minute_s = 60;
  s.give_up_minutes = core::MainCount("MMSRetryGiveUpMinutes", 1440);
  return s;
}

// A marker per connection folder, so each warning is reported once a day.
void DailyWarning(const std::string& dir, std::string_view marker, const std::string& text) {
  core::DebugLine(kSource, text);
  // The event name is the folder plus the marker, so each connection folder has its own once-a-day
  // warning.
  core::ReportDailyEvent(dir + std::string(marker), EventType::kWarning, text);
}

// Posts the m-notifyresp-ind to "MMSURL" over a new connection.
void PostNotifyResponse(std::string_view mms_url, std::string_view pdu) {
  if (StartsWithNoCase(mms_url, "http://"))
    mms_url.remove_prefix(7);
  else if (StartsWithNoCase(mms_url, "https://"))
    mms_url.remove_prefix(8);
  size_t slash = mms_url.find_first_of("/\\");
  std::string host(mms_url.substr(0, slash));
  std::string path(slash == std::string_view::npos ? "" : mms_url.substr(slash + 1));
  std::string name = host;
  uint16_t port = 80;
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    // An unreadable port falls back to 80, and the port is 80 whenever none is given, whatever the
    // scheme was.
    if (!core::ParsePort(host.substr(colon + 1), &port)) port = 80;
  }
  outbound::UrlLink link;
  std::string error;
  if (!link.Connect(name, port, kConnectWaitMs, &error)) {
    core::DebugLine(kSource, error);
    return;
  }
  // The Host header keeps the port whenever the URL had one.
  std::string request = "POST /" + path + " HTTP/1.0\r\nHost: " + host +
                        "\r\nContent-length: " + std::to_string(pdu.size()) +
                        "\r\nContent-type: application/vnd.wap.mms-message\r\n"
                        "Accept: application/vnd.wap.mms-message\r\n\r\n";
  request.append(pdu);
  if (!link.SendAll(request)) {
    core::DebugLine(kSource, "Unable to send the notify response");
    return;
  }
  outbound::ResponseReader reader(false, kMaxAnswer);
  outbound::WaitForResponse(link, &reader, kAnswerWaitS, &error);
  const std::string& answer = reader.message();
  // The MMSC's answer is only logged as hex. No outcome depends on it, so a failed post changes
  // nothing for the file.
  core::HexDump(kSource, {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
}

// The servers content may come from: any phone can send a notification, so
// its content location must not reach this machine or its neighbours unless
// "MMSFetchAllow" says so.
outbound::FetchGuard ContentGuard() {
  outbound::FetchGuard guard(core::MainKey("MMSFetchAllow"));
  for (const std::string& bad : guard.bad_entries())
    core::DebugLinef(kSource, "MMSFetchAllow: not a host, address or range: %s", bad.c_str());
  return guard;
}

Outcome Fetch(const std::string& location, std::string* message) {
  outbound::FetchGuard guard = ContentGuard();
  outbound::RetrieveOptions options;
  options.guard = &guard;
  outbound::UrlResponse r = outbound::RetrieveURL(location, options);
  if (r.not_allowed) {
    core::DebugLinef(kSource, "MMS Content-location refused by MMSFetchAllow: %s (%s)",
                     location.c_str(), r.error.c_str());
    return Outcome::kGiveUp;
  }
  if (!r.ok) {
    // A failure that came with an HTTP 4xx or 5xx status line is final. Any other failure, such as
    // no connection, no answer or another status, is retried.
    bool http_error = r.raw.starts_with("HTTP/1") && r.status >= 400 && r.status <= 599;
    return http_error ? Outcome::kGiveUp : Outcome::kRetry;
  }
  // The prefix is compared ignoring case, so parameters after the type are accepted.
  if (!StartsWithNoCase(r.content_type, kMmsType)) {
    core::DebugLinef(kSource, "MMS Content Server returned invalid content type %s",
                     r.content_type.c_str());
    return Outcome::kGiveUp;
  }
  *message = std::string(r.body());
  return Outcome::kDone;
}

// A retrieved message to its routing target, else to MMS-IN files.
Outcome HandOn(const MmsQueueEntry& e, std::string target, const std::string& message) {
  // Counted once per fetched message, including fetches whose delivery then fails and is retried.
  core::AddCounter(core::Counter::kMmsInModem);
  // An address embedded in the Subject can replace the routing target, or supply one when there
  // was none.
  target = EmbeddedSenderDestination(message, std::move(target));
  if (!target.empty())
    return DeliverInboundMMS(target, e.to, e.notification, message) ? Outcome::kDone
                                                                    : Outcome::kRetry;
  // Without a target the message is written as MMS-IN files, and a failure there is final.
  if (ParseInboundMMS(e.to, e.notification, message).empty()) {
    core::DebugLine(kSource, "ParseInboundMMS failed");
    return Outcome::kGiveUp;
  }
  return Outcome::kDone;
}

// One attempt at a due notification.
Outcome Attempt(const std::string& dir, const MmsQueueEntry& e, bool give_up) {
  // A notification that came without a connection (a UDP datagram) takes
  // the connection keys from [RELAYCFG].
  auto key = [&](std::string_view name, size_t max) {
    // With no connection name, the keys are read from the main section instead.
    return e.connection.empty() ? core::MainKey(name, "", max)
                                : core::ConnectionKey(e.connection, name, "", max);
  };
  std::string mms_url = key("MMSURL", 249);
  std::string routing = key("MMSRouting", 149);
  std::string gateway = key("WAPGatewayIP", 99);
  // Only a warning: the fetch goes on over HTTP whatever the gateway setting.
  if (!gateway.empty())
    DailyWarning(dir, "WAPGATEWAY.ERR",
                 "mm1 - unable to connect to WAP Gateway " + gateway +
                     " (no WAP bearer on this system; retrieving directly over HTTP)");
  std::string target = routing.empty() ? std::string() : ResolveMmsRouting(routing);
  // When give_up is set nothing is fetched and the outcome stays kGiveUp, so the MMSC still
  // receives a Rejected answer.
  Outcome outcome = Outcome::kGiveUp;
  if (!give_up) {
    std::string message;
    outcome = Fetch(e.content_location, &message);
    if (outcome == Outcome::kDone) outcome = HandOn(e, target, message);
  }
  // No answer is sent while the message waits for retry, so the MMSC hears only once, when the
  // file ends as done or given up.
  if (outcome != Outcome::kRetry && !mms_url.empty())
    PostNotifyResponse(mms_url, NotifyResponsePdu(e.notification, outcome == Outcome::kGiveUp));
  return outcome;
}

void GiveUp(fs::ClaimedFile& file, const MmsQueueEntry& e) {
  char text[700];
  std::snprintf(text, sizeof text, "MMS Message could not be retrieved.  URL = %s; Modem = %s",
                e.content_location.c_str(), e.connection.c_str());
  core::ReportEvent(EventType::kWarning, text);
  const std::string& path = file.path();
  // Example: "…/1234.Q" becomes "…/1234.BAD". ScanLoop lists only "*.Q", so the renamed file is
  // not scanned again.
  size_t dot = path.rfind('.');
  Status s = fs::RenameFile(path, path.substr(0, dot) + ".BAD");
  if (!s.ok())
    core::DebugLinef(kSource, "Unable to rename %s: %s", path.c_str(), s.message().c_str());
  file.Release();
}

// true when the file was handled (not just left waiting).
bool ProcessFile(const std::string& dir, const std::string& path, const MmsRetrySchedule& s) {
  fs::ClaimedFile file;
  // A file that cannot be claimed is left for a later pass and counts as not handled.
  if (fs::ClaimedFile::Claim(path, &file) != fs::ClaimState::kClaimed) return false;
  std::string text;
  if (!file.ReadAll(&text).ok()) return false;
  MmsQueueEntry e = ParseMmsQueueFile(text);
  int64_t now = UnixNow();
  MmsDue due = DueState(e, now, s);
  // A file not yet due counts as not handled, so a pass with only such files leads to the longer
  // sleep.
  if (due == MmsDue::kLater) return false;
  core::DebugLinef(kSource, "Processing %s...", path.c_str());
  Outcome outcome = Outcome::kDone;
  // A file without a content location has nothing to fetch and is completed as done.
  if (!e.content_location.empty()) outcome = Attempt(dir, e, due == MmsDue::kGiveUp);
  switch (outcome) {
    case Outcome::kRetry:
      // The retry lines are built from the text as it was read and from the time taken before the
      // attempt.
      if (Status st = file.Rewrite(WithRetryLines(text, e, now)); !st.ok())
        core::DebugLinef(kSource, "Unable to update %s: %s", path.c_str(), st.message().c_str());
      break;
    case Outcome::kGiveUp:
      GiveUp(file, e);
      break;
    case Outcome::kDone:
      if (Status st = file.Complete(); !st.ok())
        core::DebugLinef(kSource, "Unable to delete %s: %s", path.c_str(), st.message().c_str());
      break;
  }
  return true;
}

void ScanLoop(const std::string& dir) {
  while (!core::StopRequested()) {
    bool debug2 = core::Settings().debug2;
    if (debug2) core::DebugLine(kSource, "Begin scan loop");
    MmsRetrySchedule schedule = Schedule();
    std::vector<std::string> names;
    if (!fs::ListDir(dir, "*.Q", fs::EntryKind::kFile, &names).ok()) names.clear();
    bool processed = false;
    for (const std::string& name : names) {
      if (core::StopRequested()) break;
      // Each file is claimed inside ProcessFile, so a file that another holder takes between the
      // listing and the claim is simply skipped.
      processed |= ProcessFile(dir, dir + name, schedule);
    }
    if (debug2) core::DebugLine(kSource, "End scan loop");
    // Sleeps 1 second after a pass that handled a file and 2 seconds otherwise. The schedule is
    // read again on each pass, so changed settings apply to the next pass.
    core::SleepUnlessStopping(processed ? 1000 : 2000);
  }
}

}  // namespace

void RunMmsRetrieval(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    // insert fails when the folder already has a thread, so a second RunMmsRetrieval for it
    // returns here; this check, not the one in StartMmsRetrieval, is the one that decides.
    if (!g_running.insert(dir).second) return;
  }
  fs::LockFile lock;
  bool busy = false;
  Status error;
  // MakeDirs creates a new connection folder first. Holding the folder's lock file for the whole
  // loop is what makes a second holder end at once.
  if (fs::MakeDirs(dir).ok() && lock.TryLock(dir + std::string(kLockName), &busy, &error)) {
    ScanLoop(dir);
    lock.UnlinkAndUnlock();
  } else {
    core::DebugLinef(kSource, "Unable to lock %s%s", dir.c_str(), std::string(kLockName).c_str());
  }
  std::lock_guard<std::mutex> guard(g_running_mutex);
  // The folder leaves g_running only after its lock is released, so a thread started later can
  // take it.
  g_running.erase(dir);
}

void StartMmsRetrieval(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    // A quick check that avoids starting a thread that would end at once. Two callers can both
    // pass it; RunMmsRetrieval then lets only one of them run.
    if (g_running.count(dir)) return;
  }
  // dir is captured by value because the caller's string may be gone before the thread runs.
  core::StartServiceThread("ThreadProcessInboundMMS", [dir] { RunMmsRetrieval(dir); });
}

void ThreadProcessInboundMMS() {
  std::string base = core::PrivateDataDir() + "MMSINQ/";
  std::vector<std::string> folders;
  if (!fs::ListDir(base, "*", fs::EntryKind::kDirectory, &folders).ok()) folders.clear();
  for (const std::string& folder : folders) StartMmsRetrieval(base + folder + "/");
  // The base folder runs on this thread, so this call returns only at shutdown.
  RunMmsRetrieval(base);
}

}  // namespace kel::inbound
