// libFuzzer target for everything libcdwire.so reads from a peer: the frame
// reader (fed in chunks whose sizes come from the input), the frame parser,
// the mapping of deliveries and status reports to the callback's arguments,
// and the text spelling.
//
// Besides "no crash, no out-of-bounds read" (the build adds the address and
// undefined-behaviour sanitizers) it checks: a body that parses cleanly
// encodes again to a frame that parses to the same operation, packet and
// parameters; addresses handed on carry no control characters; header and
// binary bodies are hex.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridges/cdwire/frame.h"
#include "bridges/cdwire/inbound.h"
#include "bridges/cdwire/text.h"

namespace {

using namespace kel::cimd;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return s.size() % 2 == 0;
}

bool NoControl(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < ' ') return false;
  return true;
}

void CheckDelivered(const Delivered& d) {
  Check(NoControl(d.sender));
  Check(NoControl(d.recip));
  Check(IsHex(d.udh));
  if (d.binary) Check(IsHex(d.msg));
}

void CheckBody(const std::string& body) {
  Frame f;
  if (ParseBody(body, &f) != ParseError::kNone) return;
  std::string again = Encode(f);
  Check(again.size() >= 2 && again.front() == kStx && again.back() == kEtx);
  Frame g;
  Check(ParseBody(again.substr(1, again.size() - 2), &g) == ParseError::kNone);
  Check(g.op == f.op % 100 && g.packet == f.packet && g.params.size() == f.params.size());
  for (size_t i = 0; i < f.params.size(); ++i)
    Check(g.params[i].code == f.params[i].code && g.params[i].value == f.params[i].value);
  CheckDelivered(FromDeliverMessage(f));
  CheckDelivered(FromStatusReport(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Reader reader;
  size_t at = 0;
  std::string body;
  while (at < input.size()) {
    size_t chunk = 1 + static_cast<uint8_t>(input[at]) % 64;
    reader.Feed(input.substr(at, chunk));
    at += chunk;
    Reader::Status status;
    while ((status = reader.Next(&body)) == Reader::Status::kFrame) CheckBody(body);
    if (status == Reader::Status::kTooLong) reader.Reset();
  }
  CheckBody(std::string(input));
  (void)CimdToUtf8(input);
  (void)SeptetsToCimd(CimdToSeptets(input));
  return 0;
}
