// The web application of the callback tests: callback_receiver.py as a
// child process on a loopback port, recording every request it receives in
// a JSON-lines log that the test reads back, and answering as its plan file
// says (all fail, the first N of each path fail, or all succeed).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/interop/json_lite.h"

namespace kel::testing {

class CallbackReceiver {
 public:
  // Files in dir (ending with '/'); nullptr with *error when python3 or the
  // script cannot be started.
  static std::unique_ptr<CallbackReceiver> Start(const std::string& dir, std::string* error);
  ~CallbackReceiver();
  CallbackReceiver(const CallbackReceiver&) = delete;
  CallbackReceiver& operator=(const CallbackReceiver&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;  // "http://127.0.0.1:port" + path

  // {"fail_all": true}, {"fail_first": N} or {} (see the script).
  void SetPlan(const std::string& json) const;
  // Every request so far: {"method", "path", "query", "body", "content_type", "status"}.
  std::vector<JsonValue> Requests() const;
  // Those whose path begins with `prefix`.
  std::vector<JsonValue> RequestsTo(const std::string& prefix) const;
  // Waits until `count` requests to `prefix` were answered 200.
  bool WaitForAnswered(const std::string& prefix, size_t count, int timeout_ms) const;

 private:
  CallbackReceiver() = default;
  pid_t pid_ = -1;
  UniqueFd stdin_;
  std::string log_path_;
  std::string plan_path_;
  int port_ = 0;
};

}  // namespace kel::testing
