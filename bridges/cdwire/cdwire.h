/* libcdwire.so: a CIMD2 client for the gateway's "CIMD - " connections and
 * for the links CIMD SMSCs open to the gateway's receive listener.
 *
 * The service creates, connects (through CIMDConnect) and closes the socket;
 * the library keeps per-socket state (packet numbers, the unread input) and
 * finds it again by the socket. A socket that was closed and whose number
 * came back for a new link starts afresh: state is tied to the socket
 * itself, not only to its number.
 *
 * Results: 0 success; a positive CIMD error code sent by the SMSC (900
 * "Error code" of a response, e.g. 100 invalid login, 300 incorrect
 * destination address); or the library's own
 *   -1  connect failed
 *   -2  send failed, link dead or protocol error on the link
 *   -3  no response in time
 * CIMDErrorText turns any of them into text.
 *
 * Received messages (deliver message 20) and status reports (23) are handed
 * to the registered callbacks on the thread that is inside the library
 * (CIMDYield, or a submit or login waiting for its response). The extended
 * callback is preferred when set. A callback that returns 0 could not take
 * the message: the SMSC gets an error response and delivers it again.
 * Whatever the SMSC sent in the same read behind an awaited response is
 * served before the call returns, so no whole frame that was read waits
 * inside the library: a caller may wait for the socket to become readable
 * and then call CIMDYield.
 *
 * Every entry point may be called from any thread for different sockets;
 * one socket is used by one thread at a time. No entry point throws. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CDWIRE_API __attribute__((visibility("default")))

#define CIMD_RESULT_CONNECT_FAILED (-1)
#define CIMD_RESULT_SEND_FAILED (-2)
#define CIMD_RESULT_TIMEOUT (-3)

/* Message flags of a received message (the gateway's message flag word). */
#define CIMD_FLAG_RECEIPT_REQUESTED 0x02u
#define CIMD_FLAG_IS_RECEIPT 0x04u
#define CIMD_FLAG_RECEIPT_INTRANSIT 0x10u
#define CIMD_FLAG_RECEIPT_FAILED 0x20u
#define CIMD_FLAG_RECEIPT_ON_FAILURE 0x40u

/* connection (the name given to the calls on the socket), sender, recipient, pid, dcs, udh
 * hex (UDHL first, "" for none), data (UTF-8 text, or hex when binary),
 * binary. */
typedef int32_t (*CIMDReceiveMessageCallbackFn)(const char* connection, const char* sender,
                                                const char* recip, int32_t pid, int32_t dcs,
                                                const char* udh, const char* msg, int32_t binary);
/* The same with the message flags, the SMSC's id of the message a status
 * report is about, and extra parameters ("name=value" items joined by "; "). */
typedef int32_t (*CIMDReceiveMessageCallbackExFn)(const char* connection, const char* sender,
                                                  const char* recip, int32_t pid, int32_t dcs,
                                                  const char* udh, const char* msg,
                                                  uint32_t msg_flags, int32_t binary,
                                                  const char* msg_id, const char* extra_parms);

/* Non-zero: write CIMDDEBUG.LOG with every frame sent and received. */
CDWIRE_API int32_t CIMDSetDebugMode(int32_t flag);

/* Connects the caller's socket to host (a "#digits" suffix is ignored) and
 * port; 0 connected, -1 not. */
CDWIRE_API int32_t CIMDConnect(const char* connection, int32_t socket, const char* host,
                               int32_t port);

/* Login (01); 0 when the SMSC accepted it. */
CDWIRE_API int32_t CIMDBind(const char* connection, int32_t socket, const char* user,
                            const char* password);

/* Submit message (03) and wait for its response. udh is hex with its length
 * octet first; data is UTF-8 text, or hex octets when binary is non-zero
 * (packed septets for a default-alphabet dcs). msg_flags 0x02 / 0x40 ask for
 * a status report. extra_parms "OurMsgId=" and "LocalUser=" are recorded with
 * the SMSC's id so that the status report finds the gateway's message. */
CDWIRE_API int32_t CIMDSubmitMessage(const char* connection, int32_t socket, const char* sender,
                                     const char* extra_parms, const char* recip, int32_t pid,
                                     int32_t dcs, const char* udh, const char* data,
                                     uint32_t msg_flags, int32_t binary);

/* Windowed submit: the same message as CIMDSubmitMessage, sent without
 * waiting for its response. 0 when sent, with *ticket naming it for
 * CIMDTakeAsyncResults; -2 on a dead link; -3 when all 128 packet numbers
 * stayed outstanding for the response time. Each submit keeps its packet
 * number until its own response arrives; the SMSC's id of an accepted one is
 * recorded as for CIMDSubmitMessage. */
CDWIRE_API int32_t CIMDSubmitMessageAsync(const char* connection, int32_t socket,
                                          const char* sender, const char* extra_parms,
                                          const char* recip, int32_t pid, int32_t dcs,
                                          const char* udh, const char* data, uint32_t msg_flags,
                                          int32_t binary, uint32_t* ticket);

/* The outcome of one windowed submit: 0 accepted, the SMSC's error code, -3
 * no response in time, -2 the link failed first. */
typedef struct {
  uint32_t ticket;
  int32_t result;
} CIMDAsyncResult;

/* Serves the link for up to wait_ms (returning once a windowed submit has
 * an outcome) and writes up to max_results outcomes; returns how many. */
CDWIRE_API int32_t CIMDTakeAsyncResults(const char* connection, int32_t socket, int32_t wait_ms,
                                        CIMDAsyncResult* results, int32_t max_results);

/* "CIMD error <code>: <text>" for the SMSC's codes, a plain text for the
 * library's own; valid until the calling thread's next call. */
CDWIRE_API const char* CIMDErrorText(int32_t code);

/* Alive (40); 0 when answered. */
CDWIRE_API int32_t CIMDEnquireLink(const char* connection, int32_t socket, const char* user);

/* Non-zero while the link is usable. */
CDWIRE_API int32_t CIMDCheckLinkStatus(const char* connection, int32_t socket);

/* Serves what the SMSC sends for up to wait_seconds (0: only what is there). */
CDWIRE_API void CIMDYield(const char* connection, int32_t socket, int32_t wait_seconds);

CDWIRE_API void CIMDSetReceiveMessageCallback(CIMDReceiveMessageCallbackFn callback);
CDWIRE_API void CIMDSetReceiveMessageCallbackEx(CIMDReceiveMessageCallbackExFn callback);

#ifdef __cplusplus
}
#endif
