// Two small threads of the core: ThreadScanAlerts (queue-size alerts,
// [IPNotify] refresh, unique-id saves) and ThreadReceiveWAPPushUDP (WAP push
// datagrams on port 2948, or "MMSNotificationIPPort", turned into inbound messages).
//
// The WAP push socket is bound to "MMSNotificationIPAddress" (default
// 127.0.0.1, so only this machine can hand notifications in unless the
// operator opens it); "MMSNotificationIPAllow" (addresses or CIDR ranges
// separated by ',', empty for any) names the senders whose datagrams are
// taken, and a datagram from anyone else is logged and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace kel::core {

// One round every 60 seconds until the stop flag rises.
void RunScanAlerts(const std::function<unsigned()>& count_outbound_files);
// One round of the alert decision (exposed for tests): `last_alert` is the
// stored alert time (0 = none).
void CheckQueueSizeAlert(unsigned queued, unsigned threshold, int64_t now, int64_t* last_alert);

// Whose WAP push datagrams are taken.
struct WapPushSenders {
  bool any = true;                   // the list is empty
  std::vector<net::IpRange> ranges;  // otherwise: these only
  bool Allows(const std::string& peer) const;
};
// The senders "MMSNotificationIPAllow" names; entries that are neither an
// address nor a range are logged and left out (a list of only such entries
// lets nobody in).
WapPushSenders ReadWapPushSenders();
// Receives datagrams until the socket fails (closed at shutdown), taking
// those of `senders` only.
void RunWapPushReceiver(int fd, const std::function<std::string(const std::string&)>& publish,
                        const WapPushSenders& senders);
// The inbound message file for one datagram.
std::string WapPushMessage(std::string_view datagram);

}  // namespace kel::core
