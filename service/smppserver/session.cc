// One SMPP client connection: login, the session loop, release (session.h).
#include "service/smppserver/session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/listeners.h"
#include "service/core/log.h"
#include "service/core/login_throttle.h"
#include "service/core/metrics.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/core/user_queue.h"
#include "service/smppserver/admission.h"
#include "service/smppserver/delivery.h"
#include "service/smppserver/smpp_server.h"

namespace kel::smppserver {
namespace {

// Bind command ids as received from the login wait; they only pick the letter used in the flag
// file name.
constexpr const char* kSource = "ThreadProcessSMPPConnection";
constexpr uint32_t kBindTransmitter = 0x00000002;
constexpr uint32_t kBindReceiver = 0x00000001;
constexpr uint32_t kBindTransceiver = 0x00000009;

// The session register: per socket, the tick of the last client activity and
// whether the client has unbound.
struct SessionState {
  uint32_t last_activity = 0;
  bool unbound = false;
  uint64_t pdus = 0;  // PDUs of the client handled so far
};
// Guards g_register, which the library's activity callback and each session thread both read and
// write.
std::mutex g_register_lock;
std::map<int, SessionState> g_register;

// The library calls this for each client PDU it handles. An unbind only sets the flag; any other
// PDU restarts the inactivity clock and adds to the count that HandleInput compares. A socket that
// is not registered, meaning it is not yet bound or has already been released, is ignored.
void OnActivity(SMPPSocket socket, int32_t unbound) {
  std::lock_guard<std::mutex> lock(g_register_lock);
  auto it = g_register.find(socket);
  if (it == g_register.end()) return;
  if (unbound)
    it->second.unbound = true;
  else
    it->second.last_activity = TickMs();
  if (!unbound) ++it->second.pdus;
}

// Returns a copy taken under the lock. An unknown fd gives a default state, with zero activity and
// not unbound.
SessionState StateOf(int fd) {
  std::lock_guard<std::mutex> lock(g_register_lock);
  auto it = g_register.find(fd);
  return it == g_register.end() ? SessionState{} : it->second;
}

std::string Text(const char* s) { return s ? s : ""; }

// Copies at most SMPP_SERVER_MESSAGE_ID_SIZE - 1 characters and always terminates the string, so a
// longer id is cut short.
void CopyMessageId(const std::string& id, char* out) {
  size_t n = std::min(id.size(), static_cast<size_t>(SMPP_SERVER_MESSAGE_ID_SIZE - 1));
  id.copy(out, n);
  out[n] = '\0';
}

// Turns the library's C arguments into a Submission, with null pointers read as "".
int32_t OnSubmit(const char* peer, const char* user, const char* sender, const char* recip,
                 int32_t pid, int32_t dcs, const char* udh, const char* msg, SMPPMessageFlags flags,
                 int32_t binary, const char* msg_id, char* msg_id_out, const char* extra) {
  Submission s;
  s.peer = peer ? peer : "";
  s.user = user ? user : "";
  s.sender = sender ? sender : "";
  s.recipient = recip ? recip : "";
  s.pid = static_cast<uint8_t>(pid);
  s.dcs = static_cast<uint8_t>(dcs);
  s.udh = udh ? udh : "";
  s.data = msg ? msg : "";
  s.flags = flags;
  s.binary = binary != 0;
  s.receipted_id = msg_id ? msg_id : "";
  s.extra = extra ? extra : "";
  std::string id;
  int32_t status = SubmitFromClient(s, &id);
  // The new id is written only when the library's buffer is still empty, so an id the library has
  // already placed there is kept.
  if (status == 0 && msg_id_out && msg_id_out[0] == '\0') CopyMessageId(id, msg_id_out);
  return status;
}

int32_t OnSubmitMulti(const char* peer, const char* user, const char* sender,
                      SMPPServerDestination* destinations, int32_t count, int32_t pid, int32_t dcs,
                      const char* udh, const char* msg, SMPPMessageFlags flags, int32_t binary,
                      char* msg_id_out, const char* extra) {
  Submission s;
  s.peer = Text(peer);
  s.user = Text(user);
  s.sender = Text(sender);
  s.pid = static_cast<uint8_t>(pid);
  s.dcs = static_cast<uint8_t>(dcs);
  s.udh = Text(udh);
  s.data = Text(msg);
  s.flags = flags;
  s.binary = binary != 0;
  s.extra = Text(extra);
  // A count of zero or less gives no destinations, so the loops never index into `destinations`.
  std::vector<Destination> dests(count > 0 ? static_cast<size_t>(count) : 0);
  for (size_t i = 0; i < dests.size(); ++i) {
    dests[i].address = Text(destinations[i].address);
    dests[i].list_name = destinations[i].list_name != 0;
    dests[i].status = destinations[i].status;
  }
  std::string id;
  int32_t status = SubmitMultiFromClient(s, &dests, &id);
  // Each destination's status is copied back, even on failure, so the library can report it per
  // address.
  for (size_t i = 0; i < dests.size(); ++i) destinations[i].status = dests[i].status;
  if (status == 0 && msg_id_out) CopyMessageId(id, msg_id_out);
  return status;
}

MessageRequest RequestOf(const SMPPServerMessageRequest* r) {
  MessageRequest m;
  m.peer = Text(r->peer);
  m.user = Text(r->user);
  m.message_id = Text(r->message_id);
  m.recipient = Text(r->recipient);
  m.body_hex = Text(r->body_hex);
  m.flags = r->msgFlags;
  m.extra = Text(r->extraParms);
  return m;
}

int32_t OnCancel(const SMPPServerMessageRequest* r, SMPPServerQueryAnswer*) {
  return CancelFromClient(RequestOf(r));
}

int32_t OnReplace(const SMPPServerMessageRequest* r, SMPPServerQueryAnswer*) {
  return ReplaceFromClient(RequestOf(r));
}

// The answer is filled only on success; the final date is cut to fit its buffer and terminated.
int32_t OnQuery(const SMPPServerMessageRequest* r, SMPPServerQueryAnswer* answer) {
  QueryAnswer a;
  int32_t status = QueryFromClient(RequestOf(r), &a);
  if (status != 0 || answer == nullptr) return status;
  size_t n = std::min(a.final_date.size(), sizeof answer->final_date - 1);
  a.final_date.copy(answer->final_date, n);
  answer->final_date[n] = '\0';
  answer->message_state = a.state;
  answer->error_code = a.error_code;
  return 0;
}

// Any bind id other than transmitter or receiver is labelled 'T'.
char BindLetter(uint32_t bind) {
  return bind == kBindTransmitter ? 'S' : bind == kBindReceiver ? 'R' : 'T';
}

// The outcome of the login check: the user's queue entry is held (its count
// includes this session) only when accepted.
struct Login {
  bool accepted = false;
  std::string user;
  core::UserQueueEntry* entry = nullptr;
};

// The user's session count is raised first and then compared, so two logins arriving together
// cannot both slip under the limit. The limit comes from the account's throttle, else from
// SMPPServerMaxConnectionsPerUser when that is positive, else 4. For example, with a limit of 4
// and four sessions already open, the count becomes 5, is taken back, and the login is refused.
Login CheckLogin(const std::string& system_id, const std::string& password,
                 const std::string& peer) {
  Login out;
  SMSUserHandle users = nullptr;
  if (system_id.empty() || !SMSOpenUserFile(&users, US_GENERIC_READ)) return out;
  SMSUserRecord record{};
  bool found = SMSFindUserRecord(users, system_id.c_str(), &record) != 0;
  SMSCloseUserFile(users);
  if (!found || !SmppRecordAdmits(record, password, peer)) return out;
  Throttle t = ParseThrottleSpeed(record.ThrottleSpeed);
  uint32_t max =
      t.max_sessions != 0
          ? t.max_sessions
          : static_cast<uint32_t>(core::MainNumber("SMPPServerMaxConnectionsPerUser") > 0
                                      ? core::MainNumber("SMPPServerMaxConnectionsPerUser")
                                      : 4);
  core::UserQueueEntry* entry = core::UserQueueFor(record.UserName);
  uint32_t count = entry->references.fetch_add(1) + 1;
  // The account's send interval is stored before the limit check, so a refused login still updates
  // it.
  if (t.interval_ms != 0) entry->send_interval_ms.store(t.interval_ms);
  if (count > max) {
    entry->references.fetch_sub(1);
    core::DebugLinef(kSource,
                     "SMPP Connection rejected, connection count for user %s exceeds maximum of %u",
                     record.UserName, max);
    return out;
  }
  out.accepted = true;
  out.user = record.UserName;
  out.entry = entry;
  return out;
}

// Readable with nothing to read (the peer closed), or a socket error.
bool LinkUsable(int fd) { return net::PeekLinkState(fd) == net::LinkState::kOpen; }

// A key that is absent or empty gives the default; a key present with 0 gives 0, which for
// SMPPServerEnquireLink turns off the inactivity close.
int64_t SettingOr(std::string_view key, int64_t def) {
  std::string v = core::MainKey(key);
  return v.empty() ? def : core::MainNumber(key);
}

}  // namespace

Session::Session(int fd, SMPPTlsSession tls) : fd_(fd), tls_(tls), peer_(core::PeerAddress(fd)) {
  core::DebugLinef(kSource, "Processing SMPP connection from %s...", peer_.c_str());
  enquire_link_ = SettingOr("SMPPServerEnquireLink", 120);
  validate_interval_ = SettingOr("SMPPServerValidateUserInterval", 60);
}

// Undoes only what the session actually took, in this order: its register entry, its flag file,
// its reference on the user's queue entry, and its place in the bound-session count.
Session::~Session() {
  if (registered_) {
    std::lock_guard<std::mutex> lock(g_register_lock);
    g_register.erase(fd_);
  }
  if (flag_fd_ >= 0) {
    ::close(flag_fd_);
    (void)fs::RemoveFile(flag_path_);
  }
  if (entry_) entry_->references.fetch_sub(1);
  if (session_counted_) SmppAdmission::Get().EndSession();
  core::DebugLinef(kSource, "Releasing SMPP connection from %s", peer_.c_str());
}

// When the wait times out, a timeout of 0 on a link that is still open means the bind has not
// arrived yet (kWaiting); anything else means the client is gone.
Session::BindStep Session::AwaitBind(int timeout_seconds) {
  char system_id[SMPP_MAX_LOGIN_TEXT + 1] = "";
  char password[SMPP_MAX_LOGIN_TEXT + 1] = "";
  uint8_t version = 0;
  const smpp::PdulinkApi& api = core::Libraries().pdulink;
  if (!api.SMPPServerWaitForLogin(fd_, tls_, timeout_seconds, system_id, password, &sequence_,
                                  &bind_, &version))
    return timeout_seconds == 0 && LinkUsable(fd_) ? BindStep::kWaiting : BindStep::kGone;
  Login login = CheckLogin(system_id, password, peer_);
  // The user, queue entry and password are stored even when the login is refused; entry_ is null
  // then, so the destructor releases nothing for it.
  user_ = login.user;
  entry_ = login.entry;
  password_ = password;
  core::CountSmppBind(login.accepted);
  if (!login.accepted) {
    unsigned n = core::NoteFailedLogin(peer_, system_id, TickMs());
    // The delay grows with the count of failed logins from this peer: 1000 ms for each, plus 5000
    // ms. The third failure waits 8000 ms.
    reject_delay_ms_ = 1000 * n + 5000;
    return BindStep::kRefused;
  }
  core::NoteGoodLogin(system_id);
  // Ended to make room while the login was checked: nothing to answer.
  if (!SmppAdmission::Get().Leave(fd_)) return BindStep::kGone;
  // The session is counted only after it has left the unbound share, and session_counted_ makes
  // the destructor give the place back.
  if (!SmppAdmission::Get().TakeSession()) {
    core::DebugLinef(kSource, "SMPP Connection rejected, %u sessions are bound already",
                     SmppAdmission::Get().sessions());
    Refuse();
    return BindStep::kGone;
  }
  session_counted_ = true;
  api.SMPPServerAcceptLogin(fd_, tls_, sequence_, bind_, version);
  StartServing();
  return BindStep::kAccepted;
}

void Session::Refuse() {
  core::Libraries().pdulink.SMPPServerRejectLogin(fd_, tls_, sequence_, bind_);
}

void Session::StartServing() {
  {
    std::lock_guard<std::mutex> lock(g_register_lock);
    // Registering now starts the inactivity clock at the bind and lets OnActivity begin counting
    // this socket's PDUs.
    g_register[fd_] = SessionState{TickMs(), false};
  }
  registered_ = true;
  net::SetReceiveBuffer(fd_, 32768);
  if (core::SmppNoDelay()) net::SetNoDelay(fd_);
  flag_fd_ = OpenFlagFile();
  // The first re-check of the account comes one full validation interval after the bind.
  validated_ = TickMs();
}

int Session::OpenFlagFile() {
  std::string dir = core::SmppSessionFlagDir();
  if (!fs::MakeDirs(dir).ok()) return -1;
  // The name is made from peer address, port, bind letter and account, so each live session has
  // its own file.
  flag_path_ = dir + peer_ + "-" + std::to_string(core::PeerPort(fd_)) + "-" + BindLetter(bind_) +
               "-" + core::SafeAccountName(user_) + ".FLG";
  int fd = fs::OpenFile(flag_path_, fs::OpenMode::kReadWriteCreate).release();
  // Held shared for the session's life: the status page tells a live
  // session's flag from a stale one by failing to lock it exclusively.
  if (fd >= 0) (void)fs::LockShared(fd);
  return fd;
}

// The yield is false on a library error, a closed or failed link, or an unbind seen by OnActivity.
bool Session::Yield(int timeout_seconds) {
  int32_t error = 0;
  core::Libraries().pdulink.SMPPServerYield(fd_, tls_, timeout_seconds, user_.c_str(), &error);
  return error == 0 && LinkUsable(fd_) && !StateOf(fd_).unbound;
}

// Keeps yielding with no wait while each pass handles at least one PDU, and stops as soon as a
// pass handles none.
bool Session::HandleInput() {
  for (;;) {
    uint64_t handled = StateOf(fd_).pdus;
    if (!Yield(0)) return false;
    // Nothing more was handled: what the library holds is at most part of a
    // PDU, and the socket is empty.
    if (StateOf(fd_).pdus == handled) return true;
    if (core::StopRequested()) return false;
  }
}

// Returns false when the session should end: on a stop, an unbind, a failed delivery, a failed
// read or a failed keep-alive check.
bool Session::Tick() {
  if (core::StopRequested() || StateOf(fd_).unbound) return false;
  if (receives() && !DeliverUserQueue(user_, entry_, fd_, tls_)) return false;
  // While a delivery waited for the client's answer, the library may have
  // read what came right behind it (an enquire_link, an unbind, a submit):
  // no socket event reports that again, so it is handled here before the
  // connection is watched once more.
  if (!HandleInput()) return false;
  return KeepAlive();
}

void Session::Run(int bind_wait_seconds) {
  BindStep step = AwaitBind(bind_wait_seconds);
  // A refused login waits for its delay, unless the peer hangs up first, before it is answered.
  if (step == BindStep::kRefused) {
    // The connection stays in the unbound share meanwhile: ended to make
    // room, it is closed without an answer at once.
    SleepUnlessHungUp(fd_, reject_delay_ms_);
    Refuse();
  }
  if (step != BindStep::kAccepted) return;
  while (!core::StopRequested() && !StateOf(fd_).unbound) {
    if (receives() && !DeliverUserQueue(user_, entry_, fd_, tls_)) break;
    // A session that receives waits at most 1 second, so its user queue is delivered promptly; a
    // transmitter-only session waits 5 seconds.
    if (!Yield(receives() ? 1 : 5)) break;
    if (!KeepAlive()) break;
  }
}

// Inactivity and re-validation of the account: false ends the session.
bool Session::KeepAlive() {
  uint32_t now = TickMs();
  // An enquire_link_ of 0 or less never closes the session for inactivity. Otherwise the session
  // closes after that many seconds with no client PDU.
  if (enquire_link_ > 0 &&
      TickElapsed(now, StateOf(fd_).last_activity) > static_cast<uint32_t>(enquire_link_) * 1000) {
    core::DebugLine(kSource, "Closing inactive connection");
    return false;
  }
  if (TickElapsed(now, validated_) < static_cast<uint32_t>(validate_interval_) * 1000) return true;
  // The setting is read again at each validation, so a change to it reaches sessions that are
  // already open.
  enquire_link_ = SettingOr("SMPPServerEnquireLink", 120);
  SMSUserHandle users = nullptr;
  // When the user file cannot be opened, the session is kept and validated_ is left unchanged, so
  // the check is tried again on the next call.
  if (!SMSOpenUserFile(&users, US_GENERIC_READ)) return true;
  SMSUserRecord record{};
  bool found = SMSFindUserRecord(users, user_.c_str(), &record) != 0;
  SMSCloseUserFile(users);
  const char* reason = nullptr;
  if (!found)
    reason = "Connection terminated - user account deleted";
  else if (!record.EnableSmppLogin)
    reason = "Connection terminated - SMPP access is not enabled for account";
  else if (SMSUserCheckPassword(&record, password_.c_str()) == 0)
    reason = "Connection terminated - account password is no longer valid";
  else if (!SmppRecordAdmits(record, password_, peer_))
    reason = "Connection terminated - IP address restrictions have changed";
  if (reason) {
    core::DebugLine(kSource, reason);
    return false;
  }
  validated_ = now;
  return true;
}

// Only the receive callback is required; the activity and message callbacks are registered only
// when the library provides them.
void RegisterSmppServerCallbacks() {
  const smpp::PdulinkApi& api = core::Libraries().pdulink;
  api.SMPPServerSetReceiveMessageCallback(OnSubmit);
  if (api.SMPPServerSetActivityCallback) api.SMPPServerSetActivityCallback(OnActivity);
  if (api.SMPPServerSetMessageCallbacks) {
    SMPPServerMessageCallbacks callbacks{};
    callbacks.submit_multi = OnSubmitMulti;
    callbacks.cancel = OnCancel;
    callbacks.replace = OnReplace;
    callbacks.query = OnQuery;
    api.SMPPServerSetMessageCallbacks(&callbacks);
  }
}

void HandleSmppTlsConnection(int fd) {
  // The handshake is part of the wait for the bind: inside the unbound
  // share, and each of its reads bounded by the bind wait.
  SmppAdmission::Get().Enter(fd);
  // Bounds each read of the handshake by the bind wait, so a silent client cannot hold its place
  // in the unbound share.
  net::SetReceiveTimeout(fd, kBindWaitSeconds * 1000);
  auto accept = core::Libraries().tls.sslAcceptSession;
  char error[2048] = "";
  SSLSESSION session = accept ? accept(fd, error, sizeof error) : 0;
  if (session == 0) {
    core::DebugLine("ThreadProcessSSLSMPPConnection", error);
    (void)SmppAdmission::Get().Leave(fd);
    ::close(fd);
    return;
  }
  // The timeout is cleared after the handshake, so reads during the session are not cut short.
  net::SetReceiveTimeout(fd, 0);
  Session(fd, reinterpret_cast<SMPPTlsSession>(session)).Run(kBindWaitSeconds);
  (void)SmppAdmission::Get().Leave(fd);
  if (core::Libraries().tls.sslFreeSession) core::Libraries().tls.sslFreeSession(session);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace kel::smppserver
