#include "bench/pdulink/smpp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <ctime>
#include <string>

#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/framer.h"

namespace kel::bench {

namespace {

void AppendAnswer(const smpp::Header& h, std::string* out) {
  static const std::string kMessageId = "SINK0000000001";
  smpp::Pdu answer;
  uint32_t id = h.command_id;
  if (id == smpp::cmd::kSubmitSm || id == smpp::cmd::kDataSm) {
    answer = smpp::MessageIdResponse(id, 0, h.sequence_number, kMessageId);
  } else if (smpp::IsBind(id)) {
    answer = smpp::BindAccept(id, h.sequence_number, true);
  } else {
    answer = smpp::HeaderOnly(smpp::ResponseIdFor(id), 0, h.sequence_number);
  }
  std::string bytes;
  if (smpp::Encode(answer, &bytes) == smpp::EncodeError::kNone) out->append(bytes);
}

uint64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

SmppSink::SmppSink(uint16_t port) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int on = 1;
  if (listener_) ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_.get(), 4) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

SmppSink::~SmppSink() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SmppSink::Run() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (socket) Serve(socket.get());
  }
}

void SmppSink::EnableDeliveries(std::string deliver_sm, uint32_t window) {
  deliver_sm_ = std::move(deliver_sm);
  window_ = window;
}

void SmppSink::AppendDeliveries(std::string* out) {
  uint64_t budget = budget_.load();
  while (sent_ < budget && sent_ - delivered_.load() < window_) {
    ++sent_;
    std::string pdu = deliver_sm_;
    uint32_t seq = static_cast<uint32_t>(sent_);
    for (int i = 0; i < 4; ++i) pdu[12 + i] = static_cast<char>(seq >> (24 - 8 * i));
    out->append(pdu);
  }
}

void SmppSink::Serve(int socket) {
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  smpp::PduFramer framer;
  char buf[64 * 1024];
  std::string answers;
  bool bound = false;
  bool delivering = !deliver_sm_.empty();
  while (!stop_) {
    answers.clear();
    if (bound && delivering) AppendDeliveries(&answers);
    if (!answers.empty() && ::send(socket, answers.data(), answers.size(), MSG_NOSIGNAL) < 0)
      return;
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, delivering ? 1 : 100) <= 0) continue;
    ssize_t n = ::recv(socket, buf, sizeof buf, 0);
    if (n <= 0) return;
    std::string_view data(buf, static_cast<size_t>(n));
    answers.clear();
    while (!data.empty()) {
      size_t used = 0;
      smpp::FrameOutcome o = framer.Feed(data, &used);
      data.remove_prefix(used);
      if (o == smpp::FrameOutcome::kError) return;
      if (o != smpp::FrameOutcome::kComplete) continue;
      smpp::Header h;
      smpp::ReadHeader(framer.pdu(), &h);
      if (h.command_id == smpp::cmd::kSubmitSm || h.command_id == smpp::cmd::kDataSm) {
        uint64_t now = NowNs();
        if (submits_.fetch_add(1) == 0) first_submit_ns_ = now;
        last_submit_ns_ = now;
      }
      if (!smpp::IsResponse(h.command_id)) {
        AppendAnswer(h, &answers);
        answered_.fetch_add(1, std::memory_order_relaxed);
        if (smpp::IsBind(h.command_id)) bound = true;
      } else if (h.command_id == smpp::cmd::kDeliverSmResp) {
        if (h.command_status != 0) refused_.fetch_add(1);
        delivered_.fetch_add(1);
      }
    }
    if (bound && delivering) AppendDeliveries(&answers);
    if (!answers.empty() && ::send(socket, answers.data(), answers.size(), MSG_NOSIGNAL) < 0)
      return;
  }
}

}  // namespace kel::bench
