// smpp_sink PORT COUNT [TIMEOUT_S]: a fast local SMSC for end-to-end runs.
// Listens on 127.0.0.1:PORT and answers every request at once; reports
// "smpp_sink: bound" on standard error once the first client has bound, and
// "smpp_sink: first submit" once the first submit_sm/data_sm has come.
// Once COUNT submit_sm/data_sm have come (or after TIMEOUT_S seconds,
// default 120) it prints "submits=N first_ns=T0 last_ns=T1" (CLOCK_REALTIME) and exits;
// the exit status is 0 only when all COUNT came.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/pdulink/smpp_sink.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT COUNT [TIMEOUT_S]\n", argv[0]);
    return 2;
  }
  unsigned long port = strtoul(argv[1], nullptr, 10);
  unsigned long long count = strtoull(argv[2], nullptr, 10);
  unsigned long timeout_s = argc > 3 ? strtoul(argv[3], nullptr, 10) : 120;
  if (port == 0 || port > 65535 || count == 0) {
    fprintf(stderr, "smpp_sink: bad PORT or COUNT\n");
    return 2;
  }
  kel::bench::SmppSink sink(static_cast<uint16_t>(port));
  if (sink.port() == 0) {
    fprintf(stderr, "smpp_sink: cannot listen on port %lu\n", port);
    return 1;
  }
  fprintf(stderr, "smpp_sink: listening on %u\n", sink.port());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool bound = false;
  bool submitted = false;
  while (sink.submits() < count && std::chrono::steady_clock::now() < deadline) {
    if (!bound && sink.answered() > 0) {
      bound = true;  // the first request of a client is its bind
      fprintf(stderr, "smpp_sink: bound\n");
    }
    if (!submitted && sink.submits() > 0) {
      submitted = true;
      fprintf(stderr, "smpp_sink: first submit\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Answers of the last submits are still being written: let them go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  printf("submits=%llu first_ns=%llu last_ns=%llu\n",
         static_cast<unsigned long long>(sink.submits()),
         static_cast<unsigned long long>(sink.first_submit_ns()),
         static_cast<unsigned long long>(sink.last_submit_ns()));
  return sink.submits() >= count ? 0 : 1;
}
