#include "pdulink/tls_hook.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "platform/dynlib.h"
#include "platform/files.h"

namespace kel::smpp {

namespace {

using SessionHandle = uintptr_t;

struct Bridge {
  void* init_session = nullptr;
  void* accept_session = nullptr;
  void* free_session = nullptr;
  void* send = nullptr;
  void* recv = nullptr;
  void* data_pending = nullptr;
  void* init_lib = nullptr;
  void* term_lib = nullptr;
  void* server_cert_exists = nullptr;
  void* signed_cert_exists = nullptr;
  void* generate_certificate = nullptr;
  kel::DynLib lib;
  bool available = false;
  std::string status;
};

std::vector<std::string> Candidates() {
  std::vector<std::string> dirs = {ThisLibraryDirectory(), ThisLibraryDirectory() + "../lib/",
                                   kel::ExecutableDirectory(),
                                   kel::ExecutableDirectory() + "../lib/"};
  std::vector<std::string> paths;
  for (const std::string& dir : dirs) paths.push_back(dir + kTlsBridgeFile);
  return paths;
}

void Load(Bridge* b) {
  const kel::EntryPoint table[] = {
      {"sslInitSession", &b->init_session, true},
      {"sslAcceptSession", &b->accept_session, true},
      {"sslFreeSession", &b->free_session, true},
      {"sslSend", &b->send, true},
      {"sslRecv", &b->recv, true},
      {"sslDataPending", &b->data_pending, true},
      {"sslInitLib", &b->init_lib, true},
      {"sslTermLib", &b->term_lib, true},
      {"sslServerCertExists", &b->server_cert_exists, true},
      {"sslSignedCertExists", &b->signed_cert_exists, true},
      {"sslGenerateCertificate", &b->generate_certificate, true},
  };
  for (const std::string& path : Candidates()) {
    if (!kel::fs::Exists(path)) continue;
    std::string problem;
    if (!b->lib.Load(path, table, &problem)) {
      b->status = path + ": " + problem;
      return;
    }
    if (reinterpret_cast<int (*)()>(b->init_lib)() == 0) {
      b->status = path + ": sslInitLib reports TLS not ready";
      return;
    }
    b->available = true;
    b->status = path;
    return;
  }
  b->status = std::string(kTlsBridgeFile) + " not found";
}

Bridge& TheBridge() {
  static Bridge* bridge = new Bridge;  // never unloaded
  static std::once_flag once;
  std::call_once(once, [] { Load(bridge); });
  return *bridge;
}

SessionHandle HandleOf(SMPPTlsSession session) { return reinterpret_cast<SessionHandle>(session); }

}  // namespace

bool TlsAvailable() { return TheBridge().available; }

std::string TlsBridgeStatus() { return TheBridge().status; }

int TlsSend(SMPPTlsSession session, const void* data, int length) {
  auto fn = reinterpret_cast<int (*)(SessionHandle, const void*, int)>(TheBridge().send);
  return fn ? fn(HandleOf(session), data, length) : -1;
}

int TlsRecv(SMPPTlsSession session, void* buffer, int length) {
  auto fn = reinterpret_cast<int (*)(SessionHandle, void*, int)>(TheBridge().recv);
  return fn ? fn(HandleOf(session), buffer, length) : -1;
}

int TlsDataPending(SMPPTlsSession session) {
  auto fn = reinterpret_cast<int (*)(SessionHandle)>(TheBridge().data_pending);
  return fn ? fn(HandleOf(session)) : -1;
}

std::string ThisLibraryDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisLibraryDirectory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return kel::ExecutableDirectory();
  }
  std::string dir = kel::fs::DirName(info.dli_fname);
  return dir.empty() ? std::string("./") : dir;
}

}  // namespace kel::smpp
