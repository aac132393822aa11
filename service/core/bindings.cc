#include "service/core/bindings.h"

#include <memory>

#include "platform/dynlib.h"
#include "service/core/log.h"
#include "service/core/settings.h"

namespace kel::core {
namespace {

LibraryBindings g_bindings;

struct Loaded {
  DynLib pdulink, emiwire, cdwire, tls;
};
Loaded& Handles() {
  static Loaded* loaded = new Loaded;  // unloaded explicitly at shutdown
  return *loaded;
}

#define ENTRY(lib, name, required) \
  EntryPoint { #name, reinterpret_cast < void**>(&g_bindings.lib.name), required }

bool Bind(DynLib& lib, const char* file, std::span<const EntryPoint> table) {
  std::string problem;
  std::string path = FindBesideExecutable(file);
  if (lib.Load(path, table, &problem)) {
    DebugLinef("main", "Loaded %s", path.c_str());
    return true;
  }
  DebugLinef("main", "%s not available: %s", file, problem.c_str());
  return false;
}

// Protocol libraries take debug mode = Debug and not NoDebugProtocol.
void SetDebugMode(void* entry) {
  if (!entry) return;
  const GlobalSettings& s = Settings();
  reinterpret_cast<void (*)(int)>(entry)(s.debug && !s.no_debug_protocol ? 1 : 0);
}

}  // namespace

const LibraryBindings& Libraries() { return g_bindings; }
LibraryBindings& MutableLibraries() { return g_bindings; }

void BindTlsBridge() {
  if (g_bindings.tls_bound) return;
  const EntryPoint table[] = {
      ENTRY(tls, sslInitSession, true),
      ENTRY(tls, sslAcceptSession, true),
      ENTRY(tls, sslFreeSession, true),
      ENTRY(tls, sslSend, true),
      ENTRY(tls, sslRecv, true),
      ENTRY(tls, sslDataPending, true),
      ENTRY(tls, sslInitLib, true),
      ENTRY(tls, sslTermLib, true),
      ENTRY(tls, sslServerCertExists, true),
      ENTRY(tls, sslSignedCertExists, true),
      ENTRY(tls, sslGenerateCertificate, true),
      ENTRY(tls, sslInitSessionUnverified, false),
  };
  g_bindings.tls_bound = Bind(Handles().tls, kTlsBridgeFile, table);
  g_bindings.tls_available = g_bindings.tls_bound && g_bindings.tls.sslInitLib() != 0;
  g_bindings.tls_server_ready =
      g_bindings.tls_available && g_bindings.tls.sslServerCertExists() != 0;
}

void BindProtocolLibraries() {
  const EntryPoint pdulink[] = {
      ENTRY(pdulink, SMPPSetDebugMode, true),
      ENTRY(pdulink, SMPPBind, true),
      ENTRY(pdulink, SMPPSubmitMessage, true),
      ENTRY(pdulink, SMPPUnbind, true),
      ENTRY(pdulink, SMPPConnect, true),
      ENTRY(pdulink, SMPPErrorText, true),
      ENTRY(pdulink, SMPPEnquireLink, true),
      ENTRY(pdulink, SMPPSetReceiveMessageCallback, true),
      ENTRY(pdulink, SMPPYield, true),
      ENTRY(pdulink, SMPPServerYield, true),
      ENTRY(pdulink, SMPPServerWaitForLogin, true),
      ENTRY(pdulink, SMPPServerAcceptLogin, true),
      ENTRY(pdulink, SMPPServerRejectLogin, true),
      ENTRY(pdulink, SMPPServerSetReceiveMessageCallback, true),
      ENTRY(pdulink, SMPPServerEnquireLink, true),
      ENTRY(pdulink, SMPPServerSubmitMessage, true),
      ENTRY(pdulink, SMPPCheckLinkStatus, true),
      ENTRY(pdulink, SMPPReceiveFromAsyncQ, true),
      ENTRY(pdulink, SMPPSubmitMessageAsync, false),
      ENTRY(pdulink, SMPPServerSetActivityCallback, false),
  };
  g_bindings.pdulink_bound = Bind(Handles().pdulink, kPdulinkFile, pdulink);
  if (g_bindings.pdulink_bound) SetDebugMode(g_bindings.pdulink.SMPPSetDebugMode);

  const EntryPoint emiwire[] = {
      ENTRY(emiwire, UCPSetDebugMode, true),  ENTRY(emiwire, UCPBind, true),
      ENTRY(emiwire, UCPSubmitMessage, true), ENTRY(emiwire, UCPConnect, true),
      ENTRY(emiwire, UCPErrorText, true),     ENTRY(emiwire, UCPSetReceiveMessageCallback, true),
      ENTRY(emiwire, UCPYield, true),         ENTRY(emiwire, UCPCheckLinkStatus, true),
      ENTRY(emiwire, UCPEnquireLink, true),
  };
  g_bindings.emiwire_bound = Bind(Handles().emiwire, kEmiwireFile, emiwire);
  if (g_bindings.emiwire_bound) SetDebugMode(g_bindings.emiwire.UCPSetDebugMode);

  const EntryPoint cdwire[] = {
      ENTRY(cdwire, CIMDSetDebugMode, true),  ENTRY(cdwire, CIMDBind, true),
      ENTRY(cdwire, CIMDSubmitMessage, true), ENTRY(cdwire, CIMDConnect, true),
      ENTRY(cdwire, CIMDErrorText, true),     ENTRY(cdwire, CIMDSetReceiveMessageCallback, true),
      ENTRY(cdwire, CIMDYield, true),         ENTRY(cdwire, CIMDCheckLinkStatus, true),
      ENTRY(cdwire, CIMDEnquireLink, true),   ENTRY(cdwire, CIMDSetReceiveMessageCallbackEx, false),
  };
  g_bindings.cdwire_bound = Bind(Handles().cdwire, kCdwireFile, cdwire);
  if (g_bindings.cdwire_bound) SetDebugMode(g_bindings.cdwire.CIMDSetDebugMode);
}

void UnbindLibraries() {
  Loaded& h = Handles();
  h.pdulink.Unload();
  h.emiwire.Unload();
  h.cdwire.Unload();
  if (g_bindings.tls_available && g_bindings.tls.sslTermLib) g_bindings.tls.sslTermLib();
  h.tls.Unload();
  g_bindings = LibraryBindings{};
}

}  // namespace kel::core
