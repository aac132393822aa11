#include "service/inbound/recombine.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/threads.h"
#include "service/inbound/local_delivery.h"
#include "service/queue/queue.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "RecombineSARMessages";
constexpr int64_t kGiveUpSeconds = 30 * 60;
constexpr uint32_t kMaxCount = 255;

struct SegmentKey {
  std::string sender;
  uint32_t reference = 0;
  uint32_t count = 0;
  uint32_t number = 0;
};

bool ParseDecimal(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

std::optional<SegmentKey> ParseName(std::string_view name) {
  if (!EndsWithNoCase(name, ".SAR")) return std::nullopt;
  name.remove_suffix(4);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  SegmentKey k;
  k.sender = std::string(name.substr(0, dash));
  std::vector<std::string_view> parts = Split(name.substr(dash + 1), "-");
  if (parts.size() != 3 || parts[0].empty() || parts[0].size() > 8) return std::nullopt;
  for (char c : parts[0])
    if (!IsHexDigit(c)) return std::nullopt;
  k.reference = ParseLeadingHex(parts[0]);
  if (!ParseDecimal(parts[1], &k.count) || !ParseDecimal(parts[2], &k.number)) return std::nullopt;
  return k;
}

std::string NameOf(const SegmentKey& k, uint32_t number) {
  char tail[48];
  std::snprintf(tail, sizeof tail, "-%X-%u-%u.SAR", k.reference, k.count, number);
  return k.sender + tail;
}

// Keeps a segment that will never be joined as ".SMS" in the kept-copies
// folder.
void SetAside(const std::string& dir, const std::string& name) {
  std::string kept = queue::KeptInboundDir();
  std::string target = kept + name.substr(0, name.size() - 4) + ".SMS";
  Status s = fs::RenameFile(dir + name, target);
  if (!s.ok() && s.code() == ENOENT && fs::MakeDirs(kept).ok())
    (void)fs::RenameFile(dir + name, target);
}

// The claimed segments of one set, or nullopt while it is incomplete.
std::optional<std::vector<fs::ClaimedFile>> ClaimSet(const std::string& dir, const SegmentKey& k,
                                                     bool overdue) {
  std::vector<fs::ClaimedFile> files(k.count);
  for (uint32_t n = 1; n <= k.count; ++n) {
    std::string path = dir + NameOf(k, n);
    fs::ClaimState state = fs::ClaimedFile::Claim(path, &files[n - 1]);
    if (state == fs::ClaimState::kClaimed) continue;
    if (state == fs::ClaimState::kBusy || !overdue) return std::nullopt;
    if (fs::PublishNew(path, "") == fs::PublishResult::kPublished)
      core::DebugLinef(kSource, "Stopped waiting for %s", path.c_str());
    if (fs::ClaimedFile::Claim(path, &files[n - 1]) != fs::ClaimState::kClaimed)
      return std::nullopt;
  }
  return files;
}

// A segment's data as it joins the message: 7-bit data behind a header is
// unpacked into text.
std::string SegmentData(const queue::SmsMessage& m) {
  if (!m.binary || m.udh.empty() || !gsm::IsGsmDefaultCoding(m.dcs)) return m.data;
  UdhInfo udh = ParseUdh(m.udh);
  std::string septets;
  gsm::UnpackSeptetsHex(m.data, gsm::FillPhase(udh.header_octets), &septets);
  return gsm::GsmToUtf8(septets);
}

std::string Hex(uint32_t v, const char* format) {
  char t[16];
  std::snprintf(t, sizeof t, format, v);
  return t;
}

std::string Joined(const SegmentKey& k, const std::vector<queue::SmsMessage>& parts) {
  size_t first = 0;
  while (first < parts.size() && parts[first].kind == queue::MessageKind::kNone) ++first;
  core::DebugLinef(kSource, "First valid segment is %u", static_cast<unsigned>(first + 1));
  queue::SmsMessage head = first < parts.size() ? parts[first] : queue::SmsMessage{};
  UdhInfo udh = ParseUdh(head.udh);
  bool seven_bit = gsm::IsGsmDefaultCoding(head.dcs);
  queue::MessageFileBuilder b(queue::MessageKind::kInbound);
  b.Line("Sender", k.sender);
  if (!head.phone_number.empty()) b.Line("PhoneNumber", head.phone_number);
  if (!head.modem_name.empty()) b.Line("ModemName", head.modem_name);
  if (udh.has_ports)
    b.Line("UDH", "060504" + Hex(udh.destination_port, "%04X") + Hex(udh.source_port, "%04X"));
  if (head.pid != 0) b.Line("pid", Hex(head.pid, "%X"));
  if (head.dcs != 0) b.Line("dcs", Hex(head.dcs, "%X"));
  if (!seven_bit) b.Line("Binary", head.binary ? "1" : "0");
  uint32_t f = head.option_flags;
  b.Flag("ReceiptRequested", f & queue::kFlagReceiptRequested);
  b.Flag("NonDelReceiptRequested", f & queue::kFlagNonDelReceiptRequested);
  WriteReceiptKind(b, head);
  std::string data;
  for (const queue::SmsMessage& p : parts) data += SegmentData(p);
  b.Data(data);
  return b.Take();
}

// Joins one set; true when the message was created.
bool JoinSet(const std::string& dir, const SegmentKey& k, int64_t listed_time, int64_t now) {
  std::optional<std::vector<fs::ClaimedFile>> files =
      ClaimSet(dir, k, listed_time < now - kGiveUpSeconds);
  if (!files) return false;
  std::vector<queue::SmsMessage> parts;
  for (const fs::ClaimedFile& f : *files) {
    std::string text;
    (void)f.ReadAll(&text);
    parts.push_back(queue::ParseMessage(text));
  }
  Status error;
  std::string path = queue::CreateMessageFile(queue::InboundQueueDirForNewFile(),
                                              queue::kInboundExt, Joined(k, parts), &error);
  if (path.empty()) {
    core::DebugLinef(kSource, "Unable to create %s", error.message().c_str());
    return false;
  }
  core::DebugLinef(kSource, "Created %s", path.c_str());
  for (fs::ClaimedFile& f : *files) (void)f.Complete();
  core::AddCounter(core::Counter::kSmsInQSize);
  core::AddCounter(core::Counter::kSmsReceived);
  return true;
}

}  // namespace

std::string SegmentName(std::string_view sender, const UdhInfo& udh) {
  SegmentKey k;
  for (char c : sender) k.sender += (c == '-' || c == '/' || c == '\\' || c == '\0') ? '_' : c;
  if (k.sender.empty() || k.sender[0] == '.') k.sender.insert(0, "_");
  k.reference = udh.reference;
  k.count = udh.count;
  return NameOf(k, udh.number);
}

ParkResult ParkSegment(std::string_view content, std::string_view sender, const UdhInfo& udh) {
  std::string dir = core::InboundDir();
  std::string path = dir + SegmentName(sender, udh);
  Status error;
  fs::PublishResult r = fs::PublishNew(path, content, &error);
  if (r == fs::PublishResult::kError && fs::MakeDirs(dir).ok())
    r = fs::PublishNew(path, content, &error);
  if (r == fs::PublishResult::kPublished) return ParkResult::kParked;
  if (r == fs::PublishResult::kExists) return ParkResult::kDuplicate;
  core::DebugLinef("ThreadProcessInboundSMS", "Unable to create %s: %s", path.c_str(),
                   error.message().c_str());
  return ParkResult::kFailed;
}

size_t RecombineSARMessages(int64_t now) {
  std::string dir = core::InboundDir();
  std::vector<std::string> names = queue::SortedEntries(dir, "*.SAR", fs::EntryKind::kFile);
  std::set<std::string> done;
  size_t created = 0;
  for (const std::string& name : names) {
    if (core::StopRequested()) break;
    std::optional<SegmentKey> k = ParseName(name);
    if (!k || k->count == 0 || k->number == 0 || k->count > kMaxCount || k->number > k->count) {
      SetAside(dir, name);
      continue;
    }
    std::string set = NameOf(*k, 0);
    if (!done.insert(set).second) continue;
    int64_t written = 0;
    if (!fs::ModifyTime(dir + name, &written)) continue;
    if (JoinSet(dir, *k, written, now)) ++created;
  }
  return created;
}

}  // namespace kel::inbound
