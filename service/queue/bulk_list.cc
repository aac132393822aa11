/*
 * Parses and formats the plain-text data of a bulk job: recipient-list lines into entries, output
 * names per template, the send-after minute held in a delay flag's name, and the progress record
 * kept beside a list. Each function works only on the strings it is given. The text that
 * FormatBulkProgress writes is the text that ParseBulkProgress reads back, and the "SubQueue" name
 * in it must pass the same file-name check as list entries.
 */
#include "service/queue/bulk_list.h"

#include <cstdio>

#include "platform/text.h"

namespace kel::queue {
namespace {

constexpr std::string_view kCounterTag = "@@CTR@@";
constexpr size_t kMaxOutputName = 260;

// Rejects empty names, a leading '.', and any '/', '\' or NUL. The view is built with an explicit
// length of 3 so that the embedded NUL belongs to the set instead of ending the string.
bool SafeFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // An empty string counts as not all digits.
  return !s.empty();
}

// Receives only strings that AllDigits has already accepted.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::vector<BulkEntry> ParseBulkList(std::string_view text) {
  std::vector<BulkEntry> entries;
  for (std::string_view line : Split(text, "\r\n")) {
    line = TrimBlanks(line);
    // Only the first '=' splits, so the recipient may contain '='. For example,
    // "A@@CTR@@.req=123;r1" gives name "A@@CTR@@.req", recipient "123" and route "r1".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    BulkEntry e;
    e.name = std::string(line.substr(0, eq));
    // Only ".req" files are ever taken from the queue; any other name would
    // be written for nobody.
    if (!SafeFileName(e.name) || !EndsWithNoCase(e.name, ".req")) continue;
    std::string_view rest = line.substr(eq + 1);
    // Without a ';', semi is npos, so the whole rest becomes the recipient and the route stays
    // empty.
    size_t semi = rest.find(';');
    e.recipient = std::string(rest.substr(0, semi));
    if (semi != std::string_view::npos) e.route = std::string(rest.substr(semi + 1));
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string BulkOutputName(std::string_view name, unsigned k) {
  std::string out;
  std::string number = std::to_string(k);
  size_t from = 0;
  // Each search restarts at `from`, just past the previous tag, so with k=3 "m@@ctr@@-@@CTR@@.req"
  // becomes "m3-3.req".
  for (size_t at = FindNoCase(name, kCounterTag); at != std::string_view::npos;
       at = FindNoCase(name, kCounterTag, from)) {
    out.append(name.substr(from, at - from)).append(number);
    from = at + kCounterTag.size();
  }
  out.append(name.substr(from));
  if (out.size() > kMaxOutputName) out.resize(kMaxOutputName);
  return out;
}

std::optional<LocalTime> BulkDelayTime(std::string_view flag_name) {
  constexpr std::string_view kPrefix = "QDelay-";
  if (!StartsWithNoCase(flag_name, kPrefix)) return std::nullopt;
  // A short name yields fewer than 12 characters, and the size check rejects it. Anything after
  // the 12 digits, such as ".FLG", is ignored. The digits split 4-2-2-2-2 into year, month, day,
  // hour and minute.
  std::string_view digits = flag_name.substr(kPrefix.size(), 12);
  if (digits.size() != 12 || !AllDigits(digits)) return std::nullopt;
  LocalTime t;
  t.year = Number(digits.substr(0, 4));
  t.month = Number(digits.substr(4, 2));
  t.day = Number(digits.substr(6, 2));
  t.hour = Number(digits.substr(8, 2));
  t.minute = Number(digits.substr(10, 2));
  return t;
}

bool LaterMinute(const LocalTime& a, const LocalTime& b) {
  // Packs the fields into one decimal number, with two digits each below the year. For example,
  // year 1, month 2, day 3, hour 4, minute 5 gives 102030405, so comparing keys compares minutes
  // in calendar order and ignores seconds.
  auto key = [](const LocalTime& t) {
    return (((static_cast<int64_t>(t.year) * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 100 +
           t.minute;
  };
  return key(a) > key(b);
}

std::string FormatBulkProgress(const BulkProgress& p) {
  // Each line ends in CRLF, matching the Split on "\r\n" in ParseBulkProgress.
  return "SubQueue=" + p.subqueue + "\r\nDone=" + std::to_string(p.done) +
         "\r\nStaged=" + std::to_string(p.staged) + "\r\n";
}

std::optional<BulkProgress> ParseBulkProgress(std::string_view text) {
  BulkProgress p;
  bool have_subqueue = false;
  for (std::string_view line : Split(text, "\r\n")) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (EqualsNoCase(key, "SubQueue")) {
      p.subqueue = std::string(value);
      // Only the last SubQueue line counts, so a later unsafe name cancels an earlier good one.
      have_subqueue = SafeFileName(p.subqueue);
    } else if (EqualsNoCase(key, "Done")) {
      // A missing Done or Staged line leaves that count at 0.
      p.done = ParseLeadingUInt(value);
    } else if (EqualsNoCase(key, "Staged")) {
      p.staged = ParseLeadingUInt(value);
    }
  }
  // Without a valid sub-queue the text is not a record. Staged may equal Done (nothing staged
  // counts) but may not fall below it.
  if (!have_subqueue || p.staged < p.done) return std::nullopt;
  return p;
}

}  // namespace kel::queue
