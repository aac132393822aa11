#include "service/wiring.h"

#include "service/connections/connections.h"
#include "service/connections/status_file.h"
#include "service/core/counters.h"
#include "service/core/traffic.h"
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

namespace kel::service {

void WireSubsystems(kel::core::ServiceHooks* hooks) {
  // Counters belong to the core; the queue sizes they start from come from
  // the queue module.
  hooks->init_counters = [](const core::QueueCounts& counts) {
    core::InitialiseCounters();
    core::SetQueueSizes(counts.outbound, counts.inbound, counts.receipts);
    core::LoadTraffic();
  };
  hooks->flush_counters = [] {
    core::FlushCounters();
    core::FlushTraffic();
  };
  hooks->close_counters = [] {
    core::CloseAllCounters();
    core::FlushTraffic(true);
  };

  hooks->count_queues = [] {
    queue::QueueSizes sizes = queue::CountQueues();
    return core::QueueCounts{sizes.outbound, sizes.inbound, sizes.receipts};
  };
  hooks->count_outbound_files = queue::CountOutboundFiles;
  hooks->queue_retention = queue::RunQueueRetention;
  hooks->bulk_thread = queue::ThreadProcessBulkQ;
  hooks->delay_thread = queue::ThreadProcessDelayQ;
  hooks->mail_thread = mail::ThreadSendMail;
  hooks->publish_inbound = [](const std::string& content) {
    std::string path =
        queue::CreateMessageFile(queue::InboundQueueDirForNewFile(), queue::kInboundExt, content);
    if (!path.empty()) core::AddCounter(core::Counter::kSmsInQSize);
    return path;
  };

  hooks->connection_thread = connections::ThreadProcessModem;
  static inbound::InboundHandOff local_users_and_receipts;
  connections::SetMessageHandOff(&local_users_and_receipts);
  static inbound::InboundReceiveSide receive_side;
  connections::SetReceiveSide(&receive_side);
  hooks->receipt_thread = inbound::ThreadProcessInboundReceipts;
  hooks->inbound_thread = inbound::ThreadProcessInboundSMS;
  hooks->inbound_mms_thread = [](const std::string&) { inbound::ThreadProcessInboundMMS(); };
  inbound::SetMmsRetrievalStarter(inbound::StartMmsRetrieval);

  hooks->web_listener = [](int listen_fd, core::ConnectionGate& gate) {
    // Administrator passwords still in clear or scrambled form become hashes
    // before the first request can read them.
    http::SecureAdminPasswords();
    http::RunWebFrontEnd(listen_fd, gate);
  };
  hooks->web_tls_connection = http::HandleWebTlsConnection;
  hooks->web_refused = http::RefuseWebConnection;
  http::SetRouteHandler(http::WebRoute::kPushAccess, http::HandlePushAccess);
  http::SetRouteHandler(http::WebRoute::kAdmin, http::HandleAdminRequest);
  http::SetRouteHandler(http::WebRoute::kProvision, http::HandleProvisionRequest);
  http::SetRouteHandler(http::WebRoute::kMetrics, http::HandleMetricsRequest);
  http::SetConnectionErrorReader(connections::ReadConnectionStatus);
  http::AddContentFamily(
      {"WAPPush", {"WAPPUSHADV_CONTENT_TYPE"}, false, http::HandleFreeFormPush, {}});
  http::SetContentFamilyHandler("WAPBookmark", http::HandleWapBookmark);
  http::SetContentFamilyHandler("OTAFile", http::HandleSettingsFile);
  http::SetContentFamilyHandler("OTASyncML", http::HandleSyncMlSettings);
  http::SetContentFamilyHandler("OTAIMPS", http::HandleImpsSettings);
  http::SetContentFamilyHandler("OTAOMA", http::HandleProvisioningSettings);
  http::SetContentFamilyHandler("OTABrowser", http::HandleBrowserSettings);
  http::SetContentFamilyHandler("WAPURL", http::HandleWapUrl);
  http::SetContentFamilyHandler("MMSNotification", http::HandleMmsNotification);

  hooks->smpp_listener = smppserver::RunSmppPort;
  hooks->smpp_tls_connection = smppserver::HandleSmppTlsConnection;
  hooks->register_smpp_callbacks = smppserver::RegisterSmppServerCallbacks;
  // submit_multi names the same distribution lists as the send interface.
  smppserver::SetDistributionLists([](std::string_view user, std::string_view name) {
    return http::DistributionListLookup(user)(name);
  });

  // Accounting callbacks go to "SMSAccountingURL" when it is set.
  outbound::InstallAccounting();
  hooks->close_accounting_pool = outbound::CloseAccountingPool;
  // Applications' callbacks for their messages' status changes.
  outbound::InstallStatusCallbacks();
  hooks->callback_thread = [] { outbound::RunCallbackSenders(); };
}

}  // namespace kel::service
