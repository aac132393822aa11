// The reader is a loop: frame the next PDU from the octets already read,
// dispatch it through a table of per-command handlers, and read more from
// the link only when the framer needs more. Each handler says whether the
// PDU ends the wait, counts as handled, or is passed on to the generic
// treatment of unexpected responses and unknown requests.
#include "pdulink/reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/link_io.h"
#include "pdulink/session_hooks.h"
#include "pdulink/session_log.h"
#include "pdulink/socket_state.h"
#include "pdulink/tls_hook.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace kel::smpp {

namespace {

constexpr std::string_view kTag = "WaitForResponseSMPP";
constexpr size_t kReadChunk = 16 * 1024;
// Above this limit (seconds) an expired wait is worth a debug line.
constexpr uint32_t kLongWait = 60;

thread_local int t_reading_socket = -1;

enum class Step : uint8_t {
  kContinue,  // dealt with; not counted
  kHandled,   // dealt with; counts towards the drain limit
  kFound,     // the PDU ends the wait successfully
  kEnd,       // the PDU ends the wait without a result
  kNotMine,   // the handler passes: generic treatment
};

enum class Fill : uint8_t { kData, kTimeout, kClosed, kError };

class Reader {
 public:
  Reader(const WaitRequest& request, LinkReader* link, uint32_t start)
      : req_(request), link_(link), start_(start) {}

  bool Run(std::string* out);
  // The link closed, failed or was unbound during the call.
  bool link_ended() const { return link_ended_; }

  // Handlers, one per command (see kHandlers).
  Step OnSubmitResponse(const Header& h, std::string_view pdu);
  Step OnEnquireLink(const Header& h, std::string_view pdu);
  Step OnGenericNack(const Header& h, std::string_view pdu);
  Step OnDeliverSm(const Header& h, std::string_view pdu);
  Step OnDataSm(const Header& h, std::string_view pdu);
  Step OnClientRequest(const Header& h, std::string_view pdu);
  Step OnBind(const Header& h, std::string_view pdu);
  Step OnUnbind(const Header& h, std::string_view pdu);

 private:
  Step Dispatch(std::string_view pdu);
  Step RefuseOversized(std::string_view header);
  Step OtherResponse(const Header& h, std::string_view pdu);
  Step UnknownRequest(const Header& h, std::string_view pdu);
  Step Deliver(const Header& h, std::string_view pdu);
  Step ServerSubmit(std::string_view pdu);
  Step RefuseBeforeLogin(const Header& h, std::string_view pdu);

  FrameOutcome Frame(std::string* pdu);
  Fill FillInbox(int wait_ms);
  // `unpolled`: read without waiting for readability first.
  Fill ReadPlain(bool unpolled);
  Fill ReadTls();
  void LogSelectFailed() const;
  void FramingLost();
  void LogPartialPdu() const;
  bool PassOver() const;
  int RemainingMs() const;

  void Log(std::string_view text) const { SessionLog(req_.socket, kTag, text); }
  void Dump(std::string_view pdu) const {
    SessionDump(PacketDirection::kReceived, req_.socket, pdu);
  }
  void SetErrorFlag() const {
    if (req_.error_flag) *req_.error_flag = 1;
  }
  void Answer(const Pdu& pdu) const;
  void AnswerIfUsable(const Pdu& pdu) const {
    if (CheckLinkStatus(req_.socket)) Answer(pdu);
  }

  const WaitRequest& req_;
  LinkReader* link_;
  uint32_t start_;
  int handled_ = 0;
  int seen_ = 0;
  bool last_ignored_ = false;
  bool emptied_ = false;  // an unwaited read took all the socket held
  bool link_ended_ = false;
  std::string last_pdu_;
};

struct Handler {
  uint32_t command_id;
  Step (Reader::*handle)(const Header&, std::string_view);
};

constexpr Handler kHandlers[] = {
    {cmd::kSubmitSmResp, &Reader::OnSubmitResponse},
    {cmd::kDataSmResp, &Reader::OnSubmitResponse},
    {cmd::kEnquireLink, &Reader::OnEnquireLink},
    {cmd::kGenericNack, &Reader::OnGenericNack},
    {cmd::kDeliverSm, &Reader::OnDeliverSm},
    {cmd::kDataSm, &Reader::OnDataSm},
    {cmd::kSubmitSm, &Reader::OnClientRequest},
    {cmd::kSubmitMulti, &Reader::OnClientRequest},
    {cmd::kQuerySm, &Reader::OnClientRequest},
    {cmd::kCancelSm, &Reader::OnClientRequest},
    {cmd::kReplaceSm, &Reader::OnClientRequest},
    {cmd::kBindReceiver, &Reader::OnBind},
    {cmd::kBindTransmitter, &Reader::OnBind},
    {cmd::kBindTransceiver, &Reader::OnBind},
    {cmd::kUnbind, &Reader::OnUnbind},
};

const Handler* FindHandler(uint32_t command_id) {
  for (const Handler& h : kHandlers)
    if (h.command_id == command_id) return &h;
  return nullptr;
}

bool IsAwaitedResponse(const Awaited& awaited, const Header& h) {
  return awaited.command_id != 0 && IsResponse(h.command_id) &&
         (h.command_id & ~kResponseBit) == (awaited.command_id & ~kResponseBit) &&
         h.sequence_number == awaited.sequence_number;
}

// ---------------------------------------------------------------- loop --

bool Reader::Run(std::string* out) {
  while (true) {
    std::string pdu;
    FrameOutcome framed = Frame(&pdu);
    if (framed == FrameOutcome::kError) {
      FramingLost();
      return false;
    }
    if (framed == FrameOutcome::kComplete || framed == FrameOutcome::kOversized) {
      last_ignored_ = false;
      ++seen_;
      Step step = framed == FrameOutcome::kComplete ? Dispatch(pdu) : RefuseOversized(pdu);
      if (step == Step::kFound) {
        *out = std::move(pdu);
        return true;
      }
      if (step == Step::kEnd) return false;
      if (step == Step::kHandled) ++handled_;
      if (PassOver()) {
        if (req_.timeout_seconds > kLongWait && last_ignored_) {
          Log("SMPP Timeout B");
          Dump(last_pdu_);
        }
        return false;
      }
      continue;
    }
    int wait = req_.timeout_seconds == 0 ? 0 : RemainingMs();
    Fill fill = (req_.timeout_seconds > 0 && wait == 0) ? Fill::kTimeout : FillInbox(wait);
    switch (fill) {
      case Fill::kData:
        continue;
      case Fill::kTimeout:
        LogPartialPdu();
        if (req_.timeout_seconds > kLongWait) Log("SMPP select timeout");
        return false;
      case Fill::kClosed:
        link_ended_ = true;
        ::shutdown(req_.socket, SHUT_WR);
        Log("SMPP Debug:  ioctlsocket failed, no data");
        return false;
      case Fill::kError:
        link_ended_ = true;
        SetErrorFlag();
        if (req_.timeout_seconds > kLongWait) Log("SMPP select timeout");
        return false;
    }
  }
}

bool Reader::PassOver() const {
  if (req_.timeout_seconds == 0)
    return handled_ >= kMaxHandledPerDrain || seen_ >= kMaxPdusPerDrain;
  return RemainingMs() == 0;
}

int Reader::RemainingMs() const {
  uint64_t limit = uint64_t{req_.timeout_seconds} * 1000;
  uint32_t spent = kel::TickElapsed(kel::TickMs(), start_);
  if (spent >= limit) return 0;
  uint64_t left = limit - spent;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

FrameOutcome Reader::Frame(std::string* pdu) {
  size_t consumed = 0;
  FrameOutcome outcome = link_->framer.Feed(link_->Unframed(), &consumed);
  link_->Consume(consumed);
  if (outcome == FrameOutcome::kComplete || outcome == FrameOutcome::kOversized)
    pdu->assign(link_->framer.pdu());
  return outcome;
}

// Right after the framer asked for more: part of a PDU may be waiting in it
// (it stays there for the next call).
void Reader::LogPartialPdu() const {
  const PduFramer& framer = link_->framer;
  uint32_t length = framer.command_length();
  if (length == 0 && framer.needed() == 4) return;
  size_t arrived = length ? length - framer.needed() : 4 - framer.needed();
  Log(Fmt("SMPP Timeout A (%u of %u octets of a PDU have arrived)", static_cast<unsigned>(arrived),
          static_cast<unsigned>(length)));
}

void Reader::FramingLost() {
  uint32_t length = link_->framer.command_length();
  if (link_->framer.error() == FrameError::kLengthTooLarge) {
    Log("SMPP Debug:  recv failed, SMPP packet size exceeds max length");
  } else {
    Log(Fmt("SMPP Debug:  recv failed, SMPP packet length %u is below the 16-octet header",
            static_cast<unsigned>(length)));
  }
  Log(Fmt("SMPP Debug:  command_length %u cannot be framed, closing the link",
          static_cast<unsigned>(length)));
  SetErrorFlag();
  ::shutdown(req_.socket, SHUT_RDWR);
  link_->Reset();
  link_ended_ = true;
}

Fill Reader::FillInbox(int wait_ms) {
  if (UsesTls(req_.tls)) {
    int pending = TlsDataPending(req_.tls);
    if (pending > 0) return ReadTls();
    if (pending < 0) {
      Log("SMPP Debug:  recv failed, the TLS session reports an error");
      return Fill::kError;
    }
  }
  // Without a wait a plain socket is read at once: nothing there (EAGAIN)
  // is the same answer an expired wait for readability would give, and so is
  // a read that has just come back with less than it asked for.
  if (wait_ms == 0 && !UsesTls(req_.tls)) return emptied_ ? Fill::kTimeout : ReadPlain(true);
  int ready = PollOne(req_.socket, POLLIN, wait_ms);
  if (ready < 0) {
    LogSelectFailed();
    return Fill::kError;
  }
  if (ready == 0) return Fill::kTimeout;
  return UsesTls(req_.tls) ? ReadTls() : ReadPlain(false);
}

void Reader::LogSelectFailed() const {
  Log(Fmt("SMPP Debug:  select failed, WSAGetLastError reports %lu",
          static_cast<unsigned long>(errno)));
}

Fill Reader::ReadPlain(bool unpolled) {
  char chunk[kReadChunk];
  ssize_t n;
  do {
    n = ::recv(req_.socket, chunk, sizeof chunk, MSG_DONTWAIT);
  } while (unpolled && n < 0 && errno == EINTR);
  if (n > 0) {
    link_->inbox.append(chunk, static_cast<size_t>(n));
    emptied_ = unpolled && static_cast<size_t>(n) < sizeof chunk;
    return Fill::kData;
  }
  if (n == 0) return Fill::kClosed;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return unpolled ? Fill::kTimeout : Fill::kData;
  if (errno == EINTR) return Fill::kData;
  // Unpolled, a handle that names nothing shows here rather than in the wait.
  if (unpolled && errno == EBADF) {
    LogSelectFailed();
    return Fill::kError;
  }
  Log(Fmt("SMPP Debug:  recv failed, WSAGetLastError reports %lu",
          static_cast<unsigned long>(errno)));
  return Fill::kError;
}

Fill Reader::ReadTls() {
  int pending = TlsDataPending(req_.tls);
  if (pending < 0) {
    Log("SMPP Debug:  recv failed, the TLS session reports an error");
    return Fill::kError;
  }
  if (pending == 0) {
    // Nothing decrypted: either a record is still arriving or the peer has
    // closed; only the latter leaves a zero-length read on the socket.
    return net::PeekLinkState(req_.socket) == net::LinkState::kClosed ? Fill::kClosed : Fill::kData;
  }
  char chunk[kReadChunk];
  int want = pending < static_cast<int>(sizeof chunk) ? pending : static_cast<int>(sizeof chunk);
  int n = TlsRecv(req_.tls, chunk, want);
  if (n > 0) {
    link_->inbox.append(chunk, static_cast<size_t>(n));
    return Fill::kData;
  }
  if (n == 0) return Fill::kClosed;
  Log("SMPP Debug:  recv failed, the TLS session reports an error");
  return Fill::kError;
}

// ------------------------------------------------------------ dispatch --

Step Reader::Dispatch(std::string_view pdu) {
  Header h;
  ReadHeader(pdu, &h);
  if (IsAwaitedResponse(req_.awaited, h)) return Step::kFound;
  if (req_.role == Role::kServer) {
    if (SMPPServerActivityCallback activity = ServerActivityCallback()) activity(req_.socket, 0);
  }
  if (const Handler* handler = FindHandler(h.command_id)) {
    Step step = (this->*handler->handle)(h, pdu);
    if (step != Step::kNotMine) return step;
  }
  return IsResponse(h.command_id) ? OtherResponse(h, pdu) : UnknownRequest(h, pdu);
}

// A PDU longer than the library takes, passed over by the framer: only its
// header is here. A request is refused with generic_nack "invalid command
// length", so the peer learns why and the link stays up; a response cannot
// be answered, and when it is the awaited one the wait ends without it.
Step Reader::RefuseOversized(std::string_view header) {
  Header h;
  ReadHeader(header, &h);
  Log(
      Fmt("SMPP Debug:  PDU of %u octets (command %08X) exceeds the largest accepted (%u), "
          "passed over",
          static_cast<unsigned>(h.command_length), static_cast<unsigned>(h.command_id),
          static_cast<unsigned>(kMaxPduLength)));
  if (IsResponse(h.command_id)) {
    if (req_.awaited.command_id != 0 && h.sequence_number == req_.awaited.sequence_number)
      return Step::kEnd;
    return Step::kContinue;
  }
  AnswerIfUsable(HeaderOnly(cmd::kGenericNack, status::kInvalidCommandLength, h.sequence_number));
  return Step::kHandled;
}

void Reader::Answer(const Pdu& pdu) const {
  std::string bytes;
  if (Encode(pdu, &bytes) != EncodeError::kNone) return;
  (void)SendPdu(req_.socket, req_.tls, bytes);
}

Step Reader::OnSubmitResponse(const Header&, std::string_view pdu) {
  CompleteAsyncSubmitFn complete = AsyncSubmitCompleter();
  if (complete == nullptr || !complete(req_.socket, pdu)) return Step::kNotMine;
  Log("SMPP Debug:  received submit or data response");
  Dump(pdu);
  return Step::kHandled;
}

Step Reader::OnEnquireLink(const Header& h, std::string_view) {
  Log("SMPP Debug:  received enquire_link, acknowledging");
  AnswerIfUsable(HeaderOnly(cmd::kEnquireLinkResp, status::kOk, h.sequence_number));
  return Step::kContinue;
}

Step Reader::OnGenericNack(const Header& h, std::string_view pdu) {
  if (req_.awaited.command_id != 0 && h.sequence_number == req_.awaited.sequence_number) {
    Log("SMPP Debug:  received generic NACK");
    Dump(pdu);
    return Step::kEnd;
  }
  // A refusal of a windowed submit completes that submit's record.
  CompleteAsyncSubmitFn complete = AsyncSubmitCompleter();
  if (complete == nullptr || !complete(req_.socket, pdu)) return Step::kNotMine;
  Log("SMPP Debug:  received generic NACK for a windowed submit");
  Dump(pdu);
  return Step::kHandled;
}

Step Reader::OnDeliverSm(const Header& h, std::string_view pdu) {
  switch (req_.role) {
    case Role::kClient:
      return Deliver(h, pdu);
    case Role::kServerLogin:
      return RefuseBeforeLogin(h, pdu);
    case Role::kServer:
      break;
  }
  return Step::kNotMine;
}

Step Reader::OnDataSm(const Header& h, std::string_view pdu) {
  switch (req_.role) {
    case Role::kClient:
      return Deliver(h, pdu);
    case Role::kServer:
      return ServerSubmit(pdu);
    case Role::kServerLogin:
      break;
  }
  return Step::kNotMine;
}

// submit_sm, submit_multi and the requests naming an earlier message: the
// server takes them once logged in; the client role leaves them to the
// unknown-request answer.
Step Reader::OnClientRequest(const Header& h, std::string_view pdu) {
  switch (req_.role) {
    case Role::kServer:
      return ServerSubmit(pdu);
    case Role::kServerLogin:
      return RefuseBeforeLogin(h, pdu);
    case Role::kClient:
      break;
  }
  return Step::kNotMine;
}

Step Reader::OnBind(const Header&, std::string_view pdu) {
  if (req_.role != Role::kServerLogin) return Step::kNotMine;
  Log("SMPP Debug:  received bind request");
  Dump(pdu);
  return Step::kFound;
}

Step Reader::OnUnbind(const Header& h, std::string_view pdu) {
  Log("SMPP Debug:  received unbind request");
  Dump(pdu);
  Answer(HeaderOnly(cmd::kUnbindResp, status::kOk, h.sequence_number));
  ::shutdown(req_.socket, SHUT_RDWR);
  link_ended_ = true;
  if (req_.role == Role::kServer) {
    if (SMPPServerActivityCallback activity = ServerActivityCallback()) activity(req_.socket, 1);
  }
  return Step::kEnd;
}

Step Reader::Deliver(const Header& h, std::string_view pdu) {
  Log("SMPP Debug:  received a deliver message");
  Dump(pdu);
  if (ClientReceiveCallback() == nullptr) {
    AnswerIfUsable(HeaderOnly(cmd::kGenericNack, status::kInvalidCommandId, h.sequence_number));
    return Step::kHandled;
  }
  // Without a decoder nobody can store the message: a temporary refusal makes
  // the SMSC keep it and deliver it again later instead of losing it.
  InboundDecoderFn decode = InboundDecoder();
  uint32_t answer_status = decode ? decode(req_.section, pdu) : status::kTemporaryAppError;
  AnswerIfUsable(MessageIdResponse(h.command_id, answer_status, h.sequence_number, ""));
  return Step::kHandled;
}

Step Reader::ServerSubmit(std::string_view pdu) {
  ServerSubmitFn serve = ServerSubmitHandler();
  if (serve == nullptr) return Step::kNotMine;
  serve(ServerLink{req_.socket, req_.tls, req_.context}, pdu);
  return Step::kContinue;
}

Step Reader::RefuseBeforeLogin(const Header& h, std::string_view pdu) {
  Log("SMPP Debug:  received a submit message from a client that has not logged in");
  Dump(pdu);
  Answer(HeaderOnly(cmd::kGenericNack, status::kIncorrectBindStatus, h.sequence_number));
  return Step::kContinue;
}

// A response nobody waits for. A peer that answers with sequence number 0
// is accepted when the command is the awaited one (some SMSCs zero it); a
// response of another command never stands in for the awaited one.
Step Reader::OtherResponse(const Header& h, std::string_view pdu) {
  Log("Invalid Packet");
  Dump(pdu);
  if (h.sequence_number == 0 && req_.awaited.command_id != 0 &&
      (h.command_id & ~kResponseBit) == (req_.awaited.command_id & ~kResponseBit)) {
    Log("Invalid SMPP sequence number, accepting anyway");
    return Step::kFound;
  }
  last_ignored_ = true;
  last_pdu_.assign(pdu);
  return Step::kContinue;
}

Step Reader::UnknownRequest(const Header& h, std::string_view pdu) {
  Log(Fmt("SMPP Debug:  received unknown command %08X", static_cast<unsigned>(h.command_id)));
  Dump(pdu);
  AnswerIfUsable(HeaderOnly(cmd::kGenericNack, status::kInvalidCommandId, h.sequence_number));
  return Step::kContinue;
}

struct ReadingSocket {
  explicit ReadingSocket(int socket) : previous(t_reading_socket) { t_reading_socket = socket; }
  ~ReadingSocket() { t_reading_socket = previous; }
  int previous;
};

}  // namespace

bool WaitForResponseSMPP(const WaitRequest& request, std::string* pdu) {
  // A callback that calls back into the library for the socket this thread
  // is reading finds nothing: the outer call is in the middle of a PDU.
  if (t_reading_socket == request.socket) return false;
  uint32_t start = kel::TickMs();
  SocketState& state = StateOf(request.socket);
  std::unique_lock lock(state.read_mu, std::defer_lock);
  bool locked = request.timeout_seconds == 0
                    ? lock.try_lock()
                    : lock.try_lock_for(std::chrono::seconds(request.timeout_seconds));
  if (!locked) return false;
  if (request.role == Role::kServerLogin) ForgetSocketIdentity(request.socket);
  BindReaderToSocket(request.socket, &state);
  ReadingSocket reading(request.socket);
  Reader reader(request, &state.reader, start);
  bool found = reader.Run(pdu);
  // The caller closes a dead link; its handle may then name a new socket.
  if (reader.link_ended()) state.identity_known.store(false, std::memory_order_release);
  return found;
}

bool InputPending(int socket, SMPPTlsSession tls) {
  if (t_reading_socket == socket) return false;
  SocketState& state = StateOf(socket);
  std::unique_lock lock(state.read_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  BindReaderToSocket(socket, &state);
  if (!state.reader.Unframed().empty()) return true;
  return UsesTls(tls) && TlsDataPending(tls) > 0;
}

}  // namespace kel::smpp
