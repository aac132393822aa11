// The libraries the service loads by name: libpdulink.so (SMPP),
// libemiwire.so (UCP/EMI), libcdwire.so (CIMD2) and libtlsbridge.so (TLS).
//
// Each is bound through its typed binding table (platform/dynlib.h), found by
// the one search rule: beside the program, then in ../lib. A library that is
// absent or lacks one required entry point is unloaded and its protocol is
// simply unavailable; the connection threads that need it report that
// themselves. Bound once at start-up before the worker threads exist;
// read-only afterwards.
#pragma once

#include <array>
#include <cstdint>

#include "bridges/emiwire/emiwire_api.h"
#include "bridges/tlsbridge/tlsbridge_api.h"
#include "pdulink/pdulink_api.h"
#include "platform/dynlib.h"

namespace kel::core {

// Entry points of the UCP and CIMD libraries whose prototypes join with the
// libraries' export headers; nothing calls them before then.
using PendingPrototype = void (*)();
using SetDebugModeFn = int32_t (*)(int32_t flag);

using EmiwireApi = emi::EmiwireApi;

struct CdwireApi {
  static constexpr const char* kFile = "libcdwire.so";
  SetDebugModeFn CIMDSetDebugMode = nullptr;
  PendingPrototype CIMDBind = nullptr;
  PendingPrototype CIMDSubmitMessage = nullptr;
  PendingPrototype CIMDConnect = nullptr;
  PendingPrototype CIMDErrorText = nullptr;
  PendingPrototype CIMDSetReceiveMessageCallback = nullptr;
  PendingPrototype CIMDYield = nullptr;
  PendingPrototype CIMDCheckLinkStatus = nullptr;
  PendingPrototype CIMDEnquireLink = nullptr;
  PendingPrototype CIMDSetReceiveMessageCallbackEx = nullptr;  // optional

  auto Entries() {
    return std::array{
        KEL_ENTRY(CIMDSetDebugMode),  KEL_ENTRY(CIMDBind),
        KEL_ENTRY(CIMDSubmitMessage), KEL_ENTRY(CIMDConnect),
        KEL_ENTRY(CIMDErrorText),     KEL_ENTRY(CIMDSetReceiveMessageCallback),
        KEL_ENTRY(CIMDYield),         KEL_ENTRY(CIMDCheckLinkStatus),
        KEL_ENTRY(CIMDEnquireLink),   KEL_OPTIONAL_ENTRY(CIMDSetReceiveMessageCallbackEx)};
  }
};

struct LibraryBindings {
  smpp::PdulinkApi pdulink;
  EmiwireApi emiwire;
  CdwireApi cdwire;
  TlsBridgeApi tls;
  bool pdulink_bound = false;
  bool emiwire_bound = false;
  bool cdwire_bound = false;
  bool tls_bound = false;
  bool tls_available = false;     // bound and sslInitLib() != 0
  bool tls_server_ready = false;  // available and sslServerCertExists() != 0
};

const LibraryBindings& Libraries();

// Binds the TLS bridge once (before the listeners that offer TLS open).
void BindTlsBridge();
// libpdulink.so, libemiwire.so, libcdwire.so in that order; each bound
// library gets SetDebugMode(Debug and not NoDebugProtocol).
void BindProtocolLibraries();
// Unloads everything (shutdown).
void UnbindLibraries();

}  // namespace kel::core
