// The content of one short message, as every layer hands it on: the HTTP
// interface and its segmentation, the message logs, accounting, the send
// cycle's submit and the SMPP library's outbound PDU.
//
// `binary` says how `data` reads: hex octets when set, UTF-8 text otherwise.
// `udh` is the user data header in hex ("" for none; a header makes the
// message binary on the wire). `pid` and `dcs` are the protocol identifier
// and data coding octets as given; the encoders decide what goes on the wire.
//
// MessageContent owns its text; ContentView is the same five fields for a
// reader that must not copy (a log line, an accounting report), made from a
// MessageContent or from a message file's fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel {

struct ContentView;

struct MessageContent {
  bool binary = false;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh;   // hex, "" for none
  std::string data;  // text, or hex when binary

  static MessageContent Of(const ContentView& view);
  bool operator==(const MessageContent&) const = default;
};

struct ContentView {
  bool binary = false;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string_view udh;
  std::string_view data;

  ContentView() = default;
  ContentView(bool binary_in, uint8_t pid_in, uint8_t dcs_in, std::string_view udh_in,
              std::string_view data_in)
      : binary(binary_in), pid(pid_in), dcs(dcs_in), udh(udh_in), data(data_in) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a view of the owning type.
  ContentView(const MessageContent& c) : ContentView(c.binary, c.pid, c.dcs, c.udh, c.data) {}
};

inline MessageContent MessageContent::Of(const ContentView& v) {
  return MessageContent{v.binary, v.pid, v.dcs, std::string(v.udh), std::string(v.data)};
}

}  // namespace kel
