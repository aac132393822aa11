#include "service/inbound/recombine.h"

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/inbound/local_delivery.h"
#include "service/queue/queue.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "RecombineSARMessages";
constexpr int64_t kGiveUpSeconds = 30 * 60;
constexpr uint32_t kMaxCount = 255;
// How often a pass reads the whole directory again (segment files written by
// anything but ParkSegment, or left from before a restart, are found then).
constexpr int64_t kRescanSeconds = 10 * 60;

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

// "sender-REF-count": what the segment names of one set share.
std::string StemOf(const SegmentKey& k) {
  std::string name = NameOf(k, 0);
  return name.substr(0, name.size() - 6);  // "-0.SAR"
}

bool Valid(const SegmentKey& k) {
  return k.count != 0 && k.number != 0 && k.count <= kMaxCount && k.number <= k.count;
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

// Claims the segments of one set into *files (a missing part left
// unclaimed); false while it is incomplete and not given up, while another
// thread holds one of its files, or when none of them is left. Giving up
// claims what has arrived and creates nothing for the missing parts.
// Only the parts in `present` are looked for when giving up (a part that
// arrives unnoticed is found by the next rescan as a set of its own).
bool ClaimSet(const std::string& dir, const SegmentKey& k, bool give_up,
              const std::bitset<256>& present, std::vector<fs::ClaimedFile>* files) {
  files->resize(k.count);
  uint32_t missing = 0;
  for (uint32_t n = 1; n <= k.count; ++n) {
    if (give_up && !present.test(n)) {
      ++missing;
      continue;
    }
    fs::ClaimState state = fs::ClaimedFile::Claim(dir + NameOf(k, n), &(*files)[n - 1]);
    if (state == fs::ClaimState::kClaimed) continue;
    if (state == fs::ClaimState::kBusy || !give_up) return false;
    ++missing;
  }
  if (missing == k.count) return false;
  if (missing != 0)
    core::DebugLinef(kSource, "Stopped waiting for %s%s-*.SAR, %u of %u parts missing", dir.c_str(),
                     StemOf(k).c_str(), missing, k.count);
  return true;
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

// A set for the pass (or a parker) to join.
struct Work {
  SegmentKey key;
  bool give_up = false;
  std::bitset<256> parts;  // the parts known to have arrived
};

// Joins one set, after giving up on its missing parts when `give_up`; true
// when the message was created. Joins run one at a time (the pass and a
// parker giving up a set to stay within the bounds).
std::mutex g_join_mu;

bool JoinSet(const std::string& dir, const SegmentKey& k, bool give_up,
             const std::bitset<256>& present) {
  std::lock_guard<std::mutex> lock(g_join_mu);
  std::vector<fs::ClaimedFile> files;
  if (!ClaimSet(dir, k, give_up, present, &files)) return false;
  std::vector<queue::SmsMessage> parts;
  for (const fs::ClaimedFile& f : files) {
    std::string text;
    if (f.held()) (void)f.ReadAll(&text);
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
  for (fs::ClaimedFile& f : files)
    if (f.held()) (void)f.Complete();
  core::AddCounter(core::Counter::kSmsInQSize);
  core::AddCounter(core::Counter::kSmsReceived);
  return true;
}

// The sets waiting in the inbound queue, kept in memory so that a pass looks
// only at the sets that changed or ran out of time, and so that parking can
// keep their number within "LongMessageMaxWaiting" and
// "LongMessageMaxWaitingPerSender". Rebuilt from the directory on the first
// pass and every kRescanSeconds.
struct WaitingSet {
  SegmentKey key;  // number unused
  int64_t since = 0;
  std::bitset<256> parts;
};

class WaitingSets {
 public:
  // Records a parked segment; when its set is new and a bound is exceeded,
  // removes and returns the set to give up on.
  std::optional<Work> Parked(const std::string& dir, const SegmentKey& k, int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    Use(dir);
    std::string stem = StemOf(k);
    changed_.insert(stem);
    auto [it, added] = sets_.try_emplace(stem);
    it->second.parts.set(k.number & 0xFF);
    if (!added) return std::nullopt;
    it->second.key = k;
    it->second.since = now;
    by_age_.insert({now, stem});
    ++per_sender_[k.sender];
    return OverBound(k.sender);
  }

  // The sets a pass must look at: every one after a rescan, else the changed
  // ones and the overdue ones (given up); complete ones are left in the
  // index until Forget.
  std::vector<Work> TakeWork(const std::string& dir, int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Work> work;
    if (Use(dir) || now - last_rescan_ >= kRescanSeconds || now < last_rescan_) {
      Rescan(now);
      // Sets found on disk may exceed the bounds (a restart with lower ones).
      for (std::optional<Work> over; (over = OverBound(""));) work.push_back(*over);
    }
    std::set<std::string> todo;
    todo.swap(changed_);
    for (auto it = by_age_.begin(); it != by_age_.end() && it->first < now - kGiveUpSeconds; ++it)
      todo.insert(it->second);
    for (const std::string& stem : todo) {
      auto it = sets_.find(stem);
      if (it == sets_.end()) continue;
      const WaitingSet& s = it->second;
      bool complete = s.parts.count() >= s.key.count;
      bool overdue = s.since < now - kGiveUpSeconds;
      if (complete || overdue) work.push_back({s.key, overdue, s.parts});
    }
    return work;
  }

  // A set that was joined, or whose files are gone.
  void Forget(const SegmentKey& k) {
    std::lock_guard<std::mutex> lock(mu_);
    Remove(StemOf(k));
  }

  // A set that could not be joined now (a file held elsewhere): next pass.
  void Retry(const SegmentKey& k) {
    std::lock_guard<std::mutex> lock(mu_);
    changed_.insert(StemOf(k));
  }

 private:
  // Switches to `dir` (tests and a changed configuration use another data
  // root); true when the index must be read from it.
  bool Use(const std::string& dir) {
    if (dir == dir_) return false;
    dir_ = dir;
    sets_.clear();
    by_age_.clear();
    per_sender_.clear();
    changed_.clear();
    last_rescan_ = 0;
    return true;
  }

  void Rescan(int64_t now) {
    last_rescan_ = now;
    std::map<std::string, WaitingSet> found;
    for (const std::string& name : queue::SortedEntries(dir_, "*.SAR", fs::EntryKind::kFile)) {
      std::optional<SegmentKey> k = ParseName(name);
      if (!k || !Valid(*k)) {
        SetAside(dir_, name);
        continue;
      }
      std::string stem = StemOf(*k);
      auto [it, added] = found.try_emplace(stem);
      it->second.parts.set(k->number);
      if (!added) continue;
      it->second.key = *k;
      auto known = sets_.find(stem);
      int64_t written = now;
      if (known != sets_.end()) {
        written = known->second.since;
      } else {
        (void)fs::ModifyTime(dir_ + name, &written);
      }
      it->second.since = written;
    }
    for (auto& [stem, set] : found) {
      auto known = sets_.find(stem);
      if (known == sets_.end() || known->second.parts != set.parts) changed_.insert(stem);
    }
    sets_.swap(found);
    by_age_.clear();
    per_sender_.clear();
    for (const auto& [stem, set] : sets_) {
      by_age_.insert({set.since, stem});
      ++per_sender_[set.key.sender];
    }
  }

  // The oldest set to give up when `sender` (or, with "", any sender) has
  // more sets than allowed or there are more in all; it leaves the index.
  std::optional<Work> OverBound(const std::string& sender) {
    const core::GlobalSettings& g = core::Settings();
    bool sender_over =
        !sender.empty() && per_sender_[sender] > g.long_message_max_waiting_per_sender;
    if (!sender_over && sets_.size() <= g.long_message_max_waiting) {
      if (!sender.empty() || sets_.empty()) return std::nullopt;
      // A pass checks every sender: the one with the most sets decides.
      auto worst = per_sender_.begin();
      for (auto it = per_sender_.begin(); it != per_sender_.end(); ++it)
        if (it->second > worst->second) worst = it;
      if (worst == per_sender_.end() || worst->second <= g.long_message_max_waiting_per_sender)
        return std::nullopt;
      return OverBound(worst->first);
    }
    for (const auto& [since, stem] : by_age_) {
      const WaitingSet& s = sets_.at(stem);
      if (sender_over && s.key.sender != sender) continue;
      Work w{s.key, true, s.parts};
      core::DebugLinef(kSource, "%u long messages waiting%s%s, giving up the oldest",
                       static_cast<unsigned>(sender_over ? per_sender_[sender] : sets_.size()),
                       sender_over ? " from " : "", sender_over ? sender.c_str() : "");
      Remove(stem);
      return w;
    }
    return std::nullopt;
  }

  void Remove(const std::string& stem) {
    auto it = sets_.find(stem);
    if (it == sets_.end()) return;
    by_age_.erase({it->second.since, stem});
    if (--per_sender_[it->second.key.sender] == 0) per_sender_.erase(it->second.key.sender);
    sets_.erase(it);
  }

  std::mutex mu_;
  std::string dir_;                                   // guarded by mu_
  std::map<std::string, WaitingSet> sets_;            // guarded by mu_; by stem
  std::set<std::pair<int64_t, std::string>> by_age_;  // guarded by mu_
  std::map<std::string, uint32_t> per_sender_;        // guarded by mu_
  std::set<std::string> changed_;                     // guarded by mu_
  int64_t last_rescan_ = 0;                           // guarded by mu_
};

WaitingSets& Waiting() {
  static WaitingSets* w = new WaitingSets;
  return *w;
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
  std::string name = SegmentName(sender, udh);
  std::string path = dir + name;
  Status error;
  fs::PublishResult r = fs::PublishNew(path, content, &error);
  if (r == fs::PublishResult::kError && fs::MakeDirs(dir).ok())
    r = fs::PublishNew(path, content, &error);
  if (r == fs::PublishResult::kExists) return ParkResult::kDuplicate;
  if (r != fs::PublishResult::kPublished) {
    core::DebugLinef("ThreadProcessInboundSMS", "Unable to create %s: %s", path.c_str(),
                     error.message().c_str());
    return ParkResult::kFailed;
  }
  std::optional<SegmentKey> k = ParseName(name);
  if (!k || !Valid(*k)) {
    SetAside(dir, name);  // a count or number no set can have
  } else {
    if (std::optional<Work> oldest = Waiting().Parked(dir, *k, UnixNow()); oldest) {
      // Not joined now (a file held elsewhere): the next rescan finds it.
      (void)JoinSet(dir, oldest->key, true, oldest->parts);
    }
  }
  return ParkResult::kParked;
}

size_t RecombineSARMessages(int64_t now) {
  std::string dir = core::InboundDir();
  size_t created = 0;
  for (const Work& w : Waiting().TakeWork(dir, now)) {
    if (core::StopRequested()) {
      Waiting().Retry(w.key);
      continue;
    }
    if (JoinSet(dir, w.key, w.give_up, w.parts)) {
      ++created;
      Waiting().Forget(w.key);
    } else if (w.give_up) {
      Waiting().Forget(w.key);  // nothing of it is left, or the next rescan finds it
    } else {
      Waiting().Retry(w.key);
    }
  }
  return created;
}

}  // namespace kel::inbound
