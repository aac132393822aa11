/*
 * Builds the CIMD2 session driver by plugging libcdwire.so into the shared library session.
 * CdwireCalls forwards each LibraryCalls step (connect, login, submit, enquire link, link status,
 * yield, error text) to the bound CdwireApi under the connection name and socket. It offers the
 * async submit path only when both async entry points are bound. The two receive callbacks turn
 * the library's arguments into the neutral receive record and pass it to Receivers(). SetCallbacks
 * registers them only while a receive side is installed.
 */
#include "service/connections/cimd_session.h"

#include "service/connections/library_session.h"
#include "service/core/bindings.h"

namespace kel::connections {
namespace {

// The wait given to CIMDYield by the yield that ListenerCalls hands each accepted link; outbound
// sessions pass their own wait through Yield.
constexpr int32_t kYieldSeconds = 1;

// Log lines of the outbound link, where %s takes the host and %u a port; a TLS failure logs the
// same line as a plain connect failure.
constexpr LinkTexts kCimdTexts = {
    .library_missing = "CIMD Failure -- Support DLL CDWIRE.DLL did not initialize",
    .socket_error = "CIMD Failure -- General Socket Error",
    .local_bind_failed = "CIMD Failure -- Unable to bind to local CIMD port %u",
    .local_bound = "Debug:  CIMD local port bound to %u",
    .connect_failed = "CIMD Failure -- Unable to connect to CIMD server at %s:%u",
    .tls_failed = "CIMD Failure -- Unable to connect to CIMD server at %s:%u",
    .login_failed = "CIMD Failure -- Unable to login to CIMD server with specified parameters:  ",
    .connected = "CIMD connection OK",
};

// Thread names and log lines used by the CIMD listener.
constexpr ListenerTexts kListenerTexts = {
    .thread = "ThreadProcessCIMDReceive",
    .connection_thread = "ThreadProcessCIMDReceiveConnection",
    .socket_error = "CIMD Receive Failure -- General Socket Error",
    .bind_error = "CIMD Receive Failure -- Socket Bind Error",
    .listen_error = "CIMD Receive Failure -- Socket listen Error",
    .started = "CIMD Receive started on port %u",
    .processing = "Processing CIMD connection from %s...\n",
};

// Joins the CIMD kind with both text sets; MakeCimdSession hands it to every LibrarySession it
// builds.
constexpr LibraryKind kCimd{core::ConnectionKind::kCimd, kCimdTexts, kListenerTexts};

// Also the capacity passed to CIMDTakeAsyncResults, so one call fills at most this many entries of
// the stack buffer.
constexpr int32_t kResultBatch = 128;  // every packet number a link has

// The CIMD library's receive callbacks in the neutral form of every
// connection kind (receive_sink.h). The plain callback carries no flags,
// receipt id or extra parameters: its message counts as an ordinary one and
// its arrival line is the short one; both are always logged.
int32_t CimdReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   int32_t binary) {
  static constexpr ReceiveSource kSource{"CIMDReceiveMessageCallback", true, true};
  return Receivers().Receive(
      kSource, {connection, sender, recip, pid, dcs, udh, msg, 0, binary, nullptr, nullptr});
}

int32_t CimdReceiveMessageCallbackEx(const char* connection, const char* sender, const char* recip,
                                     int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                     uint32_t msg_flags, int32_t binary, const char* msg_id,
                                     const char* extra_parms) {
  static constexpr ReceiveSource kSource{"CIMDReceiveMessageCallbackEx", true};
  return Receivers().Receive(kSource, {connection, sender, recip, pid, dcs, udh, msg, msg_flags,
                                       binary, msg_id, extra_parms});
}

// Looked up on every call, so each method uses whatever table core::Libraries() holds at that
// moment.
const CdwireApi& Api() { return core::Libraries().cdwire; }

class CdwireCalls : public LibraryCalls {
 public:
  // True only when the library named for the CIMD kind is bound; HasAsyncSubmit depends on this as
  // well.
  bool Available() const override {
    return core::Libraries().Bound(core::FactsOf(core::ConnectionKind::kCimd).library);
  }
  void SetCallbacks() override {
    // Without a receive side nothing is registered.
    bool receiving = ReceiveSideInstalled();
    Api().CIMDSetReceiveMessageCallback(receiving ? CimdReceiveMessageCallback : nullptr);
    // The extended setter is optional in the library, so it is called only when that entry point
    // is bound.
    if (Api().CIMDSetReceiveMessageCallbackEx)
      Api().CIMDSetReceiveMessageCallbackEx(receiving ? CimdReceiveMessageCallbackEx : nullptr);
  }
  // The lambdas capture the name by value, so they stay valid after the caller's string is gone;
  // the yield uses kYieldSeconds.
  ListenerLink ListenerCalls(const std::string& name) const override {
    return ListenerLink{
        [name](int socket) { return Api().CIMDCheckLinkStatus(name.c_str(), socket) != 0; },
        [name](int socket) { Api().CIMDYield(name.c_str(), socket, kYieldSeconds); },
    };
  }
  int32_t Connect(int socket, const std::string& name, const std::string& host,
                  uint32_t port) override {
    return Api().CIMDConnect(name.c_str(), socket, host.c_str(), static_cast<int32_t>(port));
  }
  int32_t Login(int socket, const std::string& name, const std::string& user,
                const std::string& password) override {
    // Login is the library's bind call, which takes the user and the password.
    return Api().CIMDBind(name.c_str(), socket, user.c_str(), password.c_str());
  }
  int32_t Submit(int socket, const std::string& name, const LibrarySubmit& s) override {
    // The content's UDH and data are copied into strings so the library receives NUL-terminated
    // text.
    std::string udh(s.content.udh), data(s.content.data);
    // The library takes the extra parameters between the sender and the recipient, and takes the
    // binary flag as 0 or 1.
    return Api().CIMDSubmitMessage(name.c_str(), socket, s.sender.c_str(), s.extra_parms.c_str(),
                                   s.recipient.c_str(), s.content.pid, s.content.dcs, udh.c_str(),
                                   data.c_str(), s.flags, s.content.binary ? 1 : 0);
  }
  int32_t EnquireLink(int socket, const std::string& name, const std::string& user) override {
    return Api().CIMDEnquireLink(name.c_str(), socket, user.c_str());
  }
  bool LinkUsable(int socket, const std::string& name) override {
    return Api().CIMDCheckLinkStatus(name.c_str(), socket) != 0;
  }
  void Yield(int socket, const std::string& name, int32_t wait_seconds) override {
    Api().CIMDYield(name.c_str(), socket, wait_seconds);
  }
  const char* ErrorText(int32_t code) override { return Api().CIMDErrorText(code); }
  bool HasAsyncSubmit() const override {
    // A library with only one of the two async entry points counts as having no async submit.
    return Available() && Api().CIMDSubmitMessageAsync && Api().CIMDTakeAsyncResults;
  }
  int32_t SubmitAsync(int socket, const std::string& name, const LibrarySubmit& s,
                      uint32_t* ticket) override {
    std::string udh(s.content.udh), data(s.content.data);
    return Api().CIMDSubmitMessageAsync(name.c_str(), socket, s.sender.c_str(),
                                        s.extra_parms.c_str(), s.recipient.c_str(), s.content.pid,
                                        s.content.dcs, udh.c_str(), data.c_str(), s.flags,
                                        s.content.binary ? 1 : 0, ticket);
  }
  std::vector<AsyncOutcome> TakeResults(int socket, const std::string& name, int wait_ms) override {
    CIMDAsyncResult results[kResultBatch];
    // Each of the n filled entries becomes one outcome holding its ticket and result, in buffer
    // order; for example, n = 3 gives three outcomes, and n of 0 or below gives an empty vector.
    int32_t n = Api().CIMDTakeAsyncResults(name.c_str(), socket, wait_ms, results, kResultBatch);
    std::vector<AsyncOutcome> out;
    for (int32_t i = 0; i < n; ++i) out.push_back({results[i].ticket, results[i].result});
    return out;
  }
};

}  // namespace

// Each call builds a new CdwireCalls, which the session owns; the state is passed by reference.
std::unique_ptr<SessionDriver> MakeCimdSession(ConnectionState& state) {
  return std::make_unique<LibrarySession>(state, kCimd, std::make_unique<CdwireCalls>());
}

}  // namespace kel::connections
