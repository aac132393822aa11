#include "service/wiring.h"

#include "service/core/counters.h"

#ifdef HAVE_KEL_QUEUE
#include "service/queue/queue.h"
#endif
#ifdef HAVE_KEL_CONNECTIONS
#include "service/connections/connections.h"
#endif
#ifdef HAVE_KEL_HTTP
#include "service/http/http.h"
#endif

namespace kel::service {

void WireSubsystems(kel::core::ServiceHooks* hooks) {
  // Counters belong to the core; the queue sizes they start from come from
  // the queue module.
  hooks->init_counters = [](const core::QueueCounts& counts) {
    core::InitialiseCounters();
    core::SetQueueSizes(counts.outbound, counts.inbound, counts.receipts);
  };
  hooks->flush_counters = core::FlushCounters;
  hooks->close_counters = core::CloseAllCounters;

#ifdef HAVE_KEL_QUEUE
  hooks->count_queues = [] {
    queue::QueueSizes sizes = queue::CountQueues();
    return core::QueueCounts{sizes.outbound, sizes.inbound, sizes.receipts};
  };
  hooks->count_outbound_files = queue::CountOutboundFiles;
  hooks->queue_retention = queue::RunQueueRetention;
  hooks->publish_inbound = [](const std::string& content) {
    std::string path = queue::CreateMessageFile(queue::InboundQueueDirForNewFile(),
                                                queue::kInboundExt, content);
    if (!path.empty()) core::AddCounter(core::Counter::kSmsInQSize);
    return path;
  };
#endif

#ifdef HAVE_KEL_CONNECTIONS
  hooks->connection_thread = connections::ThreadProcessModem;
#endif

#ifdef HAVE_KEL_HTTP
  hooks->web_connection = http::HandleWebConnection;
  hooks->web_tls_connection = http::HandleWebTlsConnection;
#endif
}

}  // namespace kel::service
