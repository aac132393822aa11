#include "service/connections/config_view.h"

#include <cstdio>

#include "service/connections/status_file.h"
#include "service/core/bindings.h"
#include "service/core/connection_names.h"
#include "service/core/settings.h"
#include "service/core/startup_lists.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

// A default no INI value can hold, to tell an absent key from an empty one.
constexpr std::string_view kAbsent = "\x01";
// Distinct reads (connection, key, default) are few in practice; should
// they grow past this, the cache starts again.
constexpr size_t kMaxCachedValues = 4096;

// The cache's key of one read: its parts joined by NUL, built in a buffer
// of the calling thread (valid until its next request).
std::string_view Request(char kind, std::string_view section, std::string_view key,
                         std::string_view def, size_t limit) {
  thread_local std::string out;
  out.clear();
  out.push_back(kind);
  out.append(section).push_back('\0');
  out.append(key).push_back('\0');
  out.append(def).push_back('\0');
  char digits[24];
  out.append(digits, static_cast<size_t>(snprintf(digits, sizeof digits, "%zu", limit)));
  return out;
}

}  // namespace

std::string ConnectionNameOf(const ConfigView& config, unsigned number) {
  return config.Main("Modem" + std::to_string(number), "", 499);
}

std::vector<std::string> ConnectionNames(const ConfigView& config) {
  std::vector<std::string> names;
  for (unsigned n = 1;; ++n) {
    std::string name = ConnectionNameOf(config, n);
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  return names;
}

IniConfigView::IniConfigView()
    : routes_(RouteTable::Parse(core::Lists().preferred_routing, core::Lists().preferred_sender)) {}

template <typename Read>
std::string IniConfigView::ReadCache::Get(std::string_view request, Read read) {
  // The version is taken before the read: a file changing in between gives
  // a newer version at the next call, which starts the cache again.
  uint64_t version = userstore::IniVersion(userstore::IniFile::kMain);
  {
    std::lock_guard lock(mu_);
    if (valid_ && version_ == version) {
      auto it = values_.find(request);
      if (it != values_.end()) return it->second;
    }
  }
  std::string value = read();
  std::lock_guard lock(mu_);
  if (!valid_ || version_ != version || values_.size() >= kMaxCachedValues) {
    values_.clear();
    valid_ = true;
    version_ = version;
  }
  values_.emplace(request, value);
  return value;
}

uint64_t IniConfigView::Version() const { return userstore::IniVersion(userstore::IniFile::kMain); }

std::string IniConfigView::Main(std::string_view key, std::string_view def, size_t limit) const {
  return cache_.Get(Request('M', "", key, def, limit),
                    [&] { return core::MainKey(key, def, limit); });
}

std::string IniConfigView::Connection(std::string_view connection, std::string_view key,
                                      std::string_view def, size_t limit) const {
  return cache_.Get(Request('C', connection, key, def, limit),
                    [&] { return core::ConnectionKey(connection, key, def, limit); });
}

bool IniConfigView::HasKey(std::string_view section, std::string_view key) const {
  return cache_.Get(Request('H', section, key, "", 1), [&] {
    return userstore::IniGet(userstore::IniFile::kMain, section, key, kAbsent, 1);
  }) != kAbsent;
}

bool IniConfigView::ConnectionUp(std::string_view connection) const {
  return ReadConnectionStatus(connection).empty();
}

bool IniConfigView::TlsAvailable() const { return core::Libraries().tls_available; }

}  // namespace kel::connections
