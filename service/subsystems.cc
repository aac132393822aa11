/*
 * Provides the start, flush, close and hourly hooks of the service's subsystems. Wanted reads the
 * main or connection settings, or whether a library is bound, to decide whether a subsystem runs.
 * Most Start methods launch named threads through core::StartServiceThread and return true.
 * Counters builds the statistics from the current queue file counts, writes them in Flush and
 * closes them in Close; Accounting also releases its resources in Close. The inbound-scan and
 * receipt thread names are shared, so threads from InboundScans, Receipts and TwoWayScans run
 * under the same names.
 */
#include "service/subsystems.h"

#include <optional>

#include "platform/text.h"
#include "service/connections/connection_thread.h"
#include "service/core/bindings.h"
#include "service/core/connection_names.h"
#include "service/core/counters.h"
#include "service/core/inbound_scan.h"
#include "service/core/settings.h"
#include "service/core/shared_store.h"
#include "service/core/threads.h"
#include "service/core/traffic.h"
#include "service/inbound/inbound_thread.h"
#include "service/inbound/receipt_thread.h"
#include "service/mail/mail.h"
#include "service/outbound/outbound.h"
#include "service/queue/queue.h"
#include "service/smppserver/smpp_server.h"

namespace kel::service {
namespace {

constexpr const char* kConnectionThread = "ThreadProcessModem";
constexpr const char* kInboundThread = "ThreadProcessInboundSMS";
constexpr const char* kReceiptThread = "ThreadProcessInboundReceipts";

void StartInboundScan(core::InboundScan scan) {
  // The scan kind is captured by value, so each thread keeps its own.
  core::StartServiceThread(kInboundThread, [scan] { inbound::ThreadProcessInboundSMS(scan); });
}

void StartReceiptThread() {
  core::StartServiceThread(kReceiptThread, [] { inbound::ThreadProcessInboundReceipts(); });
}

// Receipts are on when the key is absent.
bool ReceiptsOn() { return core::MainBool("EnableReceiptProcessing", true); }

// T of the extra 2-way threads.
unsigned TwoWayThreadCount() {
  std::string two_way = core::MainKey("2WaySMSThreadCount");
  unsigned count = ParseLeadingUInt(two_way);
  // An explicit value wins even when it is 0 or 1. The default of 2 applies only when the key is
  // empty and ReceiveSMSCommand1 is set.
  if (two_way.empty() && !core::MainKey("ReceiveSMSCommand1").empty()) count = 2;
  return count;
}

// "ThreadCount" of a connection section: 0 or absent means 1.
unsigned ThreadCountOf(const std::string& connection) {
  unsigned count = ParseLeadingUInt(core::ConnectionKey(connection, "ThreadCount"));
  // Mapping 0 to 1 makes every configured connection get at least one thread.
  return count == 0 ? 1 : count;
}

}  // namespace

bool WorkerThreads::Start(const StartContext&) {
  // A count of 0 starts nothing but still reports success.
  for (unsigned i = 0; i < count_; ++i) core::StartServiceThread(name_, body_);
  return true;
}

bool Counters::Start(const StartContext&) {
  // The queues are counted first, and the sizes are applied only after InitialiseCounters.
  queue::QueueSizes sizes = queue::CountQueues();
  core::InitialiseCounters();
  core::SetQueueSizes(sizes.outbound, sizes.inbound, sizes.receipts);
  core::LoadTraffic();
  return true;
}

void Counters::Flush() {
  core::FlushCounters();
  core::FlushTraffic();
}

void Counters::Close() {
  core::CloseAllCounters();
  core::FlushTraffic(true);
}

void QueueRetention::Hourly() { queue::RunQueueRetention(); }

bool SmppLibraryCallbacks::Wanted(const StartContext&) const {
  // Wanted only when the pdulink protocol library is bound.
  return core::Libraries().Bound(core::ProtocolLibrary::kPdulink);
}

bool SmppLibraryCallbacks::Start(const StartContext&) {
  smppserver::RegisterSmppServerCallbacks();
  return true;
}

bool Accounting::Start(const StartContext&) {
  outbound::InstallAccounting();
  return true;
}

void Accounting::Close() { outbound::CloseAccountingPool(); }

bool VirtualLink::Wanted(const StartContext&) const {
  core::RoutingLines routing;
  // A failed routing read counts the same as having no lines.
  return (core::ReadInboundRouting(&routing) && !routing.empty()) ||
         core::MainBool("SDKLinkEnabled", false);
}

bool VirtualLink::Start(const StartContext&) {
  // Number 0 is the built-in link; configured connections are numbered from 1.
  core::StartServiceThread(kConnectionThread, [] { connections::ThreadProcessModem(0); });
  return true;
}

bool Connections::Start(const StartContext&) {
  bool previous_present = true;
  // previous_present describes n-1. After 201, probing continues only while the number before was
  // present, and it stops after the first absent number; with 1 to 205 configured, 206 is the last
  // number probed.
  for (unsigned n = 1; n <= 201 || previous_present; ++n) {
    std::optional<std::string> name = core::ConnectionNameAt(n);
    previous_present = name.has_value();
    if (!name) continue;
    unsigned threads = ThreadCountOf(*name);
    for (unsigned t = 0; t < threads; ++t)
      core::StartServiceThread(kConnectionThread, [n] { connections::ThreadProcessModem(n); });
  }
  return true;
}

bool InboundScans::Start(const StartContext&) {
  StartInboundScan(core::InboundScan::kMessagesAndRecombine);
  StartInboundScan(core::InboundScan::kStatusReports);
  return true;
}

bool Receipts::Wanted(const StartContext&) const { return ReceiptsOn(); }

bool Receipts::Start(const StartContext&) {
  StartReceiptThread();
  return true;
}

bool TwoWayScans::Wanted(const StartContext&) const { return TwoWayThreadCount() > 1; }

bool TwoWayScans::Start(const StartContext&) {
  unsigned extra = TwoWayThreadCount();
  // Wanted guarantees T > 1. With T = 3, two pairs are started, four scan threads in all.
  for (unsigned i = 0; i < extra - 1; ++i) {
    StartInboundScan(core::InboundScan::kMessages);
    StartInboundScan(core::InboundScan::kStatusReports);
  }
  // This receipt thread is in addition to the one Receipts starts.
  if (ReceiptsOn()) StartReceiptThread();
  return true;
}

bool Mail::Wanted(const StartContext&) const { return !core::Settings().smtp_relay.empty(); }

bool Mail::Start(const StartContext&) {
  // The thread takes the subsystem's own Name().
  core::StartServiceThread(std::string(Name()), [] { mail::ThreadSendMail(); });
  return true;
}

}  // namespace kel::service
