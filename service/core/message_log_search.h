// Finds the lines of the daily message logs ("SMSOUT-", "SMSIN-" and
// "CALLBACK-" + "YYYYMMDD.LOG", message_log.h) that name a message id, for
// the administration site's message page.
//
// Bounded: at most kLogSearchDays days from the first, at most
// kLogSearchBytes read per file (the start of the day, where a message's
// lines are), at most `limit` lines in all. Files are read in blocks and
// searched for the id as a whole word (no letter, digit, '-' or '_' on
// either side), so "ABC1" does not find "ABC12". A missing file is skipped.
// Read-only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::core {

inline constexpr int kLogSearchDays = 7;
inline constexpr uint64_t kLogSearchBytes = uint64_t{256} << 20;

struct LogLine {
  std::string file;  // the log's file name
  std::string text;  // the line without its line end
};

// The lines naming `id` in the logs of the local days from `first` to `last`
// (Unix seconds), in file and line order.
std::vector<LogLine> FindMessageLogLines(std::string_view id, int64_t first, int64_t last,
                                         size_t limit);

}  // namespace kel::core
