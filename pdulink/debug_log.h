// SMPPDEBUG.LOG, the library's own debug log, and its copy on stderr.
//
// Line form: "HH:MM:SS:mmm <tag>:  <text>" + CR LF, local time. A plain
// write goes to the file only in debug mode (SMPPSetDebugMode); it is copied
// to stderr as "<tag>: <text>" in debug mode too, or always when the console
// copy is on (RELAY_CONSOLE true in the environment, as for the service's
// own debug lines), and otherwise not at all. Socket-tagged lines and packet dumps are
// written only in debug mode; their tag carries the socket and the peer's
// address:
//   (0000000C) 10.0.0.5 --:  WaitForResponseSMPP:  SMPP select timeout
//   (0000000C) 10.0.0.5 ->:  23 byte packet
//   (0000000C) 10.0.0.5 ->:  00 00 00 17 80 00 00 09  00 00 00 00 ...   ........
// A packet dump of a whole PDU ends with one line that names its fields.
// A bind's password is masked in both forms (see MaskSecrets).
//
// Rotation: at the first write of the process and at the first write of
// each new local day the log is closed, the previous day's file becomes
// SMPPDEBUG.LOG.BAK (replacing the older backup) and a new log is started.
// Rename is atomic here, so no pause is needed around it.
//
// Thread-safe: one lock guards the file and the rotation. If the log cannot
// be opened, file writes are skipped and the stderr copy still happens.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/fd.h"

namespace kel::smpp {

inline constexpr std::string_view kDebugLogName = "SMPPDEBUG.LOG";
inline constexpr std::string_view kBackupSuffix = ".BAK";

enum class PacketDirection : uint8_t { kSent, kReceived };

// RELAY_CONSOLE is set to a true value: debug lines go to the console too.
bool ConsoleRequested();

class DebugLog {
 public:
  // directory() gives the debug-log directory, ending with '/'; it is asked
  // each time the log is (re)opened.
  using DirectoryFn = std::string (*)();
  explicit DebugLog(DirectoryFn directory) : directory_(directory) {}

  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // stderr copy of plain writes outside debug mode (default: RELAY_CONSOLE
  // is true).
  void SetStderrCopy(bool on) { stderr_copy_.store(on, std::memory_order_relaxed); }
  // A plain Write goes anywhere (so a caller can skip building its text).
  bool writes() const { return enabled() || stderr_copy_.load(std::memory_order_relaxed); }

  void Write(std::string_view tag, std::string_view text);
  void WriteForSocket(int socket, std::string_view routine, std::string_view text);
  void DumpPacket(PacketDirection direction, int socket, std::string_view octets);

 private:
  // Writes complete lines to the file, rotating first when the day changed.
  void WriteBlock(const LocalTime& now, std::string_view block);
  void OpenForDay(int day_key);  // with mu_ held

  DirectoryFn directory_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stderr_copy_{ConsoleRequested()};
  std::mutex mu_;
  UniqueFd fd_;       // guarded by mu_
  std::string path_;  // guarded by mu_
  int day_key_ = -1;  // guarded by mu_; year * 1000 + day of year of the open log
};

// The library's log, in the user store's debug-log directory.
DebugLog& GlobalDebugLog();

// Dotted address of the socket's peer ("" when unknown).
std::string PeerAddress(int socket);

// The text lines of a packet dump (without tags): 16 octets a line, eight
// "%02X " groups, two blanks, eight more, blanks to column 60, then the
// octets as characters (blanks outside 0x20-0x7E), padded to 78 characters.
std::string PacketDumpLine(std::string_view sixteen_octets);

}  // namespace kel::smpp
