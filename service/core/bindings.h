// The libraries the service loads by name: libpdulink.so (SMPP),
// libemiwire.so (UCP/EMI), libcdwire.so (CIMD2), libtlsbridge.so (TLS) and,
// when a shared id store is configured, libsqlstore.so (shared_store.h).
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
#include <string>

#include "bridges/cdwire/cdwire_api.h"
#include "bridges/emiwire/emiwire_api.h"
#include "bridges/sqlstore/sqlstore_api.h"
#include "bridges/tlsbridge/tlsbridge_api.h"
#include "pdulink/pdulink_api.h"
#include "platform/dynlib.h"
#include "service/core/connection_kinds.h"

namespace kel::core {

using EmiwireApi = emi::EmiwireApi;

struct LibraryBindings {
  smpp::PdulinkApi pdulink;
  EmiwireApi emiwire;
  CdwireApi cdwire;
  TlsBridgeApi tls;
  SqlStoreApi sqlstore;
  // Indexed by ProtocolLibrary; kNone (built in) always reads as bound.
  std::array<bool, kProtocolLibraryCount> protocol_bound{};
  bool Bound(ProtocolLibrary library) const {
    return library == ProtocolLibrary::kNone || protocol_bound[static_cast<size_t>(library)];
  }
  bool tls_bound = false;
  bool sqlstore_bound = false;
  bool tls_available = false;     // bound and sslInitLib() != 0
  bool tls_server_ready = false;  // available and sslServerCertExists() != 0
};

const LibraryBindings& Libraries();

// Binds the TLS bridge once (before the listeners that offer TLS open).
void BindTlsBridge();
// The protocol libraries in ProtocolLibrary order (libpdulink.so,
// libemiwire.so, libcdwire.so); each bound library gets
// SetDebugMode(Debug and not NoDebugProtocol).
void BindProtocolLibraries();
// libsqlstore.so; false with *problem when it is absent or incomplete.
bool BindSqlStore(std::string* problem);
// Unloads everything (shutdown).
void UnbindLibraries();

}  // namespace kel::core
