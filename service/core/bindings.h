// The libraries the service loads by name: libpdulink.so (SMPP),
// libemiwire.so (UCP/EMI), libcdwire.so (CIMD2) and libtlsbridge.so (TLS).
//
// Each is looked for beside the program and in ../lib, and bound from a table
// of entry-point names. A library that is absent or lacks one required entry
// point is unloaded and its protocol is simply unavailable; the connection
// threads that need it report that themselves. Bound once at start-up before
// the worker threads exist; read-only afterwards.
#pragma once

#include <string>

#include "bridges/tlsbridge/tlsbridge.h"

namespace kel::core {

// Entry points by name; a null slot means not bound. Typed calls cast them to
// the prototypes of the library's export header.
struct PdulinkEntries {
  void* SMPPSetDebugMode = nullptr;
  void* SMPPBind = nullptr;
  void* SMPPSubmitMessage = nullptr;
  void* SMPPUnbind = nullptr;
  void* SMPPConnect = nullptr;
  void* SMPPErrorText = nullptr;
  void* SMPPEnquireLink = nullptr;
  void* SMPPSetReceiveMessageCallback = nullptr;
  void* SMPPYield = nullptr;
  void* SMPPServerYield = nullptr;
  void* SMPPServerWaitForLogin = nullptr;
  void* SMPPServerAcceptLogin = nullptr;
  void* SMPPServerRejectLogin = nullptr;
  void* SMPPServerSetReceiveMessageCallback = nullptr;
  void* SMPPServerEnquireLink = nullptr;
  void* SMPPServerSubmitMessage = nullptr;
  void* SMPPCheckLinkStatus = nullptr;
  void* SMPPReceiveFromAsyncQ = nullptr;
  void* SMPPSubmitMessageAsync = nullptr;         // optional
  void* SMPPServerSetActivityCallback = nullptr;  // optional
};

struct EmiwireEntries {
  void* UCPSetDebugMode = nullptr;
  void* UCPBind = nullptr;
  void* UCPSubmitMessage = nullptr;
  void* UCPConnect = nullptr;
  void* UCPErrorText = nullptr;
  void* UCPSetReceiveMessageCallback = nullptr;
  void* UCPYield = nullptr;
  void* UCPCheckLinkStatus = nullptr;
  void* UCPEnquireLink = nullptr;
};

struct CdwireEntries {
  void* CIMDSetDebugMode = nullptr;
  void* CIMDBind = nullptr;
  void* CIMDSubmitMessage = nullptr;
  void* CIMDConnect = nullptr;
  void* CIMDErrorText = nullptr;
  void* CIMDSetReceiveMessageCallback = nullptr;
  void* CIMDYield = nullptr;
  void* CIMDCheckLinkStatus = nullptr;
  void* CIMDEnquireLink = nullptr;
  void* CIMDSetReceiveMessageCallbackEx = nullptr;  // optional
};

struct TlsEntries {
  decltype(&::sslInitSession) sslInitSession = nullptr;
  decltype(&::sslInitSessionUnverified) sslInitSessionUnverified = nullptr;  // optional
  decltype(&::sslAcceptSession) sslAcceptSession = nullptr;
  decltype(&::sslFreeSession) sslFreeSession = nullptr;
  decltype(&::sslSend) sslSend = nullptr;
  decltype(&::sslRecv) sslRecv = nullptr;
  decltype(&::sslDataPending) sslDataPending = nullptr;
  decltype(&::sslInitLib) sslInitLib = nullptr;
  decltype(&::sslTermLib) sslTermLib = nullptr;
  decltype(&::sslServerCertExists) sslServerCertExists = nullptr;
  decltype(&::sslSignedCertExists) sslSignedCertExists = nullptr;
  decltype(&::sslGenerateCertificate) sslGenerateCertificate = nullptr;
};

struct LibraryBindings {
  PdulinkEntries pdulink;
  EmiwireEntries emiwire;
  CdwireEntries cdwire;
  TlsEntries tls;
  bool pdulink_bound = false;
  bool emiwire_bound = false;
  bool cdwire_bound = false;
  bool tls_bound = false;
  bool tls_available = false;     // bound and sslInitLib() != 0
  bool tls_server_ready = false;  // available and sslServerCertExists() != 0
};

const LibraryBindings& Libraries();
LibraryBindings& MutableLibraries();

// Start-up step 9: bind the TLS bridge once.
void BindTlsBridge();
// Start-up step 11: libpdulink.so, libemiwire.so, libcdwire.so in that order;
// each bound library gets SetDebugMode(Debug and not NoDebugProtocol).
void BindProtocolLibraries();
// Unloads everything (shutdown).
void UnbindLibraries();

// File names of the libraries.
inline constexpr const char* kPdulinkFile = "libpdulink.so";
inline constexpr const char* kEmiwireFile = "libemiwire.so";
inline constexpr const char* kCdwireFile = "libcdwire.so";
inline constexpr const char* kTlsBridgeFile = "libtlsbridge.so";

}  // namespace kel::core
