// Delivery of a WSP Push PDU to a list of recipients, shared by the push
// interfaces (the Push Access Protocol and the WAP push content families of
// the send interface): a dotted IPv4 recipient gets one UDP datagram on the
// push port and is not charged; every other recipient gets binary SMS files
// on the WAP push port, one when the PDU fits a message, else concatenated
// segments of 128 octets with a reference drawn afresh per recipient. Each
// file is logged, accounted ("SMSSend") and charged as the send interface
// does. The ports default to the WAP push port (2948 from 9200); settings
// documents go to the handset's settings port instead.
//
// Runs on the connection thread of the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/quota.h"
#include "service/http/server/web_request.h"
#include "service/queue/segments.h"

namespace kel::http {

// The application ports of a push: destination, then source.
struct PushPorts {
  uint16_t destination = 0x0B84;  // 2948, the WAP push port
  uint16_t source = 0x23F0;       // 9200
};

// The bodies of the SMS that carry a push PDU (upper-case hex): one with the
// port header 060504 + ports (0605040B8423F0) when the PDU and that header
// fit 140 octets, else 128-octet segments behind 0B0504 + ports + 0003 +
// reference + count + number.
queue::MessagePlan PushMessagePlan(std::string_view pdu_hex, uint8_t reference, uint8_t dcs,
                                   PushPorts ports = {});

struct PushDelivery {
  std::string route;        // "SMSCRoute" of the files; the accounting may replace it
  std::string sender;       // "" for none
  std::string extra_lines;  // "name=value\r\n" lines of every file
  std::string_view log_kind;
  PushPorts ports;  // of the SMS; datagrams always go to the WAP push port
  size_t max_datagram = 64000;
  // A telephone number that [IPNotify] of MMSC.INI maps to an IPv4 address
  // gets the datagram there instead of SMS.
  bool ip_notify = false;
};

struct PushDelivered {
  size_t files = 0;                  // SMS files written (charged)
  std::vector<std::string> entries;  // "MessageID=%s, Recipient=%s" per file
};

inline constexpr std::string_view kInvalidPushContent = "Invalid push content";

// Why the push cannot go out, or "": kInvalidPushContent when there is no
// PDU or it needs more than kMaxSegments messages; for a request with a
// user, the refusal of the quota, accounting or credit check for the SMS the
// recipients need (IPv4 recipients need none; `quota_refusal` is set).
// When accepted, the SMS are held in `charge` for DeliverPush.
std::string CheckPush(const WebRequest& r, std::string_view pdu,
                      const std::vector<std::string>& recipients, const PushDelivery& how,
                      bool* quota_refusal, core::Charge* charge);

// Sends to every recipient in order, stopping at shutdown; counts the files
// written and settles the charge with them.
PushDelivered DeliverPush(WebRequest& r, std::string_view pdu,
                          const std::vector<std::string>& recipients, const PushDelivery& how,
                          const core::Charge& charge);

}  // namespace kel::http
