// The consumer side of a message file: claim, then exactly one of success,
// retry or permanent failure.
//
// Claim: fs::ClaimedFile::Claim (open read/write, non-blocking exclusive
// flock, then a link check). kBusy means another consumer holds the file
// (pass over it this round); kGone that it was completed or rewritten
// meanwhile. The claim lasts until one of the endings below, or Release().
//
// Every ending keeps the rule that a message is either still queued in full
// or gone, whatever moment the process is killed at:
// - CompleteMessage: unlink while locked, then close.
// - RecordRetry: the text before the first "[ErrorDetail]" line is kept
//   byte for byte, a fresh [ErrorDetail] section is appended, and the result
//   replaces the file in one step (a new file linked under a hidden name,
//   then renamed over the old one). The new file keeps the old one's age as
//   its modification time, so the message's lifetime (MessageCreatedTime) is
//   counted from its first queuing, not from its last retry.
// - FailPermanently: the same cut text is written atomically to the error
//   copy (extension "ERR"), then the message is completed. When the copy
//   cannot be written the message file is renamed to the copy's name
//   instead; when that fails too it stays queued.
//
// A claim may be ended from any thread, but only by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/status.h"

namespace kel::queue {

// What a retry record says about the failed attempt.
struct RetryNote {
  uint32_t retry_count = 0;     // the new count (previous + 1)
  std::string_view error_text;  // "" is written as "ERROR"
  std::string_view connection;  // where the attempt failed
  bool with_error_info = true;  // false: no "LastErrorInfo=" line
};

// "[ErrorDetail]\r\nRetryCount=%u\r\nLastRetryTime=YYYYMMDDhhmmss\r\n" and,
// with error info, "LastErrorInfo=%s -- %s\r\n".
std::string ErrorDetailSection(const RetryNote& note, const LocalTime& when);

// The text kept by a retry or a permanent failure: everything before the
// first line that begins with "[ErrorDetail]", ending with a line break.
std::string CutForRewrite(std::string_view text);

// The error copy's path: the extension of the file name replaced by "ERR",
// or ".ERR" added when the name has no dot.
std::string ErrorCopyPath(std::string_view path);

// The creation time of a message: the earlier of its birth and modification
// times (a retry rewrite carries the original age in the latter).
bool MessageCreatedTime(const std::string& path, int64_t* seconds);

// Success: the file is removed and the claim ends.
Status CompleteMessage(fs::ClaimedFile* file);
// Retry: rewrites the file with a new [ErrorDetail] (local time now) and ends
// the claim. When the file cannot be read back or rewritten it is left
// unchanged and the error returned; a file deleted while claimed stays gone.
Status RecordRetry(fs::ClaimedFile* file, const RetryNote& note);
// Permanent failure: error copy, then completion; the claim ends either way.
// A message is never removed without an error copy: when none can be made
// the file is left queued and the error returned.
Status FailPermanently(fs::ClaimedFile* file);

// A file that cannot be used as a message (`reason`, see UnusableReason) is
// copied byte for byte to its error copy and then removed, with a debug line
// and (once a day, marker "QUEUEFILE.ERR") a warning event. When the copy
// cannot be written the file stays in the queue: nothing goes without trace.
Status SetAsideUnusable(fs::ClaimedFile* file, std::string_view reason);

}  // namespace kel::queue
