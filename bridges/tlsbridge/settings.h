// What the TLS bridge reads from the gateway's configuration, at the moment
// a session starts (so a changed setting applies to the next session):
//
//   [RELAYCFG] SSLCAFile        an extra CA file (PEM) trusted besides the
//                               system's CAs; a relative path is taken from
//                               the program data directory
//   [RELAYCFG] SSLVerifyServer  default Yes; No switches the verification of
//                               server certificates off (client sessions)
//
// and where the server's own certificate lives: SSLSERVER.CRT and
// SSLSERVER.KEY in the private data directory (with SSLSERVER.CSR, the
// signing request for the key, when one was made).
#pragma once

#include <string>

namespace kel::tls {

inline constexpr const char* kServerCertFile = "SSLSERVER.CRT";
inline constexpr const char* kServerKeyFile = "SSLSERVER.KEY";
inline constexpr const char* kServerRequestFile = "SSLSERVER.CSR";

struct ClientSettings {
  std::string ca_file;  // empty: system CAs only
  bool verify = true;
  bool operator==(const ClientSettings&) const = default;
};

ClientSettings ReadClientSettings();

std::string ServerCertPath();
std::string ServerKeyPath();
std::string ServerRequestPath();

}  // namespace kel::tls
