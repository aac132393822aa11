/*
 * Keeps one client and one server SSL_CTX in globals under a single mutex, together with the
 * settings and file stamps each was built from. Each getter reads its settings or stamps before
 * taking the lock and rebuilds only when they differ from the recorded ones. A failed rebuild
 * leaves the old context cached and returns null with *error. Callers get shared_ptr copies, so a
 * context outlives a later rebuild or ResetContexts for as long as a session holds it.
 */
#include "bridges/tlsbridge/contexts.h"

#include <sys/stat.h>

#include <mutex>

#include "bridges/tlsbridge/errors.h"
#include "platform/files.h"

namespace kel::tls {

namespace {

using kel::fs::FileStamp;
using kel::fs::StampOf;

CtxPtr NewContext(const SSL_METHOD* method, std::string* error) {
  SSL_CTX* raw = SSL_CTX_new(method);
  if (raw == nullptr) {
    *error = OpenSslError("cannot create TLS context");
    return nullptr;
  }
  CtxPtr ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // IGNORE_UNEXPECTED_EOF makes an EOF without close_notify read as a normal end of stream instead
  // of a TLS error.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A retried SSL_write may then pass the same data from a different address, as happens when a
  // caller copies its buffer between attempts.
  SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

CtxPtr BuildClientContext(const ClientSettings& s, std::string* error) {
  CtxPtr ctx = NewContext(TLS_client_method(), error);
  if (!ctx) return nullptr;
  // The system's CAs are loaded first, and SSLCAFile is added to them, not used in their place.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    *error = OpenSslError("cannot load the system's trusted CAs");
    return nullptr;
  }
  if (!s.ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx.get(), s.ca_file.c_str(), nullptr) != 1) {
    *error = OpenSslError("cannot load SSLCAFile " + s.ca_file);
    return nullptr;
  }
  // No verify callback is set, so with SSL_VERIFY_PEER any verification error fails the handshake.
  SSL_CTX_set_verify(ctx.get(), s.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// A private key must not be readable by other accounts.
bool MakeOwnerOnly(const std::string& key_path, std::string* error) {
  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0) {
    *error = "server key " + key_path + " is missing";
    return false;
  }
  // For example mode 0640 has group bits set and is changed to 0600, while 0600 passes unchanged;
  // the & 0700 also drops the file-type bits before chmod.
  if ((st.st_mode & 077) == 0) return true;
  if (::chmod(key_path.c_str(), st.st_mode & 0700) != 0) {
    *error = "server key " + key_path + " is readable by other accounts and cannot be restricted";
    return false;
  }
  return true;
}

std::mutex g_mu;
ClientSettings g_client_settings;  // guarded by g_mu
FileStamp g_ca_stamp;              // guarded by g_mu
CtxPtr g_client;                   // guarded by g_mu
FileStamp g_cert_stamp;            // guarded by g_mu
FileStamp g_key_stamp;             // guarded by g_mu
CtxPtr g_server;                   // guarded by g_mu

}  // namespace

ClientContext GetClientContext(std::string* error) {
  ClientSettings s = ReadClientSettings();
  // Without SSLCAFile the stamp stays at its default value, so only a change in the settings can
  // cause a rebuild.
  FileStamp ca_stamp = s.ca_file.empty() ? FileStamp{} : StampOf(s.ca_file);
  std::lock_guard lock(g_mu);
  if (!g_client || !(s == g_client_settings) || !(ca_stamp == g_ca_stamp)) {
    CtxPtr ctx = BuildClientContext(s, error);
    // On failure the previous context stays cached and the caller gets an empty ClientContext.
    if (!ctx) return {};
    g_client = std::move(ctx);
    g_client_settings = s;
    g_ca_stamp = ca_stamp;
  }
  // The verify flag returned is the one the cached context was built with.
  return {g_client, g_client_settings.verify};
}

CtxPtr LoadServerContext(const std::string& cert_path, const std::string& key_path,
                         std::string* error) {
  // The key's permissions are checked and, if needed, restricted before anything is loaded.
  if (!MakeOwnerOnly(key_path, error)) return nullptr;
  CtxPtr ctx = NewContext(TLS_server_method(), error);
  if (!ctx) return nullptr;
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path.c_str()) != 1) {
    *error = OpenSslError("cannot load server certificate " + cert_path);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = OpenSslError("cannot load server key " + key_path);
    return nullptr;
  }
  // Confirms that the private key belongs to the certificate's public key, catching a key replaced
  // without its certificate.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = OpenSslError("server key " + key_path + " does not match the certificate");
    return nullptr;
  }
  return ctx;
}

CtxPtr GetServerContext(std::string* error) {
  std::string cert = ServerCertPath();
  std::string key = ServerKeyPath();
  // Stamps are taken before the load; if a file changes during the load, the next call sees a new
  // stamp and loads again.
  FileStamp cert_stamp = StampOf(cert);
  FileStamp key_stamp = StampOf(key);
  std::lock_guard lock(g_mu);
  if (!g_server || !(cert_stamp == g_cert_stamp) || !(key_stamp == g_key_stamp)) {
    CtxPtr ctx = LoadServerContext(cert, key, error);
    if (!ctx) return nullptr;
    g_server = std::move(ctx);
    g_cert_stamp = cert_stamp;
    g_key_stamp = key_stamp;
  }
  return g_server;
}

void ResetContexts() {
  std::lock_guard lock(g_mu);
  g_client.reset();
  g_server.reset();
  g_client_settings = {};
  g_ca_stamp = {};
  g_cert_stamp = {};
  g_key_stamp = {};
}

}  // namespace kel::tls
