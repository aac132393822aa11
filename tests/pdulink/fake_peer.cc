/*
 * Plays the SMSC end of a loopback TCP link. ConnectToFakePeer binds a listener to an ephemeral
 * port, connects the client socket and hands the accepted end to a FakePeer, whose constructor
 * starts a thread in Run. Run frames incoming octets and, for each whole PDU, appends a copy to
 * received_ under mu_ and wakes WaitForCount through cv_. It then calls the handler with the lock
 * released, so the handler may call Respond, Send or Received. Shutting the socket down, from
 * Close or the destructor, makes recv return and ends the thread.
 */
#include "tests/pdulink/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "pdulink/builders.h"
#include "pdulink/connect.h"
#include "pdulink/framer.h"

namespace kel::testing {

using smpp::Header;

FakePeer::FakePeer(UniqueFd socket, Handler handler)
    : socket_(std::move(socket)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { Run(); });
}

FakePeer::~FakePeer() {
  {
    std::lock_guard lock(mu_);
    // shutdown rather than close wakes the blocked recv in Run, so join can return. The descriptor
    // itself stays open until socket_ is destroyed.
    if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
  }
  thread_.join();
}

void FakePeer::Run() {
  smpp::PduFramer framer;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(socket_.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    std::string_view data(buf, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t used = 0;
      smpp::FrameOutcome o = framer.Feed(data, &used);
      data.remove_prefix(used);
      if (o == smpp::FrameOutcome::kError) return;
      // Any outcome other than a complete PDU just loops on whatever input remains.
      if (o != smpp::FrameOutcome::kComplete) continue;
      std::string pdu(framer.pdu());
      Header h;
      smpp::ReadHeader(pdu, &h);
      {
        std::lock_guard lock(mu_);
        received_.push_back(pdu);
      }
      // Waiters wake before the handler runs, so a slow handler does not delay WaitForCount.
      cv_.notify_all();
      if (handler_) handler_(*this, h, pdu);
    }
  }
}

void FakePeer::Send(std::string_view octets) {
  size_t sent = 0;
  while (sent < octets.size()) {
    // MSG_NOSIGNAL turns a write to a closed client into an error return instead of SIGPIPE. The
    // loop covers partial sends and gives up silently on any error.
    ssize_t n = ::send(socket_.get(), octets.data() + sent, octets.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void FakePeer::SendPdu(const smpp::Pdu& pdu) {
  std::string bytes;
  if (smpp::Encode(pdu, &bytes) == smpp::EncodeError::kNone) Send(bytes);
}

void FakePeer::Respond(const Header& request, uint32_t status, std::string_view message_id) {
  uint32_t id = request.command_id;
  if (id == smpp::cmd::kSubmitSm || id == smpp::cmd::kDataSm || id == smpp::cmd::kDeliverSm) {
    SendPdu(smpp::MessageIdResponse(id, status, request.sequence_number, message_id));
  } else if (smpp::IsBind(id)) {
    smpp::Pdu resp = smpp::BindAccept(id, request.sequence_number, false);
    resp.command_status = status;
    // A refused bind goes out as a bare header with no system_id.
    resp.no_body = status != 0;
    SendPdu(resp);
  } else {
    SendPdu(smpp::HeaderOnly(smpp::ResponseIdFor(id), status, request.sequence_number));
  }
}

void FakePeer::Close() {
  std::lock_guard lock(mu_);
  ::shutdown(socket_.get(), SHUT_RDWR);
}

std::vector<std::string> FakePeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool FakePeer::WaitForCount(size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return received_.size() >= n; });
}

void AnswerEverything(FakePeer& peer, const Header& h, std::string_view) {
  // Responses are never answered, so the two ends cannot echo each other forever.
  if (smpp::IsResponse(h.command_id)) return;
  if (h.command_id == smpp::cmd::kSubmitSm || h.command_id == smpp::cmd::kDataSm) {
    // Sequence 3, for example, is answered with message_id "ID3".
    peer.Respond(h, 0, "ID" + std::to_string(h.sequence_number));
  } else {
    peer.Respond(h);
  }
}

PeerLink ConnectToFakePeer(FakePeer::Handler handler) {
  PeerLink link;
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr's port is zero, so the kernel picks a free port, and getsockname reads it back for the
  // connect. Any failure returns a link with no client and no peer.
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return link;
  }
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (smpp::ConnectToServer(client.get(), "127.0.0.1", ntohs(addr.sin_port)) != 0) return link;
  // The connect above can finish before accept, because the listen backlog completes the
  // handshake.
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted) return link;
  link.client = std::move(client);
  link.peer = std::make_unique<FakePeer>(std::move(accepted), std::move(handler));
  return link;
}

}  // namespace kel::testing
