// Sample PDUs shared by the codec tests, the tshark interop test and the
// benchmarks: one of every kind the library builds, with realistic content.
#pragma once

#include <string>
#include <vector>

#include "pdulink/pdu.h"

namespace kel::smpp::testing {

struct Sample {
  std::string label;
  Pdu pdu;
};

// Every command of kPduTable at least once; views point at static strings.
std::vector<Sample> AllSamples();

// submit_sm with a 7-bit text and two TLVs (the benchmark PDU).
Pdu SubmitWithTwoTlvs();

}  // namespace kel::smpp::testing
