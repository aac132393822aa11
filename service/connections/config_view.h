// What the connection engine reads from the configuration, behind one small
// interface so that route selection, settings reloads and the backup test
// can be run against a table in tests.
//
// IniConfigView is the real one: [RELAYCFG] and the connection sections of
// RELAYCFG.INI through the user store (which re-reads an edited file within
// a quarter of a second), the start-up routing lists, and the connection
// status files. Reads are thread-safe. Values read from RELAYCFG.INI are
// kept until the user store's version of the file changes, so keys read for
// every message (route checks) cost a lookup, and an edit applies exactly
// when it would when read afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/connections/route_table.h"

namespace kel::connections {

class ConfigView {
 public:
  virtual ~ConfigView() = default;

  // A key of [RELAYCFG]; `def` when the key is absent (an empty value is
  // returned as it is).
  virtual std::string Main(std::string_view key, std::string_view def = "",
                           size_t limit = 4095) const = 0;
  // A key of a connection's section (named as the connection name says).
  virtual std::string Connection(std::string_view connection, std::string_view key,
                                 std::string_view def = "", size_t limit = 4095) const = 0;
  // Whether `key` is present in `section` of RELAYCFG.INI.
  virtual bool HasKey(std::string_view section, std::string_view key) const = 0;
  // The connection status file is absent or empty.
  virtual bool ConnectionUp(std::string_view connection) const = 0;
  // Whether the TLS bridge can be used.
  virtual bool TlsAvailable() const = 0;
  // The preferred-routing and preferred-sender lists, parsed.
  virtual const RouteTable& Routes() const = 0;
  // A number that changes whenever RELAYCFG.INI may read differently; 0 when
  // the view cannot tell, so that callers read afresh every time.
  virtual uint64_t Version() const { return 0; }
};

// The configured connection names: "Modem%u" of [RELAYCFG] for 1, 2, ... up
// to the first empty one.
std::vector<std::string> ConnectionNames(const ConfigView& config);

// The value of "Modem%u" for one number ("" when absent).
std::string ConnectionNameOf(const ConfigView& config, unsigned number);

class IniConfigView : public ConfigView {
 public:
  // Parses the start-up lists as they are now.
  IniConfigView();

  std::string Main(std::string_view key, std::string_view def, size_t limit) const override;
  std::string Connection(std::string_view connection, std::string_view key, std::string_view def,
                         size_t limit) const override;
  bool HasKey(std::string_view section, std::string_view key) const override;
  bool ConnectionUp(std::string_view connection) const override;
  bool TlsAvailable() const override;
  const RouteTable& Routes() const override { return routes_; }
  uint64_t Version() const override;

 private:
  // Values of RELAYCFG.INI by what was asked (kind, section, key, default,
  // limit), valid for one version of the file.
  class ReadCache {
   public:
    template <typename Read>
    std::string Get(std::string_view request, Read read);

   private:
    std::mutex mu_;
    bool valid_ = false;    // guarded by mu_
    uint64_t version_ = 0;  // guarded by mu_
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    // guarded by mu_
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> values_;
  };

  RouteTable routes_;
  mutable ReadCache cache_;
};

}  // namespace kel::connections
