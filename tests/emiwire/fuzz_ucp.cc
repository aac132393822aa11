// libFuzzer target for everything that reads what an SMSC sends: the frame
// reader (fed in chunks whose sizes come from the input), the frame parser
// and shape check, the result reader, and the decoder of deliveries and
// notifications with its XSer, IRA and address decoders.
//
// Besides "no crash, no out-of-bounds read" (the build adds the address and
// undefined-behaviour sanitizers) it checks that a frame that parses cleanly
// encodes to the same bytes (the checksum in upper case), and that nothing decoded puts a line
// break into an address or a header (they become one-line fields of message files).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridges/emiwire/frame.h"
#include "bridges/emiwire/message.h"
#include "bridges/emiwire/operations.h"
#include "bridges/emiwire/text_fields.h"

namespace {

using namespace kel::emi;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool OneLine(std::string_view text) { return text.find_first_of("\r\n") == std::string::npos; }

void ParseOne(std::string_view body) {
  Frame frame;
  std::string detail;
  if (ParseFrame(body, &frame, &detail) != ParseError::kNone) return;
  // The same bytes again, but for the letter case of the checksum (read in
  // either case, written in upper case).
  std::string again = EncodeFrame(frame);
  std::string expected = std::string(1, kStx) + std::string(body) + std::string(1, kEtx);
  for (size_t i = expected.size() - 3; i < expected.size() - 1; ++i)
    if (expected[i] >= 'a' && expected[i] <= 'f') expected[i] = static_cast<char>(expected[i] - 32);
  Check(again == expected);
  (void)DescribeFrame(frame);
  if (!CheckShape(frame, &detail)) return;
  if (frame.kind == FrameKind::kResult) {
    ResultView r = ReadResult(frame);
    Check(r.positive || (r.error_code > 0 && r.error_code < 100));
    return;
  }
  IncomingMessage m;
  if (!DecodeIncoming(frame, &m, &detail)) return;
  Check(OneLine(m.sender) && OneLine(m.recipient) && OneLine(m.udh) && OneLine(m.smsc_id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParseOne(input);
  (void)DecodeXSer(input);
  (void)DecodeAlphaAddress(input);

  // The same bytes as a stream, split into chunks of 1 to 16 octets.
  FrameReader reader;
  size_t chunk = size ? (data[0] % 16) + 1 : 1;
  for (size_t pos = 0; pos < size;) {
    std::string_view piece = input.substr(pos, chunk);
    size_t consumed = 0;
    FrameReader::Outcome outcome = reader.Feed(piece, &consumed);
    Check(consumed <= piece.size() && reader.body().size() <= kMaxFrame);
    if (outcome == FrameReader::Outcome::kComplete) ParseOne(reader.body());
    if (consumed == 0) break;
    pos += consumed;
  }
  return 0;
}
