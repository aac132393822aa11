// Synchronous submits on one link to a fast local SMSC (SmppSink): each
// iteration is one SubmitMessage, i.e. the link check, the drain of what
// arrived, the settings read, building and sending submit_sm, and waiting
// for and decoding submit_sm_resp. items_per_second is round trips per
// second on one link.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "bench/pdulink/fresh_data_root.h"
#include "bench/pdulink/smpp_sink.h"
#include "pdulink/client.h"
#include "pdulink/connect.h"
#include "pdulink/submit.h"
#include "platform/fd.h"
#include "userstore/userstore.h"

namespace {

kel::bench::FreshDataRoot fresh_data_root;

constexpr const char* kSection = "SMPP - sink";

void BM_SyncSubmitRoundTrip(benchmark::State& state) {
  kel::bench::SmppSink sink;
  kel::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (state.range(0)) ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (sink.port() == 0 || kel::smpp::ConnectToServer(socket.get(), "127.0.0.1", sink.port()) != 0) {
    state.SkipWithError("cannot reach the sink");
    return;
  }
  kel::smpp::BindRequestArgs bind;
  bind.socket = socket.get();
  bind.section = kSection;
  bind.bind_command_id = 2;
  bind.system_id = "bench";
  bind.password = "bench";
  if (kel::smpp::Bind(bind) != 0) {
    state.SkipWithError("bind refused");
    return;
  }
  std::string text = "Your code is 123456.";
  char message_id[100];
  kel::smpp::SubmitCall call;
  call.socket = socket.get();
  call.section = kSection;
  call.sender = "+447700900001";
  call.recipient = "+447700900002";
  call.message_id = message_id;
  call.gateway_id = "BENCH";
  for (auto _ : state) {
    std::string data = text;
    call.data = data.data();
    message_id[0] = '\0';
    int32_t result = kel::smpp::SubmitMessage(call);
    if (result != 0) {
      state.SkipWithError("submit failed");
      break;
    }
    benchmark::DoNotOptimize(message_id[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
// Argument: 1 disables Nagle on the client socket (SMPPNoDelay), 0 leaves it.
BENCHMARK(BM_SyncSubmitRoundTrip)->Arg(0)->Arg(1)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
