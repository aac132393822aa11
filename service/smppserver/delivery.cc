#include "service/smppserver/delivery.h"

#include <sys/socket.h>

#include "platform/files.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/metrics.h"
#include "service/core/paths.h"
#include "service/core/threads.h"
#include "service/queue/account_queue.h"
#include "service/queue/queue_claim.h"
#include "service/queue/retry.h"

namespace kel::smppserver {
namespace {

constexpr const char* kSource = "ThreadProcessSMPPConnection";
constexpr int32_t kThrottled = 0x58;
constexpr int32_t kQueueFull = 0x14;

void Note(const Status& st, const std::string& path) {
  if (!st.ok())
    core::DebugLinef(kSource, "%s: %s", path.c_str(), std::string(st.message()).c_str());
}

bool Temporary(int32_t result) {
  return result < 0 || result == kThrottled || result == kQueueFull;
}

}  // namespace

std::string DeliveryExtraParms(const queue::SmsMessage& m) {
  std::string extra = m.smpp_options;
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (!extra.empty()) extra += "; ";
    extra += std::string(key) + value;
  };
  add("ServiceType=", m.service_type);
  add("SMSCRouteInfo=", m.smsc_route);
  if (extra.size() > 750) extra.resize(750);
  return extra;
}

bool DeliverUserQueue(const std::string& user, core::UserQueueEntry* entry, SMPPSocket fd,
                      SMPPTlsSession tls) {
  const smpp::PdulinkApi& api = core::Libraries().pdulink;
  for (const queue::AccountQueueFile& f :
       queue::AccountQueueFilesOldestFirst(core::AccountQueueDir(user))) {
    if (core::StopRequested()) break;
    fs::ClaimedFile file;
    if (fs::ClaimedFile::Claim(f.path, &file) != fs::ClaimState::kClaimed) continue;
    queue::SmsMessage m = queue::LoadSMSMessage(file);
    if (m.load_failed()) continue;  // unreadable now; tried again next round
    if (m.phone_number.empty()) {
      // A receipt for a message its submitter sent without a sender has
      // nowhere to go: it is deleted, but never without a word.
      core::DebugLinef(kSource,
                       "%s for %s deleted without deliver_sm: it has no recipient (a receipt for "
                       "a message submitted without Sender has none)",
                       f.path.c_str(), user.c_str());
      core::CountSmppDrop(core::SmppDrop::kNoRecipient);
      Note(queue::CompleteMessage(&file), f.path);
      continue;
    }
    if (m.retry_count > queue::MaxAttempts()) {
      core::DebugLinef(kSource, "%s for %s deleted without deliver_sm after %u attempts",
                       f.path.c_str(), user.c_str(), static_cast<unsigned>(m.retry_count));
      core::CountSmppDrop(core::SmppDrop::kRetriesExhausted);
      Note(queue::CompleteMessage(&file), f.path);
      continue;
    }
    if (!queue::MessageDue(m.retry_count, m.last_retry_time)) continue;
    std::string extra = DeliveryExtraParms(m);
    std::string data = m.data;
    int32_t result = api.SMPPServerSubmitMessage(
        fd, tls, user.c_str(), m.sender.c_str(), m.phone_number.c_str(), m.pid, m.dcs,
        m.udh.c_str(), data.data(), m.option_flags, m.binary ? 1 : 0, m.receipt_message_id.c_str(),
        nullptr, extra.c_str());
    if (result == 0) {
      Note(queue::CompleteMessage(&file), f.path);
      if (entry) entry->delivered.fetch_add(1);
      continue;
    }
    if (!Temporary(result)) {
      core::DebugLinef(kSource, "deliver_sm of %s for %s refused with status 0x%X; message dropped",
                       f.path.c_str(), user.c_str(), static_cast<unsigned>(result));
      core::CountSmppDrop(core::SmppDrop::kRefused);
      Note(queue::CompleteMessage(&file), f.path);
      continue;
    }
    queue::RetryNote note;
    note.retry_count = m.retry_count + 1;
    note.with_error_info = false;
    if (result > 0)
      core::DebugLinef(kSource,
                       "deliver_sm of %s for %s refused with status 0x%X; kept with RetryCount=%u",
                       f.path.c_str(), user.c_str(), static_cast<unsigned>(result),
                       static_cast<unsigned>(note.retry_count));
    else
      core::DebugLinef(kSource,
                       "deliver_sm of %s for %s not answered (%d); kept with RetryCount=%u",
                       f.path.c_str(), user.c_str(), static_cast<int>(result),
                       static_cast<unsigned>(note.retry_count));
    Note(queue::RecordRetry(&file, note), f.path);
    if (result < 0) return false;
  }
  return true;
}

}  // namespace kel::smppserver
