/*
 * Holds the process-wide binding tables and the library handles behind them. The TLS, protocol and
 * sqlstore binders each load a library into its typed table and record whether it bound. The
 * protocol libraries are driven by a constant row table in ProtocolLibrary order, checked at
 * compile time, whose bind functions also set each library's debug mode. UnbindLibraries unloads
 * everything and resets the tables to their defaults.
 */
#include "service/core/bindings.h"

#include "service/core/log.h"
#include "service/core/settings.h"

namespace kel::core {
namespace {

LibraryBindings g_bindings;

struct Loaded {
  std::array<DynLib, kProtocolLibraryCount> protocol;  // by ProtocolLibrary
  DynLib tls, sqlstore;
};
Loaded& Handles() {
  // Never freed, so no destructor unloads the libraries at exit; UnbindLibraries does that.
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
  // A library without the entry point is left at its own default.
  if (!entry) return;
  const GlobalSettings& s = Settings();
  (void)entry(s.debug && !s.no_debug_protocol ? 1 : 0);
}

// Binds one protocol library into its typed table and sets its debug mode.
template <auto kApi, auto kSetDebugMode>
bool BindProtocol(DynLib& lib) {
  // kApi selects the table inside g_bindings; kSetDebugMode selects that table's debug-mode entry.
  auto& api = g_bindings.*kApi;
  if (!Bind(lib, &api)) return false;
  SetDebugMode(api.*kSetDebugMode);
  return true;
}

struct ProtocolRow {
  ProtocolLibrary library;
  bool (*bind)(DynLib& lib);  // null for kNone
};

// Row 0 is kNone with no binder; BindProtocolLibraries skips it.
constexpr ProtocolRow kProtocolRows[kProtocolLibraryCount] = {
    {ProtocolLibrary::kNone, nullptr},
    {ProtocolLibrary::kPdulink,
     BindProtocol<&LibraryBindings::pdulink, &smpp::PdulinkApi::SMPPSetDebugMode>},
    {ProtocolLibrary::kEmiwire,
     BindProtocol<&LibraryBindings::emiwire, &EmiwireApi::UCPSetDebugMode>},
    {ProtocolLibrary::kCdwire,
     BindProtocol<&LibraryBindings::cdwire, &CdwireApi::CIMDSetDebugMode>},
};

constexpr bool EveryLibraryHasItsRow() {
  for (size_t i = 0; i < kProtocolLibraryCount; ++i) {
    // Row i must name library i so that Handles().protocol[i] and protocol_bound[i] refer to the
    // same library.
    if (static_cast<size_t>(kProtocolRows[i].library) != i) return false;
  }
  return true;
}
static_assert(EveryLibraryHasItsRow(),
              "every ProtocolLibrary needs its binding row in kProtocolRows, in enum order");

}  // namespace

const LibraryBindings& Libraries() { return g_bindings; }

void BindTlsBridge() {
  // Once bound this is a no-op; a failed bind is tried again on the next call.
  if (g_bindings.tls_bound) return;
  g_bindings.tls_bound = Bind(Handles().tls, &g_bindings.tls);
  // TLS counts as available only when initialisation returns nonzero, and as server-ready only
  // with a server certificate as well.
  g_bindings.tls_available = g_bindings.tls_bound && g_bindings.tls.sslInitLib() != 0;
  g_bindings.tls_server_ready =
      g_bindings.tls_available && g_bindings.tls.sslServerCertExists() != 0;
}

void BindProtocolLibraries() {
  for (const ProtocolRow& row : kProtocolRows) {
    if (!row.bind) continue;
    size_t i = static_cast<size_t>(row.library);
    g_bindings.protocol_bound[i] = row.bind(Handles().protocol[i]);
  }
}

bool BindSqlStore(std::string* problem) {
  std::string path;
  // A failure here is not logged; the caller gets the problem text.
  g_bindings.sqlstore_bound =
      BindLibrary(&Handles().sqlstore, &g_bindings.sqlstore, &path, problem);
  if (g_bindings.sqlstore_bound) DebugLinef("main", "Loaded %s", path.c_str());
  return g_bindings.sqlstore_bound;
}

void UnbindLibraries() {
  Loaded& h = Handles();
  h.sqlstore.Unload();
  for (DynLib& lib : h.protocol) lib.Unload();
  // Termination is called only when initialisation had succeeded.
  if (g_bindings.tls_available && g_bindings.tls.sslTermLib) g_bindings.tls.sslTermLib();
  h.tls.Unload();
  g_bindings = LibraryBindings{};
}

}  // namespace kel::core
