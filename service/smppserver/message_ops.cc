// cancel_sm and replace_sm: a message of the client's own that has not left
// the gateway. Every file of the message is claimed first (the claim of the
// connection threads, queue_claim.h), so no connection sends one of them
// while it is withdrawn or rewritten, and the delay mover does not move it
// meanwhile; a file that another holder has claimed is on its way out, and
// the request is refused. Nothing is changed until every file is held.
#include <optional>
#include <vector>

#include "charset/cp1252.h"
#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/account_log.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/status_records.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_claim.h"
#include "service/queue/queue_dirs.h"
#include "service/queue/queue_files.h"
#include "service/queue/queue_walk.h"
#include "service/smppserver/message_index.h"
#include "service/smppserver/smpp_server.h"
#include "service/smppserver/submit_text.h"

namespace kel::smppserver {
namespace {

constexpr const char* kSource = "SMPPServerReceiveMessageCallback";
constexpr int32_t kCancelFailed = 0x11;   // ESME_RCANCELFAIL
constexpr int32_t kReplaceFailed = 0x13;  // ESME_RREPLACEFAIL

// One claimed file of the message.
struct Held {
  fs::ClaimedFile file;
  std::string relative;   // below the queue root, as indexed
  bool released = false;  // in the outbound queue proper, not the delay tree
  std::string text;
  queue::SmsMessage message;
};

struct Claimed {
  IndexedMessage entry;
  std::vector<Held> files;
};

bool Counted(const Held& h) {
  std::string_view dir = queue::UndelayedPath(h.relative);
  size_t slash = dir.find('/');
  return h.released &&
         (slash == std::string_view::npos || !queue::IsMmsSubQueue(dir.substr(0, slash)));
}

// Claims every waiting file of the user's message `r.message_id` (only the
// one for r.recipient when that is given): 0, or `refusal` with a debug line.
int32_t ClaimMessage(const MessageRequest& r, std::string_view what, int32_t refusal,
                     Claimed* out) {
  auto refuse = [&](std::string_view why) {
    core::DebugLinef(kSource, "%.*s of message %s for %s refused: %.*s",
                     static_cast<int>(what.size()), what.data(), r.message_id.c_str(),
                     r.user.c_str(), static_cast<int>(why.size()), why.data());
    return refusal;
  };
  std::optional<IndexedMessage> entry = FindIndexedMessage(r.message_id, r.user);
  // Unknown and another account's ids are refused alike: an id that is not
  // the client's own tells it nothing.
  if (!entry || r.user.empty() || !EqualsNoCase(entry->account, r.user))
    return refuse("not a message of this account");
  for (const std::string& relative : entry->files) {
    Held h;
    h.relative = relative;
    fs::ClaimState state = queue::ClaimQueuedMessage(relative, &h.file, &h.released);
    if (state == fs::ClaimState::kGone) continue;
    if (state != fs::ClaimState::kClaimed) return refuse("it is being sent");
    if (!h.file.ReadAll(&h.text).ok()) return refuse("its queue file cannot be read");
    h.message = queue::ParseMessage(h.text);
    if (!r.recipient.empty() && h.message.phone_number != r.recipient) continue;
    out->files.push_back(std::move(h));
  }
  if (out->files.empty()) return refuse("it has left the gateway");
  out->entry = std::move(*entry);
  return 0;
}

void LogAction(const MessageRequest& r, std::string_view action, const queue::SmsMessage& m) {
  core::LogAccount(r.user, action, m.phone_number, m.sender, r.message_id,
                   m.binary ? "Binary" : "Text", m.content(), "");
}

// The replacement body in the form of the message's own Data: hex for a
// binary message, else the octets read in the message's alphabet.
std::string NewData(const queue::SmsMessage& m, const std::string& hex) {
  if (m.binary) return ToUpperAscii(hex);
  std::string octets;
  gsm::AppendHexDecoded(hex, &octets);
  if (gsm::IsUcs2Coding(m.dcs)) return gsm::Ucs2ToUtf8(octets);
  if (gsm::IsGsmDefaultCoding(m.dcs)) return gsm::GsmToUtf8(octets);
  return gsm::Utf8FromCp1252(octets);
}

// The text of a replaced file: the message section rebuilt, the record of
// earlier attempts kept.
std::string ReplacedText(const Held& h, const queue::SmsMessage& m) {
  std::string text = queue::MessageFileBuilder(queue::MessageKind::kOutbound).Fields(m).Take();
  text.append(h.text.substr(queue::ErrorDetailOffset(h.text)));
  return text;
}

constexpr uint32_t kReceiptFlags =
    queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested;

}  // namespace

int32_t CancelFromClient(const MessageRequest& r) {
  Claimed c;
  if (int32_t status = ClaimMessage(r, "Cancel", kCancelFailed, &c); status != 0) return status;
  for (Held& h : c.files) {
    if (!queue::CompleteMessage(&h.file).ok()) continue;
    if (Counted(h)) core::SubtractCounter(core::Counter::kSmsQSize);
    LogAction(r, "SMSCancel", h.message);
  }
  // A message with nothing left waiting is remembered as withdrawn for
  // query_sm, which reports it as deleted, and its status record ends (the
  // states have no "cancelled": the gateway will never send it). One
  // recipient of several withdrawn changes neither.
  if (!AnyFileWaiting(c.entry)) {
    c.entry.cancelled_at = UnixNow();
    (void)SaveIndexedMessage(r.message_id, c.entry);
    core::RecordSendFailure(r.message_id, "", "cancelled by the client", core::SendEnd::kFailed);
  }
  core::DebugLinef(kSource, "Message %s cancelled for %s", r.message_id.c_str(), r.user.c_str());
  return 0;
}

int32_t ReplaceFromClient(const MessageRequest& r) {
  Claimed c;
  if (int32_t status = ClaimMessage(r, "Replace", kReplaceFailed, &c); status != 0) return status;
  SubmitExtras x = ReadExtras(r.extra);
  const core::GlobalSettings& g = core::Settings();
  // Every file is checked before any is changed.
  std::vector<queue::SmsMessage> replaced;
  for (const Held& h : c.files) {
    queue::SmsMessage m = h.message;
    if (ConcatOf(m.udh)) {
      core::DebugLinef(kSource, "Replace of message %s refused: a long message cannot be replaced",
                       r.message_id.c_str());
      return kReplaceFailed;
    }
    m.data = NewData(m, r.body_hex);
    Submission probe;
    probe.binary = m.binary;
    probe.pid = m.pid;
    probe.dcs = m.dcs;
    probe.udh = m.udh;
    probe.data = m.data;
    if (SplitSubmission(probe, g.alt_long_text, g.long_text_dcs, 0).size() != 1) {
      core::DebugLinef(kSource,
                       "Replace of message %s refused: the new text needs more than one "
                       "message",
                       r.message_id.c_str());
      return kErrorMessageLength;
    }
    m.option_flags = (m.option_flags & ~kReceiptFlags) | (r.flags & kReceiptFlags);
    if (!x.validity.empty()) m.validity = x.validity;
    m.message_id = r.message_id;
    replaced.push_back(std::move(m));
  }
  bool moved = false;
  for (size_t i = 0; i < c.files.size(); ++i) {
    Held& h = c.files[i];
    std::string text = ReplacedText(h, replaced[i]);
    if (x.delay_until.year == 0) {
      if (Status st = h.file.Rewrite(text); !st.ok())
        core::DebugLine(kSource, "Unable to replace " + h.relative + ": " + st.message());
    } else {
      // A new time moves the message: the new file is published in the
      // delay tree (or the queue, for a time that has come) before the old
      // one goes, so a failure loses nothing.
      std::string_view undelayed = queue::UndelayedPath(h.relative);
      std::string sub(undelayed.substr(0, undelayed.rfind('/') + 1));
      std::string dir = queue::OutboundQueueDirIn(core::QueueDir(), "", 0, x.delay_until) + sub;
      std::string path = queue::CreateMessageFile(dir, queue::kRequestExt, text);
      if (path.empty()) {
        core::DebugLine(kSource, "Unable to reschedule " + h.relative);
        continue;
      }
      (void)queue::CompleteMessage(&h.file);
      bool delayed =
          queue::UndelayedPath(QueueRelativePath(path)).size() != QueueRelativePath(path).size();
      if (Counted(h) && delayed) core::SubtractCounter(core::Counter::kSmsQSize);
      if (!h.released && !delayed) core::AddCounter(core::Counter::kSmsQSize);
      for (std::string& f : c.entry.files)
        if (f == h.relative) f = QueueRelativePath(path);
      moved = true;
    }
    LogAction(r, "SMSReplace", replaced[i]);
  }
  if (moved) (void)SaveIndexedMessage(r.message_id, c.entry);
  core::DebugLinef(kSource, "Message %s replaced for %s", r.message_id.c_str(), r.user.c_str());
  return 0;
}

}  // namespace kel::smppserver
