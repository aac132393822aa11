// Certificates for the tests, made with the OpenSSL API: a test CA and a
// server certificate it signs, written as PEM files.
#pragma once

#include <string>

namespace kel::testing {

struct CaSignedFiles {
  std::string ca_cert;      // the CA's certificate
  std::string server_cert;  // signed by the CA, SAN = the name given
  std::string server_key;
};

// false when anything fails.
bool MakeCaSignedServer(const std::string& dir, const std::string& name, CaSignedFiles* out);

}  // namespace kel::testing
