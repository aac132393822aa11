// Gives the whole test binary a fresh data root before any test runs, so
// nothing the library writes by default (INI file, debug log) lands in the
// build tree, and removes it at exit.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct FreshRelayHome {
  FreshRelayHome() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kel-pdulink-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) {
      dir = templ;
      setenv("RELAY_HOME", (dir + "/").c_str(), 1);
    }
  }
  ~FreshRelayHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

FreshRelayHome fresh_relay_home;

}  // namespace
