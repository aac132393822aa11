/*
 * Queues an answer's bytes in one string and sends them in large pieces, over the socket or
 * through the TLS session. Every writer first records the answer's status code from its first
 * bytes. SendLine and SendData append to the queue, which is sent once it reaches kFlushAt unless
 * a held answer still fits under its limit. Flush and FlushBeforeClose hand the whole queue to
 * SendRaw, which loops over partial sends. After one failed send, every later send returns false
 * at once.
 */
#include "service/http/server/connection.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/net.h"
#include "service/core/bindings.h"
#include "service/core/log.h"

namespace kel::http {
namespace {

constexpr size_t kFlushAt = 64 * 1024;
constexpr size_t kFileBlock = 16384;
constexpr size_t kFirstRoom = 1024;

}  // namespace

void Connection::NoteAnswerStart(std::string_view bytes) {
  // Only the first non-empty piece since BeginAnswer counts; if that piece is not a status line,
  // the status stays 0 for the whole answer.
  if (answer_started_ || bytes.empty()) return;
  answer_started_ = true;
  // "HTTP/1.0 200 OK": the three digits after the first blank.
  size_t blank = bytes.find(' ');
  if (!bytes.starts_with("HTTP/") || blank == std::string_view::npos || blank + 4 > bytes.size())
    return;
  int code = 0;
  // For "HTTP/1.1 404 Not Found" the blank is at 8, and the digits at 9 to 11 give 404.
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return;
    code = code * 10 + (bytes[i] - '0');
  }
  answer_status_ = code;
}

void Connection::SendLine(std::string_view text) {
  NoteAnswerStart(text);
  Reserve();
  pending_.append(text);
  pending_.append("\r\n");
  FlushIfLarge();
}

void Connection::SendData(std::string_view bytes) {
  NoteAnswerStart(bytes);
  Reserve();
  pending_.append(bytes);
  FlushIfLarge();
}

void Connection::Reserve() {
  // A generated page is written in many small pieces; room for a whole one
  // at the first spares growing the queue piece by piece.
  if (pending_.capacity() < kFirstRoom) pending_.reserve(kFirstRoom);
}

void Connection::FlushIfLarge() {
  if (hold_limit_ != 0) {
    if (pending_.size() <= hold_limit_) return;
    // A held answer that outgrows its limit stops being held for good; with a 1 MiB limit,
    // 1,048,577 queued bytes end the hold and are sent at once, being past kFlushAt.
    hold_limit_ = 0;
  }
  if (pending_.size() >= kFlushAt) Flush();
}

bool Connection::Flush() {
  if (pending_.empty()) return !failed_;
  // The queue is emptied before the send, so its bytes are dropped rather than kept when the send
  // fails.
  std::string out;
  out.swap(pending_);
  return SendRaw(out, "SendData");
}

bool Connection::FlushBeforeClose() {
  if (pending_.empty()) return !failed_;
  std::string out;
  out.swap(pending_);
  return SendRaw(out, "SendData", true);
}

bool Connection::SendRaw(std::string_view bytes, const char* source, bool more) {
  if (failed_) return false;
  while (!bytes.empty()) {
    long sent;
    if (session_) {
      // A TLS send is capped at INT_MAX / 2 bytes per call, and the loop sends the rest.
      int chunk = static_cast<int>(bytes.size() > INT_MAX / 2 ? INT_MAX / 2 : bytes.size());
      auto send = core::Libraries().tls.sslSend;
      sent = send ? send(session_, bytes.data(), chunk) : -1;
    } else {
      net::IoResult r = send_wait_ms_ > 0
                            ? net::SendWithin(fd_, bytes.data(), bytes.size(), send_wait_ms_, more)
                            : net::Send(fd_, bytes.data(), bytes.size());
      sent = r.bytes;
      if (!r.ok()) errno = r.error;
    }
    // Zero or a negative count, including a missing sslSend, marks the connection failed.
    if (sent <= 0) {
      failed_ = true;
      if (std::string_view(source) == "SendAFile") {
        unsigned err = static_cast<unsigned>(errno);
        core::DebugLinef("SendAFile", "Error %08X (%u) sending response", err, err);
      } else {
        core::DebugLine("SendData", "Error on send data");
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool Connection::SendFile(int file_fd, std::string_view header) {
  if (::lseek(file_fd, 0, SEEK_SET) < 0) return false;
  NoteAnswerStart(header);
  std::string block(header);
  char buf[kFileBlock];
  for (bool more = true; more;) {
    ssize_t n = ::read(file_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the loop as end of file does.
    more = n > 0;
    if (more) block.append(buf, static_cast<size_t>(n));
    if (block.empty()) continue;
    // A held answer takes the block into its queue; otherwise the queue is sent first, so the file
    // follows what was already written.
    if (hold_limit_ != 0) {
      SendData(block);
    } else if (!Flush() || !SendRaw(block, "SendAFile")) {
      return false;
    }
    block.clear();
  }
  return !failed_;
}

long Connection::Recv(char* buffer, size_t size) {
  if (session_) {
    auto recv = core::Libraries().tls.sslRecv;
    int chunk = static_cast<int>(size > INT_MAX / 2 ? INT_MAX / 2 : size);
    return recv ? recv(session_, buffer, chunk) : -1;
  }
  net::IoResult r = net::Receive(fd_, buffer, size);
  if (!r.ok()) errno = r.error;
  return r.bytes;
}

}  // namespace kel::http
