// The status page "/ADMIN/STATUS" (template STATUS.HTM) and the failed
// messages it links to, "/ADMIN/FAILED" (template FAILED.HTM).
//
// The status page shows the release number and how long the service has
// run, the connections, the queues (with the delayed messages and each
// account's queues), the counters, the bound SMPP clients and what this
// installation cannot send. The failed count (the "SMSFailed" counter and
// the error copies in the queue) links to the failed-message page, which
// lists the newest error copies; "File" names one of them to show as text.
#include <time.h>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/version.h"
#include "service/core/log.h"
#include "service/http/admin/admin_queues.h"
#include "service/http/admin/admin_status.h"
#include "service/http/admin/admin_template.h"
#include "service/http/admin/traffic_charts.h"
#include "service/http/server/pages.h"

namespace kel::http::admin {
namespace {

constexpr std::string_view kFailedUrl = "/ADMIN/FAILED";
// Rows on the failed page; ListFailedMessages also caps at kMaxFailedRead, so 200 applies here.
constexpr size_t kFailedShown = 200;

// Zero is shown as "Empty" rather than "0".
std::string QueueCount(uint64_t n) { return n == 0 ? "Empty" : std::to_string(n); }

// "2 days, 03:04:05", "1 day, 00:00:10" or "00:01:05".
std::string UptimeText(int64_t seconds) {
  // Clamped because the start time can be later than the current clock reading. For example,
  // 183845 seconds is 2 days with 11045 left over, which gives "2 days, 03:04:05".
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  char clock[16];
  snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(seconds % 86400 / 3600),
           static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
  if (days == 0) return clock;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + clock;
}

std::string ConnectionRows(const GatewayStatus& s) {
  std::string rows;
  for (const ConnectionStatus& c : s.connections)
    rows += "<tr class=\"connection\"><td class=\"name\">" + HtmlEscape(c.name) + "</td><td>" +
            HtmlEscape(c.kind) + "</td><td class=\"state\">" +
            (c.error.empty() ? std::string("OK") : "ERROR: " + HtmlEscape(c.error)) + "</td><td>" +
            std::to_string(c.counts.today) + "</td><td>" + std::to_string(c.counts.last7) +
            "</td><td>" + std::to_string(c.counts.last30) + "</td></tr>\r\n";
  // The colspan of 6 matches the six cells of a connection row.
  return rows.empty() ? "<tr><td colspan=\"6\">No connections configured</td></tr>\r\n" : rows;
}

// The counters; the failed one links to the failed messages.
std::string CounterRows(const GatewayStatus& s) {
  std::string rows;
  for (const CounterBlock& b : s.counters) {
    std::string name(b.tag);
    std::string cells = "<td>" + std::to_string(b.totals.today) + "</td><td>" +
                        std::to_string(b.totals.last7) + "</td><td>" +
                        std::to_string(b.totals.last30) + "</td>";
    // Only the "SMSFailed" row links to the failed page and gets the id "failedcounter".
    if (name == "SMSFailed")
      rows += "<tr id=\"failedcounter\"><td><a href=\"" + std::string(kFailedUrl) + "\">" + name +
              "</a></td>" + cells + "</tr>\r\n";
    else
      rows += "<tr><td>" + name + "</td>" + cells + "</tr>\r\n";
  }
  return rows;
}

std::string AccountQueueRows(const QueueDetail& q) {
  std::string rows;
  for (const AccountQueue& a : q.accounts)
    rows += "<tr class=\"accountqueue\"><td class=\"name\">" + HtmlEscape(a.account) +
            "</td><td class=\"outbound\">" + std::to_string(a.outbound) +
            "</td><td class=\"inbound\">" + std::to_string(a.inbound) + "</td></tr>\r\n";
  return rows.empty() ? "<tr><td colspan=\"3\">No messages waiting in account queues</td></tr>\r\n"
                      : rows;
}

// The File link value is URL-encoded for the query, then HTML-escaped for the attribute.
std::string FailedRows(const std::vector<FailedMessage>& failed) {
  std::string rows;
  for (const FailedMessage& f : failed)
    rows += "<tr class=\"failed\"><td>" + HtmlEscape(LocalTimeText(f.time)) +
            "</td><td class=\"file\"><a href=\"" + std::string(kFailedUrl) +
            "?File=" + HtmlEscape(UrlEncode(f.file)) + "\">" + HtmlEscape(f.file) +
            "</a></td><td class=\"recipient\">" + HtmlEscape(f.recipient) + "</td><td>" +
            HtmlEscape(f.sender) + "</td><td>" + HtmlEscape(f.account) + "</td><td>" +
            std::to_string(f.retries) + "</td><td class=\"error\">" + HtmlEscape(f.error) +
            "</td></tr>\r\n";
  return rows.empty() ? "<tr><td colspan=\"7\">No failed messages</td></tr>\r\n" : rows;
}

void SendFailedFile(WebRequest& r, const std::string& relative) {
  // An empty path means the name is not a current error copy; that case and a failed read both
  // give the same 404.
  std::string path = FailedMessagePath(relative);
  std::string text;
  if (path.empty() || !fs::ReadFile(path, &text).ok()) {
    core::DebugLinef(kSource, "Not found:  %s", relative.c_str());
    r.connection.SendData("HTTP/1.0 404 Not Found\r\n\r\n");
    return;
  }
  // Sent as plain text with an explicit length so the browser shows the file as it is.
  r.connection.SendData(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\n"
      "Content-Length: " +
      std::to_string(text.size()) + "\r\n\r\n");
  r.connection.SendData(text);
}

}  // namespace

void StatusPage(WebRequest& r) {
  GatewayStatus s = CollectStatus();
  QueueDetail q = CollectQueueDetail();
  Tags tags = CommonTags(r);
  tags["VERSION"] = kVersion;
  // Uses the same start time as STARTTIME below, so the two fields agree.
  tags["UPTIME"] = UptimeText(static_cast<int64_t>(time(nullptr)) - s.metrics.start_time);
  tags["STARTTIME"] = HtmlEscape(LocalTimeText(s.metrics.start_time));
  std::string errors;
  for (const ConnectionStatus& c : s.connections)
    if (!c.error.empty()) errors += HtmlEscape(c.name) + " : " + HtmlEscape(c.error) + "<br/>\r\n";
  // Lists each connection that has an error on its own line; with no errors, one "All Connections
  // OK" line.
  tags["SMSCSTATUS"] = errors.empty() ? "All Connections OK" : errors;
  tags["SMSQCOUNT"] = QueueCount(s.outbound_queue);
  tags["SMSINQCOUNT"] = QueueCount(s.inbound_queue);
  tags["SMSRCPTQCOUNT"] = QueueCount(s.receipt_queue);
  tags["MMSQCOUNT"] = QueueCount(s.mms_queue);
  tags["DELAYEDQCOUNT"] = QueueCount(q.delayed.count);
  tags["DELAYEDNEXT"] =
      q.delayed.next_due.empty() ? "" : "next due " + HtmlEscape(q.delayed.next_due);
  // The link shows the number of error copies in the queue, or "None".
  tags["FAILEDCOUNT"] = "<a id=\"failedlink\" href=\"" + std::string(kFailedUrl) + "\">" +
                        (q.failed == 0 ? std::string("None") : std::to_string(q.failed)) + "</a>";
  tags["ACCOUNTQUEUES"] = AccountQueueRows(q);
  // Always set to empty, so the template placeholder renders blank.
  tags["MMSCSTATUS"] = "";
  tags["CONNECTIONTABLE"] = ConnectionRows(s);
  tags["COUNTERTABLE"] = CounterRows(s);
  std::string clients;
  for (const SmppClient& c : s.smpp_clients)
    clients += "<li>" + HtmlEscape(c.name) + " (" + HtmlEscape(c.type) + ") from " +
               HtmlEscape(c.address) + "</li>\r\n";
  // Three cases: server not running, running with no clients, or the client list.
  tags["SMPPCLIENTS"] = !s.smpp_server    ? "<li>SMPP server not running</li>"
                        : clients.empty() ? "<li>No SMPP clients bound</li>"
                                          : clients;
  std::string stuck;
  for (const StuckMessages& m : s.stuck)
    stuck += "<li class=\"unsendable\">" + std::to_string(m.count) + " " + HtmlEscape(m.kind) +
             " message(s): " + HtmlEscape(m.reason) + "</li>\r\n";
  tags["UNSENDABLE"] = stuck.empty() ? "<li>None</li>" : stuck;
  tags["TRAFFICCHARTS"] = TrafficChartsHtml(core::SnapshotTraffic(UnixNow()));
  SendTemplate(r, "STATUS.HTM", tags);
}

void FailedMessagesPage(WebRequest& r) {
  // A non-empty File parameter returns one raw error copy instead of the listing page.
  if (std::optional<std::string> file = r.params().Get("File", kParamMax); file && !file->empty()) {
    SendFailedFile(r, *file);
    return;
  }
  uint64_t total = 0;
  std::vector<FailedMessage> failed = ListFailedMessages(kFailedShown, &total);
  Tags tags = CommonTags(r);
  tags["FAILEDROWS"] = FailedRows(failed);
  // FAILEDTOTAL counts every error copy; FAILEDSHOWN counts only the rows listed, which can be
  // fewer because of the cap or unreadable files.
  tags["FAILEDTOTAL"] = std::to_string(total);
  tags["FAILEDSHOWN"] = std::to_string(failed.size());
  SendTemplate(r, "FAILED.HTM", tags);
}

}  // namespace kel::http::admin
