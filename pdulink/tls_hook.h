// The TLS bridge as the SMPP library sees it.
//
// libtlsbridge.so is loaded once, at the first call that needs it, through
// the binding table the service uses too (bridges/tlsbridge/tlsbridge_api.h)
// and by the same search rule: beside the program, then in ../lib. All
// eleven entry points must resolve and sslInitLib() must report ready, or TLS
// counts as unavailable; the bridge is never unloaded. Only sslSend, sslRecv and sslDataPending are
// used here: the caller creates and frees the sessions.
//
// A session handle travels through the exports as SMPPTlsSession (a pointer-
// sized value, null for plain TCP).
#pragma once

#include <cstdint>
#include <string>

#include "pdulink/pdulink.h"

namespace kel::smpp {

bool TlsAvailable();
// Where the bridge was loaded from, or why not ("" before the first try).
std::string TlsBridgeStatus();

// Only meaningful when TlsAvailable(); the results are the bridge's.
int TlsSend(SMPPTlsSession session, const void* data, int length);
int TlsRecv(SMPPTlsSession session, void* buffer, int length);
int TlsDataPending(SMPPTlsSession session);

// True when a call with this session handle goes through the bridge.
inline bool UsesTls(SMPPTlsSession session) { return session != nullptr && TlsAvailable(); }

}  // namespace kel::smpp
