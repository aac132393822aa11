#include "bridges/cdwire/link.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bridges/cdwire/client.h"
#include "bridges/cdwire/debug_log.h"
#include "bridges/cdwire/inbound.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/text.h"

namespace kel::cimd {
namespace {

constexpr const char* kTag = "CIMDLink";
constexpr int kReadChunk = 4096;
constexpr int kReadChunksPerWait = 4;
// The error a delivery gets when the gateway could not take it: temporary
// congestion, so the SMSC tries again.
constexpr const char* kCannotTake = "10";
constexpr const char* kUnexpectedOperation = "1";
constexpr const char* kSyntaxError = "2";

std::mutex g_links_mu;
std::unordered_map<int, std::unique_ptr<Link>>& Links() {
  static auto* links = new std::unordered_map<int, std::unique_ptr<Link>>;
  return *links;
}

// A frame as the debug log shows it: control octets named, and the value of
// a password parameter (sent in a login) replaced by "****".
std::string Printable(std::string_view frame) {
  std::string out;
  char password[8];
  std::snprintf(password, sizeof password, "%03u:", static_cast<unsigned>(kPassword));
  for (size_t i = 0; i < frame.size(); ++i) {
    char c = frame[i];
    if (c == kTab && frame.substr(i + 1, 4) == password) {
      out += "<TAB>";
      out += password;
      out += "****";
      i += 4;
      while (i + 1 < frame.size() && frame[i + 1] != kTab && frame[i + 1] != kEtx) ++i;
      continue;
    }
    if (c == kStx)
      out += "<STX>";
    else if (c == kEtx)
      out += "<ETX>";
    else if (c == kTab)
      out += "<TAB>";
    else if (static_cast<uint8_t>(c) < 0x20)
      out += '.';
    else
      out += c;
  }
  return out;
}

std::string Where(const Link& link) {
  return "(" + std::to_string(link.socket) + ") " + net::PeerAddress(link.socket);
}

void Kill(Link& link, std::string_view why) {
  if (!link.dead) Problem(kTag, Where(link) + " link closed: " + std::string(why));
  link.dead = true;
}

bool SendFrame(Link& link, const Frame& frame) {
  if (link.dead) return false;
  std::string octets = Encode(frame);
  Debug(kTag, Where(link) + " <- " + Printable(octets));
  size_t sent = 0;
  while (sent < octets.size()) {
    net::IoResult r = net::Send(link.socket, octets.data() + sent, octets.size() - sent);
    if (!r.ok() || r.bytes == 0) {
      Kill(link, "send failed");
      return false;
    }
    sent += static_cast<size_t>(r.bytes);
  }
  return true;
}

void Answer(Link& link, const Frame& request, std::string_view error_code = {}) {
  Frame response;
  response.op = static_cast<uint8_t>(request.op + kResponseOffset);
  response.packet = request.packet;
  if (!error_code.empty()) response.Add(kErrorCode, error_code);
  (void)SendFrame(link, response);
}

// One operation the SMSC sent. On a link that is already gone nothing is
// taken: it could not be acknowledged, and the SMSC delivers it again.
void HandleFromSmsc(Link& link, const Frame& f) {
  if (link.dead) return;
  switch (f.op) {
    case kDeliverMessage:
    case kDeliverStatusReport: {
      Delivered d = f.op == kDeliverMessage ? FromDeliverMessage(f) : FromStatusReport(f);
      bool taken = HandOn(link.connection, d);
      if (!taken) Problem(kTag, Where(link) + " message not taken by the gateway; refused");
      Answer(link, f, taken ? std::string_view() : kCannotTake);
      return;
    }
    case kAlive:
      Answer(link, f);
      return;
    case kLogout:
      Answer(link, f);
      Kill(link, "logout by the SMSC");
      return;
    default:
      Problem(kTag, Where(link) + " unexpected operation " + std::to_string(f.op));
      Answer(link, f, kUnexpectedOperation);
  }
}

enum class Got { kNothing, kFrame, kDead };

// The next complete frame from what has been read, answering malformed ones.
// Frames read before the peer closed are still returned (a response that
// came just before the close counts); kDead once nothing is left.
Got NextFrame(Link& link, Frame* frame) {
  std::string body;
  while (true) {
    Reader::Status status = link.reader.Next(&body);
    if (status == Reader::Status::kNeedMore) return link.dead ? Got::kDead : Got::kNothing;
    if (status == Reader::Status::kTooLong) {
      link.reader.Reset();
      Kill(link, "frame longer than " + std::to_string(kMaxFrame) + " octets");
      return Got::kDead;
    }
    Debug(kTag, Where(link) + " -> " + Printable(std::string(1, kStx) + body + kEtx));
    ParseError error = ParseBody(body, frame);
    if (error == ParseError::kNone) return Got::kFrame;
    Problem(kTag, Where(link) + " " + ParseErrorText(error) + ": " + Printable(body));
    if (error == ParseError::kChecksum) {
      Frame nack;
      nack.op = kNack;
      nack.packet = frame->packet;
      (void)SendFrame(link, nack);
    } else if (error != ParseError::kHeader) {
      Frame general;
      general.op = kGeneralError;
      general.packet = frame->packet;
      general.Add(kErrorCode, kSyntaxError);
      (void)SendFrame(link, general);
    }
  }
}

// Reads what arrives within wait_ms into the link's reader; a closed or
// failed socket kills the link (what was read before stays readable).
void ReadMore(Link& link, int wait_ms) {
  net::WaitResult w = net::WaitReadable(link.socket, wait_ms);
  if (w.state == net::WaitResult::kTimeout || w.state == net::WaitResult::kInterrupted) return;
  if (w.state == net::WaitResult::kFailed || w.broken) return Kill(link, "socket error");
  // What is waiting, a few chunks at most so one call stays short.
  char buffer[kReadChunk];
  for (int chunk = 0; chunk < kReadChunksPerWait; ++chunk) {
    net::IoResult r = net::ReceiveNoWait(link.socket, buffer, sizeof buffer);
    if (r.bytes == 0) return Kill(link, "closed by the peer");
    if (!r.ok()) {
      if (r.error != EAGAIN && r.error != EWOULDBLOCK && r.error != EINTR)
        Kill(link, "receive failed");
      return;
    }
    link.reader.Feed(std::string_view(buffer, static_cast<size_t>(r.bytes)));
  }
}

int RemainingMs(uint32_t start, int total_ms) {
  uint32_t spent = TickElapsed(TickMs(), start);
  return spent >= static_cast<uint32_t>(total_ms) ? 0 : total_ms - static_cast<int>(spent);
}

int32_t ErrorCodeOf(const Frame& response) {
  auto code = response.Get(kErrorCode);
  if (!code) return 0;
  auto value = static_cast<int32_t>(ParseLeadingUInt(*code));
  return value > 0 ? value : 9;  // an error without a usable code: "requested operation failed"
}

constexpr uint16_t kPacketNumbers = 128;  // the odd numbers 1-255

// The result a response gives its request: 0, the SMSC's error code, or -2.
int32_t ResultOf(const Link& link, uint8_t request_op, const Frame& f) {
  if (f.op == kNack) return CIMD_RESULT_SEND_FAILED;
  if (f.op == kGeneralError) {
    int32_t code = ErrorCodeOf(f);
    return code ? code : 6;  // general system error
  }
  if (f.op != request_op + kResponseOffset) {
    Problem(kTag, Where(link) + " response " + std::to_string(f.op) + " to operation " +
                      std::to_string(request_op));
    return CIMD_RESULT_SEND_FAILED;
  }
  return ErrorCodeOf(f);
}

// Completes the windowed submit a response answers; false when none waits
// for its packet number.
bool CompleteOutstanding(Link& link, const Frame& f) {
  auto it = link.outstanding.find(f.packet);
  if (it == link.outstanding.end()) return false;
  Outstanding o = std::move(it->second);
  link.outstanding.erase(it);
  if (o.expired) {
    Problem(kTag,
            Where(link) + " late response for packet " + std::to_string(f.packet) + " dropped");
    return true;
  }
  int32_t result = ResultOf(link, kSubmit, f);
  if (result == 0) RecordSmscId(link.connection, f, o.recip, o.sender, o.extra_parms);
  link.completed.push_back({o.ticket, result});
  return true;
}

// Windowed submits without a response in time complete with -3; their
// numbers are held a while longer, then freed. On a dead link every one
// still waiting completes with -2.
void ExpireOutstanding(Link& link) {
  uint32_t now = TickMs();
  for (auto it = link.outstanding.begin(); it != link.outstanding.end();) {
    Outstanding& o = it->second;
    if (o.expired) {
      if (TickElapsed(now, o.sent_ms) >= kHoldMs || link.dead) {
        it = link.outstanding.erase(it);
        continue;
      }
    } else if (link.dead) {
      link.completed.push_back({o.ticket, CIMD_RESULT_SEND_FAILED});
      it = link.outstanding.erase(it);
      continue;
    } else if (TickElapsed(now, o.sent_ms) >= static_cast<uint32_t>(kResponseTimeoutMs)) {
      Problem(kTag,
              Where(link) + " no response to the submit with packet " + std::to_string(it->first));
      link.completed.push_back({o.ticket, CIMD_RESULT_TIMEOUT});
      o.expired = true;
      o.sent_ms = now;  // the hold counts from here
    }
    ++it;
  }
}

// The next odd packet number not taken by a windowed submit.
bool TakePacket(Link& link, uint16_t* packet) {
  ExpireOutstanding(link);
  for (uint16_t tries = 0; tries < kPacketNumbers; ++tries) {
    uint16_t pn = link.next_packet;
    link.next_packet = static_cast<uint16_t>(pn >= 255 ? 1 : pn + 2);
    if (!link.outstanding.contains(pn)) {
      *packet = pn;
      return true;
    }
  }
  return false;
}

// A frame read while waiting: operations are served, responses complete
// windowed submits; true when it was one of those.
bool ServeOrComplete(Link& link, const Frame& f) {
  if (f.op < kResponseOffset) {
    HandleFromSmsc(link, f);
    return true;
  }
  return CompleteOutstanding(link, f);
}

// A frame read outside a wait for its response: served, or logged as a
// response nobody waits for.
void ServeFrame(Link& link, const Frame& f) {
  if (!ServeOrComplete(link, f))
    Problem(kTag, Where(link) + " unexpected response " + std::to_string(f.op));
}

// Serves the complete frames that have been read already, without reading
// more. A call that returns as soon as its response is read leaves what came
// behind it in the same read; the socket does not report those frames again,
// so a caller that waits for it to become readable would wait in vain.
void ServeRead(Link& link) {
  Frame f;
  while (NextFrame(link, &f) == Got::kFrame) ServeFrame(link, f);
}

// Serves the link until a packet number is free or timeout_ms has passed.
bool WaitForPacket(Link& link, int timeout_ms, uint16_t* packet) {
  uint32_t start = TickMs();
  Frame f;
  while (!TakePacket(link, packet)) {
    Got got = NextFrame(link, &f);
    if (got == Got::kDead) return false;
    if (got == Got::kFrame) {
      ServeFrame(link, f);
      continue;
    }
    int remaining = RemainingMs(start, timeout_ms);
    if (remaining == 0) return false;
    ReadMore(link, remaining < 1000 ? remaining : 1000);
  }
  return true;
}

}  // namespace

Link* FindLink(int socket, std::string_view connection) {
  std::optional<net::SocketIdentity> identity = net::IdentityOf(socket);
  if (!identity) return nullptr;
  std::lock_guard<std::mutex> lock(g_links_mu);
  std::unique_ptr<Link>& slot = Links()[socket];
  if (!slot || slot->identity != *identity) {
    slot = std::make_unique<Link>();
    slot->socket = socket;
    slot->identity = *identity;
  }
  if (!connection.empty() || slot->connection.empty()) slot->connection = std::string(connection);
  return slot.get();
}

Link* ResetLink(int socket, std::string_view connection) {
  std::optional<net::SocketIdentity> identity = net::IdentityOf(socket);
  if (!identity) return nullptr;
  std::lock_guard<std::mutex> lock(g_links_mu);
  std::unique_ptr<Link>& slot = Links()[socket];
  slot = std::make_unique<Link>();
  slot->socket = socket;
  slot->identity = *identity;
  slot->connection = std::string(connection);
  return slot.get();
}

int32_t Request(Link& link, Frame request, Frame* response, int timeout_ms,
                const AcceptedHook& on_accepted) {
  if (link.dead) return CIMD_RESULT_SEND_FAILED;
  uint16_t packet = 0;
  if (!WaitForPacket(link, timeout_ms, &packet))
    return link.dead ? CIMD_RESULT_SEND_FAILED : CIMD_RESULT_TIMEOUT;
  request.packet = packet;
  if (!SendFrame(link, request)) return CIMD_RESULT_SEND_FAILED;
  uint32_t start = TickMs();
  Frame f;
  while (true) {
    Got got = NextFrame(link, &f);
    if (got == Got::kDead) return CIMD_RESULT_SEND_FAILED;
    if (got == Got::kNothing) {
      int remaining = RemainingMs(start, timeout_ms);
      if (remaining == 0) {
        Problem(kTag, Where(link) + " no response to operation " + std::to_string(request.op));
        return CIMD_RESULT_TIMEOUT;
      }
      ReadMore(link, remaining < 1000 ? remaining : 1000);
      continue;
    }
    if (f.packet != request.packet || f.op < kResponseOffset) {
      if (!ServeOrComplete(link, f))
        Problem(kTag, Where(link) + " response for packet " + std::to_string(f.packet) +
                          " ignored while waiting for " + std::to_string(request.packet));
      continue;
    }
    int32_t result = ResultOf(link, request.op, f);
    if (result == 0 && on_accepted) on_accepted(f);
    if (f.op == request.op + kResponseOffset) *response = std::move(f);
    ServeRead(link);
    return result;
  }
}

int32_t SendSubmit(Link& link, Frame submit, Outstanding context, uint32_t* ticket,
                   int timeout_ms) {
  if (link.dead) return CIMD_RESULT_SEND_FAILED;
  uint16_t packet = 0;
  if (!WaitForPacket(link, timeout_ms, &packet))
    return link.dead ? CIMD_RESULT_SEND_FAILED : CIMD_RESULT_TIMEOUT;
  submit.packet = packet;
  // Frames read while waiting for a free number, behind the response that
  // freed it.
  ServeRead(link);
  if (!SendFrame(link, submit)) return CIMD_RESULT_SEND_FAILED;
  context.ticket = link.next_ticket++;
  if (link.next_ticket == 0) link.next_ticket = 1;
  context.sent_ms = TickMs();
  context.expired = false;
  *ticket = context.ticket;
  link.outstanding[packet] = std::move(context);
  return 0;
}

std::vector<Completed> TakeCompleted(Link& link, int wait_ms) {
  uint32_t start = TickMs();
  Frame f;
  while (true) {
    ExpireOutstanding(link);
    Got got = NextFrame(link, &f);
    if (got == Got::kFrame) {
      ServeFrame(link, f);
      continue;
    }
    if (got == Got::kDead) ExpireOutstanding(link);
    int remaining = RemainingMs(start, wait_ms);
    if (!link.completed.empty() || got == Got::kDead || remaining == 0) break;
    ReadMore(link, remaining < 1000 ? remaining : 1000);
  }
  std::vector<Completed> out;
  out.swap(link.completed);
  return out;
}

void Serve(Link& link, int wait_ms) {
  uint32_t start = TickMs();
  Frame f;
  bool last_round = false;
  while (true) {
    Got got = NextFrame(link, &f);
    if (got == Got::kDead) return;
    if (got == Got::kFrame) {
      ServeFrame(link, f);
      continue;
    }
    if (last_round) return;
    int remaining = RemainingMs(start, wait_ms);
    last_round = remaining == 0 || link.dead;
    ReadMore(link, remaining < 1000 ? remaining : 1000);
  }
}

bool Usable(Link& link) {
  if (link.dead) return false;
  net::LinkState state = net::PeekLinkState(link.socket);
  if (state == net::LinkState::kClosed) {
    Kill(link, "closed by the peer");
  } else if (state == net::LinkState::kFailed) {
    Kill(link, "socket error");
  }
  return !link.dead;
}

}  // namespace kel::cimd
