/*
 * Formats timestamped debug lines and hex dumps of SMPP packets, and appends them to a per-day log
 * file and, when asked, to stderr. Write, WriteForSocket and DumpPacket each build a complete
 * block of CR LF lines before taking any lock, then hand it to WriteBlock. WriteBlock takes the
 * mutex, lets OpenForDay rotate the file when the day key changes, and appends the block with one
 * WriteAllFd call. The enabled and stderr-copy flags are atomics read without the lock, so a
 * toggle affects only the writes that check it afterwards.
 */
#include "pdulink/debug_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pdulink/codec.h"
#include "pdulink/pdu_dump.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::smpp {

namespace {

// A 16-octet row takes 16 × 3 hex characters plus a two-blank gap, which is 50. It is padded to
// column 60, gets 16 characters of text (76), and is padded to 78.
constexpr size_t kDumpWidth = 16;
constexpr size_t kDumpTextColumn = 60;
constexpr size_t kDumpLineLength = 78;

// "HH:MM:SS:mmm " is 13 characters plus the NUL, so a 16-byte buffer always holds it.
std::string TimePrefix(const LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u:%03u ", static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second),
                static_cast<unsigned>(t.millisecond));
  return buf;
}

// Line breaks in the tag or text are escaped, so each call adds exactly one physical line.
void AppendLine(std::string* block, std::string_view time, std::string_view tag,
                std::string_view text) {
  block->append(time).append(EscapeLineBreaks(tag)).append(":  ");
  block->append(EscapeLineBreaks(text)).append("\r\n");
}

std::string SocketTag(int socket, std::string_view what) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%08X) ", static_cast<unsigned>(socket));
  std::string tag(buf);
  tag.append(PeerAddress(socket)).append(" ").append(what);
  return tag;
}

// The stderr form uses ": " rather than the file's ":  " and has no time. The write result is
// ignored, so a broken stderr never reaches the caller.
void WriteStderr(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line.append(EscapeLineBreaks(tag)).append(": ").append(EscapeLineBreaks(text)).append("\n");
  (void)kel::fs::WriteAllFd(STDERR_FILENO, line);
}

}  // namespace

// An unset variable means off; otherwise ParseBool decides.
bool ConsoleRequested() {
  const char* value = std::getenv("RELAY_CONSOLE");
  return value != nullptr && ParseBool(value);
}

std::string PeerAddress(int socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // A failed getpeername, such as on an unconnected socket, gives "".
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  // Zero-filled, so an address family other than IPv4 or IPv6 also returns "".
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// Only the first 16 octets are used. Octets 00 17 41 give "00 17 41 ", blanks up to column 60,
// then "  A" (0x00 and 0x17 become blanks), padded to 78.
std::string PacketDumpLine(std::string_view octets) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(kDumpLineLength);
  for (size_t i = 0; i < octets.size() && i < kDumpWidth; ++i) {
    if (i == kDumpWidth / 2) line.append("  ");
    auto o = static_cast<unsigned char>(octets[i]);
    line.push_back(kHex[o >> 4]);
    line.push_back(kHex[o & 0x0F]);
    line.push_back(' ');
  }
  line.resize(kDumpTextColumn, ' ');
  for (size_t i = 0; i < octets.size() && i < kDumpWidth; ++i) {
    auto o = static_cast<unsigned char>(octets[i]);
    line.push_back(o >= 0x20 && o <= 0x7E ? static_cast<char>(o) : ' ');
  }
  line.resize(kDumpLineLength, ' ');
  return line;
}

void DebugLog::Write(std::string_view tag, std::string_view text) {
  if (enabled()) {
    LocalTime now = LocalNow();
    std::string block;
    AppendLine(&block, TimePrefix(now), tag, text);
    WriteBlock(now, block);
  }
  // In debug mode a plain write goes to both the file and stderr; outside it, stderr gets it only
  // when the copy is on.
  if (enabled() || stderr_copy_.load(std::memory_order_relaxed)) WriteStderr(tag, text);
}

void DebugLog::WriteForSocket(int socket, std::string_view routine, std::string_view text) {
  // Socket lines are debug-mode only, even when the stderr copy is on. The tag ends "--:  " so the
  // routine name follows it, as in "--:  WaitForResponseSMPP:  text".
  if (!enabled()) return;
  std::string tag = SocketTag(socket, "--:  ");
  tag.append(routine);
  Write(tag, text);
}

void DebugLog::DumpPacket(PacketDirection direction, int socket, std::string_view raw) {
  if (!enabled()) return;
  // The log is readable from the web administration: no bind password in it.
  std::string masked = MaskSecrets(raw);
  std::string_view octets = masked;
  // One timestamp serves every line of the dump. The whole dump is one block, so a concurrent
  // writer cannot land inside it.
  LocalTime now = LocalNow();
  std::string time = TimePrefix(now);
  std::string tag = SocketTag(socket, direction == PacketDirection::kSent ? "->" : "<-");
  std::string block;
  AppendLine(&block, time, tag, std::to_string(octets.size()) + " byte packet");
  // A 23-byte packet gives two hex rows: 16 octets, then 7.
  for (size_t pos = 0; pos < octets.size(); pos += kDumpWidth)
    AppendLine(&block, time, tag, PacketDumpLine(octets.substr(pos, kDumpWidth)));
  // A whole PDU also gets its fields named; a fragment (a timed-out read)
  // is shown in hex only.
  Header header;
  if (ReadHeader(octets, &header) && header.command_length == octets.size())
    AppendLine(&block, time, tag, DescribePduBytes(octets));
  WriteBlock(now, block);
}

// The day key is year × 1000 + day of year. A day of year below 1000 keeps the keys distinct.
void DebugLog::WriteBlock(const LocalTime& now, std::string_view block) {
  std::lock_guard lock(mu_);
  OpenForDay(now.year * 1000 + now.yearday);
  if (fd_.valid()) (void)kel::fs::WriteAllFd(fd_.get(), block);
}

void DebugLog::OpenForDay(int day_key) {
  // day_key_ starts at -1, so the first write of the process always rotates.
  if (day_key != day_key_) {
    // A new day, or the first write of the process: keep one previous log.
    fd_.reset();
    path_ = directory_() + std::string(kDebugLogName);
    std::string backup = path_ + std::string(kBackupSuffix);
    ::unlink(backup.c_str());
    // If the rename fails for any reason other than a missing file, the current log is deleted, so
    // the new day still starts with an empty file.
    if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) ::unlink(path_.c_str());
    day_key_ = day_key;
  }
  // A failed open leaves fd_ invalid. Every later write then retries the open and skips the file
  // until one succeeds.
  if (!fd_.valid())
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

DebugLog& GlobalDebugLog() {
  // An object rather than a leaked pointer: the service may unload the
  // library, and the log's file must then be closed with it.
  static DebugLog log([] { return userstore::DebugLogDir(); });
  // The lambda captures nothing, so it converts to DirectoryFn. The function-local static is built
  // once, even when several threads call at the same time.
  return log;
}

}  // namespace kel::smpp
