/*
 * Works out which directory a new queue file goes into. Outbound files can pass through a DELAYQ
 * date and minute tree, a sub-queue directory and a "###" overflow level, and all of it is capped
 * by the max_q_dir_entries setting. When EnableBulkSmsIn is set, inbound and account files go into
 * batch levels named by an eight-digit hexadecimal stamp. The two process-wide batch counters
 * share one mutex, and UndelayedPath strips the delay prefix again when delayed files are moved.
 */
#include "service/queue/queue_dirs.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <tuple>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/paths.h"
#include "service/core/settings.h"

namespace kel::queue {
namespace {

// Until its first use, started is false; stamp then holds the Unix time of that use, and files
// counts the levels handed out so far.
struct BatchCounter {
  bool started = false;
  uint32_t stamp = 0;
  uint64_t files = 0;
};

std::mutex g_batch_mu;
BatchCounter g_inbound_batch;  // guarded by g_batch_mu
BatchCounter g_account_batch;  // guarded by g_batch_mu

// A setting of 0 means 1000000 entries per directory.
uint32_t MaxEntries() {
  uint32_t max = core::Settings().max_q_dir_entries;
  return max == 0 ? 1000000 : max;
}

std::string LevelName(uint32_t stamp) {
  char level[16];
  snprintf(level, sizeof level, "%08X", stamp);
  return level;
}

// With max 1000, calls 1 to 1000 return stamp S and call 1001 returns S+1, so a level never holds
// more than max new files. Stamps only grow, and all threads share them through g_batch_mu.
std::string NextBatchLevel(BatchCounter* batch) {
  uint32_t max = MaxEntries();
  uint32_t stamp;
  {
    std::lock_guard<std::mutex> lock(g_batch_mu);
    if (!batch->started) {
      batch->started = true;
      batch->stamp = static_cast<uint32_t>(UnixNow());
    }
    if (batch->files != 0 && batch->files % max == 0) ++batch->stamp;
    ++batch->files;
    stamp = batch->stamp;
  }
  return LevelName(stamp) + "/";
}

// Compares to the minute only, so a time within the current minute counts as not after now and is
// queued at once.
bool IsAfterNow(const SendAfter& t) {
  LocalTime now = LocalNow();
  return std::tie(t.year, t.month, t.day, t.hour, t.minute) >
         std::tie(now.year, now.month, now.day, now.hour, now.minute);
}

std::string OverflowLevel(uint32_t quotient) {
  char level[16];
  snprintf(level, sizeof level, "###%04X", quotient);
  return level;
}

}  // namespace

// Separators and NUL become '-', so a name stays one path component. "." and ".." and names with
// the writers' temporary prefix get a leading '_', so a sub-queue is never the parent directory or
// taken for a hidden temporary.
std::string SubQueueName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == ':' || c == '/' || c == '\\' || c == '\0') c = '-';
  if (out == "." || out == ".." || out.compare(0, fs::kTempPrefix.size(), fs::kTempPrefix) == 0)
    out = "_" + out;
  return out;
}

std::string OutboundQueueDirIn(const std::string& root, std::string_view subqueue,
                               uint32_t sequence, const SendAfter& send_after) {
  std::string dir = fs::WithSlash(root);
  if (send_after.year != 0 && IsAfterNow(send_after)) {
    char delay[48];
    snprintf(delay, sizeof delay, "DELAYQ/%04d%02d%02d/%02d%02d/", send_after.year,
             send_after.month, send_after.day, send_after.hour, send_after.minute);
    // A level that cannot be created sends the file to the queue itself.
    if (fs::MakeDirs(dir + delay).ok()) dir += delay;
  }
  uint32_t max = MaxEntries();
  if (!subqueue.empty()) {
    dir += SubQueueName(subqueue);
    // With max 1000, sequence 2500 in sub-queue "A" yields "A###0002/".
    if (sequence >= max) dir += OverflowLevel(sequence / max);
    dir += '/';
  } else if (sequence > max) {
    dir += OverflowLevel(sequence / max);
    dir += '/';
  }
  return dir;
}

std::string OutboundQueueDir(std::string_view subqueue, uint32_t sequence,
                             const SendAfter& send_after) {
  return OutboundQueueDirIn(core::QueueDir(), subqueue, sequence, send_after);
}

// Before each field, any non-digits are skipped, and each field takes at most 4, 2, 2, 2, 2
// digits. So "YYYY-MM-DD hh:mm" and "YYYYMMDDhhmm" read alike, and missing fields stay 0. A year
// of 0 returns the empty value, meaning not delayed.
SendAfter ParseSendAfter(std::string_view text) {
  int fields[5] = {0, 0, 0, 0, 0};
  const size_t widths[5] = {4, 2, 2, 2, 2};
  size_t at = 0;
  for (int f = 0; f < 5; ++f) {
    while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
    size_t taken = 0;
    while (at < text.size() && taken < widths[f] && text[at] >= '0' && text[at] <= '9') {
      fields[f] = fields[f] * 10 + (text[at] - '0');
      ++at;
      ++taken;
    }
  }
  if (fields[0] == 0) return {};
  return SendAfter{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

// "DELAYQ/d/t/Sub/f" gives "Sub/f". A path without both slashes after the prefix is returned
// unchanged.
std::string_view UndelayedPath(std::string_view relative) {
  // "DELAYQ/" + YYYYMMDD + "/" + the time directory + "/": the mover keeps
  // what follows.
  constexpr std::string_view kTree = "DELAYQ/";
  if (relative.size() < kTree.size() || !EqualsNoCase(relative.substr(0, kTree.size()), kTree))
    return relative;
  size_t date_end = relative.find('/', kTree.size());
  if (date_end == std::string_view::npos) return relative;
  size_t time_end = relative.find('/', date_end + 1);
  if (time_end == std::string_view::npos) return relative;
  return relative.substr(time_end + 1);
}

bool InboundBatchingEnabled() { return core::MainBool("EnableBulkSmsIn", false); }

std::string InboundQueueDirForNewFile() {
  std::string dir = core::InboundDir();
  if (InboundBatchingEnabled()) dir += NextBatchLevel(&g_inbound_batch);
  return dir;
}

std::string AccountQueueDirForNewFile(std::string_view account) {
  std::string dir = core::AccountQueueDir(account);
  if (InboundBatchingEnabled()) dir += NextBatchLevel(&g_account_batch);
  return dir;
}

bool IsBatchLevel(std::string_view name) {
  return name.size() == 8 && std::all_of(name.begin(), name.end(), IsHexDigit);
}

// Returns "" until an account file has been given a batch level in this process.
std::string CurrentAccountBatchLevel() {
  uint32_t stamp;
  {
    std::lock_guard<std::mutex> lock(g_batch_mu);
    if (!g_account_batch.started) return "";
    stamp = g_account_batch.stamp;
  }
  return LevelName(stamp);
}

std::string KeptInboundDir() { return core::InboundDir() + std::string(kKeptSubQueue) + "/"; }

void ResetBatchCountersForTesting() {
  std::lock_guard<std::mutex> lock(g_batch_mu);
  g_inbound_batch = {};
  g_account_batch = {};
}

}  // namespace kel::queue
