// Where message files go: the outbound queue directory for a file (delay
// tree, sub-queues and "###%04X" overflow levels), and the inbound batch
// level of the inbound and account queues.
//
// The base directories themselves (QDir, SmsInDir, UsersDir, BulkQDir,
// MMSDir, MMSC DataDir) come from service/core/paths.h; this file adds the
// levels below them. Every path ends with '/'. Outbound, inbound and account
// queue directories are created on demand by the file creators
// (queue_files.h) when a file cannot be created; only the delay tree is
// created here, level by level, as it is chosen.
//
// Inbound batch level: when "EnableBulkSmsIn" is true, inbound files and
// account-queue files go one level deeper, into "%08X/" named by a batch
// stamp. The stamp starts at the time of the first file after start-up and
// moves on by one every MaxQDirEntries files. The key is read at each call
// and defaults to false: consumers of the inbound queue then find every file
// at the top level, and the batch level is an opt-in for very busy inbound
// traffic (queue walks and counts look one level down either way).
//
// Drained batch levels are removed by their readers (queue walks for the
// inbound queue, account_queue.h for the account queues); a writer whose
// level vanished before its file was linked makes it again and retries
// (core::PublishUnique), so a removal never loses a file.
//
// Thread-safe: the two batch counters share one lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::queue {

// A local send-after time; year 0 means none.
struct SendAfter {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
};

// A sub-queue name as one safe directory name: ':', '/', '\' and NUL become
// '-', and a name that would be "." or ".." or a hidden temporary gets a
// leading '_' (sub-queue names come from account names in requests).
std::string SubQueueName(std::string_view name);

// Outbound queue directory for a new file (see the header comment):
// QueueDir(), then "DELAYQ/%04d%02d%02d/%02d%02d/" when `send_after` lies
// after the current local minute (created here; dropped when it cannot be),
// then the sub-queue with "###%04X" = sequence / MaxQDirEntries when the
// sequence is >= MaxQDirEntries, or without a sub-queue "###%04X/" only when
// the sequence is > MaxQDirEntries.
std::string OutboundQueueDir(std::string_view subqueue = {}, uint32_t sequence = 0,
                             const SendAfter& send_after = {});

// The same below an explicit queue root (the bulk and delay queues use it).
std::string OutboundQueueDirIn(const std::string& root, std::string_view subqueue,
                               uint32_t sequence, const SendAfter& send_after);

// A send-after time written as year (up to 4 digits), month, day, hour and
// minute (up to 2 each), with anything but digits between them ("2030-12-31
// 18:30", "203012311830"); year 0 (none) when the year is missing or 0.
SendAfter ParseSendAfter(std::string_view text);

// Where a file below the queue root ends up once the delay mover has
// released it: a path "DELAYQ/<date>/<time>/rest" becomes "rest"; any other
// path stays as it is.
std::string_view UndelayedPath(std::string_view relative);

// Whether "EnableBulkSmsIn" is on (default off).
bool InboundBatchingEnabled();
// InboundDir(), plus the batch level when batching is on. Each call counts
// one file.
std::string InboundQueueDirForNewFile();
// AccountQueueDir(account), plus the batch level (shared by all accounts)
// when batching is on. Each call counts one file.
std::string AccountQueueDirForNewFile(std::string_view account);
// Whether a directory name is a batch level: eight hexadecimal digits.
bool IsBatchLevel(std::string_view name);
// The account queues' batch level being filled now ("%08X", no '/'), or ""
// while no account file has been given a batch level since start-up.
std::string CurrentAccountBatchLevel();

// Kept inbound copies (".SMS": wanted by nothing; ".BAD": a failed command;
// set-aside segments) live in the sub-folder "KEPT/" of the inbound queue,
// which every inbound walk leaves out: they pile up, and listing them with
// the new files in every round would make each new message slower.
inline constexpr std::string_view kKeptSubQueue = "KEPT";
// InboundDir() + "KEPT/".
std::string KeptInboundDir();

// Forgets the batch counters (tests).
void ResetBatchCountersForTesting();

}  // namespace kel::queue
