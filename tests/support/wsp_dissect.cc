/*
 * Dissects a PDU through two shell commands in a temporary directory: text2pcap turns a hex dump
 * of it into a capture, then tshark's verbose output is read back through popen.
 */
#include "tests/support/wsp_dissect.h"

#include <cstdio>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

}  // namespace

std::string DissectWspDatagram(const std::string& pdu) {
  TempDir dir;
  std::ofstream hex(dir / "pdu.txt");
  for (size_t i = 0; i < pdu.size(); i += 16) {
    char offset[24];
    // text2pcap input: six hex digits of offset, then up to 16 octets, so 20 octets give lines at
    // 000000 and 000010.
    snprintf(offset, sizeof offset, "%06zx", i);
    hex << offset;
    for (size_t k = i; k < pdu.size() && k < i + 16; ++k) {
      char b[8];
      snprintf(b, sizeof b, " %02x", static_cast<unsigned char>(pdu[k]));
      hex << b;
    }
    hex << "\n";
  }
  hex.close();
  RunCommand("text2pcap -q -u 9200,2948 " + dir / "pdu.txt" + " " + dir / "pdu.pcap");
  return RunCommand("tshark -r " + dir / "pdu.pcap" + " -V -d udp.port==2948,wsp 2>&1");
}

}  // namespace kel::testing
