// Receipt files are claimed like any queue file (queue_claim.h), so the
// retry record and the removal are atomic; the hand-on is a new inbound file
// published complete.
#include "service/inbound/receipt_thread.h"

#include <mutex>

#include "platform/text.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/status_records.h"
#include "service/core/threads.h"
#include "service/inbound/inbound_log.h"
#include "service/inbound/local_delivery.h"
#include "service/queue/queue.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "ThreadProcessInboundReceipts";
constexpr uint32_t kMaxRetries = 2;  // the third retry is the last attempt
// Until its first scheduled retry a receipt is looked up again every round:
// one that overtook its submit_sm_resp finds its record moments later.
constexpr uint32_t kLookedUpEveryRound = 1;
constexpr uint32_t kRoundMs = 1000;

std::mutex g_receipt_files;  // the receipt-file lock: claims and removals

struct Submission {
  std::string gateway_id;
  std::string local_user;
  std::string sender;
  std::string recipient;
};

// US_ID_FOUND (*out filled), US_ID_NOT_FOUND or US_ID_UNAVAILABLE.
int LookUp(const std::string& connection, const std::string& smsc_id, Submission* out) {
  char gateway[US_ID_SIZE], user[US_ID_SIZE], sender[US_ID_SIZE], recipient[US_ID_SIZE];
  int rc = SMSCMessageIdLookup(connection.c_str(), smsc_id.c_str(), gateway, user, sender,
                               recipient, nullptr);
  if (rc == US_ID_FOUND) *out = Submission{gateway, user, sender, recipient};
  return rc;
}

// Line start of `key=` (ignoring case), or npos.
size_t FindKeyLine(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.size() > key.size() && line[key.size()] == '=' &&
        EqualsNoCase(line.substr(0, key.size()), key))
      return at;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::string_view::npos;
}

// A receipt comes from where the message went: it is addressed to the
// submitted message's sender and comes from its recipient.
std::string Resolved(std::string text, const Submission& s) {
  text = SetMessageKey(text, "ReceiptMessageId", s.gateway_id);
  if (!s.sender.empty()) text = SetMessageKey(text, "PhoneNumber", s.sender);
  if (!s.local_user.empty()) text = SetMessageKey(text, "RouteToLocalUser", s.local_user);
  if (!s.recipient.empty()) text = SetMessageKey(text, "Sender", s.recipient);
  return text;
}

std::string WithReceiptTextId(const std::string& text, std::string_view id) {
  size_t at = FindKeyLine(text, "Data");
  if (at == std::string::npos) return text;
  size_t value = at + 5;
  size_t end = text.find_first_of("\r\n", value);
  if (end == std::string::npos) end = text.size();
  std::string data = ReplaceReceiptTextId(std::string_view(text).substr(value, end - value), id);
  return text.substr(0, value) + data + text.substr(end);
}

// The receipt's news for the message's status record.
void RecordStatus(const queue::SmsMessage& m, const std::string& gateway_id) {
  uint32_t flags = m.option_flags;
  bool delivered = (flags & queue::kFlagReceiptDelivered) == queue::kFlagReceiptDelivered;
  bool failed = (flags & queue::kFlagReceiptFailed) == queue::kFlagReceiptFailed;
  core::RecordReceipt(gateway_id, core::ClassifyReceipt(m.data, delivered, failed), m.data);
}

void LogHandedOn(const queue::SmsMessage& m, std::string_view smsc_id) {
  std::string_view orig = EqualsNoCase(smsc_id, m.receipt_message_id) ? "" : smsc_id;
  ReceivedLogEntry entry{m.modem_name,         m.sender, m.phone_number,       m.content(),
                         m.receipt_message_id, orig,     m.route_to_local_user};
  LogReceived(entry);
}

// Publishes the receipt as a status report, then removes the receipt file.
ReceiptOutcome HandOn(fs::ClaimedFile* file, const std::string& text, std::string_view smsc_id) {
  std::string content = queue::CutForRewrite(text);
  Status error;
  std::string path = queue::CreateMessageFile(queue::InboundQueueDirForNewFile(),
                                              queue::kStatusReportExt, content, &error);
  if (path.empty()) {
    core::DebugLinef(kSource, "Error creating inbound message file: %s", error.message().c_str());
    return ReceiptOutcome::kSkipped;
  }
  core::AddCounter(core::Counter::kSmsInQSize);
  LogHandedOn(queue::ParseMessage(content), smsc_id);
  std::lock_guard<std::mutex> lock(g_receipt_files);
  if (queue::CompleteMessage(file).ok()) core::SubtractCounter(core::Counter::kSmsRcptQSize);
  return ReceiptOutcome::kHandedOn;
}

// A receipt resolved to the account that submitted the message goes to
// that account's queue, as it does when the receiving library resolves it on
// arrival: the account asked for it, so the inbound routing (and its
// RECV.FLG) does not decide where it goes.
ReceiptOutcome DeliverToSubmitter(fs::ClaimedFile* file, const std::string& text,
                                  std::string_view smsc_id, const Submission& s) {
  queue::SmsMessage resolved = queue::ParseMessage(queue::CutForRewrite(text));
  if (!DeliverToLocalUser(resolved, s.local_user, fs::BaseName(file->path())))
    return ReceiptOutcome::kSkipped;
  LogHandedOn(resolved, smsc_id);
  std::lock_guard<std::mutex> lock(g_receipt_files);
  if (queue::CompleteMessage(file).ok()) core::SubtractCounter(core::Counter::kSmsRcptQSize);
  return ReceiptOutcome::kHandedOn;
}

ReceiptOutcome HandOnResolved(fs::ClaimedFile* file, const std::string& text,
                              const queue::SmsMessage& m, const Submission& s) {
  std::string resolved = WithReceiptTextId(Resolved(text, s), s.gateway_id);
  ReceiptOutcome outcome = s.local_user.empty()
                               ? HandOn(file, resolved, m.receipt_message_id)
                               : DeliverToSubmitter(file, resolved, m.receipt_message_id, s);
  if (outcome == ReceiptOutcome::kHandedOn) RecordStatus(m, s.gateway_id);
  return outcome;
}

}  // namespace

std::string SetMessageKey(std::string_view text, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + "=" + queue::OneLine(value);
  size_t at = FindKeyLine(text, key);
  if (at != std::string_view::npos) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    return std::string(text.substr(0, at)) + line + std::string(text.substr(end));
  }
  size_t detail = text.find(queue::kErrorDetailHeader);
  std::string out(text.substr(0, detail));
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += line + "\r\n";
  if (detail != std::string_view::npos) out += text.substr(detail);
  return out;
}

std::string ReplaceReceiptTextId(std::string_view data, std::string_view id) {
  if (!StartsWithNoCase(data, "id:")) return std::string(data);
  size_t end = 3;
  while (end < data.size() && static_cast<unsigned char>(data[end]) > 0x20) ++end;
  return std::string(data.substr(0, 3)) + std::string(id) + std::string(data.substr(end));
}

ReceiptOutcome ProcessReceiptFile(const std::string& path) {
  fs::ClaimedFile file;
  {
    std::lock_guard<std::mutex> lock(g_receipt_files);
    if (fs::ClaimedFile::Claim(path, &file) != fs::ClaimState::kClaimed)
      return ReceiptOutcome::kSkipped;
  }
  core::DebugLinef(kSource, "Processing %s...", path.c_str());
  std::string text;
  if (!file.ReadAll(&text).ok()) return ReceiptOutcome::kSkipped;
  queue::SmsMessage m = queue::ParseMessage(text);
  std::string smsc_id = m.receipt_message_id;
  bool due = queue::ReceiptDue(m.retry_count, m.last_retry_time);
  if (!due && (m.retry_count != kLookedUpEveryRound || smsc_id.empty()))
    return ReceiptOutcome::kNotDue;
  if (smsc_id.empty()) return HandOn(&file, text, smsc_id);
  Submission s;
  int found = LookUp(m.modem_name, smsc_id, &s);
  if (found == US_ID_FOUND) return HandOnResolved(&file, text, m, s);
  // Looked up ahead of its retry time and still unknown: the retry stays.
  if (!due) return ReceiptOutcome::kNotDue;
  if (found == US_ID_UNAVAILABLE) {
    // The shared id store cannot be asked: no answer is not "unknown", so
    // the receipt waits for the store without using up its attempts (the
    // store reports its own state once, not per receipt and round).
    return ReceiptOutcome::kWaiting;
  }
  core::DebugLinef(kSource, "Receipt message id = %s not in database for %s", smsc_id.c_str(),
                   m.modem_name.c_str());
  if (m.retry_count > kMaxRetries) {
    core::DebugLinef(kSource,
                     "Receipt message id = %s still unknown after %u retries: handed on "
                     "unresolved",
                     smsc_id.c_str(), static_cast<unsigned>(m.retry_count));
    return HandOn(&file, text, smsc_id);
  }
  queue::RetryNote note;
  note.retry_count = m.retry_count + 1;
  note.with_error_info = false;
  std::lock_guard<std::mutex> lock(g_receipt_files);
  (void)queue::RecordRetry(&file, note);
  return ReceiptOutcome::kRetry;
}

size_t ProcessReceiptRound() {
  queue::QueueWalk walk;
  if (!walk.Open(core::InboundDir(), "*.rct", queue::InboundWalkOptions()).ok()) return 0;
  size_t handed_on = 0;
  std::string relative;
  while (!core::StopRequested() && walk.Next(&relative))
    if (ProcessReceiptFile(walk.FullPath(relative)) == ReceiptOutcome::kHandedOn) ++handed_on;
  return handed_on;
}

void ThreadProcessInboundReceipts() {
  while (!core::StopRequested()) {
    ProcessReceiptRound();
    core::SleepUnlessStopping(kRoundMs);
  }
}

}  // namespace kel::inbound
