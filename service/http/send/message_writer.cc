/*
 * Writes the queue files of one submission, either one file per recipient and segment or a single
 * bulk job. WriteMessageFiles sends outbound bulk plans to WriteBulkJob and every other plan to
 * WriteFiles. Both build each segment's shared body once with CommonBody and add each recipient's
 * lines with AppendRecipientLines or a bulk block line. The before_file hook may change the route
 * for one recipient. The after_file hook sees each WrittenFile, whose body pointer refers into the
 * caller's MessagePlan, so that plan must outlive the result.
 */
#include "service/http/send/message_writer.h"

#include <cstdio>

#include "platform/files.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "service/core/user_queue.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_files.h"

namespace kel::http {
namespace {

// Text data is cut to this many octets by CutUtf8 in CommonBody; binary data is written whole.
constexpr size_t kDataTextMax = 1023;

// The base name without its last extension: "x/ABC.req" gives "ABC", "a.b.req" gives "a.b", and a
// name with no dot comes back whole.
std::string IdOf(const std::string& path) {
  std::string name(fs::BaseName(path));
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// "name" + the value on one line + CR LF.
void AppendOneLine(std::string_view name, std::string_view value, std::string* out) {
  out->append(name).append(queue::OneLine(value)).append("\r\n");
}

// Eight upper-case hex digits, zero padded: 255 gives "000000FF".
std::string Hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

// A zero year means no delay; otherwise the message counts as delayed only when the outbound
// directory chosen for that time lies under "DELAYQ/", and such files are left out of the
// queue-size counter.
bool Delayed(const queue::SendAfter& d) {
  if (d.year == 0) return false;
  return queue::OutboundQueueDir("", 0, d).find("DELAYQ/") != std::string::npos;
}

// One file per recipient (and segment) in the outbound or inbound queue.
std::vector<WrittenFile> WriteFiles(const WritePlan& p) {
  std::vector<WrittenFile> written;
  const queue::MessagePlan& plan = *p.plan;
  std::vector<std::string> bodies;
  // Bodies are built once per segment and reused for every recipient; only the recipient lines
  // differ between files.
  for (const MessageContent& b : plan.bodies) bodies.push_back(CommonBody(p.common, b));
  unsigned count = static_cast<unsigned>(plan.bodies.size());
  bool delayed = !p.common.inbound && Delayed(p.delay);
  std::string dir;
  // A zero limit is read as 1000000 entries per directory.
  uint32_t max = p.max_q_dir_entries ? p.max_q_dir_entries : 1000000;
  for (size_t i = 0; i < p.recipients.size(); ++i) {
    const std::string& recipient = p.recipients[i];
    // Every segment file of one recipient shares this id so CreateSegmentFile can name them as one
    // set; an unsplit message uses 0.
    uint32_t unique = count > 1 ? core::NextUniqueId() : 0;
    if (!p.common.inbound) {
      // With a user queue entry, that entry's counter numbers the files; otherwise the recipient's
      // index does.
      uint32_t sequence =
          p.queue_entry ? core::NextSequence(p.queue_entry) : static_cast<uint32_t>(i);
      // The directory is picked for the first outbound recipient and again whenever the sequence
      // reaches a multiple of the limit; with 10000, sequences 0, 10000 and 20000 each pick anew.
      if (dir.empty() || sequence % max == 0)
        dir = queue::OutboundQueueDir(p.subqueue, sequence, p.delay);
    }
    for (unsigned s = 0; s < count; ++s) {
      // Shutdown is checked before each file, and the files already written are returned.
      if (core::StopRequested()) return written;
      // The route is copied for each file so that before_file changes it for this file only.
      std::string route = p.route;
      if (p.before_file) p.before_file(recipient, &route);
      std::string content;
      content.reserve(bodies[s].size() + recipient.size() + route.size() + p.extra_lines.size() +
                      32);
      content.append(bodies[s]);
      AppendRecipientLines(recipient, route, p.extra_lines, &content);
      // Inbound files get a fresh directory for every file rather than one per recipient.
      if (p.common.inbound) dir = queue::InboundQueueDirForNewFile();
      std::string_view ext = p.common.inbound ? queue::kInboundExt : queue::kRequestExt;
      Status error;
      std::string path = count > 1 ? queue::CreateSegmentFile(dir, recipient, unique, count, s + 1,
                                                              ext, content, &error)
                                   : queue::CreateMessageFile(dir, ext, content, &error);
      // A file that cannot be created is logged and skipped: no entry is added and no counter
      // changes.
      if (path.empty()) {
        core::DebugLine("ThreadProcessConnection",
                        "Unable to create message file: " + error.message());
        continue;
      }
      if (p.common.inbound) {
        core::AddCounter(core::Counter::kSmsInQSize);
      } else if (!delayed) {
        core::AddCounter(core::Counter::kSmsQSize);
      }
      // Braced initialisation runs in order, so IdOf reads path before path is moved into the
      // entry.
      WrittenFile f{IdOf(path), recipient, std::move(path), &plan.bodies[s]};
      if (p.after_file) p.after_file(f);
      written.push_back(std::move(f));
    }
  }
  return written;
}

// Each field is reduced modulo its width so the name always has the same length, for example a
// year of 12345 is written as 2345.
std::string DelayFlagName(const queue::SendAfter& d) {
  char name[48];
  snprintf(name, sizeof name, "QDelay-%04d%02d%02d%02d%02d.FLG", d.year % 10000, d.month % 100,
           d.day % 100, d.hour % 100, d.minute % 100);
  return name;
}

// A bulk job: templates M%u.REQ and recipient blocks R%07u.BLK, built while
// BUILD.LCK is held so the bulk threads wait for the whole job.
std::vector<WrittenFile> WriteBulkJob(const WritePlan& p) {
  std::vector<WrittenFile> written;
  const std::string& prefix = core::Settings().message_id_prefix;
  // The job directory is the prefix plus eight hex digits of a new unique id.
  std::string job = core::BulkQueueDir() + prefix + Hex8(core::NextUniqueId()) + "/";
  if (!fs::MakeDirs(job).ok()) return written;
  fs::LockFile build;
  bool busy = false;
  // When the lock cannot be taken, nothing is written and the result is empty.
  if (!build.TryLock(job + "BUILD.LCK", &busy)) {
    core::DebugLine("ThreadProcessConnection", "Unable to create bulk job lock in " + job);
    return written;
  }
  // The flag file carries the send-after time in its name; a failure to write it is ignored.
  if (p.delay.year != 0) (void)fs::ReplaceFile(job + DelayFlagName(p.delay), "");
  const queue::MessagePlan& plan = *p.plan;
  unsigned count = static_cast<unsigned>(plan.bodies.size());
  // Templates M1.REQ, M2.REQ and so on hold each segment's body plus the extra lines but no
  // recipient. On a failed write the lock is removed, the job directory is left behind, and
  // nothing is returned.
  for (unsigned s = 0; s < count; ++s) {
    std::string body = CommonBody(p.common, plan.bodies[s]) + p.extra_lines;
    if (!fs::ReplaceFile(job + "M" + std::to_string(s + 1) + ".REQ", body).ok()) {
      build.UnlinkAndUnlock();
      return written;
    }
  }
  uint32_t per_block = p.max_q_dir_entries ? p.max_q_dir_entries : 1000000;
  std::string block;
  unsigned block_number = 0;
  size_t in_block = 0;
  // Writes the collected lines as R0000001.BLK, R0000002.BLK and so on, numbered from 1, then
  // starts a new block; an empty block writes nothing.
  auto flush_block = [&]() -> bool {
    if (in_block == 0) return true;
    char name[32];
    snprintf(name, sizeof name, "R%07u.BLK", ++block_number);
    bool ok = fs::ReplaceFile(job + name, block).ok();
    block.clear();
    in_block = 0;
    return ok;
  };
  for (const std::string& recipient : p.recipients) {
    if (core::StopRequested()) break;
    std::string route = p.route;
    if (p.before_file) p.before_file(recipient, &route);
    // Each block line ends in "=recipient", then ";route" when a route applies, then CR LF.
    std::string tail = "=" + recipient + (route.empty() ? "" : ";" + route) + "\r\n";
    // A split message gets one block line for all its segments, with "@@CTR@@" in place of the
    // segment number. The returned ids end in -1 through -count, so a three-part message gives
    // "...-3-1", "...-3-2" and "...-3-3".
    if (count > 1) {
      char unique[16];
      snprintf(unique, sizeof unique, "%x", core::NextUniqueId());
      std::string name =
          "SAR-" + prefix + recipient + "-" + unique + "-" + std::to_string(count) + "-";
      block += name + "@@CTR@@.req" + tail;
      for (unsigned s = 0; s < count; ++s)
        written.push_back({name + std::to_string(s + 1), recipient, job, &plan.bodies[s]});
    } else {
      std::string id = prefix + Hex8(core::NextUniqueId());
      block += id + ".req" + tail;
      written.push_back({id, recipient, job, &plan.bodies[0]});
    }
    // A full block is written at once; if that write fails, no further recipients are read.
    if (++in_block == per_block && !flush_block()) break;
  }
  (void)flush_block();
  build.UnlinkAndUnlock();
  // Unlike WriteFiles, after_file runs only once the job is complete and unlocked. Every entry's
  // path is the job directory.
  if (p.after_file)
    for (const WrittenFile& f : written) p.after_file(f);
  return written;
}

}  // namespace

// Steps back from the cut point past UTF-8 continuation octets so the cut lands before a lead
// octet: "aé" (61 C3 A9) cut to 2 steps back from A9 and gives "a".
std::string_view CutUtf8(std::string_view text, size_t max_octets) {
  if (text.size() <= max_octets) return text;
  size_t end = max_octets;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Optional lines appear only when non-empty, and pid and dcs only when non-zero. The line order
// here is the order in the file.
std::string CommonBody(const CommonLines& c, const MessageContent& body) {
  queue::MessageFileBuilder b(c.inbound ? queue::MessageKind::kInbound
                                        : queue::MessageKind::kOutbound);
  if (!c.submit_user.empty()) b.Line("SubmitUser", c.submit_user);
  b.Line("SubmittedBy", c.submitted_by);
  if (!c.sender.empty()) b.Line("Sender", c.sender);
  b.Flag("ReplyRequested", c.reply_requested);
  b.Flag("ReceiptRequested", c.receipt_requested);
  b.Flag("ReceiptDelivered", c.receipt_delivered);
  b.Flag("ReceiptFailed", c.receipt_failed);
  b.Flag("ReceiptIntransit", c.receipt_intransit);
  if (!c.receipt_message_id.empty()) b.Line("ReceiptMessageID", c.receipt_message_id);
  if (!c.route_to_local_user.empty()) b.Line("RouteToLocalUser", c.route_to_local_user);
  if (!c.validity.empty()) b.Line("Validity", c.validity);
  if (!c.service_type.empty()) b.Line("ServiceType", c.service_type);
  if (!c.billing_info.empty()) b.Line("BillingInfo", c.billing_info);
  if (!c.smpp_options.empty()) b.Line("SMPPOptions", c.smpp_options);
  b.Data(body.binary ? std::string_view(body.data) : CutUtf8(body.data, kDataTextMax));
  if (!body.udh.empty()) b.Line("UDH", body.udh);
  if (body.pid) b.Hex8("pid", body.pid);
  if (body.dcs) b.Hex8("dcs", body.dcs);
  if (body.binary) b.Line("Binary", "1");
  return b.Take();
}

std::string RecipientLines(std::string_view recipient, std::string_view route,
                           std::string_view extra_lines) {
  std::string out;
  AppendRecipientLines(recipient, route, extra_lines, &out);
  return out;
}

void AppendRecipientLines(std::string_view recipient, std::string_view route,
                          std::string_view extra_lines, std::string* out) {
  out->reserve(out->size() + recipient.size() + route.size() + extra_lines.size() + 27);
  AppendOneLine("PhoneNumber=", recipient, out);
  if (!route.empty()) AppendOneLine("SMSCRoute=", route, out);
  out->append(extra_lines);
}

// Inbound delivery never uses a bulk job, even when bulk is set.
std::vector<WrittenFile> WriteMessageFiles(const WritePlan& p) {
  if (p.bulk && !p.common.inbound) return WriteBulkJob(p);
  return WriteFiles(p);
}

}  // namespace kel::http
