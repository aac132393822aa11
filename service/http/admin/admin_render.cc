// The three renderings of the gateway status: the XML status document, its
// JSON twin and the Prometheus text format.
#include <cstdio>
#include <map>

#include "platform/version.h"
#include "service/http/admin/admin_status.h"
#include "service/http/server/pages.h"

namespace kel::http {
namespace {

// By core::SmppDrop; the same names label the metric and the JSON status.
constexpr std::string_view kSmppDropNames[core::kSmppDropCount] = {"no_recipient",
                                                                   "retries_exhausted", "refused"};
// Indexed by core connection event number; StatusJson uses these as the keys inside "sinceStart",
// in this order.
constexpr std::string_view kEventNames[core::kConnectionEventCount] = {"sent", "failed", "retried",
                                                                       "received", "receipts"};

std::string Num(uint64_t v) { return std::to_string(v); }

// Writes the today, 7-day and 30-day totals as three XML elements in a fixed order, each ending in
// CRLF like the rest of the document.
void XmlTotals(std::string* out, const core::CounterTotals& t) {
  *out += "<MessagesToday>" + Num(t.today) + "</MessagesToday>\r\n<MessagesLast7Days>" +
          Num(t.last7) + "</MessagesLast7Days>\r\n<MessagesLast30Days>" + Num(t.last30) +
          "</MessagesLast30Days>\r\n";
}

std::string JsonTotals(const core::CounterTotals& t) {
  return "{\"today\":" + Num(t.today) + ",\"last7Days\":" + Num(t.last7) +
         ",\"last30Days\":" + Num(t.last30) + "}";
}

// Quotes text after escaping, so a JSON string field can be written straight into the output.
std::string JsonString(std::string_view text) { return "\"" + JsonEscape(text) + "\""; }

// One metric family: HELP and TYPE lines, then the samples.
class PromWriter {
 public:
  explicit PromWriter(std::string* out) : out_(out) {}
  // Writes the "# HELP" and "# TYPE" lines that come before a family's samples in the Prometheus
  // text format.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    *out_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " +
             std::string(name) + " " + std::string(type) + "\n";
  }
  // For example, after Family("kelsms_queue_messages", ...), Sample("queue", "outbound", 3)
  // writes: kelsms_queue_messages{queue="outbound"} 3
  void Sample(std::string_view label, std::string_view value_of_label, uint64_t value) {
    *out_ += name_;
    // An empty label writes the bare metric name with no braces, which the single-value families
    // use.
    if (!label.empty())
      *out_ += "{" + std::string(label) + "=\"" + PromLabelEscape(value_of_label) + "\"}";
    *out_ += " " + Num(value) + "\n";
  }

 private:
  // Not owned: the string passed in must outlive the writer.
  std::string* out_;
  std::string name_;
};

}  // namespace

// XML escaping with "&apos;" for apostrophes; control characters other than line breaks are
// blanked.
std::string XmlEscape(std::string_view text) {
  return EscapeMarkup(
      text, {.apostrophe = "&apos;", .controls = MarkupRules::Controls::kBlankButLineBreaks});
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Compared as unsigned so that bytes of 0x80 and above are never taken as control characters;
    // they pass through unchanged, and so does UTF-8.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 32) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Escapes only backslash, double quote and newline, which are the characters a Prometheus label
// value needs escaped.
std::string PromLabelEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string StatusXml(const GatewayStatus& s) {
  std::string out = "<KelSMSStatus>\r\n";
  for (const ConnectionStatus& c : s.connections) {
    out += "<SMSCStatus>\r\n<Name>" + XmlEscape(c.name) + "</Name>\r\n";
    // An empty error means the connection is up; otherwise the error text also goes out as
    // StatusDetail.
    if (c.error.empty()) {
      out += "<Status>OK</Status>\r\n";
    } else {
      out +=
          "<Status>ERROR</Status>\r\n<StatusDetail>" + XmlEscape(c.error) + "</StatusDetail>\r\n";
    }
    XmlTotals(&out, c.counts);
    out += "</SMSCStatus>\r\n";
  }
  // Queue sizes come after all connection blocks, in a fixed element order.
  out += "<SMSOUTQ>" + Num(s.outbound_queue) + "</SMSOUTQ>\r\n<SMSINQ>" + Num(s.inbound_queue) +
         "</SMSINQ>\r\n<SMSRCPTQ>" + Num(s.receipt_queue) + "</SMSRCPTQ>\r\n<MMSOUTQ>" +
         Num(s.mms_queue) + "</MMSOUTQ>\r\n";
  for (const CounterBlock& b : s.counters) {
    // The tag is used as an element name without escaping, since it comes from the collector's
    // fixed counter table.
    out += "<" + std::string(b.tag) + ">\r\n";
    XmlTotals(&out, b.totals);
    out += "</" + std::string(b.tag) + ">\r\n";
  }
  // The client list appears only while the SMPP server listens. ActiveConnectionCount is the
  // number of flag files seen, which can differ from the number of clients listed.
  if (s.smpp_server) {
    out += "<SMPPClientList>\r\n<ActiveConnectionCount>" + Num(s.smpp_flag_count) +
           "</ActiveConnectionCount>\r\n";
    for (const SmppClient& c : s.smpp_clients)
      out += "<ActiveConnection><Name>" + XmlEscape(c.name) + "</Name><ConnectionType>" +
             XmlEscape(c.type) + "</ConnectionType><IPAddress>" + XmlEscape(c.address) +
             "</IPAddress></ActiveConnection>\r\n";
    out += "</SMPPClientList>\r\n";
  }
  for (const StuckMessages& m : s.stuck)
    out += "<UnsendableMessages><Kind>" + XmlEscape(m.kind) + "</Kind><Count>" + Num(m.count) +
           "</Count><Reason>" + XmlEscape(m.reason) + "</Reason></UnsendableMessages>\r\n";
  out += "</KelSMSStatus>\r\n";
  return out;
}

std::string StatusJson(const GatewayStatus& s) {
  std::string out = "{\"connections\":[";
  for (size_t i = 0; i < s.connections.size(); ++i) {
    const ConnectionStatus& c = s.connections[i];
    // A comma goes before every element except the first, so the array has no trailing comma.
    if (i) out += ",";
    out += "{\"name\":" + JsonString(c.name) + ",\"kind\":" + JsonString(c.kind) +
           ",\"available\":" + (c.available ? "true" : "false") +
           ",\"status\":" + (c.error.empty() ? "\"OK\"" : "\"ERROR\"") +
           ",\"statusDetail\":" + JsonString(c.error) + ",\"messages\":" + JsonTotals(c.counts) +
           ",\"sinceStart\":{";
    // Uses the same index order as kEventNames, so each count lands under its event name.
    for (size_t e = 0; e < core::kConnectionEventCount; ++e)
      out += (e ? ",\"" : "\"") + std::string(kEventNames[e]) + "\":" + Num(c.events[e]);
    out += "}}";
  }
  out += "],\"queues\":{\"SMSOUTQ\":" + Num(s.outbound_queue) +
         ",\"SMSINQ\":" + Num(s.inbound_queue) + ",\"SMSRCPTQ\":" + Num(s.receipt_queue) +
         ",\"MMSOUTQ\":" + Num(s.mms_queue) + "},\"counters\":{";
  for (size_t i = 0; i < s.counters.size(); ++i)
    out += (i ? ",\"" : "\"") + std::string(s.counters[i].tag) +
           "\":" + JsonTotals(s.counters[i].totals);
  // smppServer is an object while the server listens and JSON null otherwise.
  out += "},\"smppServer\":";
  if (s.smpp_server) {
    out += "{\"activeConnectionCount\":" + Num(s.smpp_flag_count) + ",\"dropped\":{";
    for (size_t i = 0; i < core::kSmppDropCount; ++i)
      out += (i ? ",\"" : "\"") + std::string(kSmppDropNames[i]) +
             "\":" + Num(s.metrics.smpp_dropped[i]);
    out += "},\"clients\":[";
    for (size_t i = 0; i < s.smpp_clients.size(); ++i) {
      const SmppClient& c = s.smpp_clients[i];
      out += (i ? ",{" : "{") + std::string("\"name\":") + JsonString(c.name) +
             ",\"connectionType\":" + JsonString(c.type) +
             ",\"ipAddress\":" + JsonString(c.address) + "}";
    }
    out += "]}";
  } else {
    out += "null";
  }
  out += ",\"unsendable\":[";
  for (size_t i = 0; i < s.stuck.size(); ++i)
    out += (i ? ",{" : "{") + std::string("\"kind\":") + JsonString(s.stuck[i].kind) +
           ",\"count\":" + Num(s.stuck[i].count) + ",\"reason\":" + JsonString(s.stuck[i].reason) +
           "}";
  // startTime is written as a bare number in seconds, from the same snapshot that supplied the
  // event counts.
  out += "],\"version\":" + JsonString(kVersion) +
         ",\"startTime\":" + std::to_string(s.metrics.start_time) + "}\n";
  return out;
}

std::string StatusMetrics(const GatewayStatus& s) {
  std::string out;
  PromWriter w(&out);
  w.Family("kelsms_queue_messages", "gauge", "Messages waiting in each queue.");
  w.Sample("queue", "outbound", s.outbound_queue);
  w.Sample("queue", "inbound", s.inbound_queue);
  w.Sample("queue", "receipts", s.receipt_queue);
  w.Sample("queue", "mms", s.mms_queue);

  w.Family("kelsms_connection_up", "gauge",
           "1 when the SMSC connection has no error recorded, else 0.");
  // The bool converts to 1 or 0, so a connection is up exactly when it has no recorded error.
  for (const ConnectionStatus& c : s.connections) w.Sample("connection", c.name, c.error.empty());
  w.Family("kelsms_connection_available", "gauge",
           "1 when this build can send over the connection's kind, else 0.");
  for (const ConnectionStatus& c : s.connections) w.Sample("connection", c.name, c.available);

  // kHelp and kNames are indexed by event number, the same order as kEventNames, so each family
  // pairs with its own event count.
  static constexpr std::string_view kHelp[core::kConnectionEventCount] = {
      "Messages the SMSC accepted over the connection since the service started.",
      "Messages that failed permanently on the connection since the service started.",
      "Send attempts on the connection that left the message for a retry.",
      "Messages received over the connection since the service started.",
      "Delivery receipts received over the connection since the service started."};
  static constexpr std::string_view kNames[core::kConnectionEventCount] = {
      "kelsms_connection_messages_sent_total", "kelsms_connection_messages_failed_total",
      "kelsms_connection_retries_total", "kelsms_connection_messages_received_total",
      "kelsms_connection_receipts_total"};
  for (size_t e = 0; e < core::kConnectionEventCount; ++e) {
    w.Family(kNames[e], "counter", kHelp[e]);
    for (const ConnectionStatus& c : s.connections) w.Sample("connection", c.name, c.events[e]);
  }

  w.Family("kelsms_http_requests_total", "counter",
           "Web requests answered since the service started, by status code.");
  // One sample per status code in the snapshot's map, labelled with the numeric code as text.
  for (const auto& [code, count] : s.metrics.http_answers)
    w.Sample("code", std::to_string(code), count);
  w.Family("kelsms_smpp_server_binds_total", "counter",
           "SMPP server bind attempts since the service started, by result.");
  w.Sample("result", "accepted", s.metrics.smpp_binds_accepted);
  w.Sample("result", "rejected", s.metrics.smpp_binds_rejected);
  w.Family("kelsms_smpp_server_messages_dropped_total", "counter",
           "Messages for SMPP clients deleted without a deliver_sm since the service started, "
           "by reason.");
  for (size_t i = 0; i < core::kSmppDropCount; ++i)
    w.Sample("reason", kSmppDropNames[i], s.metrics.smpp_dropped[i]);
  w.Family("kelsms_smpp_server_clients", "gauge", "SMPP clients bound to the gateway now.");
  // The client gauge counts parsed client entries, not flag files.
  w.Sample("", "", s.smpp_clients.size());

  w.Family("kelsms_unsendable_messages", "gauge",
           "Queued messages of a kind this build cannot send.");
  // For example, two unavailable connections of one kind give two stuck entries; they are summed
  // here into one sample, because a metric family must not repeat a label value.
  std::map<std::string, uint64_t> by_kind;  // several connections may share a kind
  for (const StuckMessages& m : s.stuck) by_kind[m.kind] += m.count;
  for (const auto& [kind, count] : by_kind) w.Sample("kind", kind, count);

  // The value is always 1; the release number is carried in the label.
  w.Family("kelsms_build_info", "gauge", "Always 1; the release number as a label.");
  w.Sample("version", kVersion, 1);

  w.Family("kelsms_process_start_time_seconds", "gauge",
           "When the counters of this process started, seconds since 1970.");
  // Start time in seconds since 1970, cast to match the sample's unsigned type.
  w.Sample("", "", static_cast<uint64_t>(s.metrics.start_time));
  return out;
}

}  // namespace kel::http
