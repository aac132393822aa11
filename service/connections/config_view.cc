#include "service/connections/config_view.h"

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

std::string IniConfigView::Main(std::string_view key, std::string_view def, size_t limit) const {
  return core::MainKey(key, def, limit);
}

std::string IniConfigView::Connection(std::string_view connection, std::string_view key,
                                      std::string_view def, size_t limit) const {
  return core::ConnectionKey(connection, key, def, limit);
}

bool IniConfigView::HasKey(std::string_view section, std::string_view key) const {
  return userstore::IniGet(userstore::IniFile::kMain, section, key, kAbsent, 1) != kAbsent;
}

bool IniConfigView::ConnectionUp(std::string_view connection) const {
  return ReadConnectionStatus(connection).empty();
}

bool IniConfigView::TlsAvailable() const { return core::Libraries().tls_available; }

}  // namespace kel::connections
