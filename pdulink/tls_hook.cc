/*
 * Binds the TLS bridge library once per process and forwards send, receive and pending-data calls
 * to it. TheBridge runs Load under std::call_once, so the first caller from any thread does the
 * binding and every later caller shares its result. Each forwarder returns -1 when the bridge's
 * function pointer is null.
 */
#include "pdulink/tls_hook.h"

#include <mutex>

#include "bridges/tlsbridge/tlsbridge_api.h"

namespace kel::smpp {

namespace {

struct Bridge {
  TlsBridgeApi api;
  kel::DynLib lib;
  bool available = false;
  std::string status;
};

void Load(Bridge* b) {
  std::string path, problem;
  // On failure, status keeps the path and the reason, and available stays false.
  if (!kel::BindLibrary(&b->lib, &b->api, &path, &problem)) {
    b->status = path + ": " + problem;
    return;
  }
  if (b->api.sslInitLib() == 0) {
    b->status = path + ": sslInitLib reports TLS not ready";
    return;
  }
  b->available = true;
  b->status = path;
}

Bridge& TheBridge() {
  static Bridge* bridge = new Bridge;  // never unloaded
  static std::once_flag once;
  // Concurrent first callers wait for the single Load rather than binding twice.
  std::call_once(once, [] { Load(bridge); });
  return *bridge;
}

SSLSESSION HandleOf(SMPPTlsSession session) { return reinterpret_cast<SSLSESSION>(session); }

}  // namespace

bool TlsAvailable() { return TheBridge().available; }

std::string TlsBridgeStatus() { return TheBridge().status; }

int TlsSend(SMPPTlsSession session, const void* data, int length) {
  auto fn = TheBridge().api.sslSend;
  return fn ? fn(HandleOf(session), data, length) : -1;
}

int TlsRecv(SMPPTlsSession session, void* buffer, int length) {
  auto fn = TheBridge().api.sslRecv;
  return fn ? fn(HandleOf(session), buffer, length) : -1;
}

int TlsDataPending(SMPPTlsSession session) {
  auto fn = TheBridge().api.sslDataPending;
  return fn ? fn(HandleOf(session)) : -1;
}

}  // namespace kel::smpp
