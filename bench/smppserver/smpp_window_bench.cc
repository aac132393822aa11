// Submission throughput of relaysvc's SMPP server: one client with a window
// of 100 outstanding submit_sm sends 20,000 messages and waits for every
// submit_sm_resp; the figure is accepted submits per second, and every
// accepted submit must have left exactly one queue file.
//
// Usage: smpp_window_bench path/to/relaysvc [messages] [window]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/smppserver/smpp_bench_support.h"

namespace {

using kel::bench::Pdu;
using kel::bench::Word;

// Builds a submit_sm body in SMPP field order: an empty service type, then the source and
// destination addresses, each behind two bytes and ended by a NUL, then nine zero bytes for the
// fields up to sm_length, then a one-byte length and the text. For n = 7 the text "Benchmark
// message 7" is 19 bytes, so the length byte is 19. The largest uint32 gives 28 bytes, so the
// length always fits in one byte.
std::string SubmitBody(uint32_t n) {
  std::string text = "Benchmark message " + std::to_string(n);
  std::string b;
  b += '\0';
  b += std::string("\x01\x01") + "447700900001" + '\0';
  b += std::string("\x01\x01") + "447700900123" + '\0';
  b += std::string(9, '\0');
  b += static_cast<char>(text.size());
  return b + text;
}

// Reads whole PDUs; returns how many answers with status 0 / other came.
bool ReadAnswers(int fd, std::string* buffer, uint32_t* ok, uint32_t* failed) {
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  // A recv result of 0 or less (peer closed, or an error) ends the caller's send loop through its
  // break.
  if (n <= 0) return false;
  buffer->append(chunk, static_cast<size_t>(n));
  // A PDU split across reads stays in buffer until a later call completes it; only whole PDUs are
  // consumed, and the erase below drops them in one step.
  size_t at = 0;
  while (buffer->size() - at >= 16) {
    uint32_t length = Word(*buffer, at);
    if (buffer->size() - at < length) break;
    // Only submit_sm_resp (0x80000004) is counted, by its command_status at offset 8; any other
    // PDU is skipped by its length.
    if (Word(*buffer, at + 4) == 0x80000004) (Word(*buffer, at + 8) == 0 ? *ok : *failed) += 1;
    at += length;
  }
  buffer->erase(0, at);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s path/to/relaysvc [messages] [window]\n", argv[0]);
    return 2;
  }
  std::string relaysvc = std::filesystem::absolute(argv[1]);
  uint32_t messages = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 20000;
  uint32_t window = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 100;
  uint16_t port = kel::bench::FreePort();
  std::string home;
  pid_t svc = kel::bench::StartRelaysvc(relaysvc, port, "", &home);
  int fd = kel::bench::WaitForPort(port) ? kel::bench::ConnectFrom(port, "127.0.0.1") : -1;
  if (fd < 0) {
    fprintf(stderr, "relaysvc did not open the SMPP port\n");
    kill(svc, SIGTERM);
    return 1;
  }
  // TCP_NODELAY makes each small refill of the window go out at once instead of waiting behind
  // unacknowledged data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string bind = Pdu(0x00000002, 1, kel::bench::BindBody());
  (void)!::send(fd, bind.data(), bind.size(), 0);
  std::string buffer;
  char head[64];
  // Expects the whole bind response in one recv; its command_status at offset 8 must be zero.
  if (::recv(fd, head, sizeof head, 0) < 16 || Word(std::string(head, 16), 8) != 0) {
    fprintf(stderr, "bind refused\n");
    kill(svc, SIGTERM);
    return 1;
  }

  // The clock starts after the bind, so the figure covers only the submits and their answers.
  auto start = std::chrono::steady_clock::now();
  uint32_t sent = 0, ok = 0, failed = 0;
  while (ok + failed < messages) {
    std::string out;
    // Keeps at most window submits unanswered: with window 100, 100 sent and 30 answered, 30 more
    // are queued. Sequence numbers start at 2 because the bind used 1.
    while (sent < messages && sent - (ok + failed) < window) {
      out += Pdu(0x00000004, sent + 2, SubmitBody(sent));
      ++sent;
    }
    if (!out.empty()) (void)!::send(fd, out.data(), out.size(), 0);
    // If the connection closes, ok + failed stays short of messages, so the exit status below is
    // 1.
    if (!ReadAnswers(fd, &buffer, &ok, &failed)) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kill(svc, SIGTERM);
  // Waits for the server to exit, so the queue directory is counted only after it has stopped.
  waitpid(svc, nullptr, 0);
  size_t files = 0;
  // Counts .req files at any depth under home + "Q"; home is used as a plain prefix, so it has to
  // end with a separator.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home + "Q"))
    if (e.is_regular_file() && e.path().extension() == ".req") ++files;
  printf("submits=%u accepted=%u refused=%u queue_files=%zu seconds=%.3f\n", messages, ok, failed,
         files, seconds);
  printf("accepted submit_sm per second (window %u): %.0f\n", window, ok / seconds);
  std::filesystem::remove_all(home);
  // Succeeds only when every submit was accepted and each accepted one left exactly one queue
  // file.
  return ok == messages && files == ok ? 0 : 1;
}
