/*
 * Builds a capture file in memory: a little-endian file header, then for each packet a record
 * header and an Ethernet, IPv4 and TCP frame with its lengths and both checksums filled in. The
 * constructor opens the connection with a SYN, SYN|ACK, ACK exchange. Each later segment is a
 * PSH|ACK whose sequence and acknowledgement numbers come from per-side counters that AddPacket
 * advances. WriteTo stores the bytes built so far.
 */
#include "tests/pdulink/pcap_writer.h"

#include "platform/files.h"

namespace kel::testing {

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
constexpr uint32_t kClientIp = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kServerIp = 0x0A000002;  // 10.0.0.2

void Le32(std::string* o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Le16(std::string* o, uint16_t v) {
  o->push_back(static_cast<char>(v & 0xFF));
  o->push_back(static_cast<char>(v >> 8));
}
void Be16(std::string* o, uint32_t v) {
  o->push_back(static_cast<char>((v >> 8) & 0xFF));
  o->push_back(static_cast<char>(v & 0xFF));
}
void Be32(std::string* o, uint32_t v) {
  Be16(o, v >> 16);
  Be16(o, v & 0xFFFF);
}

// Internet checksum over data, with an initial partial sum.
uint16_t Checksum(std::string_view data, uint32_t sum = 0) {
  // Adds big-endian 16-bit words, taking a lone last octet as the high half, then folds carries
  // back in. For example, a sum of 0x1FFFE becomes 0xFFFF, whose complement is 0.
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i]) << 8 |
                                 static_cast<uint8_t>(data[i + 1]));
  if (data.size() % 2) sum += static_cast<uint32_t>(static_cast<uint8_t>(data.back()) << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Patch16(std::string* o, size_t pos, uint16_t v) {
  (*o)[pos] = static_cast<char>(v >> 8);
  (*o)[pos + 1] = static_cast<char>(v & 0xFF);
}

}  // namespace

// The file header holds the magic, version 2.4, zone, accuracy, snapshot length and link type.
// Each SYN uses one sequence number, so data starts at 1001 from the client and at 5001 from the
// server.
PcapWriter::PcapWriter(uint16_t client_port, uint16_t server_port)
    : client_port_(client_port), server_port_(server_port) {
  Le32(&file_, 0xA1B2C3D4);  // microsecond timestamps
  Le16(&file_, 2);
  Le16(&file_, 4);
  Le32(&file_, 0);      // time zone
  Le32(&file_, 0);      // accuracy
  Le32(&file_, 65535);  // snapshot length
  Le32(&file_, 1);      // Ethernet
  AddPacket(true, kSyn, {});
  AddPacket(false, kSyn | kAck, {});
  AddPacket(true, kAck, {});
}

void PcapWriter::AddSegment(bool from_client, std::string_view payload) {
  AddPacket(from_client, kPsh | kAck, payload);
}

void PcapWriter::AddPacket(bool from_client, uint8_t flags, std::string_view payload) {
  uint32_t& seq = from_client ? client_seq_ : server_seq_;
  uint32_t ack = from_client ? server_seq_ : client_seq_;
  uint32_t src = from_client ? kClientIp : kServerIp;
  uint32_t dst = from_client ? kServerIp : kClientIp;

  std::string tcp;
  Be16(&tcp, from_client ? client_port_ : server_port_);
  Be16(&tcp, from_client ? server_port_ : client_port_);
  Be32(&tcp, seq);
  // The acknowledgement field is 0 unless ACK is set, as on the first SYN.
  Be32(&tcp, (flags & kAck) ? ack : 0);
  tcp.push_back(static_cast<char>(5 << 4));  // 20-octet header
  tcp.push_back(static_cast<char>(flags));
  Be16(&tcp, 65535);  // window
  Be16(&tcp, 0);      // checksum, set below
  Be16(&tcp, 0);      // urgent pointer
  tcp.append(payload);
  // The checksum covers a pseudo header of both addresses, protocol 6 and the TCP length. The
  // checksum field sits at offset 16 and is left 0 while summing.
  std::string pseudo;
  Be32(&pseudo, src);
  Be32(&pseudo, dst);
  Be16(&pseudo, 6);
  Be16(&pseudo, static_cast<uint32_t>(tcp.size()));
  Patch16(&tcp, 16, Checksum(pseudo + tcp));

  std::string ip;
  ip.push_back(0x45);
  ip.push_back(0);
  Be16(&ip, static_cast<uint32_t>(20 + tcp.size()));
  Be16(&ip, ip_id_++);
  Be16(&ip, 0x4000);  // don't fragment
  ip.push_back(64);
  ip.push_back(6);
  Be16(&ip, 0);
  Be32(&ip, src);
  Be32(&ip, dst);
  Patch16(&ip, 10, Checksum(ip));

  std::string frame = from_client
                          ? std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12)
                          : std::string("\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02", 12);
  Be16(&frame, 0x0800);
  frame += ip + tcp;

  ++packets_;
  // Timestamps step one second per packet from a fixed base.
  Le32(&file_, 1700000000 + packets_);
  Le32(&file_, 0);
  Le32(&file_, static_cast<uint32_t>(frame.size()));
  Le32(&file_, static_cast<uint32_t>(frame.size()));
  file_ += frame;

  // Gives the side's next sequence number: the payload length, plus one for SYN or FIN.
  seq += static_cast<uint32_t>(payload.size());
  if (flags & (kSyn | kFin)) seq += 1;
}

kel::Status PcapWriter::WriteTo(const std::string& path) const {
  return kel::fs::ReplaceFile(path, file_);
}

}  // namespace kel::testing
