#include "service/core/bindings.h"

#include "service/core/log.h"
#include "service/core/settings.h"

namespace kel::core {
namespace {

LibraryBindings g_bindings;

struct Loaded {
  DynLib pdulink, emiwire, cdwire, tls, sqlstore;
};
Loaded& Handles() {
  static Loaded* loaded = new Loaded;  // unloaded explicitly at shutdown
  return *loaded;
}

template <typename Api>
bool Bind(DynLib& lib, Api* api) {
  std::string path, problem;
  if (BindLibrary(&lib, api, &path, &problem)) {
    DebugLinef("main", "Loaded %s", path.c_str());
    return true;
  }
  DebugLinef("main", "%s not available: %s", Api::kFile, problem.c_str());
  return false;
}

// Protocol libraries take debug mode = Debug and not NoDebugProtocol.
template <typename Fn>
void SetDebugMode(Fn entry) {
  if (!entry) return;
  const GlobalSettings& s = Settings();
  (void)entry(s.debug && !s.no_debug_protocol ? 1 : 0);
}

}  // namespace

const LibraryBindings& Libraries() { return g_bindings; }

void BindTlsBridge() {
  if (g_bindings.tls_bound) return;
  g_bindings.tls_bound = Bind(Handles().tls, &g_bindings.tls);
  g_bindings.tls_available = g_bindings.tls_bound && g_bindings.tls.sslInitLib() != 0;
  g_bindings.tls_server_ready =
      g_bindings.tls_available && g_bindings.tls.sslServerCertExists() != 0;
}

void BindProtocolLibraries() {
  g_bindings.pdulink_bound = Bind(Handles().pdulink, &g_bindings.pdulink);
  if (g_bindings.pdulink_bound) SetDebugMode(g_bindings.pdulink.SMPPSetDebugMode);
  g_bindings.emiwire_bound = Bind(Handles().emiwire, &g_bindings.emiwire);
  if (g_bindings.emiwire_bound) SetDebugMode(g_bindings.emiwire.UCPSetDebugMode);
  g_bindings.cdwire_bound = Bind(Handles().cdwire, &g_bindings.cdwire);
  if (g_bindings.cdwire_bound) SetDebugMode(g_bindings.cdwire.CIMDSetDebugMode);
}

bool BindSqlStore(std::string* problem) {
  std::string path;
  g_bindings.sqlstore_bound =
      BindLibrary(&Handles().sqlstore, &g_bindings.sqlstore, &path, problem);
  if (g_bindings.sqlstore_bound) DebugLinef("main", "Loaded %s", path.c_str());
  return g_bindings.sqlstore_bound;
}

void UnbindLibraries() {
  Loaded& h = Handles();
  h.sqlstore.Unload();
  h.pdulink.Unload();
  h.emiwire.Unload();
  h.cdwire.Unload();
  if (g_bindings.tls_available && g_bindings.tls.sslTermLib) g_bindings.tls.sslTermLib();
  h.tls.Unload();
  g_bindings = LibraryBindings{};
}

}  // namespace kel::core
