// Statistics counters: message events per day of the year, and three live
// queue sizes.
//
// A counter file holds exactly 1464 bytes: 366 unsigned 32-bit
// little-endian counters. A daily counter keeps day n of the year in slot
// n - 1 (a year divisible by 4 has 366 days; no century rule); a queue-size
// counter uses slot 0 only. A short file reads as zeros past its end.
//
// Nine global counters live in "STATS/" under the private data directory,
// "<BASE>-<year>.CTR" for daily counters and "<BASE>.CTR" for queue sizes.
// Each connection has a daily counter "<name>-<year>.CTR" in the private data
// directory, with ':', '/' and '\' of the name replaced by '-'; MMSC routes
// have "MMSCROUTE--<route>-<year>.CTR" of the same form (written by the MMSC
// side, read here).
//
// Counting is a memory operation under a short lock; main writes the changed
// images once a second (FlushCounters) and closes everything at shutdown.
// Global counter files stay open until shutdown or a year change; connection
// counter files are closed after 300 seconds without use. The readers open
// the files read-only, so they also serve other processes' views.
//
// Thread-safe: one lock per global counter, one for the year change, one for
// the connection list (released while an image is written). FlushCounters
// and CloseAllCounters are called by main only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::core {

enum class Counter : unsigned {
  kSmsSubmit = 0,     // "SMSSUBMIT": accepted for sending
  kSmsSent = 1,       // "SMSSENT": accepted by an SMSC
  kSmsReceived = 2,   // "SMSRECEIVED": inbound message received
  kSmsFailed = 3,     // "SMSFAILED": failed permanently
  kSmsRetry = 4,      // "SMSRETRY": first retry scheduled
  kMmsInModem = 5,    // "MMSIN-MODEM": inbound MMS retrieved over a modem
  kSmsQSize = 6,      // "SMSQSIZE": outbound files outside "MMSQ__" sub-queues
  kSmsInQSize = 7,    // "SMSINQSIZE": "*.IN" and "*.REC" files
  kSmsRcptQSize = 8,  // "SMSRCPTQSIZE": "*.RCT" files
};
inline constexpr size_t kCounterCount = 9;
inline constexpr size_t kCounterSlots = 366;
inline constexpr size_t kCounterFileBytes = kCounterSlots * 4;  // 1464

// Base file name of a global counter.
std::string_view CounterBaseName(Counter counter);

// Start-up: deletes the three queue-size files, forgets every open file and
// image, and keeps the current year.
void InitialiseCounters();
// Start-up, after InitialiseCounters: the queue sizes counted in the queues.
void SetQueueSizes(uint32_t outbound, uint32_t inbound, uint32_t receipts);

void AddCounter(Counter counter, uint32_t amount = 1);
// Stops at 0.
void SubtractCounter(Counter counter, uint32_t amount = 1);
void AddForConnection(std::string_view connection, uint32_t amount = 1);

// Writes every changed image; closes connection files unused for 300 s.
void FlushCounters();
// Shutdown: flush, then close every file.
void CloseAllCounters();

struct CounterTotals {
  uint64_t today = 0;
  uint64_t last7 = 0;   // today and the six days before
  uint64_t last30 = 0;  // today and the 29 days before
};
// A base name holding both "SMS" and "QSIZE" is a queue-size file: slot 0,
// no totals. Missing files count as zeros.
CounterTotals ReadCounter(std::string_view base_name);
CounterTotals ReadConnectionCounter(std::string_view connection);
CounterTotals ReadMmscRouteCounter(std::string_view route);

// SMSQSIZE plus the "*.REQ" files in the "MMSQ__" sub-queues.
uint64_t OutboundQueueSize();

// ---- Exposed for tests and the readers of other modules ----------------------

// Day of the year, 1-based, with the leap rule "year divisible by 4".
int CounterDayOfYear(int year, int month, int day);
// Full paths for the given year.
std::string GlobalCounterPath(Counter counter, int year);
std::string ConnectionCounterPath(std::string_view connection, int year);
std::string MmscRouteCounterPath(std::string_view route, int year);
// The 366 counters of a file (zeros past a short file's end).
std::array<uint32_t, kCounterSlots> ReadCounterFile(const std::string& path);

}  // namespace kel::core
