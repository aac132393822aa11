// One GSM modem as its connection thread reaches it, and the command
// exchange on it.
//
// Access paths, chosen by the connection name:
//   "IPModem - host:port"  a telnet server in front of the modem: TCP, the
//                          login ("Username", "Password") and the
//                          "IPModemInitWaitFor%u"/"IPModemInitSend%u" script,
//                          then "ATE1" and "AT"
//   a device path ("/dev/ttyUSB0") or "COMn:" (/dev/ttyS<n-1>)
//                          a serial port in raw mode; the line speed is the
//                          first of 115200, 57600, 38400, 19200, 9600, 2400
//                          at which "ATZ" is answered with OK
//   anything else          a Windows modem name: not available here
//
// Writes go out in chunks ("ModemMaxBytesPerSend", 16; "IPModemMaxBytes",
// 1 on a socket) after "ModemSendDelay" ms. Waits collect the answer into a
// ResponseBuffer (modem_response.h); each unsolicited indication taken out
// of it is handed to the indication handler at once, on the calling thread.
// With "OldModemHandler" a wait is the simple reader of old drivers instead:
// it waits the whole time-out for the first bytes, takes what follows until
// the line is quiet for 250 ms, and, when nothing came, tries twice more
// ("trying again..."); the answer is returned without looking for OK.
// Every wait ends early when the service stops. A device that reports a
// hang-up is marked broken; the session re-opens it.
//
// Owned by one connection thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "service/connections/config_view.h"
#include "service/connections/modem_response.h"

namespace kel::connections {

// The device path of a serial modem name, "" when the name is none
// ("COM3:" -> "/dev/ttyS2"; "COM3" or "COM3:x" are not serial names).
std::string SerialDevicePath(std::string_view connection);

// The [RELAYCFG] modem keys.
struct ModemGlobals {
  uint32_t send_delay_ms = 0;  // "ModemSendDelay"
  uint32_t serial_chunk = 16;  // "ModemMaxBytesPerSend"
  uint32_t ip_chunk = 1;       // "IPModemMaxBytes"
  bool old_handler = false;    // "OldModemHandler"
  bool hard_reset = true;      // "ModemHardResetAfterError" of [RELAYCFG]
};
ModemGlobals LoadModemGlobals(const ConfigView& config);

class ModemPort {
 public:
  using IndicationHandler = std::function<void(const Indication&)>;

  ModemPort(const ConfigView& config, std::string connection, ModemGlobals globals);

  // Opens the access path of the connection name; false after logging why.
  bool Open(bool hard_reset_allowed);
  void Close();
  bool open() const { return fd_.valid(); }
  bool broken() const { return broken_; }
  bool is_socket() const { return socket_; }

  void set_text_mode(bool text_mode) { text_mode_ = text_mode; }
  void set_indication_handler(IndicationHandler handler) { handler_ = std::move(handler); }

  // `secret` (a password or PIN): a failed write is logged without the text.
  bool Write(std::string_view text, bool secret = false);
  // Collects the answer until OK after `pattern` (anywhere when ""), ERROR,
  // or the time-out; returns the text collected ("" when nothing usable).
  std::string WaitOk(int timeout_s, std::string_view pattern = "", bool extra_cr = false);
  // The same, complete on ">".
  std::string WaitPrompt(int timeout_s);
  // Writes `command` and waits for its answer; true on OK. `secret` as for
  // Write (a command that carries the SIM PIN).
  bool Command(std::string_view command, int timeout_s, std::string* answer = nullptr,
               bool secret = false);
  // Reads and drops what arrives within `ms`.
  void Discard(int ms);

  // Recovery after a failed exchange: ESC, CR, "AT", up to ten one-second
  // reads for its OK.
  void Recover();

 private:
  enum class Complete { kOk, kPrompt };
  std::string Wait(Complete mode, int timeout_s, std::string_view pattern, bool extra_cr);
  std::string WaitSimple(int timeout_s);
  // Reads what arrives within timeout_ms; *got (when given) is the number
  // of bytes read. False when the device failed.
  bool ReadSome(ResponseBuffer* buffer, int timeout_ms, size_t* got = nullptr);
  bool WriteRaw(std::string_view bytes, bool secret = false);
  bool OpenSerial(const std::string& path, bool hard_reset_allowed);
  bool TestSpeed(uint32_t bps);
  bool OpenIp();
  bool IpLogin();
  std::string WaitText(std::string_view alternatives, int timeout_s);
  void AnswerTelnet(std::string* text);
  void HardReset(const std::string& path);

  const ConfigView& config_;
  std::string connection_;
  ModemGlobals globals_;
  UniqueFd fd_;
  bool socket_ = false;
  bool broken_ = false;
  bool text_mode_ = false;
  bool telnet_started_ = false;
  IndicationHandler handler_;
};

}  // namespace kel::connections
