/*
 * Opens one GSM modem over a raw serial port or a TCP telnet link and runs the AT command exchange
 * on it. Open picks the path from the connection name: the serial path probes line speeds with
 * TestSpeed and may hard-reset the modem once, and the IP path connects, logs in and runs the
 * configured script. Output goes Write → WriteRaw in chunks. Input goes through ReadSome into a
 * ResponseBuffer, which hands indications to the handler, and Wait, WaitSimple and Discard loop
 * over it within a time limit. The shared broken_ flag is set by a failed read or a closed write;
 * it makes Write and Wait return at once until Close clears it.
 */
#include "service/connections/modem_device.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/serial.h"
#include "platform/status.h"
#include "platform/text.h"
#include "service/connections/session_loop.h"
#include "service/core/connection_names.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

// Room for a full storage listing (hundreds of messages in the phone memory).
constexpr size_t kResponseCapacity = 256 * 1024;
// Each chunk write waits up to 11 s; a write that takes nothing in that time ends WriteRaw as a
// short write.
constexpr int kWriteWaitMs = 11000;
// Reads are cut into slices of at most 250 ms, so StopRequested is checked between slices. In
// WaitSimple a slice that brings nothing also counts as the quiet gap that ends an answer.
constexpr int kReadSliceMs = 250;
// When an indication is still arriving and less than this remains of a Wait, the clock restarts
// once with at least this much time.
constexpr uint32_t kIndicationGraceMs = 5000;
// Upper bound for the numbered IPModemInitWaitFor/IPModemInitSend steps; the script normally stops
// at the first empty WaitFor.
constexpr int kMaxScriptSteps = 1000;
// OpenSerial tries these in order and keeps the first speed at which TestSpeed succeeds.
constexpr std::array<uint32_t, 6> kSpeeds{115200, 57600, 38400, 19200, 9600, 2400};
// HardReset probes these in order: 115200 appears twice, so the top speed gets two TestSpeed
// rounds, and 2400 is not tried.
constexpr std::array<uint32_t, 6> kResetSpeeds{115200, 115200, 57600, 38400, 19200, 9600};

// Telnet command bytes. Option 3 (Suppress Go Ahead) is the only option AnswerTelnet agrees to.
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240, kSuppressGoAhead = 3;

// Option names indexed by option code 0..37; they are used only in log lines.
constexpr std::array<const char*, 38> kTelnetOptions{"Binary Transmission",
                                                     "Echo",
                                                     "Reconnection",
                                                     "Supress Go Ahead",
                                                     "Approx Message Size Negotiation",
                                                     "Status",
                                                     "Timing Mark",
                                                     "Remote Controlled Trans and Echo",
                                                     "Output Line Width",
                                                     "Output Page Size",
                                                     "Output Carriage-Return Disposition",
                                                     "Output Horizontal Tab Stops",
                                                     "Output Horizontal Tab Disposition",
                                                     "Output Formfeed Disposition",
                                                     "Output Vertical Tabstops",
                                                     "Output Vertical Tab Disposition",
                                                     "Output Linefeed Disposition",
                                                     "Extended ASCII",
                                                     "Logout",
                                                     "Byte Macro",
                                                     "Data Entry Terminal",
                                                     "SUPDUP",
                                                     "SUPDUP Output",
                                                     "Send Location",
                                                     "Terminal Type",
                                                     "End of Record",
                                                     "TACACS User Identification",
                                                     "Output Marking",
                                                     "Terminal Location Number",
                                                     "Telnet 3270 Regime",
                                                     "X.3 PAD",
                                                     "Negotiate About Window Size",
                                                     "Terminal Speed",
                                                     "Remote Flow Control",
                                                     "Linemode",
                                                     "X Display Location",
                                                     "Environment Option",
                                                     "Telnet Authentication Option"};

// Codes past the table: 39 has its own name and every other code is formatted, e.g. 200 gives
// "Unknown Option 200 (0xC8)".
std::string OptionName(uint8_t option) {
  if (option < kTelnetOptions.size()) return kTelnetOptions[option];
  if (option == 39) return "Telnet Environment Option";
  char buf[48];
  snprintf(buf, sizeof buf, "Unknown Option %u (0x%02X)", option, option);
  return buf;
}

// "\r" and "\n" written as two characters in a login script step.
std::string Unescape(std::string text) {
  // After a replacement the loop's ++at steps past the single new character, so "a\r\n" typed as
  // two-character escapes becomes "a" CR LF. An unknown escape such as "\t" stays as two
  // characters, and a trailing backslash is left as is.
  for (size_t at = 0; (at = text.find('\\', at)) != std::string::npos; ++at) {
    if (at + 1 >= text.size()) break;
    char c = text[at + 1] == 'r' ? '\r' : text[at + 1] == 'n' ? '\n' : '\0';
    if (c) text.replace(at, 2, 1, c);
  }
  return text;
}

// The chunk size is the leading number capped at 4096: "8000" gives 4096. When ParseLeadingUInt
// yields 0, `fallback` is used instead.
uint32_t Chunk(std::string_view value, uint32_t fallback) {
  uint32_t n = ParseLeadingUInt(value);
  return n == 0 ? fallback : std::min<uint32_t>(n, 4096);
}

}  // namespace

// An absolute path is returned unchanged. "COMn:" (the prefix case-insensitive) needs only digits
// between "COM" and ':', at most four of them, and n > 0. Example: "COM1:" → "/dev/ttyS0", while
// "COM0:" and "COM12345:" → "".
std::string SerialDevicePath(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (name.size() < 5 || !StartsWithNoCase(name, "COM") || name.back() != ':') return "";
  std::string_view digits = name.substr(3, name.size() - 4);
  for (char c : digits)
    if (c < '0' || c > '9') return "";
  uint32_t n = ParseLeadingUInt(digits);
  if (n == 0 || digits.size() > 4) return "";
  return "/dev/ttyS" + std::to_string(n - 1);
}

// Chunk caps both chunk sizes at 4096 and falls back to 16 (serial) and 1 (socket) when the value
// gives 0.
ModemGlobals LoadModemGlobals(const ConfigView& config) {
  ModemGlobals g;
  g.send_delay_ms = ParseLeadingUInt(config.Main("ModemSendDelay", "0", 9));
  g.serial_chunk = Chunk(config.Main("ModemMaxBytesPerSend", "16", 9), 16);
  g.ip_chunk = Chunk(config.Main("IPModemMaxBytes", "1", 9), 1);
  g.old_handler = ParseBool(config.Main("OldModemHandler", "No", 9));
  g.hard_reset = ParseBool(config.Main("ModemHardResetAfterError", "Yes", 9));
  return g;
}

ModemPort::ModemPort(const ConfigView& config, std::string connection, ModemGlobals globals)
    : config_(config), connection_(std::move(connection)), globals_(globals) {}

// The exclusive serial claim is released only for a serial device. Clearing broken_ and
// telnet_started_ lets a reopened port write again and negotiate telnet afresh.
void ModemPort::Close() {
  if (fd_.valid() && !socket_) serial::ReleaseExclusive(fd_.get());
  fd_.reset();
  broken_ = false;
  telnet_started_ = false;
}

// Close comes first so an earlier descriptor and its flags never carry over. A name that is
// neither an IP modem, a path nor "COMn:" fails here.
bool ModemPort::Open(bool hard_reset_allowed) {
  Close();
  if (core::KindOfConnection(connection_) == core::ConnectionKind::kIpModem) return OpenIp();
  std::string path = SerialDevicePath(connection_);
  if (path.empty()) {
    core::DebugLinef("OpenDevice",
                     "Unable to open device %s, Windows modem (TAPI) names are not available here",
                     connection_.c_str());
    return false;
  }
  return OpenSerial(path, hard_reset_allowed);
}

// At most two rounds. The second runs only after a hard reset, which needs hard_reset_allowed, a
// first speed probe that failed, and no stop request. A device that cannot be opened (busy or
// error) returns false at once with no reset.
bool ModemPort::OpenSerial(const std::string& path, bool hard_reset_allowed) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    serial::OpenResult r = serial::OpenRaw(path);
    if (!r.fd.valid()) {
      if (r.busy)
        core::DebugLinef("OpenDevice",
                         "Unable to open device %s, this device is already open by another "
                         "application",
                         path.c_str());
      else
        core::DebugLinef("OpenDevice", "Unable to open device %s, error %X", path.c_str(),
                         static_cast<unsigned>(r.error));
      return false;
    }
    fd_ = std::move(r.fd);
    socket_ = false;
    for (uint32_t bps : kSpeeds)
      if (!core::StopRequested() && TestSpeed(bps)) return true;
    core::DebugLine("OpenDevice", "Could not negotation modem speed");
    Close();
    if (!hard_reset_allowed || attempt > 0 || core::StopRequested()) return false;
    HardReset(path);
  }
  return false;
}

// The CR ends any partial line, and the device buffers and one second of output are dropped before
// ATZ, so leftover text cannot be taken for its answer. If ATZ gets no OK within 5 s, the escape,
// hang-up, ESC and CR are sent and ATZ is tried once more.
bool ModemPort::TestSpeed(uint32_t bps) {
  if (!serial::SetSpeed(fd_.get(), bps)) return false;
  (void)WriteRaw("\r");
  serial::DiscardPending(fd_.get());
  Discard(1000);
  if (Write("ATZ\r") && IsOk(WaitOk(5))) {
    core::DebugLinef("TestModemSpeed", "Initialised modem at %u bps", bps);
    return true;
  }
  (void)WriteRaw("+++ATH0\r");
  (void)WriteRaw("\x1B");
  (void)WriteRaw("\r");
  Discard(1000);
  return Write("ATZ\r") && IsOk(WaitOk(5));
}

// Opens the device again, probes kResetSpeeds, then restarts the modem. A modem that answered gets
// AT+CFUN=1,1 and 15 s to come back. Otherwise, or if that command fails, AT+CFUN=1 is sent at the
// last speed set, with a 5 s pause on OK. The port is always closed afterwards for OpenSerial's
// second round.
void ModemPort::HardReset(const std::string& path) {
  constexpr const char* kTag = "HammerNonResponsiveModem";
  serial::OpenResult r = serial::OpenRaw(path);
  if (!r.fd.valid()) {
    core::DebugLinef(kTag, "Unable to access modem at %s -- Error %X -- %s", path.c_str(),
                     static_cast<unsigned>(r.error), ErrnoText(r.error).c_str());
    if (r.busy) core::DebugLine(kTag, "Another application is already using this device.");
    return;
  }
  fd_ = std::move(r.fd);
  socket_ = false;
  bool answered = false;
  for (uint32_t bps : kResetSpeeds)
    if (!answered && !core::StopRequested()) answered = TestSpeed(bps);
  if (answered && Command("AT+CFUN=1,1\r", 10)) {
    core::SleepUnlessStopping(15000);
  } else if (Command("AT+CFUN=1\r", 10)) {
    core::SleepUnlessStopping(5000);
  }
  Close();
}

// Port 0 or above 65535 is refused before connecting; the connect itself may take up to 30 s.
bool ModemPort::OpenIp() {
  constexpr const char* kTag = "OpenDevice";
  ServerAddress a = ParseServerAddress(connection_);
  if (a.port == 0 || a.port > 65535) {
    core::DebugLinef(kTag, "Cannot parse port number for IP Modem - %s", a.host.c_str());
    return false;
  }
  net::ConnectResult c = net::ConnectTcp(a.host, static_cast<uint16_t>(a.port), 30000);
  if (c.stage != net::ConnectResult::kOk) {
    core::DebugLinef(kTag, "Cannot connect to IP Modem at %s:%u", a.host.c_str(), a.port);
    return false;
  }
  fd_ = std::move(c.fd);
  socket_ = true;
  (void)fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  if (IpLogin()) return true;
  Close();
  return false;
}

// The order is login prompts, the numbered script, a settle phase and the AT probes. Prompts are
// matched case-insensitively among "+++"-separated alternatives within 10 s, and the username and
// password steps run only when configured. A script step with an empty send only waits. A step
// with a send pauses 1 s after writing it.
bool ModemPort::IpLogin() {
  constexpr const char* kTag = "OpenDevice";
  std::string user = config_.Connection(connection_, "Username", "", 99);
  std::string password = config_.Connection(connection_, "Password", "", 99);
  if (!user.empty()) {
    if (WaitText("Username+++User name+++User+++Login", 10).empty()) {
      core::DebugLine(kTag, "IP Modem connection failed, waiting for login/username prompt");
      return false;
    }
    if (!Write(user + "\r")) return false;
  }
  if (!password.empty()) {
    if (WaitText("Password+++pass", 10).empty()) {
      core::DebugLine(kTag, "IP Modem connection failed, waiting for password prompt");
      return false;
    }
    if (!Write(password + "\r", /*secret=*/true)) return false;
  }
  for (int n = 1; n <= kMaxScriptSteps; ++n) {
    std::string wait_for = Unescape(
        config_.Connection(connection_, "IPModemInitWaitFor" + std::to_string(n), "", 499));
    if (wait_for.empty()) break;
    if (WaitText(wait_for, 30).empty()) {
      core::DebugLinef(kTag, "IP Modem connection failed, waiting for prompt:  %s",
                       wait_for.c_str());
      return false;
    }
    std::string send =
        Unescape(config_.Connection(connection_, "IPModemInitSend" + std::to_string(n), "", 499));
    if (!send.empty()) {
      if (!Write(send)) return false;
      core::SleepUnlessStopping(1000);
    }
  }
  // Settle: 3 s, drop 100 ms of output, then two CRs 1 s apart to wake the modem behind the telnet
  // server.
  core::SleepUnlessStopping(3000);
  Discard(100);
  (void)Write("\r");
  core::SleepUnlessStopping(1000);
  (void)Write("\r");
  // ATE1 only decides the log line and whether AT+CFUN=1 is sent; the final AT decides the result.
  if (Command("ATE1\r", 30)) {
    core::DebugLine(kTag, "IP modem, got OK.  Trying another command");
  } else {
    core::DebugLine(kTag, "IP Modem connection failed, waiting for prompt:  OK");
    (void)Command("AT+CFUN=1\r", 30);
  }
  return Command("AT\r", 30);
}

// Does not check broken_, so TestSpeed and Recover can push bytes regardless. Example: a 40-byte
// command with serial_chunk 16 goes out as 16, 16 and 8 bytes. A partial write is counted and
// continued. A negative result fails at once (marking broken_ when the device closed), and a zero
// result stops with a short-write log. Empty input returns true.
bool ModemPort::WriteRaw(std::string_view bytes, bool secret) {
  size_t chunk = socket_ ? globals_.ip_chunk : globals_.serial_chunk;
  size_t done = 0;
  while (done < bytes.size() && fd_.valid()) {
    size_t n = std::min(chunk, bytes.size() - done);
    serial::IoResult r = serial::WriteWait(fd_.get(), bytes.data() + done, n, kWriteWaitMs);
    if (r.bytes < 0) {
      if (r.closed) broken_ = true;
      core::DebugLinef(socket_ ? "SendModemCommandIPModem" : "SendModemCommand",
                       "WriteFile failed, error %u (%X)", static_cast<unsigned>(r.error),
                       static_cast<unsigned>(r.error));
      return false;
    }
    if (r.bytes == 0) break;  // nothing taken in 11 seconds
    done += static_cast<size_t>(r.bytes);
  }
  if (done == bytes.size()) return true;
  const char* tag = socket_ ? "SendModemCommandIPModem" : "SendModemCommand";
  core::DebugLinef(tag, "Wrote %u bytes, expected %u bytes", static_cast<unsigned>(done),
                   static_cast<unsigned>(bytes.size()));
  if (!secret) core::DebugLine(tag, std::string(bytes));
  return false;
}

// The send delay applies before every Write, including each Command.
bool ModemPort::Write(std::string_view text, bool secret) {
  if (!fd_.valid() || broken_) return false;
  if (globals_.send_delay_ms) core::SleepUnlessStopping(globals_.send_delay_ms);
  return WriteRaw(text, secret);
}

// A time-out appends nothing. Indications the buffer extracts reach the handler synchronously,
// before this returns. Any read failure marks the port broken, closed or not.
bool ModemPort::ReadSome(ResponseBuffer* buffer, int timeout_ms, size_t* got) {
  char chunk[1024];
  serial::IoResult r = serial::ReadWait(fd_.get(), chunk, sizeof chunk, timeout_ms);
  if (got) *got = r.bytes > 0 ? static_cast<size_t>(r.bytes) : 0;
  if (r.bytes < 0) {
    broken_ = true;
    core::DebugLinef("ReceiveModemCommand", "Read failed, error %u%s",
                     static_cast<unsigned>(r.error), r.closed ? " (device closed)" : "");
    return false;
  }
  std::vector<Indication> found;
  buffer->Append(std::string_view(chunk, static_cast<size_t>(r.bytes)), &found);
  for (const Indication& ind : found)
    if (handler_) handler_(ind);
  return true;
}

// Up to three attempts, each waiting the whole time-out for the first bytes in 250 ms slices, so a
// 5 s time-out can take 15 s. Once bytes arrive, slices are read until one is empty, the buffer
// fills or a stop comes. A read failure ends all attempts, and the text is returned unchecked.
std::string ModemPort::WaitSimple(int timeout_s) {
  ResponseBuffer buffer(kResponseCapacity, text_mode_);
  uint32_t limit = static_cast<uint32_t>(timeout_s) * 1000;
  for (int attempt = 0; attempt < 3 && !core::StopRequested(); ++attempt) {
    if (attempt > 0) core::DebugLine("ReceiveModemCommand", "trying again...");
    size_t got = 0;
    uint32_t start = TickMs();
    bool failed = false;
    while (got == 0 && !core::StopRequested()) {
      uint32_t elapsed = TickElapsed(TickMs(), start);
      if (elapsed >= limit) break;
      if (!ReadSome(&buffer, static_cast<int>(std::min<uint32_t>(limit - elapsed, kReadSliceMs)),
                    &got)) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (got == 0) continue;
    // The rest of the answer: whatever follows without a quiet gap.
    while (got > 0 && !buffer.full() && !core::StopRequested())
      if (!ReadSome(&buffer, kReadSliceMs, &got)) break;
    break;
  }
  return buffer.text();
}

// Returns "" at once on a closed or broken port. Each loop reads one slice, then stops on ERROR,
// on completion (OK after `pattern`, or the prompt), on time-out, on stop or on read failure.
std::string ModemPort::Wait(Complete mode, int timeout_s, std::string_view pattern, bool extra_cr) {
  if (!fd_.valid() || broken_) return "";
  if (globals_.old_handler) return WaitSimple(timeout_s);
  ResponseBuffer buffer(kResponseCapacity, text_mode_);
  uint32_t start = TickMs();
  uint32_t limit = static_cast<uint32_t>(timeout_s) * 1000;
  uint32_t slice_start = start;
  bool adjusted = false;
  while (!core::StopRequested()) {
    uint32_t elapsed = TickElapsed(TickMs(), start);
    if (elapsed >= limit) break;
    int wait = static_cast<int>(std::min<uint32_t>(limit - elapsed, kReadSliceMs));
    if (!ReadSome(&buffer, wait)) break;
    if (buffer.HasError()) break;
    if (mode == Complete::kOk ? buffer.HasOkAfter(pattern) : buffer.HasPrompt()) break;
    elapsed = TickElapsed(TickMs(), start);
    // Applied at most once. Example: a 2 s wait with +CMT pending at 1.5 s restarts the clock with
    // 5 s. A 30 s wait with 27 s gone restarts with the full 30 s.
    if (buffer.IndicationPending() && !adjusted &&
        limit - std::min(limit, elapsed) < kIndicationGraceMs) {
      core::DebugLine("ReceiveModemCommand", "Adjusting timeout to wait for +CMT to complete");
      adjusted = true;
      start = TickMs();
      limit = std::max(limit, kIndicationGraceMs);
    }
    // With extra_cr, a CR is written about once per second, timed from slice_start rather than
    // from the start.
    if (extra_cr && TickElapsed(TickMs(), slice_start) >= 1000) {
      core::DebugLine("ReceiveModemCommand", "Sending extra CR");
      (void)WriteRaw("\r");
      slice_start = TickMs();
    }
  }
  return buffer.text();
}

std::string ModemPort::WaitOk(int timeout_s, std::string_view pattern, bool extra_cr) {
  return Wait(Complete::kOk, timeout_s, pattern, extra_cr);
}

std::string ModemPort::WaitPrompt(int timeout_s) {
  return Wait(Complete::kPrompt, timeout_s, "", false);
}

// When the write fails there is no wait and *answer is left untouched.
bool ModemPort::Command(std::string_view command, int timeout_s, std::string* answer, bool secret) {
  if (!Write(command, secret)) return false;
  std::string text = WaitOk(timeout_s);
  bool ok = IsOk(text);
  if (answer) *answer = std::move(text);
  return ok;
}

// The sink is cleared after each slice so it never fills; indications found in dropped text still
// reach the handler.
void ModemPort::Discard(int ms) {
  if (!fd_.valid()) return;
  ResponseBuffer sink(kResponseCapacity, text_mode_);
  uint32_t start = TickMs();
  while (!core::StopRequested() && !broken_) {
    uint32_t elapsed = TickElapsed(TickMs(), start);
    if (elapsed >= static_cast<uint32_t>(ms)) break;
    if (!ReadSome(&sink, static_cast<int>(std::min<uint32_t>(ms - elapsed, kReadSliceMs)))) break;
    sink.Clear();
  }
}

// ESC and CR go through WriteRaw, which ignores broken_; "AT" goes through Write, which refuses on
// a broken port. Each WaitOk(1) returns "" at once once the port is broken, hence the broken_
// check in the loop.
void ModemPort::Recover() {
  (void)WriteRaw("\x1B");
  core::SleepUnlessStopping(100);
  (void)WriteRaw("\r");
  if (!Write("AT\r")) return;
  for (int i = 0; i < 10 && !broken_ && !core::StopRequested(); ++i)
    if (IsOk(WaitOk(1))) return;
}

// Telnet negotiation inside the text: answered and taken out.
void ModemPort::AnswerTelnet(std::string* text) {
  constexpr const char* kTag = "ReceiveModemCommandWaitForPrompt";
  auto send = [&](uint8_t verb, uint8_t option, const char* verb_name) {
    const char bytes[3] = {static_cast<char>(kIac), static_cast<char>(verb),
                           static_cast<char>(option)};
    (void)WriteRaw(std::string_view(bytes, 3));
    core::DebugLinef(kTag, "Telnet OUT:  %s %s", verb_name, OptionName(option).c_str());
  };
  size_t at = 0;
  // Each pass either skips a byte or erases a handled sequence, so `at` stays on the byte that
  // follows it.
  while ((at = text->find(static_cast<char>(kIac), at)) != std::string::npos) {
    if (at + 1 >= text->size()) break;
    uint8_t command = static_cast<uint8_t>((*text)[at + 1]);
    // A byte below SE after IAC is not a command here, so both stay in the text.
    if (command < kSe) {
      ++at;
      continue;
    }
    // Subnegotiation is dropped through the next SE byte, or to the end when none has arrived yet.
    if (command == kSb) {
      size_t end = text->find(static_cast<char>(kSe), at + 2);
      text->erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      continue;
    }
    if (command < kWill) {
      core::DebugLinef(kTag, "Telnet IN:  command %u", command);
      text->erase(at, 2);
      continue;
    }
    // An incomplete three-byte sequence is left at the end; WaitText appends more and calls again,
    // so it is handled once whole.
    if (at + 2 >= text->size()) break;
    uint8_t option = static_cast<uint8_t>((*text)[at + 2]);
    static constexpr const char* kVerbs[] = {"WILL", "WONT", "DO", "DONT"};
    core::DebugLinef(kTag, "Telnet IN:  %s %s", kVerbs[command - kWill],
                     OptionName(option).c_str());
    // The first DO of a connection also sends DO and WILL Suppress Go Ahead, once until Close.
    // Each DO is answered WILL for that option and WONT for any other. DONT gets WONT, and WILL or
    // WONT from the server is removed without reply.
    if (command == kDo) {
      if (!telnet_started_) {
        telnet_started_ = true;
        send(kDo, kSuppressGoAhead, "DO");
        send(kWill, kSuppressGoAhead, "WILL");
      }
      if (option == kSuppressGoAhead)
        send(kWill, option, "WILL");
      else
        send(kWont, option, "WONT");
    } else if (command == kDont) {
      send(kWont, option, "WONT");
    }
    text->erase(at, 3);
  }
}

// Example: "Password+++pass" becomes {"Password", "pass"}; empty pieces never match. Reads bypass
// ReadSome, so no indications are extracted here. Telnet sequences are taken out before the
// case-insensitive search. On a match the whole text is returned; "" comes back on time-out, stop
// or read failure.
std::string ModemPort::WaitText(std::string_view alternatives, int timeout_s) {
  std::vector<std::string> wanted;
  for (size_t at = 0;;) {
    size_t sep = alternatives.find("+++", at);
    wanted.emplace_back(alternatives.substr(at, sep == std::string_view::npos ? sep : sep - at));
    if (sep == std::string_view::npos) break;
    at = sep + 3;
  }
  std::string text;
  uint32_t start = TickMs();
  while (!core::StopRequested() && !broken_ &&
         TickElapsed(TickMs(), start) < static_cast<uint32_t>(timeout_s) * 1000) {
    char chunk[512];
    serial::IoResult r = serial::ReadWait(fd_.get(), chunk, sizeof chunk, kReadSliceMs);
    if (r.bytes < 0) {
      broken_ = true;
      break;
    }
    // The text is dropped when it would pass the capacity, keeping memory bounded while junk
    // arrives.
    if (text.size() + static_cast<size_t>(r.bytes) > kResponseCapacity) text.clear();
    text.append(chunk, static_cast<size_t>(r.bytes));
    AnswerTelnet(&text);
    for (const std::string& w : wanted)
      if (!w.empty() && FindNoCase(text, w) != std::string::npos) return text;
  }
  return "";
}

}  // namespace kel::connections
