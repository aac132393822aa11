/*
 * Builds the session driver for a UCP/EMI connection by pairing the shared LibrarySession with an
 * EmiwireCalls object that forwards each session step (connect, login, submit, enquire link, link
 * check, yield, error text) to the emiwire API table. The constant kUcp bundles the UCP connection
 * kind with its link and listener texts, which LibrarySession receives alongside the calls.
 * Received messages come back through a plain function callback that repackages the library's
 * arguments for the shared receivers. That callback is registered only when a receive side is
 * installed. Every call reads the API table through Libraries() at the moment it is made.
 */
#include "service/connections/ucp_session.h"

#include "service/connections/library_session.h"
#include "service/core/bindings.h"

namespace kel::connections {
namespace {

// The wait in seconds that the listener's yield lambda passes to UCPYield on each call.
constexpr int32_t kYieldSeconds = 1;

// The %s and %u slots take the server host and port; the local-port texts take only the port.
constexpr LinkTexts kUcpTexts = {
    .library_missing = "UCP Failure -- Support DLL EMIWIRE.DLL did not initialize",
    .socket_error = "UCP Failure -- General Socket Error",
    .local_bind_failed = "UCP Failure -- Unable to bind to local UCP port %u",
    .local_bound = "Debug:  UCP local port bound to %u",
    .connect_failed = "UCP Failure -- Unable to connect to UCP server at %s:%u",
    .tls_failed = "UCP Failure -- Unable to connect to UCP server at %s:%u",
    .login_failed = "UCP Failure -- Unable to login to UCP server with specified parameters:  ",
    .connected = "UCP connection OK",
};

constexpr ListenerTexts kListenerTexts = {
    .thread = "ThreadProcessUCPReceive",
    .connection_thread = "ThreadProcessUCPReceiveConnection",
    .socket_error = "UCP Receive Failure -- General Socket Error",
    .bind_error = "UCP Receive Failure -- Socket Bind Error",
    .listen_error = "UCP Receive Failure -- Socket listen Error",
    .started = "UCP Receive started on port %u",
    .processing = "Processing UCP connection from %s...\n",
};

// The one UCP description handed to every LibrarySession that MakeUcpSession creates.
constexpr LibraryKind kUcp{core::ConnectionKind::kUcp, kUcpTexts, kListenerTexts};

// The UCP library's receive callback in the neutral form of every connection
// kind (receive_sink.h). Its arrival is always logged.
int32_t UcpReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                  int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                  uint32_t msg_flags, int32_t binary, const char* msg_id,
                                  const char* extra_parms) {
  // Static constexpr, so every callback invocation shares one source record without building it.
  static constexpr ReceiveSource kSource{"UCPReceiveMessageCallback", true};
  return Receivers().Receive(kSource, {connection, sender, recip, pid, dcs, udh, msg, msg_flags,
                                       binary, msg_id, extra_parms});
}

// Every method below reads the emiwire table through this, so there is one place to change the
// lookup.
const emi::EmiwireApi& Api() { return core::Libraries().emiwire; }

class EmiwireCalls : public LibraryCalls {
 public:
  // Asks whether the library that the UCP kind's facts name is bound; the built-in kNone would
  // always read as bound.
  bool Available() const override {
    return core::Libraries().Bound(core::FactsOf(core::ConnectionKind::kUcp).library);
  }
  void SetCallbacks() override {
    // Without a receive side nothing is registered: received messages are
    // refused.
    (void)Api().UCPSetReceiveMessageCallback(ReceiveSideInstalled() ? UcpReceiveMessageCallback
                                                                    : nullptr);
  }
  // The name is captured by value, so both lambdas stay valid after the caller's string is gone; a
  // nonzero link status counts as usable.
  ListenerLink ListenerCalls(const std::string& name) const override {
    return ListenerLink{
        [name](int socket) { return Api().UCPCheckLinkStatus(socket, name.c_str()) != 0; },
        [name](int socket) { Api().UCPYield(socket, name.c_str(), kYieldSeconds); },
    };
  }
  int32_t Connect(int socket, const std::string& name, const std::string& host,
                  uint32_t port) override {
    // The library takes the port as a signed 32-bit value.
    return Api().UCPConnect(socket, name.c_str(), host.c_str(), static_cast<int32_t>(port));
  }
  int32_t Login(int socket, const std::string& name, const std::string& user,
                const std::string& password) override {
    // The session's login step is the library's UCPBind.
    return Api().UCPBind(socket, name.c_str(), user.c_str(), password.c_str());
  }
  int32_t Submit(int socket, const std::string& name, const LibrarySubmit& s) override {
    std::string udh(s.content.udh);
    // Both bodies are copied so the library gets a writable buffer through data() instead of the
    // caller's content. The fourth argument is always an empty string, and the binary flag is
    // passed as 1 or 0.
    std::string data(s.content.data);  // the library may change its argument
    return Api().UCPSubmitMessage(socket, name.c_str(), s.sender.c_str(), "", s.recipient.c_str(),
                                  s.content.pid, s.content.dcs, udh.c_str(), data.data(), s.flags,
                                  s.content.binary ? 1 : 0, s.extra_parms.c_str());
  }
  int32_t EnquireLink(int socket, const std::string& name, const std::string& user) override {
    return Api().UCPEnquireLink(socket, name.c_str(), user.c_str());
  }
  bool LinkUsable(int socket, const std::string& name) override {
    // The same nonzero test as the listener's link check.
    return Api().UCPCheckLinkStatus(socket, name.c_str()) != 0;
  }
  void Yield(int socket, const std::string& name, int32_t wait_seconds) override {
    Api().UCPYield(socket, name.c_str(), wait_seconds);
  }
  const char* ErrorText(int32_t code) override { return Api().UCPErrorText(code); }
};

}  // namespace

std::unique_ptr<SessionDriver> MakeUcpSession(ConnectionState& state) {
  // The LibrarySession takes ownership of the EmiwireCalls object; `state` is passed by reference.
  return std::make_unique<LibrarySession>(state, kUcp, std::make_unique<EmiwireCalls>());
}

}  // namespace kel::connections
