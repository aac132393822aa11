/*
 * Turns one client submission into outbound queue files. SubmitFromClient splits the text into
 * parts and gives them one shared set number. It then passes each part to WriteSubmission, which
 * checks and charges the user, lets accounting choose the route, and writes the file through
 * WriteOne. After the write it records the status, logs and counts. The first file written
 * supplies the message id, and the first refused part stops the loop, so parts written before it
 * stay queued.
 */
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/accounting.h"
#include "service/core/counters.h"
#include "service/core/forced_sender.h"
#include "service/core/log.h"
#include "service/core/quota.h"
#include "service/core/settings.h"
#include "service/core/status_records.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "service/core/user_queue.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_dirs.h"
#include "service/queue/queue_files.h"
#include "service/queue/segment_sets.h"
#include "service/smppserver/smpp_server.h"
#include "service/smppserver/submit_text.h"

namespace kel::smppserver {
namespace {

constexpr const char* kSource = "SMPPServerReceiveMessageCallback";
// The command_status of a refusal the accounting application gave no code for.
constexpr int32_t kOverQuota = core::kAccountingDenied;

struct UserFacts {
  bool found = false;
  SMSUserRecord record{};
};

// found is false both when the user file cannot be opened and when there is no record; the record
// then stays value-initialised, and Authorise still reads its limit fields.
UserFacts LookUp(std::string_view user) {
  UserFacts f;
  SMSUserHandle users = nullptr;
  if (!SMSOpenUserFile(&users, US_GENERIC_READ)) return f;
  f.found = SMSFindUserRecord(users, std::string(user).c_str(), &f.record) != 0;
  SMSCloseUserFile(users);
  return f;
}

void LogInboundLine(const Submission& s) {
  core::DebugLinef(kSource,
                   "inbound message:  sender=%s, recip=%s, pid=%X, dcs=%X, msgFlags=%X, udh=%s, "
                   "msg=%s%s%s",
                   s.sender.c_str(), s.recipient.c_str(), s.pid, s.dcs, s.flags, s.udh.c_str(),
                   s.data.c_str(), s.extra.empty() ? "" : ", extraParms=", s.extra.c_str());
}

// Limits, accounting pre-authorisation and credits: 0 or the status to answer.
int32_t Authorise(const Submission& s, const UserFacts& u, const std::string& route,
                  core::Charge* charge) {
  const core::GlobalSettings& g = core::Settings();
  core::Limits limits =
      core::EffectiveLimits(g.default_msg_limit_per_day, g.default_msg_limit_per_month,
                            u.record.MessageLimitPerDay, u.record.MessageLimitPerMonth);
  // When neither effective limit is zero or above, the usage file is never read; otherwise a
  // non-empty text from CheckLimits for one more message refuses the submission.
  if ((limits.per_day >= 0 || limits.per_month >= 0) &&
      !core::CheckLimits(s.user, limits, core::ReadQuotaUsage(s.user), 1).empty())
    return kOverQuota;
  core::Accounting& accounting = core::AccountingCalls();
  if (accounting.configured()) {
    core::AccountingPreAuth pre;
    pre.type = core::kAccountingSmsSend;
    pre.account = s.user;
    pre.recipients = {s.recipient};
    pre.message_count = 1;
    pre.submit_ip = s.peer;
    pre.smsc_route = route;
    pre.sender = s.sender;
    pre.content = ContentView(s.binary, s.pid, s.dcs, s.udh, s.data);
    // Bit 0x02 of the flags stands for a requested receipt, here and in Report.
    pre.receipt_requested = (s.flags & 0x02) != 0;
    std::string rejection;
    // The accounting application's own code becomes the command_status as it is; the rejection
    // text is dropped.
    if (int code = accounting.PreAuthorise(pre, &rejection); code != 0) return code;
  }
  // One message's credit is held in `charge`; WriteSubmission settles it with 1 or 0 once the
  // file's fate is known.
  if (!core::ReserveMessages(s.user, limits, 1, charge).text.empty()) return kOverQuota;
  return 0;
}

void Report(const Submission& s, const std::string& id, std::string* route) {
  core::AccountingEvent e;
  e.type = core::kAccountingSmsSend;
  e.account = s.user;
  e.recipient = s.recipient;
  e.message_id = id;
  e.submit_ip = s.peer;
  e.sender = s.sender;
  e.content = ContentView(s.binary, s.pid, s.dcs, s.udh, s.data);
  e.receipt_requested = (s.flags & 0x02) != 0;
  e.smsc_route = *route;
  std::string chosen;
  core::AccountingCalls().Notify(e, &chosen);
  // An empty answer keeps the route the client gave.
  if (!chosen.empty()) *route = chosen;
}

// Writes one file; its message id, or "" when it could not be created. A
// segment's file is named by `set_number`, shared by the segments of one
// message and by no other message.
std::string WriteOne(const Submission& s, const SubmitExtras& x, core::UserQueueEntry* entry,
                     uint32_t set_number, uint32_t* sequence_out) {
  // Without separate user queues, or with no queue entry, the sequence is 0 and the file goes to
  // the shared outbound directory.
  bool separate = core::Settings().separate_user_queues && !s.user.empty();
  uint32_t sequence = separate && entry ? core::NextSequence(entry) : 0;
  *sequence_out = sequence;
  std::string dir = queue::OutboundQueueDir(separate ? s.user : std::string_view{}, sequence);
  std::string content = SubmissionFileText(s, x);
  std::string path;
  // Only a UDH that ConcatOf reads as a segment header gets a segment file, named by recipient,
  // set number, count and number.
  if (std::optional<Concat> c = ConcatOf(s.udh); c)
    path = queue::CreateSegmentFile(dir, s.recipient, set_number, c->count, c->number,
                                    queue::kRequestExt, content);
  else
    path = queue::CreateMessageFile(dir, queue::kRequestExt, content);
  return path.empty() ? "" : MessageIdOfPath(path);
}

// One message file for one submission (or one segment of a long one); the
// first file written gives the message id.
int32_t WriteSubmission(const Submission& in, uint32_t set_number, std::string* message_id) {
  Submission s = in;
  // A sender longer than 50 characters is cut to its first 50.
  if (s.sender.size() > 50) s.sender.resize(50);
  LogInboundLine(s);
  SubmitExtras x = ReadExtras(s.extra);
  UserFacts u;
  core::UserQueueEntry* entry = nullptr;
  core::Charge charge;
  if (!s.user.empty()) {
    u = LookUp(s.user);
    if (int32_t status = Authorise(s, u, x.route, &charge); status != 0) {
      core::DebugLine(kSource, "User over quota");
      return status;
    }
    entry = core::UserQueueFor(s.user);
    if (u.found && u.record.ForcedSenderAddress[0] != '\0')
      s.sender = core::ApplyForcedSender(s.sender, u.record.ForcedSenderAddress);
  }
  // The id passed is empty because no file exists yet; only the route chosen here is used.
  if (!s.user.empty() && core::AccountingCalls().configured()) {
    // The accounting application may pick the route; ask before writing.
    Report(s, "", &x.route);
  }
  uint32_t sequence = 0;
  std::string id = WriteOne(s, x, entry, set_number, &sequence);
  // Settling comes before the failure check, so a failed write settles zero messages instead of
  // leaving the credit held.
  core::SettleMessages(charge, id.empty() ? 0 : 1);
  if (id.empty()) return kErrorSystem;
  // Only the first part written sets the id; later parts keep it, and a caller-supplied id is
  // never replaced.
  if (message_id->empty()) *message_id = id;
  core::MessageStatus record;
  record.id = id;
  record.account = s.user;
  record.recipient = s.recipient;
  record.sender = s.sender;
  core::RecordSubmitted(record);
  core::LogWeb(s.peer, s.user, id, s.binary ? "Binary" : "Text");
  if (!s.user.empty()) {
    core::LogAccount(s.user, "SMSSubmit", s.recipient, s.sender, id, s.binary ? "Binary" : "Text",
                     ContentView(s.binary, s.pid, s.dcs, s.udh, s.data), "");
  }
  core::AddCounter(core::Counter::kSmsSubmit);
  core::AddCounter(core::Counter::kSmsQSize);
  // The pacing runs after the file is written, so it delays this part's return and the next part.
  if (entry) ThrottleWait(entry);
  return 0;
}

}  // namespace

int32_t SubmitFromClient(const Submission& s, std::string* message_id) {
  const core::GlobalSettings& g = core::Settings();
  std::vector<Submission> parts =
      SplitSubmission(s, g.alt_long_text, g.long_text_dcs, queue::NextConcatReference());
  // SplitSubmission gives no parts for a text needing more than 255 segments; nothing is written
  // or charged then.
  if (parts.empty()) {
    LogInboundLine(s);
    core::DebugLine(kSource, "Message too long: more than 255 segments");
    return kErrorMessageLength;
  }
  uint32_t set_number = 0;
  // A split by the server gets a fresh unique set number. A single part with a client-made concat
  // header is matched by key, e.g. user "a", sender "b", recipient "c" and reference 7 give
  // "a\nb\nc\n7". Otherwise the number stays 0.
  if (parts.size() > 1) {
    set_number = core::NextUniqueId();
  } else if (std::optional<Concat> c = ConcatOf(s.udh); c) {
    // A segment the client split itself: its set is found by who sent it
    // where under which reference.
    std::string key =
        s.user + "\n" + s.sender + "\n" + s.recipient + "\n" + std::to_string(c->reference);
    set_number = queue::SegmentSetNumber(key, c->count, c->number, UnixNow());
  }
  for (const Submission& part : parts) {
    // A refused part ends the loop with its status; earlier parts are already queued and charged.
    if (int32_t status = WriteSubmission(part, set_number, message_id); status != 0) return status;
  }
  return 0;
}

}  // namespace kel::smppserver
