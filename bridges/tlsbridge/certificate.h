// The server's own certificate: SSLSERVER.CRT and SSLSERVER.KEY in the
// private data directory.
//
// GenerateSelfSigned() makes a new ECDSA P-256 key and a self-signed X.509 v3
// certificate for a name (subject CN and subjectAltName: an IP address entry
// for an address, a DNS entry otherwise), valid from an hour ago for ten
// years, for server authentication. The key is written first, owner-only
// from the moment the file exists, then the certificate; each replaces its
// file in one step.
//
// GenerateSigningRequest() does the same and also writes a PKCS#10 signing
// request (PEM) for the new key with the same subject and subjectAltName, to
// be signed by a CA; the self-signed certificate serves until the CA's
// certificate replaces it (it matches the key).
//
// A name is a host name (letters, digits, '-', '.', a leading "*." for a
// wildcard) or an IPv4 or IPv6 address, at most 64 characters.
#pragma once

#include <string>

namespace kel::tls {

inline constexpr int kCertificateValidDays = 3650;

// false with *error when it cannot be made or written.
bool GenerateSelfSigned(const std::string& common_name, const std::string& cert_path,
                        const std::string& key_path, std::string* error);

bool GenerateSigningRequest(const std::string& common_name, const std::string& cert_path,
                            const std::string& key_path, const std::string& request_path,
                            std::string* error);

// The name may go into a certificate (see above).
bool ValidCertificateName(const std::string& name);

// The certificate and key load and belong together.
bool ServerCertificateUsable(const std::string& cert_path, const std::string& key_path);
// The certificate loads and is not self-signed.
bool CertificateSignedByCa(const std::string& cert_path);

}  // namespace kel::tls
