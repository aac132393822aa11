// An SMSC played by the test, in process, on a real loopback TCP link: the
// client side is the library under test (connected with ConnectToServer),
// the other end is read by a thread that frames PDUs and hands each one to
// the test's handler. The handler answers with Respond()/Send(), which can
// also write arbitrary octets (garbage, oversized lengths, PDUs in pieces).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pdulink/codec.h"
#include "platform/fd.h"

namespace kel::testing {

class FakePeer {
 public:
  // Called on the peer's thread for every PDU it receives.
  using Handler =
      std::function<void(FakePeer& peer, const smpp::Header& header, std::string_view pdu)>;

  FakePeer(UniqueFd socket, Handler handler);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Raw octets to the client.
  void Send(std::string_view octets);
  // An encoded PDU to the client.
  void SendPdu(const smpp::Pdu& pdu);
  // Answers a request: the response id, its sequence number, the status and
  // (for message-id responses) a message_id.
  void Respond(const smpp::Header& request, uint32_t status = 0, std::string_view message_id = "");
  // Closes the peer's end (the client sees the link drop).
  void Close();

  // Every PDU received so far, in order.
  std::vector<std::string> Received() const;
  // Waits until at least n PDUs arrived; false on timeout.
  bool WaitForCount(size_t n, int timeout_ms = 5000) const;

 private:
  void Run();

  UniqueFd socket_;
  Handler handler_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;  // guarded by mu_
  std::thread thread_;
};

// Answers binds, enquire_link and unbind with status 0, submit_sm and
// data_sm with message_id "ID<sequence>".
void AnswerEverything(FakePeer& peer, const smpp::Header& header, std::string_view pdu);

// A client socket connected to a FakePeer through 127.0.0.1.
struct PeerLink {
  UniqueFd client;
  std::unique_ptr<FakePeer> peer;
};
PeerLink ConnectToFakePeer(FakePeer::Handler handler = AnswerEverything);

}  // namespace kel::testing
