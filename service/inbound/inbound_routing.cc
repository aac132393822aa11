/*
 * Picks the local user for a message: a name the message carries wins when allowed, or else a
 * routing table is scored line by line. The table is held behind a mutex as a shared pointer and
 * reloaded from the shared SQL store or the main INI file at most every 15 seconds. Each caller
 * therefore keeps a whole snapshot while a reload replaces it.
 */
#include "service/inbound/inbound_routing.h"

#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/connections/wildcard.h"
#include "service/core/paths.h"
#include "service/core/shared_store.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

constexpr std::string_view kServiceType = "service_type=";
constexpr uint32_t kRefreshMs = 15000;

struct Choice {
  std::string user;
  size_t length = 0;
  bool by_service_type = false;
};

struct LineMatch {
  bool excluded = false;
  bool has_service_types = false;
  bool service_type_matched = false;
  bool has_recipients = false;
  // Any match, even of a one-character pattern, gives at least 2, which beats the 0 of a choice
  // made by service type alone.
  size_t longest = 0;  // longest matching recipient pattern + 1; 0 = none
};

LineMatch MatchLine(std::string_view patterns, std::string_view recipient,
                    std::string_view service_type) {
  LineMatch m;
  for (std::string_view raw : Split(patterns, ",")) {
    std::string_view p = TrimBlanks(raw);
    if (p.empty()) continue;
    // A hit on any exclusion drops the whole line, whatever its other patterns match.
    if (p[0] == '!') {
      p.remove_prefix(1);
      bool hit = StartsWithNoCase(p, kServiceType)
                     ? connections::PatternMatch(p.substr(kServiceType.size()), service_type)
                     : connections::PatternMatch(p, recipient);
      if (hit) m.excluded = true;
    } else if (StartsWithNoCase(p, kServiceType)) {
      m.has_service_types = true;
      if (connections::PatternMatch(p.substr(kServiceType.size()), service_type))
        m.service_type_matched = true;
    } else {
      m.has_recipients = true;
      if (connections::PatternMatch(p, recipient) && p.size() + 1 > m.longest)
        m.longest = p.size() + 1;
    }
  }
  return m;
}

struct Cache {
  std::mutex mutex;
  std::shared_ptr<const RoutingLines> lines;  // guarded by mutex
  int64_t file_time = -1;                     // guarded by mutex
  uint32_t checked = 0;                       // guarded by mutex
  bool loaded = false;                        // guarded by mutex
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

std::shared_ptr<const RoutingLines> CurrentLines() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  uint32_t now = TickMs();
  // Within 15 seconds of the last check the snapshot is handed out without touching the store or
  // the file.
  if (c.loaded && TickElapsed(now, c.checked) < kRefreshMs) return c.lines;
  c.checked = now;
  if (core::SharedStoreInUse()) {
    // Kept in the SQL store: read afresh each round; while it cannot be
    // asked the lines last read serve.
    core::RoutingLines lines;
    // A successful read replaces the lines, and a failed one keeps those already loaded; only
    // before any load is the result of a failed read installed anyway.
    if (core::ReadInboundRouting(&lines) || !c.loaded) {
      c.lines = std::make_shared<const RoutingLines>(std::move(lines));
      c.loaded = true;
    }
    return c.lines;
  }
  int64_t time = -1;
  // A missing or unreadable file counts as time -1, so the section is read again when the file
  // disappears or comes back.
  if (!fs::ModifyTime(userstore::IniPath(userstore::IniFile::kMain), &time)) time = -1;
  if (!c.loaded || time != c.file_time) {
    c.lines = std::make_shared<const RoutingLines>(
        userstore::IniSection(userstore::IniFile::kMain, kRoutingSection));
    c.file_time = time;
    c.loaded = true;
  }
  return c.lines;
}

bool AcceptsInbound(std::string_view user) {
  return fs::Exists(core::AccountDir(user) + "RECV.FLG");
}

}  // namespace

// Walks the lines in order, keeping one best choice. Example: line A, whose 4-character recipient
// pattern matches, is chosen with length 5. Line B, with only a matching service_type= pattern, is
// then the first service-type line: it clears A and takes the empty choice with length 0, so B is
// returned.
std::optional<std::string> RouteByTable(const RoutingLines& lines, std::string_view recipient,
                                        std::string_view service_type) {
  Choice best;
  bool service_type_seen = false;
  for (const auto& [user, patterns] : lines) {
    if (user.empty()) continue;
    LineMatch m = MatchLine(patterns, recipient, service_type);
    if (m.excluded || (m.has_service_types && !m.service_type_matched)) continue;
    if (m.has_service_types && !service_type_seen) {
      service_type_seen = true;
      if (!best.by_service_type) best = Choice{};
    }
    // Once a service-type line has matched, lines without service types are skipped entirely.
    if (!m.has_service_types && service_type_seen) continue;
    if (m.has_service_types && !m.has_recipients && best.user.empty()) {
      best = Choice{user, 0, true};
      continue;
    }
    // Strictly greater, so of equal lengths the earlier line keeps the choice.
    if (m.longest > best.length) best = Choice{user, m.longest, m.has_service_types};
  }
  if (best.user.empty()) return std::nullopt;
  return best.user;
}

bool IsReceipt(const queue::SmsMessage& m) {
  // ANDing the three flags keeps only the bits they share.
  constexpr uint32_t kAnyReceipt =
      queue::kFlagReceiptDelivered & queue::kFlagReceiptIntransit & queue::kFlagReceiptFailed;
  return (m.option_flags & kAnyReceipt) != 0;
}

std::optional<std::string> LocalUserOf(const queue::SmsMessage& m) {
  const std::string& named = m.route_to_local_user;
  if (!named.empty()) {
    // Matched without regard to case: "~SMSIN" or "~SMSIN:..." is returned as it stands, with no
    // RECV.FLG check, while "~SMSINX" is handled as an account name.
    if (StartsWithNoCase(named, kInboundUser) &&
        (named.size() == kInboundUser.size() || named[kInboundUser.size()] == ':'))
      return named;
    // A receipt of the account's own message is not an inbound message: it
    // goes to the account that asked for it whether or not it takes inbound
    // messages (RECV.FLG), as the receipt thread sends a resolved one.
    if (IsReceipt(m) || AcceptsInbound(named)) return named;
  }
  std::shared_ptr<const RoutingLines> lines = CurrentLines();
  if (lines->empty()) return std::nullopt;
  return RouteByTable(*lines, m.phone_number, m.service_type);
}

void ForgetRoutingTable() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Clearing `loaded` makes the next lookup reload whatever the 15-second window and the file time
  // say.
  c.loaded = false;
}

}  // namespace kel::inbound
