#include "service/inbound/inbound_thread.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "charset/charset_names.h"
#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/inbound/command_threads.h"
#include "service/inbound/inbound_routing.h"
#include "service/inbound/local_delivery.h"
#include "service/inbound/recombine.h"
#include "service/inbound/reply_builder.h"
#include "service/inbound/udh_info.h"
#include "service/mms/wap_push.h"
#include "service/queue/queue.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "ThreadProcessInboundSMS";
constexpr uint32_t kIdleMs = 1000;

constexpr uint32_t kDefaultLimitS = 300;
constexpr uint32_t kDefaultMaxRunning = 8;

// What one claimed file is being processed with.
struct Job {
  fs::ClaimedFile file;
  queue::SmsMessage message;
  UdhInfo udh;
  std::string name;  // file name without directory
  std::string path;
  bool push = false;  // a WAP push to port 2948 with "ReceiveMMS" on
};

// A chosen command and everything it needs, owned together so that it can
// run on a command thread after the scanner has moved on.
struct CommandJob {
  Job job;
  TwoWayCommand entry;
  std::string date, time, charset, proxy;
  bool same_server = false;
  int limit_ms = 0;

  CommandContext Context(outbound::KeepAliveSlot* keep_alive) const {
    CommandContext c;
    c.message = &job.message;
    c.entry = &entry;
    c.text = job.message.data;
    c.file = job.name;
    c.date = date;
    c.time = time;
    c.charset = charset;
    c.proxy = proxy;
    c.keep_alive = keep_alive;
    c.program_limit_ms = limit_ms;
    return c;
  }
};

// Keeps the file under its name with another extension in the kept-copies
// folder: renamed there while claimed, which also completes it. False when
// it cannot be moved; the file then stays for the next round.
bool KeepAs(Job& job, std::string_view ext) {
  std::string name = job.name.substr(0, job.name.rfind('.')) + std::string(ext);
  std::string dir = queue::KeptInboundDir();
  Status s = job.file.CompleteAs(dir + name);
  if (!s.ok() && s.code() == ENOENT && fs::MakeDirs(dir).ok()) s = job.file.CompleteAs(dir + name);
  if (!s.ok()) {
    core::DebugLinef(kSource, "Unable to keep %s: %s", job.file.path().c_str(),
                     s.message().c_str());
    return false;
  }
  core::SubtractCounter(core::Counter::kSmsInQSize);
  return true;
}

void Finish(Job& job) {
  if (job.file.Complete().ok()) core::SubtractCounter(core::Counter::kSmsInQSize);
}

bool ReceivesMms(const queue::SmsMessage& m) {
  std::string value =
      m.modem_name.empty() ? std::string() : core::ConnectionKey(m.modem_name, "ReceiveMMS");
  return value.empty() ? core::MainBool("ReceiveMMS", false) : ParseBool(value);
}

// The text commands see: 7-bit and UCS-2 data decoded.
void DecodeText(queue::SmsMessage* m, const UdhInfo& udh) {
  if (!m->binary) return;
  if (gsm::IsGsmDefaultCoding(m->dcs)) {
    std::string septets;
    gsm::UnpackSeptetsHex(m->data, gsm::FillPhase(udh.header_octets), &septets);
    m->data = gsm::GsmToUtf8(septets);
    m->binary = false;
  } else if (gsm::IsUcs2Coding(m->dcs)) {
    std::string octets;
    gsm::AppendHexDecoded(m->data, &octets);
    m->data = gsm::Ucs2ToUtf8(octets);
    m->binary = false;
  }
}

// "ReceiveSMSCharset" when set, known and not UTF-8.
std::string CommandCharset() {
  std::string name = core::MainKey("ReceiveSMSCharset", "", 99);
  if (name.empty() || EqualsNoCase(name, "utf-8") || !gsm::IconvCharset(name)) return {};
  core::DebugLinef(kSource, "Converting character set for received SMS message to %s",
                   name.c_str());
  return name;
}

// Date and time fields from the file's time.
void FileDateTime(const std::string& path, std::string* date, std::string* time) {
  int64_t when = 0;
  if (!fs::ModifyTime(path, &when)) when = UnixNow();
  LocalTime t = ToLocal(when);
  char d[16], h[16];
  std::snprintf(d, sizeof d, "%04d%02d%02d", t.year, t.month, t.day);
  std::snprintf(h, sizeof h, "%02d%02d%02d", t.hour, t.minute, t.second);
  *date = d;
  *time = h;
}

constexpr size_t kMaxIdleLinks = 8;

// Kept-alive connections of URL commands on command threads: a command takes
// an idle one (reused when its host and port fit) and gives it back after.
std::mutex g_links_mutex;
std::deque<outbound::KeepAliveSlot> g_idle_links;  // guarded by g_links_mutex

outbound::KeepAliveSlot TakeIdleLink() {
  std::lock_guard<std::mutex> lock(g_links_mutex);
  if (g_idle_links.empty()) return {};
  outbound::KeepAliveSlot slot = std::move(g_idle_links.front());
  g_idle_links.pop_front();
  return slot;
}

void ReturnIdleLink(outbound::KeepAliveSlot slot) {
  if (!slot.link.open() || !slot.link.StillUsable()) return;
  std::lock_guard<std::mutex> lock(g_links_mutex);
  if (g_idle_links.size() < kMaxIdleLinks) g_idle_links.push_back(std::move(slot));
}

// The reply and the file's end after a command ran.
InboundOutcome FinishCommand(CommandJob& c, const CommandOutcome& outcome) {
  if (outcome.result == CommandResult::kRetry) return InboundOutcome::kLeft;
  const queue::SmsMessage& m = c.job.message;
  if (outcome.reply) {
    std::string options =
        CopiedReplyOptions(m.smpp_options, core::MainKey("2WayReplyCopySMPPOptions"));
    std::string_view route = c.same_server ? std::string_view(m.route_name) : std::string_view();
    ReplyRequest reply{&m, *outcome.reply, route, options};
    BuildSMSReply(reply);
  }
  if (outcome.result == CommandResult::kBad)
    return KeepAs(c.job, ".BAD") ? InboundOutcome::kBad : InboundOutcome::kLeft;
  Finish(c.job);
  return InboundOutcome::kProcessed;
}

// Runs a command on a command thread and finishes its file.
void RunOnCommandThread(CommandJob& c, bool keep_alive) {
  core::DebugLinef(kSource, "Executing %s", c.entry.command.c_str());
  outbound::KeepAliveSlot slot;
  if (keep_alive) slot = TakeIdleLink();
  CommandOutcome outcome = RunCommand(c.Context(keep_alive ? &slot : nullptr));
  if (keep_alive) ReturnIdleLink(std::move(slot));
  FinishCommand(c, outcome);
}

// One handler of the table below: the outcome when it takes the file,
// nullopt to pass it on.
using TakeFile = std::optional<InboundOutcome> (*)(Job& job, ScannerState& state);

// Neither sender nor recipient: nothing to do but delete it.
std::optional<InboundOutcome> TakeEmpty(Job& job, ScannerState&) {
  if (!job.message.sender.empty() || !job.message.phone_number.empty()) return std::nullopt;
  Finish(job);
  return InboundOutcome::kDeleted;
}

// Routed to a local user: a copy in that user's queue. A WAP push that the
// MMS side wants is not a local user's.
std::optional<InboundOutcome> TakeLocalDelivery(Job& job, ScannerState&) {
  const queue::SmsMessage& m = job.message;
  if (job.push || (m.phone_number.empty() && m.route_to_local_user.empty())) return std::nullopt;
  std::optional<std::string> user = LocalUserOf(m);
  // Plain "~SMSIN" means this processing: the file is already here.
  if (!user || EqualsNoCase(*user, kInboundUser)) return std::nullopt;
  if (!DeliverToLocalUser(m, *user, job.name)) return InboundOutcome::kLeft;
  Finish(job);
  return InboundOutcome::kDelivered;
}

// A segment of a long message: parked for recombination.
std::optional<InboundOutcome> TakeSegment(Job& job, ScannerState&) {
  if (!job.udh.concatenated) return std::nullopt;
  core::DebugLinef(kSource, "SAR Segment Reference = %X, Count = %u, Current = %u",
                   job.udh.reference, job.udh.count, job.udh.number);
  std::string text;
  if (!job.file.ReadAll(&text).ok()) return InboundOutcome::kLeft;
  if (ParkSegment(text, job.message.sender, job.udh) == ParkResult::kFailed)
    return InboundOutcome::kLeft;
  Finish(job);
  return InboundOutcome::kParked;
}

// An MMS notification by WAP push, handed to the MMS side when it takes it.
std::optional<InboundOutcome> TakeMmsNotification(Job& job, ScannerState&) {
  if (!job.push || !HandleWapPush(job.message)) return std::nullopt;
  Finish(job);
  return InboundOutcome::kPush;
}

// The 2-way command chosen by the first word, run here or on a command
// thread; a message no command wants is kept as a ".SMS" copy. Takes every
// file.
std::optional<InboundOutcome> TakeCommand(Job& job, ScannerState& state) {
  queue::SmsMessage& m = job.message;
  std::string proxy = core::MainKey("2WayProxy", "", 255);
  bool same_server = core::MainBool("2WayReplySameServer", false);
  if (job.udh.has_ports) core::DebugLinef(kSource, "UDH Dest Port = %u", job.udh.destination_port);
  DecodeText(&m, job.udh);
  std::vector<TwoWayCommand> commands = ReadCommands();
  int chosen = SelectCommand(commands, FirstWord(m.data), m.phone_number, m.binary);
  if (chosen < 0) {
    if (!KeepAs(job, ".SMS")) return InboundOutcome::kLeft;
    return InboundOutcome::kUnwanted;
  }
  auto c = std::make_shared<CommandJob>();
  c->entry = commands[static_cast<size_t>(chosen)];
  FileDateTime(job.path, &c->date, &c->time);
  c->charset = CommandCharset();
  c->proxy = proxy;
  c->same_server = same_server;
  c->limit_ms =
      state.program_limit_ms >= 0
          ? state.program_limit_ms
          : static_cast<int>(core::MainCount("2WayCommandTimeLimit", kDefaultLimitS) * 1000);
  c->job = std::move(job);
  bool keep_alive = core::Settings().two_way_keep_alive;
  CommandKind kind = KindOf(c->entry.command);
  if (state.command_threads && kind != CommandKind::kMailto) {
    size_t max_running = core::MainCount("2WayMaxRunningCommands", kDefaultMaxRunning);
    bool started =
        StartCommandThread([c, keep_alive] { RunOnCommandThread(*c, keep_alive); }, max_running);
    if (started) return InboundOutcome::kStarted;
    core::DebugLinef(kSource, "All %u command threads are busy, %s waits for the next scan",
                     static_cast<unsigned>(max_running), c->job.name.c_str());
    return InboundOutcome::kLeft;
  }
  core::DebugLinef(kSource, "Executing %s", c->entry.command.c_str());
  CommandOutcome outcome = RunCommand(c->Context(keep_alive ? &state.keep_alive : nullptr));
  if (!keep_alive) state.keep_alive.link.Close();
  return FinishCommand(*c, outcome);
}

// What becomes of an inbound file, by kind, in the order the kinds are tried.
constexpr TakeFile kHandlers[] = {
    TakeEmpty,            // neither sender nor recipient
    TakeLocalDelivery,    // routed to a local user
    TakeSegment,          // part of a long message
    TakeMmsNotification,  // WAP push MMS notification for the MMS side
    TakeCommand,          // 2-way command, or kept as unwanted
};

}  // namespace

InboundOutcome InboundScanner::ProcessFile(const std::string& path) {
  Job job;
  if (fs::ClaimedFile::Claim(path, &job.file) != fs::ClaimState::kClaimed)
    return InboundOutcome::kSkipped;
  core::DebugLinef(kSource, "Processing %s...", path.c_str());
  job.path = path;
  job.name = std::string(fs::BaseName(path));
  job.message = queue::LoadSMSMessage(job.file);
  queue::SmsMessage& m = job.message;
  if (m.dcs == 0x11 || m.dcs == 0xF1) m.dcs = 0;
  job.udh = ParseUdh(m.udh);
  job.push = job.udh.has_ports && job.udh.destination_port == kWapPushPort && ReceivesMms(m);
  for (TakeFile take : kHandlers)
    if (std::optional<InboundOutcome> outcome = take(job, state_)) return *outcome;
  return InboundOutcome::kLeft;  // not reached: the last handler takes every file
}

size_t InboundScanner::ScanRound(std::string_view pattern) {
  queue::QueueWalk walk;
  if (!walk.Open(core::InboundDir(), pattern, queue::InboundWalkOptions()).ok()) return 0;
  size_t processed = 0;
  std::string relative;
  while (!core::StopRequested() && walk.Next(&relative)) {
    InboundOutcome o = ProcessFile(walk.FullPath(relative));
    if (o != InboundOutcome::kSkipped && o != InboundOutcome::kLeft) ++processed;
  }
  return processed;
}

void InboundScanner::DropClosedLink() {
  if (state_.keep_alive.link.open() && !state_.keep_alive.link.StillUsable())
    state_.keep_alive.link.Close();
}

size_t MoveKeptCopiesAside() {
  std::string kept = queue::KeptInboundDir();
  size_t moved = 0;
  for (std::string_view pattern : {"*.SMS", "*.BAD"}) {
    queue::QueueWalk walk;
    if (!walk.Open(core::InboundDir(), pattern, queue::InboundWalkOptions()).ok()) continue;
    std::string relative;
    while (!core::StopRequested() && walk.Next(&relative)) {
      std::string to = kept + std::string(fs::BaseName(relative));
      Status st = fs::RenameNoReplace(walk.FullPath(relative), to);
      if (!st.ok() && st.code() == ENOENT && fs::MakeDirs(kept).ok())
        st = fs::RenameNoReplace(walk.FullPath(relative), to);
      if (st.ok()) ++moved;
    }
  }
  if (moved != 0) core::DebugLinef(kSource, "Moved %zu kept copies to %s", moved, kept.c_str());
  return moved;
}

void ThreadProcessInboundSMS(core::InboundScan scan) {
  bool first = scan == core::InboundScan::kMessagesAndRecombine;
  if (first) MoveKeptCopiesAside();
  InboundScanner scanner;
  scanner.set_command_threads(true);
  std::string_view pattern = scan == core::InboundScan::kStatusReports ? "*.rec" : "*.in";
  while (!core::StopRequested()) {
    size_t processed = scanner.ScanRound(pattern);
    if (first) RecombineSARMessages(UnixNow());
    if (processed == 0) core::SleepUnlessStopping(kIdleMs);
    scanner.DropClosedLink();
  }
}

}  // namespace kel::inbound
