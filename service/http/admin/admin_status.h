// The gateway's status as the administration site and the monitoring
// endpoint show it: every configured connection (state, last error, counts),
// the queue sizes, the global counters, the bound SMPP clients, and the
// messages waiting for a kind of sending this build cannot do.
//
// CollectStatus reads the counter files, connection status files, flag files
// and queue directories the service keeps anyway; it never takes a lock that
// message work holds for long. The renderers are pure:
//   StatusXml      the XML status document ("/ADMIN/XMLSTATUS")
//   StatusJson     the same as JSON ("/ADMIN/status.json")
//   StatusMetrics  the Prometheus text format ("/metrics")
// Every text taken from files or settings is escaped for its format.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/counters.h"
#include "service/core/metrics.h"

namespace kel::http {

struct ConnectionStatus {
  unsigned number = 0;  // n of "Modem<n>"
  std::string name;
  std::string kind;            // "SMPP", "UCP", "CIMD", "HTTP", "SDKLink", "Modem"
  bool available = true;       // this build can send over the kind
  std::string error;           // status file text; "" when up
  core::CounterTotals counts;  // messages sent: today, 7 days, 30 days
  std::array<uint64_t, core::kConnectionEventCount> events{};  // since start
};

struct CounterBlock {
  std::string_view tag;  // element name of the XML document
  core::CounterTotals totals;
};

struct SmppClient {
  std::string name, type, address;
};

// Messages queued for something this build cannot send.
struct StuckMessages {
  std::string kind;    // "MMS", or a connection kind
  std::string reason;  // for the operator
  uint64_t count = 0;
};

struct GatewayStatus {
  std::vector<ConnectionStatus> connections;
  uint64_t outbound_queue = 0, inbound_queue = 0, receipt_queue = 0, mms_queue = 0;
  std::vector<CounterBlock> counters;
  bool smpp_server = false;
  unsigned smpp_flag_count = 0;
  std::vector<SmppClient> smpp_clients;
  std::vector<StuckMessages> stuck;
  core::MetricsSnapshot metrics;
};

// What other modules know, set once at start-up (wiring): the last error of
// a connection ("" when up).
void SetConnectionErrorReader(std::function<std::string(std::string_view)> reader);

GatewayStatus CollectStatus();

// The kind name of a connection, and whether this build can send over it.
std::string_view ConnectionKindName(std::string_view connection);
bool ConnectionKindAvailable(std::string_view connection);

// Fields of an SMPP client flag file name "<address>-<port>-<S|R|T>-<user>.FLG";
// false when the name does not have that form.
bool ParseSmppFlagName(std::string_view file, SmppClient* client);

std::string StatusXml(const GatewayStatus& s);
std::string StatusJson(const GatewayStatus& s);
std::string StatusMetrics(const GatewayStatus& s);

// Text escapers of the three formats.
std::string XmlEscape(std::string_view text);
std::string JsonEscape(std::string_view text);
std::string PromLabelEscape(std::string_view text);

}  // namespace kel::http
