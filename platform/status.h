// Error values for the platform layer and everything above it.
//
// A Status is either OK or carries an errno-style code and a context text
// ("open /x/y.REQ: No such file or directory"). errno is turned into text in
// one place, ErrnoText(). No exceptions: callers test ok().
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace kel {

// strerror_r wrapper; thread-safe.
std::string ErrnoText(int err);

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(int code, std::string message) { return Status(code, std::move(message)); }
  // "context: <strerror(err)>", code = err.
  static Status FromErrno(std::string_view context, int err = errno);

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code_ = 0;
  std::string message_;
};

}  // namespace kel
