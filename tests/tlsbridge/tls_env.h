// Shared set-up of the TLS bridge tests: one fresh data root for the whole
// binary (the user store computes it once per process), INI settings of the
// bridge, and connected socket pairs with a server session on one end.
#pragma once

#include <string>
#include <thread>

#include "bridges/tlsbridge/tlsbridge.h"
#include "platform/fd.h"

namespace kel::testing {

// The data root of this test binary, ending with '/'.
const std::string& DataRoot();

// Sets or (with nullptr) removes a key of [RELAYCFG] in RELAYCFG.INI.
void SetRelaycfg(const char* key, const char* value);

// A connected pair of stream sockets.
struct SocketPair {
  UniqueFd client;
  UniqueFd server;
};
SocketPair MakeSocketPair();

// Runs sslAcceptSession on a thread; Join() gives its result.
class AcceptInBackground {
 public:
  explicit AcceptInBackground(int socket);
  ~AcceptInBackground();
  SSLSESSION Join();
  const std::string& error() const { return error_; }

 private:
  std::thread thread_;
  SSLSESSION session_ = 0;
  std::string error_;
  bool joined_ = false;
};

// Sends/receives exactly length octets through a session; false on failure.
bool SendAll(SSLSESSION session, const std::string& data);
bool RecvExactly(SSLSESSION session, size_t length, std::string* out);

}  // namespace kel::testing
