/*
 * Builds relaysvc's subsystem list. AttachHandlers first plugs each module's functions and objects
 * into the hooks of the others: the connection hand-off and receive side, the web routes, the send
 * interface's content families, SMPP distribution lists and status callbacks. WireSubsystems calls
 * it before constructing anything, and then appends the subsystems in start order. PublishInbound
 * and ServeWebPort are the glue functions handed into two of those subsystems.
 */
#include "service/wiring.h"

#include <memory>
#include <string>
#include <utility>

#include "service/connections/connections.h"
#include "service/connections/status_file.h"
#include "service/core/core_subsystems.h"
#include "service/core/counters.h"
#include "service/http/admin/admin_access.h"
#include "service/http/admin/admin_pages.h"
#include "service/http/admin/admin_status.h"
#include "service/http/admin/provision.h"
#include "service/http/http.h"
#include "service/http/push/pap.h"
#include "service/http/send/dlists.h"
#include "service/http/send/mms_notification_family.h"
#include "service/http/send/settings_family.h"
#include "service/http/send/wap_push_family.h"
#include "service/http/send/wap_url_family.h"
#include "service/http/server/front_end.h"
#include "service/http/server/routes.h"
#include "service/inbound/inbound.h"
#include "service/mail/mail.h"
#include "service/mms/wap_push.h"
#include "service/outbound/outbound.h"
#include "service/outbound/status_callbacks.h"
#include "service/queue/queue.h"
#include "service/smppserver/smpp_server.h"
#include "service/subsystems.h"

namespace kel::service {
namespace {

using core::Port;

// Publishes an inbound message file ("in") with `content`; "" on failure.
std::string PublishInbound(const std::string& content) {
  // An empty path means creation failed. The inbound size counter is raised only for a file that
  // was actually created.
  std::string path =
      queue::CreateMessageFile(queue::InboundQueueDirForNewFile(), queue::kInboundExt, content);
  if (!path.empty()) core::AddCounter(core::Counter::kSmsInQSize);
  return path;
}

// The handlers the modules offer each other.
void AttachHandlers() {
  // Only addresses are handed to the setters, so the objects are static and live as long as the
  // program rather than this call.
  static inbound::InboundHandOff local_users_and_receipts;
  connections::SetMessageHandOff(&local_users_and_receipts);
  static inbound::InboundReceiveSide receive_side;
  connections::SetReceiveSide(&receive_side);
  inbound::SetMmsRetrievalStarter(inbound::StartMmsRetrieval);

  // Each web route and each content family below maps to exactly one handler; setting one twice
  // would leave only the later handler.
  http::SetRouteHandler(http::WebRoute::kPushAccess, http::HandlePushAccess);
  http::SetRouteHandler(http::WebRoute::kAdmin, http::HandleAdminRequest);
  http::SetRouteHandler(http::WebRoute::kProvision, http::HandleProvisionRequest);
  http::SetRouteHandler(http::WebRoute::kMetrics, http::HandleMetricsRequest);
  http::SetConnectionErrorReader(connections::ReadConnectionStatus);
  using http::Family;
  http::SetContentFamilyHandler(Family::kWapPush, http::HandleFreeFormPush);
  http::SetContentFamilyHandler(Family::kWapBookmark, http::HandleWapBookmark);
  http::SetContentFamilyHandler(Family::kOtaFile, http::HandleSettingsFile);
  http::SetContentFamilyHandler(Family::kOtaSyncMl, http::HandleSyncMlSettings);
  http::SetContentFamilyHandler(Family::kOtaImps, http::HandleImpsSettings);
  http::SetContentFamilyHandler(Family::kOtaOma, http::HandleProvisioningSettings);
  http::SetContentFamilyHandler(Family::kOtaBrowser, http::HandleBrowserSettings);
  http::SetContentFamilyHandler(Family::kWapUrl, http::HandleWapUrl);
  http::SetContentFamilyHandler(Family::kMmsNotification, http::HandleMmsNotification);

  // submit_multi names the same distribution lists as the send interface.
  smppserver::SetDistributionLists([](std::string_view user, std::string_view name) {
    return http::DistributionListLookup(user)(name);
  });
  // Applications' callbacks for their messages' status changes.
  outbound::InstallStatusCallbacks();
}

// Runs on the web port's listener thread, passed in through PortThreads::Serve below.
void ServeWebPort(int listen_fd, core::ConnectionGate& gate) {
  // Administrator passwords still in clear or scrambled form become hashes
  // before the first request can read them.
  http::SecureAdminPasswords();
  http::RunWebFrontEnd(listen_fd, gate);
}

// Constructs T in place from the forwarded arguments and appends it, so the order of the Add calls
// is the start order.
template <typename T, typename... Args>
void Add(core::SubsystemList* list, Args&&... args) {
  list->push_back(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace

core::SubsystemList WireSubsystems() {
  // Hooks are attached before any subsystem is constructed, so no port or worker created below can
  // find a handler unset.
  AttachHandlers();
  core::SubsystemList list;
  // Before the settings are read.
  Add<Counters>(&list);
  Add<QueueRetention>(&list);
  // Once the protocol libraries are bound.
  Add<SmppLibraryCallbacks>(&list);
  // The listener threads of the open ports; accounting is ready before the
  // first request.
  Add<Accounting>(&list);
  // A plain port gets a listener thread name and a serve function. A TLS port gets a listener
  // name, a per-connection thread name and a connection handler.
  Add<core::PortThreads>(&list, Port::kWeb, "ThreadListenForConnections",
                         core::PortThreads::Serve(ServeWebPort));
  Add<core::PortThreads>(&list, Port::kWebTls, "ThreadLsitenForSSLConnections",
                         "ThreadProcessSSLConnection", http::HandleWebTlsConnection);
  Add<core::PortThreads>(&list, Port::kSmpp, "ThreadListenForSMPPConnections",
                         core::PortThreads::Serve(smppserver::RunSmppPort));
  Add<core::PortThreads>(&list, Port::kSmppTls, "ThreadListenForSSLSMPPConnections",
                         "ThreadProcessSSLSMPPConnection", smppserver::HandleSmppTlsConnection);
  // The worker threads, once the outbound log is open.
  Add<VirtualLink>(&list);
  // Push content received here is written to the inbound queue through PublishInbound, which also
  // raises the inbound counter.
  Add<core::WapPushReceiver>(&list, PublishInbound);
  Add<Connections>(&list);
  Add<InboundScans>(&list);
  Add<Receipts>(&list);
  Add<TwoWayScans>(&list);
  // WorkerThreads takes a thread name, a thread count and the function each thread runs. The bulk
  // queue gets three threads; every other worker queue gets one.
  Add<WorkerThreads>(&list, "ThreadProcessInboundMMS", 1u, inbound::ThreadProcessInboundMMS);
  // The alert scan is given the outbound file count as the figure it watches.
  Add<core::AlertScan>(&list, queue::CountOutboundFiles);
  Add<WorkerThreads>(&list, "ThreadProcessBulkQ", 3u, queue::ThreadProcessBulkQ);
  Add<WorkerThreads>(&list, "ThreadProcessDelayQ", 1u, queue::ThreadProcessDelayQ);
  Add<Mail>(&list);
  Add<WorkerThreads>(&list, "ThreadSendCallbacks", 1u, [] { outbound::RunCallbackSenders(); });
  return list;
}

}  // namespace kel::service
