// Weak placeholders for the entry points of libpdulink.so's server side and
// async receive queue. relaysvc binds the library only when every entry
// point of its table is there; the service tests build the library's own
// exports together with these, so that relaysvc binds it before that side
// exists. Any real definition that is linked in takes precedence. None of
// these is called by the tests (no SMPP server port is configured).
#include "pdulink/pdulink.h"

extern "C" {

#define KEL_PLACEHOLDER __attribute__((weak, visibility("default")))

KEL_PLACEHOLDER int32_t SMPPReceiveFromAsyncQ(const char*) { return 0; }

KEL_PLACEHOLDER SMPPServerReceiveMessageCallback
SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback) {
  return nullptr;
}

KEL_PLACEHOLDER int32_t SMPPServerWaitForLogin(SMPPSocket, SMPPTlsSession, int32_t, char*, char*,
                                               uint32_t*, uint32_t*, uint8_t*) {
  return -3;
}

KEL_PLACEHOLDER int32_t SMPPServerAcceptLogin(SMPPSocket, SMPPTlsSession, uint32_t, uint32_t,
                                              int32_t) {
  return -2;
}

KEL_PLACEHOLDER int32_t SMPPServerRejectLogin(SMPPSocket, SMPPTlsSession, uint32_t, uint32_t) {
  return -2;
}

KEL_PLACEHOLDER void SMPPServerYield(SMPPSocket, SMPPTlsSession, int32_t, const char*,
                                     int32_t* error_flag) {
  if (error_flag) *error_flag = 1;
}

KEL_PLACEHOLDER int32_t SMPPServerEnquireLink(SMPPSocket, SMPPTlsSession, const char*) {
  return -2;
}

KEL_PLACEHOLDER int32_t SMPPServerSubmitMessage(SMPPSocket, SMPPTlsSession, const char*,
                                                const char*, const char*, int32_t, int32_t,
                                                const char*, char*, SMPPMessageFlags, int32_t,
                                                const char*, void*, const char*) {
  return -2;
}

}  // extern "C"
