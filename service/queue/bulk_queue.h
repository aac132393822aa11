// The bulk and delayed queues: two background feeders of the outbound queue.
//
// Bulk jobs. A job is a directory below the bulk queue directory holding
// message templates "M1.REQ" … "M99.REQ" (consecutive from 1), recipient
// lists "R*.BLK" (lines "file name=recipient[;route]"), optionally
// "QDelay-YYYYMMDDhhmm*.FLG" (do not start before that minute) and, while its
// producer is still adding lists, "BUILD.LCK" held locked. ThreadProcessBulkQ
// (three run side by side; "LOCK.LCK" gives a job to one at a time) writes
// one message file per entry and template into a fresh "####%04X" sub-queue
// of the outbound queue per list, and deletes the job when its lists are done
// and its producer has finished.
//
// Exactly once, also across a crash: files are written into a staging
// directory inside the output sub-queue (never walked by the connection
// threads) one chunk at a time, the progress record beside the list says the
// chunk is whole, and only then are the files renamed into the sub-queue; a
// restart finishes the renames of a recorded chunk or discards an unrecorded
// one, and carries on after the last recorded entry.
//
// Pacing: a chunk is half of MaxQDirEntries files (at least 2); before each
// chunk the expansion waits while the sub-queues it has filled hold that many
// "*.REQ" files, so one job never has more than MaxQDirEntries files waiting.
//
// Delayed messages. ThreadProcessDelayQ moves the files under
// "DELAYQ/YYYYMMDD/HHMM/" (and one sub-queue level below) into the outbound
// queue once their minute has come, also minutes or days late after the
// service was down; a name already taken in the queue leaves the file for
// the next pass.
//
// All functions are thread-safe; both threads end when the stop flag rises.
#pragma once

#include <cstddef>
#include <string>

#include "platform/clock.h"

namespace kel::queue {

struct BulkJobOutcome {
  bool claimed = false;   // this call held the job
  bool complete = false;  // the job directory was deleted
  size_t files = 0;       // message files placed in the outbound queue
};

// One claim of one job (steps: delay flag, lock, templates, up to 20 passes
// over the lists, completion).
BulkJobOutcome ProcessBulkJob(const std::string& job_dir);
// One pass over every job of the bulk queue directory.
void ProcessBulkQueue();
// The thread body: a pass per second until the stop flag rises.
void ThreadProcessBulkQ();

// Moves every delayed file whose minute is not later than `now` into the
// outbound queue, oldest minute first; returns the number moved.
size_t MoveDueDelayedFiles(const LocalTime& now);
// The thread body: a pass per second until the stop flag rises.
void ThreadProcessDelayQ();

}  // namespace kel::queue
