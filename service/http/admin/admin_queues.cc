/*
 * Counts what waits in the outbound queue tree for the admin pages, using only directory listings
 * and, for failed messages, the error-copy files themselves. CollectQueueDetail makes one pass
 * over the queue root's sub-directories: the delay tree goes to ReadDelayTree, and the other
 * sub-queues are mapped to account names and merged with each account's inbound count in one
 * name-keyed map. ErrorCopies feeds three callers: the failed count, the sorted ListFailedMessages
 * listing, and FailedMessagePath, which turns a relative name from that listing back into a full
 * path only after checking it against a fresh listing.
 */
#include "service/http/admin/admin_queues.h"

#include <time.h>

#include <algorithm>
#include <map>

#include "platform/files.h"
#include "platform/text.h"
#include "service/core/paths.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_walk.h"

namespace kel::http {
namespace {

// Matched case-insensitively: it is skipped as an outbound sub-queue, when gathering error copies,
// and as the directory part of a requested error-copy path.
constexpr std::string_view kDelayTree = "DELAYQ";
// Everything from this mark onward is cut off to get the account name, so an overflow level counts
// toward its account's queue.
constexpr std::string_view kOverflowMark = "###";  // "<account>###XXXX", "###XXXX", "####XXXX"
constexpr std::string_view kErrorPattern = "*.ERR";

// Listing failures are ignored, so a missing or unreadable directory gives an empty list, and
// every count built on it is zero.
std::vector<std::string> List(const std::string& dir, std::string_view pattern,
                              fs::EntryKind kind) {
  std::vector<std::string> names;
  (void)fs::ListDir(dir, pattern, kind, &names);
  return names;
}

uint64_t CountFiles(const std::string& dir, std::string_view pattern) {
  return List(dir, pattern, fs::EntryKind::kFile).size();
}

// An empty string is rejected, so a zero-length directory name never passes as a date or time.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The delay tree: date directories, time directories, the files in them
// and one sub-queue level below.
DelayedMessages ReadDelayTree(const std::string& tree) {
  DelayedMessages out;
  // Every due string has exactly 12 digits, so comparing the strings gives the same order as
  // comparing the times they stand for.
  std::string earliest;  // "YYYYMMDDHHMM"
  for (const std::string& date : List(tree, "*", fs::EntryKind::kDirectory)) {
    // Only directories named by exactly eight digits are treated as dates; any other entry in the
    // tree is ignored.
    if (date.size() != 8 || !AllDigits(date)) continue;
    std::string date_dir = tree + date + "/";
    for (const std::string& time : List(date_dir, "*", fs::EntryKind::kDirectory)) {
      // Only the first four characters must be digits, so a time directory may carry a suffix; the
      // suffix plays no part in the due time.
      if (time.size() < 4 || !AllDigits(time.substr(0, 4))) continue;
      std::string time_dir = date_dir + time + "/";
      uint64_t n = CountFiles(time_dir, "*.REQ");
      // One sub-queue level under each time directory is counted as well; anything deeper is not.
      for (const std::string& sub : List(time_dir, "*", fs::EntryKind::kDirectory))
        n += CountFiles(time_dir + sub + "/", "*.REQ");
      // An empty time slot is skipped, so it never sets next_due.
      if (n == 0) continue;
      out.count += n;
      std::string due = date + time.substr(0, 4);
      if (earliest.empty() || due < earliest) earliest = due;
    }
  }
  // Splits "YYYYMMDDHHMM" at offsets 0, 4, 6, 8 and 10 into "YYYY-MM-DD HH:MM"; when no slot held
  // a message, next_due stays "".
  if (!earliest.empty())
    out.next_due = earliest.substr(0, 4) + "-" + earliest.substr(4, 2) + "-" +
                   earliest.substr(6, 2) + " " + earliest.substr(8, 2) + ":" + earliest.substr(10);
  return out;
}

// Files waiting in an account's own queue, with the batch level below it.
uint64_t CountAccountInbound(const std::string& account) {
  std::string dir = core::AccountQueueDir(account);
  // Counts files directly in the queue with pattern "*", so any file there counts, not only
  // request files.
  uint64_t n = CountFiles(dir, "*");
  for (const std::string& batch : List(dir, "*", fs::EntryKind::kDirectory))
    n += CountFiles(dir + batch + "/", "*");
  return n;
}

// The account an outbound sub-queue belongs to, or "" for the delay tree,
// MMS work and the overflow levels of the queue itself and of bulk jobs.
std::string AccountOfSubQueue(std::string_view sub) {
  // An empty result tells CollectQueueDetail to skip the sub-queue.
  if (EqualsNoCase(sub, kDelayTree) || queue::IsMmsSubQueue(sub)) return "";
  // With no mark, find returns npos and the whole name is the account. "name###0001" gives "name",
  // while "###0001" and "####0001" give "", which the caller skips.
  return std::string(sub.substr(0, sub.find(kOverflowMark)));
}

struct ErrorCopy {
  int64_t time = 0;
  std::string relative;
};

// Every error copy of the queue root and its sub-queues, newest first.
std::vector<ErrorCopy> ErrorCopies() {
  std::string root = core::QueueDir();
  std::vector<ErrorCopy> copies;
  // Each copy's relative path is made from the prefix ("" or "<sub>/") plus the file name, and
  // ListFailedMessages and FailedMessagePath both rely on that form.
  auto add = [&](const std::string& prefix) {
    for (const std::string& name : List(root + prefix, kErrorPattern, fs::EntryKind::kFile)) {
      ErrorCopy c{0, prefix + name};
      (void)fs::ModifyTime(root + c.relative, &c.time);
      copies.push_back(std::move(c));
    }
  };
  add("");
  for (const std::string& sub : List(root, "*", fs::EntryKind::kDirectory))
    if (!EqualsNoCase(sub, kDelayTree)) add(sub + "/");
  // Newest first; equal times fall back to ascending path, so the order between calls stays
  // stable.
  std::sort(copies.begin(), copies.end(), [](const ErrorCopy& a, const ErrorCopy& b) {
    return a.time != b.time ? a.time > b.time : a.relative < b.relative;
  });
  return copies;
}

}  // namespace

QueueDetail CollectQueueDetail() {
  QueueDetail detail;
  std::string root = core::QueueDir();
  // A std::map keyed by name, so the accounts come out sorted and an account's outbound and
  // inbound counts end up on one row.
  std::map<std::string, AccountQueue> accounts;
  for (const std::string& sub : List(root, "*", fs::EntryKind::kDirectory)) {
    if (EqualsNoCase(sub, kDelayTree)) {
      detail.delayed = ReadDelayTree(root + sub + "/");
      continue;
    }
    std::string account = AccountOfSubQueue(sub);
    // Covers the delay tree, MMS sub-queues and bare overflow levels with no account in front.
    if (account.empty()) continue;
    uint64_t n = CountFiles(root + sub + "/", "*.REQ");
    // Sub-queues with no request files add no row, so every account listed has at least one
    // message waiting.
    if (n == 0) continue;
    accounts[account].account = account;
    accounts[account].outbound += n;
  }
  // Each directory under the users folder is taken as an account; the inbound count adds to the
  // same map entry that any outbound sub-queue of that name already made.
  for (const std::string& account : List(core::UsersDir(), "*", fs::EntryKind::kDirectory)) {
    uint64_t n = CountAccountInbound(account);
    if (n == 0) continue;
    accounts[account].account = account;
    accounts[account].inbound += n;
  }
  for (auto& [name, queue] : accounts) detail.accounts.push_back(std::move(queue));
  // The copies are only counted here; none of them is read.
  detail.failed = ErrorCopies().size();
  return detail;
}

std::vector<FailedMessage> ListFailedMessages(size_t limit, uint64_t* total) {
  std::vector<ErrorCopy> copies = ErrorCopies();
  *total = copies.size();
  std::vector<FailedMessage> out;
  std::string root = core::QueueDir();
  for (const ErrorCopy& c : copies) {
    // The effective cap is the smaller of limit and kMaxFailedRead. Unreadable copies do not fill
    // a slot, so the loop can walk further than the cap.
    if (out.size() >= std::min(limit, kMaxFailedRead)) break;
    std::string text;
    if (!fs::ReadFile(root + c.relative, &text).ok()) continue;  // retention took it
    queue::SmsMessage m = queue::ParseMessage(text);
    FailedMessage f;
    f.file = c.relative;
    f.time = c.time;
    f.recipient = m.phone_number;
    f.sender = m.sender;
    f.account = m.submit_user;
    f.error = m.last_error_info;
    f.retries = m.retry_count;
    out.push_back(std::move(f));
  }
  return out;
}

std::string FailedMessagePath(std::string_view relative) {
  // Applies the same ".ERR" suffix test (case-insensitive) that the listing pattern uses.
  if (!EndsWithNoCase(relative, ".ERR")) return "";
  std::vector<std::string_view> parts = Split(relative, "/");
  // Allows only "NAME.ERR" in the queue root or "<sub>/NAME.ERR" one level down.
  if (parts.empty() || parts.size() > 2) return "";
  // Each part must be non-empty and must not start with '.', which rejects "." and "..".
  // Backslashes and NULs are also rejected, so a part cannot form another path.
  for (std::string_view part : parts)
    if (part.empty() || part.starts_with('.') || part.find('\\') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return "";
  // The delay tree is not searched for error copies (ErrorCopies skips it), so its names are
  // refused here too.
  if (parts.size() == 2 && EqualsNoCase(parts[0], kDelayTree)) return "";
  std::string dir = core::QueueDir() + (parts.size() == 2 ? std::string(parts[0]) + "/" : "");
  std::vector<std::string> listed = List(dir, kErrorPattern, fs::EntryKind::kFile);
  // The name must exactly match a current listing entry, so only a copy that exists now and
  // matches "*.ERR" is returned.
  if (std::find(listed.begin(), listed.end(), parts.back()) == listed.end()) return "";
  return dir + std::string(parts.back());
}

std::string LocalTimeText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  // strftime returns 0 when the text does not fit, which gives "" here, just as a failed
  // localtime_r does.
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace kel::http
