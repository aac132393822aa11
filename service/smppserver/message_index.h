// Where the queue files of each message the SMPP server answered an id for
// are, so that cancel_sm, replace_sm and query_sm find them from the id
// alone: one look-up, however many files the queues hold.
//
// A new message's place is kept with its status record (status_records.h,
// RecordMessageFiles), which the status writer stores in batches: no file
// is written per message. What a kill of the process loses there is what
// it loses of the status records, the changes of the last few
// milliseconds; a message still waiting is then found by its own queue
// file (FindIndexedMessage). With a shared store in use the records live there, so the
// place goes into an entry file of this node instead.
//
// Entry files: "SMPPData/MessageIndex/<id>" under the program data
// directory, replaced in one step when they change: "Account=<name>", one
// "File=<path below the queue root>" per queue file, as written, and
// "Cancelled=<seconds since 1970>" once the client has withdrawn it (a
// delayed file's place in the delay tree; see queue::ClaimQueuedMessage for
// finding it after release). A cancel or a replace writes one, and an older
// version wrote one for every message; an entry file comes before the
// status record. The index never says whether a message is still waiting:
// its files do. An entry naming files that are gone is a message already
// sent (or cancelled). Entries and status records go with the retention of
// SMPPData ("SMPPDataRetainDays", 15 days by default); a message scheduled
// further ahead than that can no longer be found once its entry has gone.
//
// Thread-safe: each entry is written whole in one step and read whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::smppserver {

struct IndexedMessage {
  std::string account;
  std::vector<std::string> files;  // below the queue root, '/'-separated
  int64_t cancelled_at = 0;        // "Cancelled=": when the client withdrew it
};

// Whether `id` can name an entry: 1 to 64 characters of letters, digits,
// '-', '_' and '.', not starting with '.' (ids come from clients).
bool IndexableId(std::string_view id);

// Records the place of an id just handed out (before it is answered);
// false when it cannot be kept.
bool IndexNewMessage(std::string_view id, const IndexedMessage& message);
// Replaces the entry of `id` in one step; false when it cannot be written.
bool SaveIndexedMessage(std::string_view id, const IndexedMessage& message);
// The place of `id`: from its entry file, else its status record, else (a
// place that was never stored: the process was killed before its status
// record was written) its own queue file, named by the id, in the folders
// a submission of `account` (the client asking) can be in; that file's
// "SubmitUser" gives the account. Never a path out of the queue.
std::optional<IndexedMessage> FindIndexedMessage(std::string_view id,
                                                 std::string_view account = {});

// Whether a file of the message still waits in the queue or the delay tree.
bool AnyFileWaiting(const IndexedMessage& m);

// The path below the queue root of a file written into it, or "" for a
// path outside it.
std::string QueueRelativePath(std::string_view path);

}  // namespace kel::smppserver
