// The pieces of a bulk job that are pure data: recipient-list entries, the
// job's delay flag name, and the progress record that lets an expansion
// resume after a crash without sending a recipient twice or skipping one.
//
// Progress record ("R....PRG" beside its list "R....BLK"): the sub-queue the
// list expands into, the number of entries whose files are in the outbound
// queue ("Done"), and the number whose files are complete in the staging
// directory ("Staged"). Staged > Done means every staged file is whole and
// only the moves into the queue may be unfinished; Staged == Done means the
// staging directory holds nothing that counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace kel::queue {

// One recipient-list line: "file name=recipient[;route]".
struct BulkEntry {
  std::string name;  // output file name, may hold "@@CTR@@"
  std::string recipient;
  std::string route;
};

// The entries of a list; blank lines, lines without '=', lines whose file
// name could leave the output directory ('/', '\', leading '.') and names
// that do not end in ".req" (no consumer would take them) are skipped.
std::vector<BulkEntry> ParseBulkList(std::string_view text);

// The entry's file name for template `k` (every "@@CTR@@", ignoring case,
// becomes k), cut to 260 characters.
std::string BulkOutputName(std::string_view name, unsigned k);

// The send-after minute of a "QDelay-YYYYMMDDhhmm*" flag name; nullopt when
// the 12 characters are not all digits.
std::optional<LocalTime> BulkDelayTime(std::string_view flag_name);

// Whether local time `a` is later than `b`, compared to the minute.
bool LaterMinute(const LocalTime& a, const LocalTime& b);

struct BulkProgress {
  std::string subqueue;
  size_t done = 0;
  size_t staged = 0;
};
std::string FormatBulkProgress(const BulkProgress& p);
// nullopt when the text is not a progress record.
std::optional<BulkProgress> ParseBulkProgress(std::string_view text);

}  // namespace kel::queue
