/*
 * Makes a fresh EC P-256 key, a self-signed X.509 v3 certificate for it and, when asked, a PKCS#10
 * request, all encoded to PEM in memory before anything is written. Generate is the shared path
 * behind both public generators: it checks the name, makes the key, builds and encodes the
 * objects, writes the files, and stops at the first failure with a text in *error. Owned frees
 * each OpenSSL object through the matching overload in Free. Two checks inspect existing files:
 * one loads the certificate and key through a server context, the other tests whether the
 * certificate is self-signed.
 */
#include "bridges/tlsbridge/certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "bridges/tlsbridge/contexts.h"
#include "bridges/tlsbridge/errors.h"
#include "platform/files.h"

namespace kel::tls {

namespace {

// One deleter with an overload per OpenSSL type, so Owned<T> picks the right free function from
// the pointer type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

bool IsIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  // A buffer the size of an IPv6 address fits either family's result; only whether inet_pton
  // accepts the text matters.
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string SubjectAltName(const std::string& name) {
  return (IsIpAddress(name) ? "IP:" : "DNS:") + name;
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext adds its own copy, so the local extension is freed whether adding worked or not.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the 128-bit value positive, as X.509 serial numbers must be, and
  // leaves 127 random bits.
  bytes[0] &= 0x7F;  // positive
  Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

Owned<X509> MakeCertificate(EVP_PKEY* key, const std::string& name) {
  Owned<X509> cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions below need.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get())) return nullptr;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Validity runs to 60 × 60 × 24 × 3650 = 315,360,000 seconds from now; the start is an hour back
  // to allow for peers whose clocks lag.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * kCertificateValidDays);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The same single CN entry serves as subject and issuer, which makes the certificate
  // self-issued; length -1 lets OpenSSL measure the C string.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  std::string san = SubjectAltName(name);
  // The extensions come after the public key is set, because the subject key identifier "hash" is
  // computed from that key.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, san)) {
    return nullptr;
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string MemoryText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The text is copied by the length BIO_get_mem_data reports, since the memory buffer need not be
  // NUL-terminated; an empty BIO gives an empty string.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string PemOf(EVP_PKEY* key, X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // Exactly one of key and cert is used: a non-null key writes the private key unencrypted,
  // otherwise the certificate is written.
  int ok = key ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_X509(bio.get(), cert);
  if (ok != 1) return {};
  return MemoryText(bio.get());
}

// A PKCS#10 request for the key: subject CN and the subjectAltName as a
// requested extension, signed with the key.
std::string RequestPem(EVP_PKEY* key, const std::string& name) {
  Owned<X509_REQ> req(X509_REQ_new());
  // Version value 0 is the one defined PKCS#10 version.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1)
    return {};
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1)
    return {};
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The request is the context's subject, so the extensions are built against the request's key.
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr) return {};
  bool ok = true;
  for (const auto& [nid, value] :
       {std::pair<int, std::string>{NID_subject_alt_name, SubjectAltName(name)},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // A failed push leaves the extension outside the stack, so it is freed here; the OpenSSL free
    // functions accept the null from a failed conf_nid.
    if (ext == nullptr || sk_X509_EXTENSION_push(exts, ext) == 0) {
      X509_EXTENSION_free(ext);
      ok = false;
      break;
    }
  }
  // The request stores its own encoding of the extensions, so the stack and its entries are freed
  // whether adding succeeded or not.
  ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok || X509_REQ_sign(req.get(), key, EVP_sha256()) == 0) return {};
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return {};
  return MemoryText(bio.get());
}

// Replaces path with content; the temporary is created owner-only, so the
// key is never readable by others, not even while it is being written.
kel::Status WriteOwnerOnly(const std::string& path, const std::string& content) {
  std::string temp;
  kel::Status st;
  kel::UniqueFd fd = kel::fs::CreateTempBeside(path, 0600, &temp, &st);
  if (!fd) return st;
  st = kel::fs::WriteAllFd(fd.get(), content);
  // fsync before the rename so that the file which takes path's name already has its content on
  // disk.
  if (st.ok() && ::fsync(fd.get()) != 0) st = kel::Status::FromErrno("fsync " + temp);
  fd.reset();
  if (st.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    st = kel::Status::FromErrno("rename to " + path);
  }
  // On any failure the temporary is removed; because the rename did not happen, path keeps its old
  // content.
  if (!st.ok()) ::unlink(temp.c_str());
  return st;
}

Owned<X509> ReadCertificate(const std::string& path) {
  Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  // Only the first PEM certificate in the file is read; a missing or unreadable file gives null.
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

bool ValidCertificateName(const std::string& name) {
  // 64 characters is the upper bound X.509 sets for a common name.
  if (name.empty() || name.size() > 64) return false;
  if (IsIpAddress(name)) return true;
  std::string_view host = name;
  // A leading "*." is dropped before the checks, so "*.host.example" is checked as "host.example";
  // a bare "*." leaves an empty host and is refused.
  if (host.starts_with("*.")) host.remove_prefix(2);
  if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.')
    return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  // Rejects an empty label inside the name, as in "a..b".
  return host.find("..") == std::string_view::npos;
}

namespace {

// A new key and its self-signed certificate written, and, when
// request_path is given, a signing request for the key.
bool Generate(const std::string& common_name, const std::string& cert_path,
              const std::string& key_path, const std::string* request_path, std::string* error) {
  // Clears stale entries so that OpenSslError reports only what this attempt adds.
  ClearOpenSslErrors();
  if (!ValidCertificateName(common_name)) {
    *error = "a certificate name is a host name or an IP address of 1 to 64 characters";
    return false;
  }
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    *error = OpenSslError("cannot generate a key");
    return false;
  }
  Owned<X509> cert = MakeCertificate(key.get(), common_name);
  if (!cert) {
    *error = OpenSslError("cannot build the certificate for " + common_name);
    return false;
  }
  std::string key_pem = PemOf(key.get(), nullptr);
  std::string cert_pem = PemOf(nullptr, cert.get());
  // The request is built only when a path for it was given, and an empty request PEM counts as a
  // failure only then.
  std::string request_pem = request_path ? RequestPem(key.get(), common_name) : std::string();
  if (key_pem.empty() || cert_pem.empty() || (request_path && request_pem.empty())) {
    *error = OpenSslError("cannot encode the certificate");
    return false;
  }
  // Key before certificate: if writing stops in between, the old certificate no longer matches the
  // new key, so ServerCertificateUsable reports the pair unusable instead of accepting it.
  kel::Status st = WriteOwnerOnly(key_path, key_pem);
  if (st.ok()) st = kel::fs::ReplaceFile(cert_path, cert_pem);
  if (st.ok() && request_path) st = kel::fs::ReplaceFile(*request_path, request_pem);
  if (!st.ok()) {
    *error = "cannot write the certificate: " + st.message();
    return false;
  }
  return true;
}

}  // namespace

bool GenerateSelfSigned(const std::string& common_name, const std::string& cert_path,
                        const std::string& key_path, std::string* error) {
  // A null request_path makes Generate write only the key and the certificate.
  return Generate(common_name, cert_path, key_path, nullptr, error);
}

bool GenerateSigningRequest(const std::string& common_name, const std::string& cert_path,
                            const std::string& key_path, const std::string& request_path,
                            std::string* error) {
  return Generate(common_name, cert_path, key_path, &request_path, error);
}

bool ServerCertificateUsable(const std::string& cert_path, const std::string& key_path) {
  std::string ignored;
  // The context is discarded at once; only whether it could be built matters, and its error text
  // is dropped with it.
  bool ok = LoadServerContext(cert_path, key_path, &ignored) != nullptr;
  // Clears whatever the load left in the queue so that it does not show up in a later OpenSslError
  // text.
  ClearOpenSslErrors();
  return ok;
}

bool CertificateSignedByCa(const std::string& cert_path) {
  Owned<X509> cert = ReadCertificate(cert_path);
  // X509_self_signed gives 1 for self-signed, 0 for not and -1 on error; only 0 counts, and
  // passing 0 skips checking the signature itself.
  bool signed_by_ca = cert && X509_self_signed(cert.get(), 0) == 0;
  ClearOpenSslErrors();
  return signed_by_ca;
}

}  // namespace kel::tls
