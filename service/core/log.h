// Debug log, daily message logs, account logs, events and alert e-mails.
//
// Every thread writes through these functions; none keeps a log file of its
// own. Each log has its own lock, held while the file is switched and the
// line written; lines are formatted before the lock is taken.
//
// Debug log "SMSDEBUG.LOG" (debug-log directory), written when "Debug" is on
// and echoed to standard output always, as
//   "12:34:56:789 [3] source:  text\r\n"
// It rotates to "SMSDEBUG.BAK" at the first line of the process, at the first
// line of a new day, and once it exceeds "DebugMaxSize".
//
// Daily logs "SMSOUT-", "SMSIN-" and "SMSWEB-" + "YYYYMMDD.LOG" (log
// directory) switch files at the first line of a new day. The account log
// "SMS-YYYYMMDD.LOG" lies in the account's directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "charset/message_content.h"
#include "platform/events.h"

namespace kel::core {

// A line of the debug log, written when "Debug" is on. Standard output gets
// a copy of each line written, and of every line when the environment
// variable RELAY_CONSOLE is true (run.sh and the tests set it).
void DebugLine(std::string_view source, std::string_view text);
// The same line, written to the debug log when `enabled` (a switch of its
// own, such as "DebugAsyncSMPP", or "Debug" with it).
void DebugLineIf(bool enabled, std::string_view source, std::string_view text);
void DebugLinef(const char* source, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "Packet Length is %u bytes", then one line per 16 octets (only with Debug).
void HexDump(std::string_view source, std::span<const uint8_t> octets);
// The 16-octet dump line (exposed for tests and other dumps).
std::string HexDumpLine(std::span<const uint8_t> octets);

// The content part shared by the message log lines.
using LoggedContent = ContentView;

void LogOutbound(std::string_view message_id, std::string_view submitted_by,
                 std::string_view recipient, std::string_view status, const LoggedContent& content,
                 std::string_view submit_user, std::string_view smsc_message_id,
                 std::string_view sender);
void LogInbound(std::string_view sender, std::string_view route, std::string_view recipient,
                const LoggedContent& content, std::string_view smsc_receipt_id,
                std::string_view smsc_receipt_id_orig);
void LogWeb(std::string_view client, std::string_view account, std::string_view target,
            std::string_view kind);
void LogAccount(std::string_view account, std::string_view action, std::string_view recipient,
                std::string_view sender, std::string_view message_id, std::string_view kind,
                const LoggedContent& content, std::string_view detail_sender);

// Alert e-mail for the same type and text first, then the system event log.
void ReportEvent(EventType type, std::string_view text);
// At most once a day per marker file (a full path); the marker is deleted when
// its last-write date is not today.
void ReportDailyEvent(const std::string& marker_path, EventType type, std::string_view text);
// "SOCKET.ERR"-style markers in the private data directory.
std::string PrivateMarker(std::string_view name);
// An "RFC" file in "MMSCOUT" when "AlertEMailRecip" is set and the type enabled.
void SendAlertEmail(EventType type, std::string_view text);

// Called by main.
void OpenOutboundLog();
void CloseLogs();
void RunLogRetention();
// Whether a log named `name` is due for deletion today (exposed for tests).
bool LogFileExpired(std::string_view name, int retain_days, int today_year, int today_month,
                    int today_day);

// Read and write that retry on a transient lack of system resources, with
// growing pauses, at most 20 calls; -1 / false on failure with errno set.
long ReadFileWithRetry(int fd, void* buffer, size_t length);
bool WriteFileWithRetry(int fd, const void* buffer, size_t length);
// Writes a string as it is / with every CR and LF turned into a space.
bool WriteStringWithRetry(int fd, std::string_view text);
bool WriteLineWithRetry(int fd, std::string_view text);

// The local date as "December 13, 2026" and the time as "00:37".
std::string LongDate();
std::string ShortTime();

}  // namespace kel::core
