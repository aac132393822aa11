// Two small threads of the core: ThreadScanAlerts (queue-size alerts,
// [IPNotify] refresh, unique-id saves) and ThreadReceiveWAPPushUDP (WAP push
// datagrams on port 2948, or "MMSNotificationIPPort", turned into inbound messages).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kel::core {

// One round every 60 seconds until the stop flag rises.
void RunScanAlerts(const std::function<unsigned()>& count_outbound_files);
// One round of the alert decision (exposed for tests): `last_alert` is the
// stored alert time (0 = none).
void CheckQueueSizeAlert(unsigned queued, unsigned threshold, int64_t now, int64_t* last_alert);

// Receives datagrams until the socket fails (closed at shutdown).
void RunWapPushReceiver(int fd, const std::function<std::string(const std::string&)>& publish);
// The inbound message file for one datagram.
std::string WapPushMessage(std::string_view datagram);

}  // namespace kel::core
