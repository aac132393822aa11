/*
 * Builds one GatewayStatus from files the service already keeps, for the renderers and the status
 * page. CollectStatus takes a metrics snapshot first, and per-connection event counts and start
 * time are read from that same snapshot. It then reads the configured connections, the queue
 * sizes, the counters, the SMPP client flag files and finally the messages that cannot be sent.
 * Connection errors come from a reader installed through SetConnectionErrorReader. A mutex guards
 * that reader, so it can be swapped while another thread collects.
 */
#include "service/http/admin/admin_status.h"

#include <mutex>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/connection_names.h"
#include "service/core/paths.h"
#include "service/core/service.h"
#include "service/core/settings.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_walk.h"

namespace kel::http {
namespace {

// Slots up to this number are probed even after a gap. Past it, the first unconfigured slot ends
// the scan, so a slot above 200 is found only if every slot between 200 and it is configured.
constexpr unsigned kAlwaysExamined = 200;  // "Modem<n>" slots looked at even after a gap
// Bounds one scan of the outbound queue; MMS and unreadable files count toward the bound as well.
constexpr size_t kMaxFilesRead = 10000;    // queue files read to find stuck messages

std::mutex g_reader_mu;
std::function<std::string(std::string_view)> g_error_reader;  // guarded by g_reader_mu

struct CounterRow {
  std::string_view tag;
  // Totals of every listed counter file are added into one row; "MMSProcessedVASP" combines two
  // files.
  std::vector<std::string_view> files;  // summed
};
const std::vector<CounterRow>& CounterRows() {
  // A function-local static, built once on first use and shared by every later call.
  static const std::vector<CounterRow> rows = {
      {"SMSSubmitted", {"SMSSUBMIT"}},
      {"SMSSent", {"SMSSENT"}},
      {"SMSReceived", {"SMSRECEIVED"}},
      {"SMSFailed", {"SMSFAILED"}},
      {"SMSRetried", {"SMSRETRY"}},
      {"MMSProcessedUser", {"MMSIN-USER"}},
      {"MMSProcessedVASP", {"MMSIN-VASP", "MMSIN-MODEM"}},
      {"MMSSentMMSC", {"MMSOUT-MMSC"}},
      {"MMSSentVASP", {"MMSOUT-VASP"}},
      {"MMSRetrieved", {"MMSRETRIEVED"}},
  };
  return rows;
}

std::string ErrorOf(std::string_view connection) {
  std::lock_guard<std::mutex> lock(g_reader_mu);
  // The lock is held while the reader runs, so the reader must not call SetConnectionErrorReader;
  // with no reader installed, every connection reports no error.
  return g_error_reader ? g_error_reader(connection) : std::string();
}

std::vector<ConnectionStatus> ReadConnections(const core::MetricsSnapshot& metrics) {
  std::vector<ConnectionStatus> out;
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> name = core::ConnectionNameAt(n);
    if (!name) {
      if (n >= kAlwaysExamined) break;
      continue;
    }
    ConnectionStatus c;
    c.number = n;
    c.name = *name;
    c.kind = std::string(ConnectionKindName(*name));
    c.available = ConnectionKindAvailable(*name);
    c.error = ErrorOf(*name);
    // A connection of a kind this build lacks is shown as an error even when its status file is
    // empty.
    if (!c.available && c.error.empty())
      c.error = c.kind + " connections are not available in this build";
    c.counts = core::ReadConnectionCounter(*name);
    auto it = metrics.connections.find(*name);
    // Connections missing from the snapshot keep all-zero event counts.
    if (it != metrics.connections.end()) c.events = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

// The queue of MMS messages handed on to VASPs, which the MMSC library sends.
uint64_t CountMmsQueue() {
  std::vector<std::string> files;
  // A listing failure counts as an empty queue.
  if (!fs::ListDir(core::VaspQueueDir(), "*.MMS", fs::EntryKind::kFile, &files).ok()) return 0;
  return files.size();
}

// E-mail files waiting in MMSCOUT/ for a mail relay.
uint64_t CountWaitingMail() {
  std::vector<std::string> files;
  if (!fs::ListDir(core::MailOutDir(), "*.RFC", fs::EntryKind::kFile, &files).ok()) return 0;
  return files.size();
}

// True when the message's route names the connection ("Modem<n>", its name
// or its "RouteName").
bool RouteNames(std::string_view route, const ConnectionStatus& c) {
  if (route.empty()) return false;
  // Case-insensitive: for example, route "modem3" names the connection in slot 3 whatever that
  // connection is called.
  if (EqualsNoCase(route, "Modem" + std::to_string(c.number)) || EqualsNoCase(route, c.name))
    return true;
  std::string route_name = core::ConnectionKey(c.name, "RouteName");
  // An unset RouteName never matches, so an empty setting cannot name a connection.
  return !route_name.empty() && EqualsNoCase(route, route_name);
}

// Outbound messages routed only to connections this build cannot serve.
void FindStuckByRoute(const std::vector<ConnectionStatus>& connections,
                      std::vector<StuckMessages>* stuck) {
  std::vector<const ConnectionStatus*> unavailable;
  for (const ConnectionStatus& c : connections)
    if (!c.available) unavailable.push_back(&c);
  // When every connection is available the queue is not read at all.
  if (unavailable.empty()) return;
  std::vector<uint64_t> counts(unavailable.size(), 0);
  queue::QueueWalk walk;
  if (!walk.Open(core::QueueDir(), "*.REQ", {.remove_empty = false, .leave_out = {}}).ok()) return;
  std::string relative, text;
  // The read counter also goes up for skipped and unreadable files, so at most kMaxFilesRead
  // entries are looked at in all.
  for (size_t read = 0; read < kMaxFilesRead && walk.Next(&relative); ++read) {
    if (queue::IsMmsSubQueue(walk.subqueue())) continue;
    if (!fs::ReadFile(walk.FullPath(relative), &text).ok()) continue;
    queue::SmsMessage m = queue::ParseMessage(text);
    // Each unavailable connection is checked on its own, so a route matching two of them counts
    // toward both; messages with an empty route are never counted.
    for (size_t i = 0; i < unavailable.size(); ++i)
      if (RouteNames(m.smsc_route, *unavailable[i])) ++counts[i];
  }
  for (size_t i = 0; i < unavailable.size(); ++i) {
    // Connections with no matching messages get no stuck entry.
    if (counts[i] == 0) continue;
    stuck->push_back({unavailable[i]->kind,
                      "routed to " + unavailable[i]->name + ", whose kind (" +
                          unavailable[i]->kind + ") this build cannot send",
                      counts[i]});
  }
}

std::vector<SmppClient> ReadSmppClients(unsigned* flag_count) {
  std::vector<SmppClient> clients;
  std::string dir = core::SmppSessionFlagDir();
  std::vector<std::string> names;
  (void)fs::ListDir(dir, core::kSmppSessionFlagPattern, fs::EntryKind::kFile, &names);
  *flag_count = static_cast<unsigned>(names.size());
  for (const std::string& name : names) {
    UniqueFd fd = fs::OpenFile(dir + name, fs::OpenMode::kRead);
    if (!fd) continue;
    // A live session keeps its flag locked. If the lock can be taken here, no session holds it,
    // and the flag is removed; the lock goes when fd leaves scope.
    if (fs::TryLockExclusive(fd.get())) {
      // Nobody holds it: a session that ended without removing its flag.
      (void)fs::RemoveFile(dir + name);
      continue;
    }
    SmppClient client;
    if (ParseSmppFlagName(name, &client)) clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace

void SetConnectionErrorReader(std::function<std::string(std::string_view)> reader) {
  std::lock_guard<std::mutex> lock(g_reader_mu);
  g_error_reader = std::move(reader);
}

std::string_view ConnectionKindName(std::string_view connection) {
  return core::ConnectionKindLabel(core::KindOfConnection(connection));
}

bool ConnectionKindAvailable(std::string_view connection) {
  return core::Libraries().Bound(core::FactsOf(core::KindOfConnection(connection)).library);
}

bool ParseSmppFlagName(std::string_view file, SmppClient* client) {
  if (!EndsWithNoCase(file, ".FLG")) return false;
  // Drops ".FLG". For example, "host-2775-T-user1.FLG" becomes "host-2775-T-user1", with a = 4 at
  // the first '-' and b = 9 at the second.
  file.remove_suffix(4);
  size_t a = file.find('-');
  if (a == std::string_view::npos) return false;
  size_t b = file.find('-', a + 1);
  // The type letter must sit right after the second '-' and be followed by another '-'; the check
  // b + 3 > size guards that read.
  if (b == std::string_view::npos || b + 3 > file.size() || file[b + 2] != '-') return false;
  char letter = file[b + 1];
  static constexpr std::string_view kTypes[] = {"Transmitter", "Receiver", "Transceiver"};
  std::string_view type = letter == 'S'   ? kTypes[0]
                          : letter == 'R' ? kTypes[1]
                          : letter == 'T' ? kTypes[2]
                                          : std::string_view();
  if (type.empty()) return false;
  // The address is everything before the second '-', and its first '-' becomes ':', so the example
  // gives "host:2775", type "Transceiver" and name "user1".
  client->address = std::string(file.substr(0, b));
  client->address[a] = ':';
  client->type = std::string(type);
  client->name = std::string(file.substr(b + 3));
  return true;
}

GatewayStatus CollectStatus() {
  GatewayStatus s;
  // Taken first so that the connection events read next come from the same snapshot as the rest of
  // the metrics.
  s.metrics = core::SnapshotMetrics();
  s.connections = ReadConnections(s.metrics);
  s.outbound_queue = core::OutboundQueueSize();
  // These two queue sizes are the "today" value of their counter files, not directory counts.
  s.inbound_queue = core::ReadCounter("SMSINQSIZE").today;
  s.receipt_queue = core::ReadCounter("SMSRCPTQSIZE").today;
  s.mms_queue = CountMmsQueue();
  for (const CounterRow& row : CounterRows()) {
    CounterBlock block{row.tag, {}};
    for (std::string_view file : row.files) {
      core::CounterTotals t = core::ReadCounter(file);
      block.totals.today += t.today;
      block.totals.last7 += t.last7;
      block.totals.last30 += t.last30;
    }
    s.counters.push_back(block);
  }
  s.smpp_server = core::SmppServerListening();
  // Flag files are read only while the server listens; otherwise the client list and flag count
  // stay empty and zero.
  if (s.smpp_server) s.smpp_clients = ReadSmppClients(&s.smpp_flag_count);
  // Any VASP queue content is reported as stuck, because the library that sends it is not part of
  // this build.
  if (s.mms_queue > 0)
    s.stuck.push_back({"MMS",
                       "waiting in the VASP queue for the MMSC library (mmscore), which is not "
                       "part of this build",
                       s.mms_queue});
  // Waiting mail is reported only when no SMTP relay is configured; with a relay set, the
  // directory is not read.
  if (core::Settings().smtp_relay.empty()) {
    uint64_t mails = CountWaitingMail();
    if (mails > 0)
      s.stuck.push_back(
          {"E-mail", "waiting in MMSCOUT/ for a mail relay: SMTPRelay is not set", mails});
  }
  FindStuckByRoute(s.connections, &s.stuck);
  return s;
}

}  // namespace kel::http
