// Speed of the hot paths of the SMPP library: encoding and decoding a
// submit_sm with two TLVs, GSM 7-bit packing and unpacking, the UTF-8 to
// GSM conversion in front of them, and the settings each submit reads.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/pdulink/fresh_data_root.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/framer.h"
#include "pdulink/submit_settings.h"

namespace kel::smpp {
namespace {

Pdu SubmitWithTwoTlvs() {
  Pdu pdu(cmd::kSubmitSm, 0, 2);
  pdu.SetInt(Field::kSourceAddrTon, 1)
      .SetInt(Field::kSourceAddrNpi, 1)
      .SetText(Field::kSourceAddr, "447700900001")
      .SetInt(Field::kDestAddrTon, 1)
      .SetInt(Field::kDestAddrNpi, 1)
      .SetText(Field::kDestinationAddr, "447700900002")
      .SetInt(Field::kRegisteredDelivery, 1)
      .SetText(Field::kShortMessage, "Your code is 123456. It expires in ten minutes.")
      .AddTlv(Tlv::Integer(tag::kUserMessageReference, 7, 2))
      .AddTlv(Tlv::Octets(0x1501, std::string_view("\x01\x2C", 2)));
  return pdu;
}

void BM_EncodeSubmitSm(benchmark::State& state) {
  Pdu pdu = SubmitWithTwoTlvs();
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    pdu.sequence_number++;
    EncodeError error = Encode(pdu, &out);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSubmitSm);

void BM_DecodeSubmitSm(benchmark::State& state) {
  std::string bytes;
  (void)Encode(SubmitWithTwoTlvs(), &bytes);
  Pdu pdu;
  for (auto _ : state) {
    DecodeStatus status = Decode(bytes, &pdu);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(pdu.tlvs.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSubmitSm);

// Framing from a stream buffer plus decoding: what the receive path does.
void BM_FrameAndDecodeSubmitSm(benchmark::State& state) {
  std::string bytes;
  (void)Encode(SubmitWithTwoTlvs(), &bytes);
  PduFramer framer;
  Pdu pdu;
  for (auto _ : state) {
    size_t consumed = 0;
    if (framer.Feed(bytes, &consumed) == FrameOutcome::kComplete) {
      DecodeStatus status = Decode(framer.pdu(), &pdu);
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameAndDecodeSubmitSm);

std::string SampleSeptets(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) % 128));
  return s;
}

void BM_PackSeptets(benchmark::State& state) {
  std::string septets = SampleSeptets(static_cast<size_t>(state.range(0)));
  std::string out;
  out.reserve(septets.size());
  for (auto _ : state) {
    out.clear();
    gsm::PackSeptets(septets, 0, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(septets.size()));
}
BENCHMARK(BM_PackSeptets)->Arg(160)->Arg(4095);

void BM_UnpackSeptets(benchmark::State& state) {
  std::string packed;
  gsm::PackSeptets(SampleSeptets(static_cast<size_t>(state.range(0))), 0, &packed);
  std::string out;
  out.reserve(static_cast<size_t>(state.range(0)) + 1);
  for (auto _ : state) {
    out.clear();
    gsm::UnpackSeptets(packed, 0, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnpackSeptets)->Arg(160)->Arg(4095);

void BM_GsmFromUtf8(benchmark::State& state) {
  std::string text;
  while (text.size() < 4000) text += "Grüße aus Köln, price 5 € [ok] ";
  std::string out;
  out.reserve(gsm::kMaxSeptets + 1);
  for (auto _ : state) {
    out.clear();
    gsm::AppendGsmFromUtf8(text, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_GsmFromUtf8);

// The settings of one submit on a connection section, as the connection
// thread reads them before every submit_sm: kept until the INI file changes
// (0), and read afresh each time by alternating two sections (1), the cost
// of every submit before they were kept.
void BM_ReadSubmitSettings(benchmark::State& state) {
  static bench::FreshDataRoot root;
  const char* sections[] = {"SMPP - 127.0.0.1:2775", "SMPP - 127.0.0.1:2776"};
  size_t n = 0;
  for (auto _ : state) {
    SubmitSettings s = ReadSubmitSettings(sections[state.range(0) ? ++n % 2 : 0], false);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSubmitSettings)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kel::smpp

BENCHMARK_MAIN();
