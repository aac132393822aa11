// The C entry points of libcdwire.so. Nothing thrown inside crosses them: a
// failure becomes the link-failed result.
#include <algorithm>
#include <vector>

#include "bridges/cdwire/cdwire.h"
#include "bridges/cdwire/client.h"
#include "bridges/cdwire/debug_log.h"
#include "bridges/cdwire/inbound.h"
#include "bridges/cdwire/link.h"
#include "userstore/userstore.h"

namespace {

using kel::cimd::Link;

// Turns a null C string into "", so every later step can take a string_view.
const char* Text(const char* s) { return s ? s : ""; }

// The casts keep only the low octet of pid and dcs: 300 becomes 44. sender and recip are views of
// the caller's strings, so the Submission must not outlive the exported call.
kel::cimd::Submission MakeSubmission(const char* sender, const char* recip, int32_t pid,
                                     int32_t dcs, const char* udh, const char* data,
                                     uint32_t msg_flags, int32_t binary) {
  kel::cimd::Submission s;
  s.sender = Text(sender);
  s.recip = Text(recip);
  s.content = kel::MessageContent{binary != 0, static_cast<uint8_t>(pid), static_cast<uint8_t>(dcs),
                                  Text(udh), Text(data)};
  s.flags = msg_flags;
  return s;
}

// Any exception becomes CIMD_RESULT_SEND_FAILED, so nothing thrown reaches the C caller.
template <typename Fn>
int32_t Guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return CIMD_RESULT_SEND_FAILED;
  }
}

}  // namespace

extern "C" {

int32_t CIMDSetDebugMode(int32_t flag) {
  kel::cimd::SetDebug(flag != 0);
  return 0;
}

// Only a successful connect replaces the socket's link state with a fresh one. The debug line is
// written either way.
int32_t CIMDConnect(const char* connection, int32_t socket, const char* host, int32_t port) {
  return Guarded([&] {
    int32_t result = kel::cimd::ConnectSocket(socket, Text(host), port);
    if (result == 0) kel::cimd::ResetLink(socket, Text(connection));
    kel::cimd::Debug("CIMDConnect", std::string(Text(host)) + ":" + std::to_string(port) +
                                        (result == 0 ? " connected" : " failed"));
    return result;
  });
}

// Sends a login (01) with user identity and password and returns only the result code; the
// response frame is discarded. No link for the socket means send failed.
int32_t CIMDBind(const char* connection, int32_t socket, const char* user, const char* password) {
  return Guarded([&] {
    Link* link = kel::cimd::FindLink(socket, Text(connection));
    if (!link) return CIMD_RESULT_SEND_FAILED;
    kel::cimd::Frame login;
    login.op = kel::cimd::kLogin;
    login.Add(kel::cimd::kUserIdentity, Text(user)).Add(kel::cimd::kPassword, Text(password));
    kel::cimd::Frame response;
    return kel::cimd::Request(*link, login, &response);
  });
}

// The hook runs only when Request sees result 0, so the SMSC id is recorded only for accepted
// submits.
int32_t CIMDSubmitMessage(const char* connection, int32_t socket, const char* sender,
                          const char* extra_parms, const char* recip, int32_t pid, int32_t dcs,
                          const char* udh, const char* data, uint32_t msg_flags, int32_t binary) {
  return Guarded([&] {
    Link* link = kel::cimd::FindLink(socket, Text(connection));
    if (!link) return CIMD_RESULT_SEND_FAILED;
    kel::cimd::Submission s = MakeSubmission(sender, recip, pid, dcs, udh, data, msg_flags, binary);
    kel::cimd::Frame response;
    return kel::cimd::Request(*link, kel::cimd::SubmitFrame(s), &response,
                              kel::cimd::kResponseTimeoutMs, [&](const kel::cimd::Frame& accepted) {
                                kel::cimd::RecordSmscId(link->connection, accepted, s.recip,
                                                        Text(sender), Text(extra_parms));
                              });
  });
}

// A 0 return means only that the frame was sent. The final result arrives later, under the
// returned ticket, through CIMDTakeAsyncResults. A null ticket pointer fails before anything is
// sent.
int32_t CIMDSubmitMessageAsync(const char* connection, int32_t socket, const char* sender,
                               const char* extra_parms, const char* recip, int32_t pid, int32_t dcs,
                               const char* udh, const char* data, uint32_t msg_flags,
                               int32_t binary, uint32_t* ticket) {
  return Guarded([&] {
    Link* link = kel::cimd::FindLink(socket, Text(connection));
    if (!link || !ticket) return CIMD_RESULT_SEND_FAILED;
    kel::cimd::Submission s = MakeSubmission(sender, recip, pid, dcs, udh, data, msg_flags, binary);
    kel::cimd::Outstanding context;
    context.recip = Text(recip);
    context.sender = Text(sender);
    context.extra_parms = Text(extra_parms);
    return kel::cimd::SendSubmit(*link, kel::cimd::SubmitFrame(s), std::move(context), ticket);
  });
}

// Bad arguments give 0 without waiting, and a negative wait counts as none. With 5 results done
// and max_results 3, three are written. The other two go back to the front of link->completed,
// which TakeCompleted left empty, so they come out first next time.
int32_t CIMDTakeAsyncResults(const char* connection, int32_t socket, int32_t wait_ms,
                             CIMDAsyncResult* results, int32_t max_results) {
  return Guarded([&] {
    Link* link = kel::cimd::FindLink(socket, Text(connection));
    if (!link || !results || max_results <= 0) return 0;
    // Never more than fits: the rest stay for the next call.
    std::vector<kel::cimd::Completed> done =
        kel::cimd::TakeCompleted(*link, wait_ms > 0 ? wait_ms : 0);
    size_t n = std::min(done.size(), static_cast<size_t>(max_results));
    for (size_t i = 0; i < n; ++i) results[i] = {done[i].ticket, done[i].result};
    link->completed.insert(link->completed.begin(), done.begin() + static_cast<ptrdiff_t>(n),
                           done.end());
    return static_cast<int32_t>(n);
  });
}

// ErrorText builds a std::string and may throw; the fixed text is then returned instead.
const char* CIMDErrorText(int32_t code) {
  try {
    return kel::cimd::ErrorText(code);
  } catch (...) {
    return "CIMD error";
  }
}

// The user argument is not used: an alive (40) request alone checks the link.
int32_t CIMDEnquireLink(const char* connection, int32_t socket, const char* user) {
  (void)user;
  return Guarded([&] {
    Link* link = kel::cimd::FindLink(socket, Text(connection));
    if (!link) return CIMD_RESULT_SEND_FAILED;
    kel::cimd::Frame alive;
    alive.op = kel::cimd::kAlive;
    kel::cimd::Frame response;
    return kel::cimd::Request(*link, alive, &response);
  });
}

// 1 when the socket has a link that Usable still accepts, else 0.
int32_t CIMDCheckLinkStatus(const char* connection, int32_t socket) {
  return Guarded([&] {
    Link* link = kel::cimd::FindLink(socket, Text(connection));
    return link && kel::cimd::Usable(*link) ? 1 : 0;
  });
}

// Seconds become milliseconds, and a non-positive wait serves only what is ready without waiting.
void CIMDYield(const char* connection, int32_t socket, int32_t wait_seconds) {
  (void)Guarded([&] {
    Link* link = kel::cimd::FindLink(socket, Text(connection));
    if (link) kel::cimd::Serve(*link, wait_seconds > 0 ? wait_seconds * 1000 : 0);
    return 0;
  });
}

// HandOn uses the plain callback only while no extended one is set.
void CIMDSetReceiveMessageCallback(CIMDReceiveMessageCallbackFn callback) {
  kel::cimd::SetCallback(callback);
}

void CIMDSetReceiveMessageCallbackEx(CIMDReceiveMessageCallbackExFn callback) {
  kel::cimd::SetCallbackEx(callback);
}

}  // extern "C"
