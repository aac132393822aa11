/*
 * Searches the daily outbound, inbound and callback logs for lines that name a message id.
 * FindMessageLogLines walks the local days of the requested span and calls SearchFile for each log
 * of each new day. SearchFile reads a file in 1 MiB blocks, carries an unfinished last line over
 * to the next block and passes complete lines to CollectLines. CollectLines checks word boundaries
 * and copies the matching lines. Every level checks the size of the shared output, so the search
 * stops once `limit` lines are found.
 */
#include "service/core/message_log_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/fd.h"
#include "service/core/paths.h"

namespace kel::core {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kMaxLine = 64 * 1024;  // a longer line is cut to this

bool IdChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Appends the whole-word lines of `buffer[0, complete)` naming `id`.
void CollectLines(std::string_view buffer, std::string_view id, const std::string& file,
                  size_t limit, std::vector<LogLine>* out) {
  // Each match is checked for IdChar neighbours. For id "ABC1" in ",ABC12,", the following '2'
  // rejects the match.
  for (size_t at = buffer.find(id); at != std::string_view::npos && out->size() < limit;
       at = buffer.find(id, at + 1)) {
    size_t end = at + id.size();
    if ((at > 0 && IdChar(buffer[at - 1])) || (end < buffer.size() && IdChar(buffer[end])))
      continue;
    // The line runs from just after the previous CR or LF up to the next one, and the copy is cut
    // at kMaxLine bytes.
    size_t begin = buffer.find_last_of("\r\n", at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t stop = std::min(buffer.find_first_of("\r\n", end), buffer.size());
    out->push_back({file, std::string(buffer.substr(begin, std::min(stop - begin, kMaxLine)))});
    // Jumping to the end of the line reports a line that names the id twice only once.
    at = stop;
  }
}

void SearchFile(const std::string& dir, const std::string& name, std::string_view id, size_t limit,
                std::vector<LogLine>* out) {
  UniqueFd fd(::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::string buffer;  // the unfinished last line of the block before, then the new block
  uint64_t read_total = 0;
  while (out->size() < limit && read_total < kLogSearchBytes) {
    size_t kept = buffer.size();
    buffer.resize(kept + kBlock);
    ssize_t n = ::read(fd.get(), buffer.data() + kept, kBlock);
    if (n <= 0) {
      buffer.resize(kept);
      break;
    }
    read_total += static_cast<uint64_t>(n);
    buffer.resize(kept + static_cast<size_t>(n));
    size_t complete = buffer.find_last_of('\n');
    if (complete == std::string::npos) {
      // With no line end anywhere in the buffer, only its last kMaxLine bytes are kept, so an
      // endless line cannot grow the buffer without limit.
      if (buffer.size() > kMaxLine) buffer.erase(0, buffer.size() - kMaxLine);
      continue;
    }
    CollectLines(std::string_view(buffer).substr(0, complete + 1), id, name, limit, out);
    // Only complete lines are searched; the text after the last '\n' waits for the next block.
    buffer.erase(0, complete + 1);
  }
  if (!buffer.empty()) CollectLines(buffer, id, name, limit, out);  // a last line without end
}

}  // namespace

std::vector<LogLine> FindMessageLogLines(std::string_view id, int64_t first, int64_t last,
                                         size_t limit) {
  std::vector<LogLine> out;
  if (id.empty() || limit == 0) return out;
  // A last value before first becomes first, and the span is cut to kLogSearchDays days. With 7
  // days, last becomes at most first plus 6 days.
  last = std::clamp(last, first, first + int64_t{kLogSearchDays - 1} * 86400);
  std::string dir = LogDir();
  char previous[16] = "";
  // Steps by 6 hours so that a day is never skipped when the local offset changes.
  for (int64_t t = first;; t += 6 * 3600) {
    // The final step lands on last itself, so the day of last is searched even when a 6-hour step
    // would overshoot it.
    t = std::min(t, last);
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    // Several steps fall on the same day, so comparing with the previous day string searches each
    // day's files only once.
    if (std::string_view(day) != previous) {
      std::snprintf(previous, sizeof previous, "%s", day);
      for (const char* base : {"SMSOUT-", "SMSIN-", "CALLBACK-"})
        SearchFile(dir, std::string(base) + day + ".LOG", id, limit, &out);
    }
    if (t >= last || out.size() >= limit) break;
  }
  return out;
}

}  // namespace kel::core
