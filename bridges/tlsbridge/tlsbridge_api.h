// The binding table of libtlsbridge.so, shared by every image that loads it
// by name (relaysvc and libpdulink.so): one typed slot per export of
// tlsbridge.h, all required but sslInitSessionUnverified (platform/dynlib.h).
#pragma once

#include <array>

#include "bridges/tlsbridge/tlsbridge.h"
#include "platform/dynlib.h"

namespace kel {

struct TlsBridgeApi {
  static constexpr const char* kFile = "libtlsbridge.so";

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

  auto Entries() {
    return std::array{
        KEL_ENTRY(sslInitSession),
        KEL_ENTRY(sslAcceptSession),
        KEL_ENTRY(sslFreeSession),
        KEL_ENTRY(sslSend),
        KEL_ENTRY(sslRecv),
        KEL_ENTRY(sslDataPending),
        KEL_ENTRY(sslInitLib),
        KEL_ENTRY(sslTermLib),
        KEL_ENTRY(sslServerCertExists),
        KEL_ENTRY(sslSignedCertExists),
        KEL_ENTRY(sslGenerateCertificate),
        KEL_OPTIONAL_ENTRY(sslInitSessionUnverified),
    };
  }
};

}  // namespace kel
