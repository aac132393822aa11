// The message file: the text format every producer writes and every
// consumer reads, its loader `LoadSMSMessage`, and a builder for producers.
//
// A message file is 8-bit text: a header line "[SMS]" (outbound) or
// "[SMS-IN]" (inbound message or status report), key lines "Name=value",
// and optionally an "[ErrorDetail]" section recording failed attempts.
// Lines are written with CR LF; the reader accepts CR, LF or both, skips
// blank lines and any leading characters of code 0 to 32, compares key names
// ignoring case, ignores unknown keys, lets a repeated key override the
// earlier one and cuts values to the field's limit. The keys are declared
// once, in kMessageKeys and kErrorDetailKeys, and read by the loader, the
// builder and the tests alike.
//
// Values are single lines. The builder escapes CR and LF of "Data" as the
// two-character sequences "\r" and "\n" (which the loader turns back), and
// turns CR, LF and NUL in every other value into blanks, so no value can
// start a line of its own and inject keys or sections.
//
// A literal backslash in "Data" is written as it is, except where it would
// start an escape: a backslash followed by 'r', 'n', another backslash or a
// line break is written doubled ("C:\new" becomes "C:\\new"). The loader
// reads "\\" as one backslash only before 'r', 'n' or '\', so a text arrives
// as typed, files from older writers read as before (unless they hold "\\"
// right before 'r', 'n' or '\'), and files stay as readable as they were
// ("C:\temp" is still written "C:\temp").
//
// All functions are thread-safe; parsing is pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "charset/message_content.h"
#include "platform/files.h"
#include "platform/status.h"

namespace kel::queue {

// Option flags of a loaded message (the SMPPMessageFlags word).
inline constexpr uint32_t kFlagReplyRequested = 0x01;
inline constexpr uint32_t kFlagReceiptRequested = 0x02;
inline constexpr uint32_t kFlagReceiptDelivered = 0x0C;
inline constexpr uint32_t kFlagReceiptIntransit = 0x14;
inline constexpr uint32_t kFlagReceiptFailed = 0x24;
inline constexpr uint32_t kFlagNonDelReceiptRequested = 0x40;

// What an unreadable file loads as; consumers treat it as unreadable.
inline constexpr std::string_view kLoadErrorNumber = "ERROR";
inline constexpr std::string_view kLoadErrorRoute = "ErrorLoadMessage";

inline constexpr std::string_view kOutboundHeader = "[SMS]";
inline constexpr std::string_view kInboundHeader = "[SMS-IN]";
inline constexpr std::string_view kErrorDetailHeader = "[ErrorDetail]";

// Files larger than this are loaded from their first kMaxLoadBytes only: no
// valid message comes near it, and a stray huge file must not exhaust memory.
inline constexpr size_t kMaxLoadBytes = 1 << 20;

// A local time as written in "LastRetryTime=" (YYYYMMDDhhmmss). Year 0 means
// the key was absent.
struct MessageTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool known() const { return year != 0; }
  // A value whose first 14 characters are not all digits reads as
  // 2000-01-01 00:00:00.
  static MessageTime Parse(std::string_view text);
  // Seconds since 1970 of this local time (mktime rules).
  int64_t ToUnix() const;
  bool operator==(const MessageTime&) const = default;
};

enum class MessageKind { kNone, kOutbound, kInbound };

struct SmsMessage {
  MessageKind kind = MessageKind::kNone;  // header found; kNone loads empty
  std::string phone_number;
  std::string sender;
  std::string data;  // CR and LF restored
  bool binary = false;
  std::string udh;  // hex
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string smsc_route;
  std::string modem_name;
  std::string route_name;  // "RouteName" of ModemName's section, else ModemName
  std::string submit_user;
  std::string submitted_by;
  std::string service_type;
  std::string smpp_options;
  std::string validity;
  std::string billing_info;
  std::string received_smsc;
  std::string route_to_local_user;
  std::string receipt_message_id;
  // The gateway's message id when it is not the file's name: the one id
  // that every destination of a multi-destination submission carries.
  std::string message_id;
  uint32_t option_flags = 0;

  // [ErrorDetail]
  uint32_t retry_count = 0;
  MessageTime last_retry_time;
  std::string last_error_info;
  MessageTime first_attempt_time;

  // The five content fields, as one value.
  ContentView content() const { return ContentView(binary, pid, dcs, udh, data); }

  // The PhoneNumber value was longer than the field allows (and was cut).
  bool phone_number_too_long = false;

  bool load_failed() const {
    return phone_number == kLoadErrorNumber && smsc_route == kLoadErrorRoute;
  }
};

// Why a loaded outbound message cannot be sent, or "" when it can: no header
// line (empty or garbage file), no recipient, or a recipient longer than the
// field allows (never sent cut short).
std::string UnusableReason(const SmsMessage& message);

// ---- The key tables ---------------------------------------------------------

enum class KeyRule {
  kText,     // cut to `limit` characters
  kData,     // kText, then "\r" / "\n" become CR / LF
  kBool,     // the yes/no rule
  kHex8,     // hexadecimal, any number of digits, modulo 256
  kFlag,     // yes/no OR-ed into option_flags as `flag`
  kDecimal,  // leading decimal digits
  kTime,     // YYYYMMDDhhmmss
  kIgnored,  // known but not loaded ("UTF8")
};

struct MessageKey {
  std::string_view name;  // without '='
  KeyRule rule;
  size_t limit = 0;                         // kText, kData
  std::string SmsMessage::*text = nullptr;  // kText, kData
  bool SmsMessage::*boolean = nullptr;      // kBool
  uint8_t SmsMessage::*octet = nullptr;     // kHex8
  uint32_t flag = 0;                        // kFlag
  uint32_t SmsMessage::*number = nullptr;   // kDecimal
  MessageTime SmsMessage::*time = nullptr;  // kTime
};

// Keys of the [SMS] / [SMS-IN] section, in the order the builder writes them.
std::span<const MessageKey> MessageKeys();
// Keys of [ErrorDetail].
std::span<const MessageKey> ErrorDetailKeys();

// ---- Reading ----------------------------------------------------------------

// Parses message text (a leading UTF-8 byte-order mark is skipped). The route
// name is the ModemName value; LoadSMSMessage resolves it through the
// connection's "RouteName".
SmsMessage ParseMessage(std::string_view text);

// Reads the whole open file (at most kMaxLoadBytes) and parses it. On a read
// failure writes "Error %u from GetFileSize" / "Error %u from ReadFile" under
// "LoadSMSMessage" and returns PhoneNumber "ERROR", SMSCRoute
// "ErrorLoadMessage".
SmsMessage LoadSMSMessage(int fd);
// The same for a claimed file, whose size the claim has already seen (a
// published message file never changes in place).
SmsMessage LoadSMSMessage(const fs::ClaimedFile& file);

// Offset of the first line that begins (after leading blanks, ignoring case)
// with "[ErrorDetail]", or text.size() when there is none.
size_t ErrorDetailOffset(std::string_view text);

// ---- Writing ----------------------------------------------------------------

// The most characters a "Data=" line holds: the loader cuts a longer value.
inline constexpr size_t kDataLimit = 8191;

// The longest start of `data` that a "Data=" line holds whole once escaped
// (CR, LF and some backslashes take two characters): at most kDataLimit
// characters written, never ending inside a UTF-8 sequence, and, for binary
// content (hexadecimal), an even number of digits.
std::string_view DataThatFits(std::string_view data, bool binary = false);

// Builds the text of one message file in memory; producers then publish the
// whole of it at once (queue_files.h), so no consumer ever sees it half-written.
class MessageFileBuilder {
 public:
  explicit MessageFileBuilder(MessageKind kind = MessageKind::kOutbound);

  // "key=value\r\n"; CR, LF and NUL in the value become blanks.
  MessageFileBuilder& Line(std::string_view key, std::string_view value);
  // "Data=" with CR and LF escaped as "\r" and "\n".
  MessageFileBuilder& Data(std::string_view text);
  // "key=%02X".
  MessageFileBuilder& Hex8(std::string_view key, uint8_t value);
  // "key=Yes" when set; nothing otherwise.
  MessageFileBuilder& Flag(std::string_view key, bool set);
  // Every field of the message section that is set (text non-empty, PID and
  // DCS always, Binary as 1 or 0, one "Yes" key per option flag fully set).
  MessageFileBuilder& Fields(const SmsMessage& message);

  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Replaces CR, LF and NUL with blanks (the one-line rule of key values).
std::string OneLine(std::string_view value);

}  // namespace kel::queue
