/*
 * Runs the thread that sends e-mail files: ThreadSendMail reads the relay settings once, then
 * calls MailSender::RunRound about every second until shutdown. Each round lists the *.RFC files,
 * claims each file that is due, parses it with ParseMailFile and hands it to SendMail. Accepted
 * files are completed, and refused or too old ones are kept as a .BAD copy by GiveUp. Other
 * failures are released, with a doubling delay recorded in pending_, the per-file state that lasts
 * across rounds.
 */
#include <algorithm>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/files.h"
#include "service/core/debug_log.h"
#include "service/core/paths.h"
#include "service/core/report_event.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/mail/mail.h"
#include "service/queue/queue_claim.h"

namespace kel::mail {
namespace {

constexpr const char* kSource = "ThreadSendMail";

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// "<name>.BAD" beside the file, its extension replaced.
std::string BadCopyPath(const std::string& path) {
  std::string copy = queue::ErrorCopyPath(path);
  // The last three characters of the error copy path are replaced by "BAD".
  return copy.substr(0, copy.size() - 3) + "BAD";
}

// Keeps the content as the error copy and removes the file. When the copy
// cannot be written the file stays: nothing goes without trace.
void GiveUp(fs::ClaimedFile* file, const std::string& content, const std::string& reason) {
  std::string copy = BadCopyPath(file->path());
  Status st = fs::ReplaceFile(copy, content);
  if (!st.ok()) {
    core::DebugLinef(kSource, "Unable to keep e-mail %s as %s, left in place: %s",
                     file->path().c_str(), copy.c_str(), st.message().c_str());
    // The file is released rather than completed, so it is still listed and tried again in a later
    // round.
    file->Release();
    return;
  }
  (void)file->Complete();
  std::string text =
      "E-mail " + file->path() + " could not be sent and was kept as " + copy + ":  " + reason;
  core::DebugLine(kSource, text);
  if (IsAlertMail(content))
    ReportSystemEvent(EventType::kError, text);
  else
    core::ReportEvent(EventType::kError, text);
}

}  // namespace

int64_t MailSender::RetryDelay(uint32_t first_delay, unsigned failures) {
  int64_t delay = std::max<int64_t>(first_delay, 1);
  // The delay doubles once per failure after the first: first_delay 60 with 3 failures gives 60,
  // 120, then 240 seconds. A first_delay of 0 counts as 1, and the result never exceeds
  // kMaxRetryDelaySeconds.
  for (unsigned i = 1; i < failures && delay < kMaxRetryDelaySeconds; ++i) delay *= 2;
  return std::min<int64_t>(delay, kMaxRetryDelaySeconds);
}

void MailSender::RunRound() {
  std::vector<std::string> names;
  if (!fs::ListDir(core::MailOutDir(), "*.RFC", fs::EntryKind::kFile, &names).ok()) return;
  std::set<std::string> present(names.begin(), names.end());
  // Drops the retry state of files that are gone, so a later file with the same name is not held
  // back by an old delay.
  std::erase_if(pending_, [&present](const auto& e) { return !present.contains(e.first); });
  int64_t now = UnixNow();
  for (const std::string& name : names) {
    if (core::StopRequested()) return;
    auto it = pending_.find(name);
    // now is taken once per round, and a file whose next_try still lies ahead is skipped without
    // being claimed.
    if (it != pending_.end() && it->second.next_try > now) continue;
    // A false from SendFile ends the round early, and the remaining files wait for the next round.
    if (!SendFile(name)) return;
  }
}

bool MailSender::SendFile(const std::string& name) {
  std::string path = core::MailOutDir() + name;
  fs::ClaimedFile file;
  Status error;
  fs::ClaimState state = fs::ClaimedFile::Claim(path, &file, &error);
  if (state == fs::ClaimState::kError)
    core::DebugLinef(kSource, "Unable to open e-mail %s: %s", path.c_str(),
                     error.message().c_str());
  // Only kClaimed goes on; any other state skips this file and lets the round continue with the
  // next one.
  if (state != fs::ClaimState::kClaimed) return true;
  std::string content;
  if (Status st = file.ReadAll(&content); !st.ok()) {
    core::DebugLinef(kSource, "Unable to read e-mail %s: %s", path.c_str(), st.message().c_str());
    return true;
  }
  MailEnvelope mail = ParseMailFile(content);
  for (const std::string& r : mail.rejected)
    core::DebugLinef(kSource, "E-mail %s:  not an address, left out: %s", path.c_str(), r.c_str());
  if (mail.recipients.empty()) {
    pending_.erase(name);
    GiveUp(&file, content, "no recipient address");
    return true;
  }
  SendOutcome sent = SendMail(relay_, mail, [] { return core::StopRequested(); });
  if (sent.result == SendResult::kAccepted) {
    pending_.erase(name);
    core::DebugLinef(kSource, "E-mail %s sent to %s", path.c_str(),
                     Joined(mail.recipients).c_str());
    if (Status st = file.Complete(); !st.ok())
      core::DebugLinef(kSource, "Unable to remove e-mail %s: %s", path.c_str(),
                       st.message().c_str());
    return true;
  }
  if (sent.result == SendResult::kPermanent) {
    pending_.erase(name);
    GiveUp(&file, content, "refused by the mail relay: " + sent.text);
    return true;
  }
  if (core::StopRequested()) return false;  // cut short by the shutdown: tried at the next start
  int64_t created = UnixNow();
  (void)queue::MessageCreatedTime(path, &created);
  const core::GlobalSettings& s = core::Settings();
  int64_t max_age = static_cast<int64_t>(s.smtp_relay_max_age) * 3600;
  if (UnixNow() - created >= max_age) {
    pending_.erase(name);
    GiveUp(&file, content,
           "not accepted by the mail relay within " + std::to_string(s.smtp_relay_max_age) +
               " hours: " + sent.text);
    // With no reply code, meaning the relay was never reached, this returns false and the other
    // files wait for the next round; a reply code lets the round go on to the next file.
    return sent.smtp_code != 0;
  }
  Pending& p = pending_[name];
  ++p.failures;
  // p.failures is 1 after the first failure, so the first retry waits s.smtp_relay_retry_delay
  // seconds.
  int64_t delay = RetryDelay(s.smtp_relay_retry_delay, p.failures);
  p.next_try = UnixNow() + delay;
  core::DebugLinef(kSource, "E-mail %s not sent, tried again in %lld seconds: %s", path.c_str(),
                   static_cast<long long>(delay), sent.text.c_str());
  file.Release();
  return sent.smtp_code != 0;
}

void ThreadSendMail() {
  RelaySettings relay;
  std::string error;
  if (!ReadRelaySettings(&relay, &error)) {
    core::DebugLine(kSource, error);
    core::ReportEvent(EventType::kError, "E-mail is not sent:  " + error);
    return;
  }
  core::DebugLinef(kSource, "E-mail files in %s are sent through the mail relay %s",
                   core::MailOutDir().c_str(), relay.url.c_str());
  MailSender sender(std::move(relay));
  while (!core::StopRequested()) {
    sender.RunRound();
    core::SleepUnlessStopping(1000);
  }
}

}  // namespace kel::mail
