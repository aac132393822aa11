#include "platform/status.h"

#include <cstring>

namespace kel {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

Status Status::FromErrno(std::string_view context, int err) {
  if (err == 0) err = EIO;
  std::string msg(context);
  msg += ": ";
  msg += ErrnoText(err);
  return Status(err, std::move(msg));
}

}  // namespace kel
