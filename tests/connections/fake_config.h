// A ConfigView over tables, for the pure tests of route selection, settings
// and the backup logic. Keys and section names compare ignoring case, as
// they do in the INI files.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "service/connections/config_view.h"

namespace kel::connections::testing {

// Setters return *this so a test can chain them, and every key, section and connection name is
// lowered with ToLowerAscii both when stored and when looked up, so "Modem1" and "MODEM1" reach
// one entry.
class FakeConfig : public ConfigView {
 public:
  FakeConfig& SetMain(const std::string& key, const std::string& value) {
    main_[ToLowerAscii(key)] = value;
    return *this;
  }
  FakeConfig& Set(const std::string& section, const std::string& key, const std::string& value) {
    sections_[ToLowerAscii(section)][ToLowerAscii(key)] = value;
    return *this;
  }
  // On an unknown section, operator[] leaves an empty section behind, and HasKey still answers
  // false for any key in it.
  FakeConfig& Unset(const std::string& section, const std::string& key) {
    sections_[ToLowerAscii(section)].erase(ToLowerAscii(key));
    return *this;
  }
  // "Modem1", "Modem2", ... in order.
  FakeConfig& SetConnections(const std::vector<std::string>& names) {
    // Numbering starts at 1, so {"A", "B"} gives Modem1=A and Modem2=B; ModemN keys set earlier
    // beyond the new list are kept.
    for (size_t i = 0; i < names.size(); ++i) SetMain("Modem" + std::to_string(i + 1), names[i]);
    return *this;
  }
  FakeConfig& SetRoutes(const std::vector<std::string>& routing,
                        const std::vector<std::string>& senders = {}) {
    // Replaces the whole table, so a second call drops the routes of the first.
    routes_ = RouteTable::Parse(routing, senders);
    return *this;
  }
  // SetDown(name, false) brings a connection back, and erasing a name never marked down does
  // nothing.
  FakeConfig& SetDown(const std::string& connection, bool down = true) {
    if (down)
      down_.insert(ToLowerAscii(connection));
    else
      down_.erase(ToLowerAscii(connection));
    return *this;
  }
  FakeConfig& SetTls(bool available) {
    tls_ = available;
    return *this;
  }

  std::string Main(std::string_view key, std::string_view def, size_t limit) const override {
    auto it = main_.find(ToLowerAscii(key));
    return std::string(CutTo(it == main_.end() ? def : std::string_view(it->second), limit));
  }
  std::string Connection(std::string_view connection, std::string_view key, std::string_view def,
                         size_t limit) const override {
    return Lookup(connection, key, def, limit);
  }
  bool HasKey(std::string_view section, std::string_view key) const override {
    auto s = sections_.find(ToLowerAscii(section));
    return s != sections_.end() && s->second.count(ToLowerAscii(key)) != 0;
  }
  bool ConnectionUp(std::string_view connection) const override {
    // Only names marked by SetDown count as down, so a connection the test never named is up.
    return down_.count(ToLowerAscii(connection)) == 0;
  }
  bool TlsAvailable() const override { return tls_; }
  const RouteTable& Routes() const override { return routes_; }

 private:
  // A missing section or key falls back to def, and both paths pass through CutTo with the same
  // limit, so defaults are capped like stored values.
  std::string Lookup(std::string_view section, std::string_view key, std::string_view def,
                     size_t limit) const {
    auto s = sections_.find(ToLowerAscii(section));
    if (s != sections_.end()) {
      auto k = s->second.find(ToLowerAscii(key));
      if (k != s->second.end()) return std::string(CutTo(k->second, limit));
    }
    return std::string(CutTo(def, limit));
  }

  std::map<std::string, std::string> main_;
  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::set<std::string> down_;
  // TLS is available unless a test calls SetTls(false).
  bool tls_ = true;
  RouteTable routes_;
};

}  // namespace kel::connections::testing
