// query_sm: the state of a message of the client's own, from its status
// record (message_status.h), in the terms of the protocol.
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/status_records.h"
#include "service/queue/queue_dirs.h"
#include "service/smppserver/message_index.h"
#include "service/smppserver/smpp_server.h"

namespace kel::smppserver {
namespace {

constexpr const char* kSource = "SMPPServerReceiveMessageCallback";
// Returned both for an id that is unknown and for one that belongs to another account, so a client
// cannot probe for ids that are not its own.
constexpr int32_t kQueryFailed = 0x67;  // ESME_RQUERYFAIL

}  // namespace

// A message that is queued and one that is sent both report as en route, because neither has a
// confirmed outcome yet; a value outside the listed states falls through to unknown.
uint8_t SmppMessageStateOf(core::MessageState state) {
  switch (state) {
    case core::MessageState::kQueued:
    case core::MessageState::kSent:
      return kSmppEnroute;
    case core::MessageState::kDelivered:
      return kSmppDelivered;
    case core::MessageState::kExpired:
      return kSmppExpired;
    case core::MessageState::kUndeliverable:
    case core::MessageState::kFailed:  // the gateway gave up: it will never arrive
      return kSmppUndeliverable;
    case core::MessageState::kRejected:
      return kSmppRejected;
  }
  return kSmppUnknown;
}

// Builds the protocol's absolute time as YYMMDDhhmmss in UTC, then a tenths digit of 0, an offset
// of 00 and '+'. Zero or a negative time yields "", meaning there is no final date, and so does a
// time that gmtime_r cannot convert.
std::string SmppFinalDate(int64_t unix_seconds) {
  if (unix_seconds <= 0) return "";
  time_t t = static_cast<time_t>(unix_seconds);
  tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return "";
  char text[80];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d000+", utc.tm_year % 100,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// Reads the digits after the first "err:", or from the start when there is none, and caps the
// result at 255 to fit one octet. For example, a parsed 300 becomes 255.
uint8_t NetworkErrorCode(std::string_view error) {
  size_t at = error.find("err:");
  std::string_view digits = at == std::string_view::npos ? error : error.substr(at + 4);
  uint32_t code = ParseLeadingUInt(digits);
  return static_cast<uint8_t>(code > 255 ? 255 : code);
}

// Checks in a fixed order: the withdrawal mark first, then the status record, then whether any
// queue file is still waiting.
int32_t QueryFromClient(const MessageRequest& r, QueryAnswer* out) {
  std::optional<IndexedMessage> entry = FindIndexedMessage(r.message_id, r.user);
  if (!entry || r.user.empty() || !EqualsNoCase(entry->account, r.user)) {
    core::DebugLinef(kSource, "Query of message %s for %s refused: not a message of this account",
                     r.message_id.c_str(), r.user.c_str());
    return kQueryFailed;
  }
  *out = QueryAnswer{};
  // This check must come before the status record, because a cancel also ends that record as a
  // failure, which would otherwise be reported as undeliverable.
  if (entry->cancelled_at != 0) {
    out->state = kSmppDeleted;
    out->final_date = SmppFinalDate(entry->cancelled_at);
    return 0;
  }
  if (core::MessageStatus status; core::ReadMessageStatus(r.message_id, &status)) {
    out->state = SmppMessageStateOf(status.state);
    if (core::IsFinalState(status.state)) out->final_date = SmppFinalDate(status.done_at);
    out->error_code = NetworkErrorCode(status.error);
    return 0;
  }
  // There is no status record, as with an entry found through its own queue file after the process
  // was killed: a file still waiting means en route, and otherwise the state is unknown.
  out->state = AnyFileWaiting(*entry) ? kSmppEnroute : kSmppUnknown;
  return 0;
}

}  // namespace kel::smppserver
