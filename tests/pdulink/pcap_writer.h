// A minimal capture-file writer for interop tests: PDUs written as the
// payload of one TCP connection (Ethernet / IPv4 / TCP with correct lengths,
// checksums and sequence numbers, after a three-way handshake), so that a
// dissector sees what it would see on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace kel::testing {

class PcapWriter {
 public:
  PcapWriter(uint16_t client_port, uint16_t server_port);

  // One segment carrying the payload, from the client or from the server.
  void AddSegment(bool from_client, std::string_view payload);

  const std::string& bytes() const { return file_; }
  kel::Status WriteTo(const std::string& path) const;

 private:
  void AddPacket(bool from_client, uint8_t tcp_flags, std::string_view payload);

  std::string file_;
  uint16_t client_port_;
  uint16_t server_port_;
  uint32_t client_seq_ = 1000;
  uint32_t server_seq_ = 5000;
  uint32_t packets_ = 0;
  uint16_t ip_id_ = 1;
};

}  // namespace kel::testing
