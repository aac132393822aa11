#include <charconv>

#include "platform/text.h"
#include "service/core/ip_filter.h"
#include "service/smppserver/smpp_server.h"

namespace kel::smppserver {
namespace {

uint32_t Number(std::string_view text) {
  text = TrimBlanks(text);
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

Throttle ParseThrottleSpeed(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, "/");
  Throttle t;
  uint32_t n = parts.empty() ? 0 : Number(parts[0]);
  uint32_t m = parts.size() > 1 ? Number(parts[1]) : 1;
  if (m == 0) m = 1;
  if (n != 0) t.interval_ms = m * 1000 / n;
  if (parts.size() > 2) t.max_sessions = Number(parts[2]);
  return t;
}

bool SmppRecordAdmits(const SMSUserRecord& record, std::string_view password,
                      std::string_view peer) {
  if (!record.EnableSmppLogin) return false;
  if (SMSUserCheckPassword(&record, std::string(password).c_str()) == 0) return false;
  return core::UserAddressAllowed(record.RestrictIPAddress, peer);
}

}  // namespace kel::smppserver
