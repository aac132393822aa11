/*
 * Builds a small PKI for TLS tests: a self-signed CA and a server certificate it signs, each on a
 * fresh P-256 key and written as PEM. MakeCert fills the X.509 fields and extensions through
 * AddExt, and WritePem writes one object per file.
 */
#include "tests/tlsbridge/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace kel::testing {

namespace {

// Deleter for unique_ptr, so every early return frees keys and certificates.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject go into the context because extension values can refer to them; no config
  // database is used.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::unique_ptr<X509, Free> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                                     EVP_PKEY* issuer_key, long serial, bool ca,
                                     const std::string& san) {
  std::unique_ptr<X509, Free> cert(X509_new());
  // 2 is the zero-based encoding of X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until 30 days ahead (86400 s times 30).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  // A CA gets critical CA:TRUE and keyCertSign; a leaf gets CA:FALSE and the given subjectAltName,
  // such as "DNS:gw.test".
  bool ok = ca ? AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
               : AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                     AddExt(cert.get(), signer, NID_subject_alt_name, san.c_str());
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    return nullptr;
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // Writes the certificate when one is given, otherwise the unencrypted private key; fclose's
  // result counts too, so a failed flush fails the write.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool MakeCaSignedServer(const std::string& dir, const std::string& name, CaSignedFiles* out) {
  std::unique_ptr<EVP_PKEY, Free> ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<EVP_PKEY, Free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ca_key || !key) return false;
  auto ca = MakeCert(ca_key.get(), "Kel Test CA", nullptr, nullptr, 1, true, "");
  if (!ca) return false;
  auto cert = MakeCert(key.get(), name, ca.get(), ca_key.get(), 2, false, "DNS:" + name);
  if (!cert) return false;
  // dir is prefixed as is, so it must end with '/'; the paths are set before any file is written.
  out->ca_cert = dir + "test-ca.crt";
  out->server_cert = dir + "test-server.crt";
  out->server_key = dir + "test-server.key";
  return WritePem(out->ca_cert, ca.get(), nullptr) &&
         WritePem(out->server_cert, cert.get(), nullptr) &&
         WritePem(out->server_key, nullptr, key.get());
}

}  // namespace kel::testing
