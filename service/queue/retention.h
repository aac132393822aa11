// Hourly queue retention (main calls RunQueueRetention once an hour).
//
// In this order, with N = "SMPPDataRetainDays" (0 or empty: 15) and
// E = "ErrorQRetainDays" (0 or empty: 3):
//   SMPPData/ActiveUsers (private data)  "*.FLG"       created before now
//   SMPPData (program data)              "*"           older than N days
//   "MessageIDTrackingDir" when set      "*"           older than N days
//   MMSINQ (private data)                "*.D2?"       older than N days
//   outbound queue                       "*.ERR"       older than E days
//   outbound queue                       "*.LCK"       older than 1 day
// and then the hidden temporaries (".~kel*.tmp") older than an hour that a
// killed process can leave in the queue directories and the data root.
//
// "SMPPData" is spelled as the SMPP library and the SMPP server create it,
// since names are case-sensitive here.
//
// A file that another process holds locked (flock) is in use and is kept:
// a live SMPP session's flag file, a held lock file. Symbolic links to
// directories are not followed. Each deleted file is written to the debug log
// under "DeleteFilesOlderThan".
//
// Call from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::queue {

// Deletes, in `dir` and (with `recursive`) all its subdirectories, the files
// matching `pattern` whose creation time lies before `cutoff` (seconds since
// 1970), and removes each visited directory that is then empty when the
// pattern is "", "*" or "*.*". Returns the number of files deleted.
size_t DeleteFilesOlderThan(const std::string& dir, std::string_view pattern, int64_t cutoff,
                            bool recursive = true);

void RunQueueRetention();

}  // namespace kel::queue
