// A fresh, empty data root for one benchmark run: the library and the
// service read their settings and write their files through the user
// store, which finds the root in RELAY_HOME. Removed at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "userstore/userstore.h"

namespace kel::bench {

struct FreshDataRoot {
  FreshDataRoot() {
    char templ[] = "/tmp/kel-bench-XXXXXX";
    if (const char* made = mkdtemp(templ)) {
      dir = made;
      setenv("RELAY_HOME", (dir + "/").c_str(), 1);
      SMSIniSetFilename((dir + "/RELAYCFG.INI").c_str());
    }
  }
  ~FreshDataRoot() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

}  // namespace kel::bench
