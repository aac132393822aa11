// One accepted web connection: the socket, its TLS session (0 on the plain
// port) and the response writers.
//
// Responses are collected and sent in large pieces (a page is written line by
// line but leaves in one or a few sends), and through sslSend on a TLS
// connection. A failed send is logged once and later sends are dropped, so
// the handler simply runs on to its clean-up.
//
// A held response (HoldResponse) is kept whole until Flush, so that it can be
// framed with its length for a connection that stays open; one that outgrows
// the hold limit is streamed from then on (held() turns false).
//
// One Connection belongs to one connection thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "bridges/tlsbridge/tlsbridge.h"

namespace kel::http {

class Connection {
 public:
  Connection(int fd, SSLSESSION session) : fd_(fd), session_(session) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  SSLSESSION session() const { return session_; }
  bool tls() const { return session_ != 0; }

  // Queues text + CR LF.
  void SendLine(std::string_view text);
  // Queues bytes; sent when the queue grows large or at Flush().
  void SendData(std::string_view bytes);
  // Sends a file from its start in blocks of 16384 bytes, the first block
  // prefixed by `header`.
  bool SendFile(int file_fd, std::string_view header);
  // Sends what is queued; false after any failed send.
  bool Flush();
  // The same for the answer's end when the graceful close follows at once:
  // on a plain socket the last bytes then leave in one segment with the FIN.
  bool FlushBeforeClose();
  // Plain sockets: a send waits at most `ms` for room in the socket buffer
  // and fails after that, so a caller that never takes its answer cannot
  // hold the thread (0: sends block, bounded by the socket's own timeout).
  void LimitSendWait(int ms) { send_wait_ms_ = ms; }
  bool failed() const { return failed_; }

  // Keeps everything sent in memory up to `limit` bytes (see above).
  void HoldResponse(size_t limit) { hold_limit_ = limit; }
  bool held() const { return hold_limit_ != 0; }
  // The bytes queued and not yet sent, taken out of the connection.
  std::string TakePending() { return std::exchange(pending_, {}); }

  // The status code of the answer begun since the last BeginAnswer() (the
  // first bytes queued, "HTTP/1.x NNN"); 0 while none has begun.
  void BeginAnswer() {
    answer_started_ = false;
    answer_status_ = 0;
  }
  int answer_status() const { return answer_status_; }

  // Receive side, for the request reader: bytes waiting (FIONREAD, or the
  // TLS session's decrypted bytes), and one read.
  long Recv(char* buffer, size_t size);

 private:
  bool SendRaw(std::string_view bytes, const char* source, bool more = false);
  // Sends once the queue is large, unless a held response still fits.
  void FlushIfLarge();
  void Reserve();

  int fd_;
  SSLSESSION session_;
  std::string pending_;
  bool failed_ = false;
  size_t hold_limit_ = 0;  // 0: not holding
  int send_wait_ms_ = 0;
  bool answer_started_ = false;
  int answer_status_ = 0;

  void NoteAnswerStart(std::string_view bytes);
};

}  // namespace kel::http
