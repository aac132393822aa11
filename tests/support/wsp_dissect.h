// tshark as the judge of WSP traffic: a PDU written into a capture file as
// one UDP datagram from port 9200 to the WAP push port 2948 (with
// text2pcap) and dissected in full as connectionless WSP.
#pragma once

#include <string>

namespace kel::testing {

// tshark's verbose dissection of `pdu`; empty when tshark cannot run.
std::string DissectWspDatagram(const std::string& pdu);

}  // namespace kel::testing
