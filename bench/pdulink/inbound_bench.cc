// Receiving at full speed: deliver_sm from a fast local sender (SmppSink)
// decoded by the library and stored through the service's receive side as
// inbound files, on one link; and the receipt thread's pass over a queue of
// 20,000 receipt files whose ids are in the message-id store.
//
// BM_InboundDeliverStored: items_per_second is deliver_sm decoded, written
// as ".in" files, logged and acknowledged per second (64 in flight).
// BM_ReceiptsResolved: items_per_second is receipt files resolved and handed
// on per second.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "bench/pdulink/fresh_data_root.h"
#include "bench/pdulink/smpp_sink.h"
#include "pdulink/client.h"
#include "pdulink/client_deliver_decoder.h"
#include "pdulink/codec.h"
#include "pdulink/connect.h"
#include "pdulink/session_hooks.h"
#include "platform/fd.h"
#include "service/connections/smpp_session.h"
#include "service/core/paths.h"
#include "service/inbound/inbound.h"
#include "userstore/userstore.h"

namespace {

kel::bench::FreshDataRoot fresh_data_root;

constexpr const char* kSection = "SMPP - sink";
constexpr uint32_t kWindow = 64;
constexpr uint64_t kPerIteration = 1000;
constexpr int kReceipts = 20000;

std::string DeliverSm() {
  kel::smpp::Pdu pdu(kel::smpp::cmd::kDeliverSm, 0, 1);
  pdu.SetText(kel::smpp::Field::kSourceAddr, "447700900001")
      .SetInt(kel::smpp::Field::kSourceAddrTon, 1)
      .SetText(kel::smpp::Field::kDestinationAddr, "12345")
      .SetText(kel::smpp::Field::kShortMessage, "An inbound message of an ordinary length.");
  std::string bytes;
  (void)kel::smpp::Encode(pdu, &bytes);
  return bytes;
}

void BM_InboundDeliverStored(benchmark::State& state) {
  kel::bench::SmppSink sink;
  sink.EnableDeliveries(DeliverSm(), kWindow);
  static kel::inbound::InboundReceiveSide receive_side;
  kel::connections::SetReceiveSide(&receive_side);
  kel::smpp::SetClientReceiveCallback(kel::connections::SmppReceiveMessageCallback);
  kel::smpp::InstallClientDeliverDecoder();
  kel::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sink.port() == 0 || kel::smpp::ConnectToServer(socket.get(), "127.0.0.1", sink.port()) != 0) {
    state.SkipWithError("cannot reach the sink");
    return;
  }
  kel::smpp::BindRequestArgs bind;
  bind.socket = socket.get();
  bind.section = kSection;
  bind.bind_command_id = 1;  // receiver
  bind.system_id = "bench";
  bind.password = "bench";
  if (kel::smpp::Bind(bind) != 0) {
    state.SkipWithError("bind refused");
    return;
  }
  uint64_t target = 0;
  for (auto _ : state) {
    target += kPerIteration;
    sink.AllowDeliveries(kPerIteration);
    int32_t error = 0;
    while (sink.deliveries_answered() < target && error == 0)
      kel::smpp::Yield(socket.get(), nullptr, kSection, 0, &error);
    if (error != 0) {
      state.SkipWithError("link failed");
      break;
    }
  }
  if (sink.deliveries_refused() != 0) state.SkipWithError("deliveries refused");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_InboundDeliverStored)->MinTime(3.0)->UseRealTime();

// 20,000 receipts as the library writes them when their ids were unknown on
// arrival, each id now in the store.
void QueueReceipts() {
  for (int i = 0; i < kReceipts; ++i) {
    std::string id = "SMSC" + std::to_string(i);
    std::string gateway = "GW" + std::to_string(i);
    (void)SMSCMessageIdAdd(kSection, id.c_str(), gateway.c_str(), "", "+4411", "+4422");
    std::string text = "id:" + id + " sub:001 dlvrd:001 stat:DELIVRD err:000";
    kel::inbound::ReceivedMessage m;
    m.connection = kSection;
    m.sender = "+4422";
    m.recipient = "+4411";
    m.data = text;
    m.flags = kel::inbound::kIsReceipt | 0x08;
    m.smsc_message_id = id;
    m.extra = "ResolveReceiptID=Yes";
    (void)kel::inbound::Store(m);
  }
}

void BM_ReceiptsResolved(benchmark::State& state) {
  size_t resolved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(kel::core::InboundDir(), ec);
    QueueReceipts();
    state.ResumeTiming();
    resolved += kel::inbound::ProcessReceiptRound();
  }
  if (resolved != static_cast<size_t>(kReceipts) * state.iterations())
    state.SkipWithError("not every receipt was resolved");
  state.SetItemsProcessed(static_cast<int64_t>(resolved));
}
BENCHMARK(BM_ReceiptsResolved)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
