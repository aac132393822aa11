/*
 * Runs the alert scan loop and the WAP push datagram receiver. Each scan round sets the IP-notify
 * flag when the MMSC [IPNotify] section is non-empty; nothing here clears it. The round also
 * counts outbound files, compares that count with AlertEMailQueueSize through CheckQueueSizeAlert,
 * sleeps about 60 seconds, then saves unique-id state. The receiver waits for datagrams in
 * one-second slices, keeps only those from allowed peers, hex-dumps them and publishes each one as
 * an [SMS-IN] message.
 */
#include "service/core/alerts.h"

#include <cerrno>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "userstore/userstore.h"

namespace kel::core {

void CheckQueueSizeAlert(unsigned queued, unsigned threshold, int64_t now, int64_t* last_alert) {
  char text[160];
  if (threshold != 0 && queued > threshold) {
    // Repeats at most once an hour: after an alert at 1000, rounds up to 4600 stay silent and 4601
    // alerts again.
    if (*last_alert != 0 && now - *last_alert <= 3600) return;
    *last_alert = now;
    snprintf(text, sizeof text,
             "Message Queue Size Alert:  %u messages are in the outbound SMS queue", queued);
    DebugLine("ThreadScanAlerts", text);
    SendAlertEmail(EventType::kWarning, text);
  } else if (*last_alert != 0) {
    *last_alert = 0;
    snprintf(text, sizeof text,
             "Resolved:  Message Queue Size no longer exceeds threshold (%u messages in outbound "
             "SMS queue)",
             queued);
    DebugLine("ThreadScanAlerts", text);
    SendAlertEmail(EventType::kInformation, text);
  }
}

void RunScanAlerts(const std::function<unsigned()>& count_outbound_files) {
  int64_t last_alert = 0;
  while (!StopRequested()) {
    if (!userstore::IniSection(userstore::IniFile::kMmsc, "IPNotify").empty())
      IpNotifyFlag().store(true);
    // Without a counter, 0 is queued and no alert is raised.
    unsigned queued = count_outbound_files ? count_outbound_files() : 0;
    // The stop flag is checked again because the count may take time.
    if (StopRequested()) break;
    unsigned threshold = static_cast<unsigned>(MainNumber("AlertEMailQueueSize"));
    CheckQueueSizeAlert(queued, threshold, UnixNow(), &last_alert);
    // 30 slices of 2000 ms make the 60-second round, with a stop check between slices.
    for (int i = 0; i < 30 && !StopRequested(); ++i) SleepUnlessStopping(2000);
    if (!StopRequested()) SaveUniqueIdState();
  }
}

std::string WapPushMessage(std::string_view datagram) {
  // A fixed header and DCS; the datagram is carried hex-encoded in Data.
  std::string content = "[SMS-IN]\r\nSender=IPNotify\r\nUDH=0605040B8423F0\r\nDCS=4\r\nData=";
  content += HexEncode(datagram);
  content += "\r\n";
  return content;
}

WapPushSenders ReadWapPushSenders() {
  WapPushSenders senders;
  // Held here: the pieces Split hands out point into it.
  std::string list = MainKey("MMSNotificationIPAllow");
  for (std::string_view raw : Split(list, ",")) {
    std::string_view entry = TrimBlanks(raw);
    if (entry.empty()) continue;
    senders.any = false;
    if (std::optional<net::IpRange> range = net::ParseIpRange(entry))
      senders.ranges.push_back(*range);
    else
      DebugLinef("main", "MMSNotificationIPAllow: not an address or range: %s",
                 std::string(entry).c_str());
  }
  return senders;
}

bool WapPushSenders::Allows(const std::string& peer) const {
  if (any) return true;
  std::optional<net::IpAddress> address = net::ParseIpAddress(peer);
  // With a non-empty list, a peer that does not parse as an address is refused.
  if (!address) return false;
  for (const net::IpRange& r : ranges)
    if (net::InRange(r, *address)) return true;
  return false;
}

void RunWapPushReceiver(int fd, const std::function<std::string(const std::string&)>& publish,
                        const WapPushSenders& senders) {
  // At most 8192 bytes are taken per datagram.
  std::string buffer(8192, '\0');
  while (!StopRequested()) {
    // 60-second waits, sliced so that shutdown is seen at once.
    net::WaitResult wait = net::WaitReadable(fd, 1000);
    // Interruptions and timeouts loop back so the stop flag is rechecked; a failed or broken
    // socket ends the thread.
    if (wait.state == net::WaitResult::kInterrupted) continue;
    if (wait.state == net::WaitResult::kFailed) break;
    if (wait.state == net::WaitResult::kTimeout) continue;
    if (wait.broken) break;
    std::string peer;
    net::IoResult got = net::ReceiveFrom(fd, buffer.data(), buffer.size(), &peer);
    if (!got.ok()) {
      // EAGAIN is retried; any other receive error ends the loop.
      if (got.error == EAGAIN) continue;
      break;
    }
    ssize_t n = got.bytes;
    // Empty datagrams are skipped.
    if (n == 0) continue;
    if (!senders.Allows(peer)) {
      DebugLinef("ProcessWAPPushPacket", "WAP Push from %s refused: not in MMSNotificationIPAllow",
                 peer.c_str());
      continue;
    }
    DebugLinef("ProcessWAPPushPacket", "Received %u bytes WAP Push from %s",
               static_cast<unsigned>(n), peer.c_str());
    std::string_view datagram(buffer.data(), static_cast<size_t>(n));
    HexDump("ProcessWAPPushPacket",
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram.data()),
                                     datagram.size()));
    if (publish) publish(WapPushMessage(datagram));
  }
}

}  // namespace kel::core
