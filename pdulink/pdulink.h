/* libpdulink.so: the gateway's SMPP 3.3/3.4 library, client (ESME) and
 * server (SMSC) side over TCP, loaded by relaysvc with dlopen and driven
 * through the C entry points below (found with dlsym under these names).
 *
 * The library keeps no session objects: every call gets the socket (and TLS
 * session) the caller created, and the caller closes them. Settings are read
 * from the main INI file through the user store when they are used; the
 * debug log is SMPPDEBUG.LOG in the debug-log directory.
 *
 * Every export may be called from any thread; shared state inside (sequence
 * counters, the options cache, the debug log, async queues) has its own
 * lock. No C++ exception ever leaves an export.
 */
#ifndef KEL_PDULINK_H
#define KEL_PDULINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PDULINK_API __attribute__((visibility("default")))

/* ---- Message flags --------------------------------------------------------
 * The flag word that travels with every message between the service and the
 * library, in both directions (only the low byte is used). */
typedef uint32_t SMPPMessageFlags;
enum {
  FlagReplyPath = 0x01,        /* out: esm_class 0x80 */
  FlagReceiptRequested = 0x02, /* out: registered_delivery 1; in: (rd & 3) == 1 */
  FlagIsReceipt = 0x04,        /* out: esm_class 0x04 + receipt TLVs; in: a delivery receipt */
  FlagReceiptDelivered = 0x08, /* in: message_state DELIVERED or ACCEPTED */
  FlagReceiptEnroute = 0x10,   /* out: message_state ENROUTE; in: ENROUTE */
  FlagReceiptFailed = 0x20,    /* out: message_state UNDELIVERABLE; in: any other state */
  FlagReceiptOnFailure = 0x40  /* out: registered_delivery 2; in: (rd & 3) == 2 */
};

/* The library's own results, besides SMPP command_status values. */
#define SMPP_RESULT_CONNECT_FAILED (-1) /* no connection */
#define SMPP_RESULT_SEND_FAILED (-2)    /* link dead before sending, or short send */
#define SMPP_RESULT_NO_RESPONSE (-3)    /* no matching response in time, or link lost */

/* ---- Available now ------------------------------------------------------- */

/* Text of a command_status or of a library result (-1, -2, -3). Listed codes
 * give a constant text; any other code gives "Unknown Error 0x%08X" in a
 * buffer of the calling thread, valid until its next call. Never NULL. */
PDULINK_API const char* SMPPErrorText(int32_t code);

/* Non-zero switches SMPPDEBUG.LOG on, zero switches it off; returns flag. */
PDULINK_API int32_t SMPPSetDebugMode(int32_t flag);

/* ---- Client side ----------------------------------------------------------
 * Available: SMPPSetReceiveMessageCallback, SMPPConnect, SMPPBind,
 * SMPPEnquireLink, SMPPCheckLinkStatus, SMPPYield, SMPPUnbind and
 * SMPPSubmitMessage. The caller creates the socket (and the TLS session, with
 * the TLS bridge's sslInitSession) and closes it; SMPPConnect connects it.
 * Results: the peer's command_status, or SMPP_RESULT_SEND_FAILED /
 * SMPP_RESULT_NO_RESPONSE; SMPPConnect gives 0 or SMPP_RESULT_CONNECT_FAILED.
 *
 * Arriving with the async-queue and server-side work: SMPPSubmitMessageAsync,
 * SMPPReceiveFromAsyncQ and the SMPPServer* entry points, declared here so
 * that the service can prepare its dlsym table; they are NOT part of the
 * library yet, and a library that lacks a required one is treated as absent. */

typedef int SMPPSocket;       /* connected TCP socket descriptor */
typedef void* SMPPTlsSession; /* handle of a TLS bridge session (SSLSESSION),
                                 NULL for plain TCP */
struct SMPPAsyncSubmitEntry;  /* in-flight submit record, owned by the service */

/* Client receive callback: connection (INI section, may be empty), sender,
 * recip, pid, dcs, udh (hex), msg (UTF-8 or hex), msgFlags, binary, msgId,
 * extraParms. Its result is ignored. */
typedef int32_t (*SMPPReceiveMessageCallback)(const char* connection, const char* sender,
                                              const char* recip, int32_t pid, int32_t dcs,
                                              const char* udh, const char* msg,
                                              SMPPMessageFlags msgFlags, int32_t binary,
                                              const char* msgId, const char* extraParms);
/* Server receive callback: peer address, user name, then as above, then a
 * 152-octet buffer for the message id to answer with. 0 accepts; anything
 * else is the command_status to answer with. */
typedef int32_t (*SMPPServerReceiveMessageCallback)(const char* peer, const char* user,
                                                    const char* sender, const char* recip,
                                                    int32_t pid, int32_t dcs, const char* udh,
                                                    const char* msg, SMPPMessageFlags msgFlags,
                                                    int32_t binary, const char* msgId,
                                                    char* msgIdOut, const char* extraParms);
/* Server activity callback: (socket, 0) on client activity, (socket, 1) on unbind. */
typedef void (*SMPPServerActivityCallback)(SMPPSocket socket, int32_t unbound);

PDULINK_API SMPPReceiveMessageCallback
SMPPSetReceiveMessageCallback(SMPPReceiveMessageCallback callback);
PDULINK_API int32_t SMPPConnect(SMPPSocket socket, void* reserved, const char* host, int32_t port);
PDULINK_API int32_t SMPPBind(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                             int32_t interface_version, uint32_t bind_command_id,
                             const char* system_id, const char* password, const char* system_type);
PDULINK_API int32_t SMPPEnquireLink(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                                    void* reserved);
PDULINK_API int32_t SMPPCheckLinkStatus(SMPPSocket socket, void* reserved, const char* section);
PDULINK_API void SMPPYield(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                           void* reserved, int32_t timeout_seconds, int32_t* error_flag);
PDULINK_API int32_t SMPPUnbind(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                               void* reserved);
/* data: UTF-8 text, or hex when binary is non-zero (a packed 7-bit body may
 * get its last octet rewritten, see the ambiguous-length rule). message_id:
 * in, the receipted id when the message is a receipt; out, the SMSC's
 * message_id on success (at most 65 characters: the buffer must hold 66
 * octets), else empty. */
PDULINK_API int32_t SMPPSubmitMessage(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                                      void* reserved, const char* sender, const char* recipient,
                                      int32_t pid, int32_t dcs, const char* udh, char* data,
                                      SMPPMessageFlags msgFlags, int32_t binary, char* message_id,
                                      const char* gateway_id, const char* extraParms);
PDULINK_API int32_t SMPPSubmitMessageAsync(SMPPSocket socket, SMPPTlsSession tls,
                                           const char* section, void* reserved, const char* sender,
                                           const char* recipient, int32_t pid, int32_t dcs,
                                           const char* udh, char* data, SMPPMessageFlags msgFlags,
                                           int32_t binary, const char* receipted_message_id,
                                           const char* gateway_id, const char* extraParms,
                                           struct SMPPAsyncSubmitEntry* entry);
PDULINK_API int32_t SMPPReceiveFromAsyncQ(const char* section);

PDULINK_API SMPPServerReceiveMessageCallback
SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback callback);
PDULINK_API SMPPServerActivityCallback
SMPPServerSetActivityCallback(SMPPServerActivityCallback callback);
PDULINK_API int32_t SMPPServerWaitForLogin(SMPPSocket socket, SMPPTlsSession tls,
                                           int32_t timeout_seconds, char* system_id, char* password,
                                           uint32_t* sequence_number, uint32_t* bind_command_id,
                                           uint8_t* interface_version);
PDULINK_API int32_t SMPPServerAcceptLogin(SMPPSocket socket, SMPPTlsSession tls,
                                          uint32_t sequence_number, uint32_t bind_command_id,
                                          int32_t interface_version);
PDULINK_API int32_t SMPPServerRejectLogin(SMPPSocket socket, SMPPTlsSession tls,
                                          uint32_t sequence_number, uint32_t bind_command_id);
PDULINK_API void SMPPServerYield(SMPPSocket socket, SMPPTlsSession tls, int32_t timeout_seconds,
                                 const char* context, int32_t* error_flag);
PDULINK_API int32_t SMPPServerEnquireLink(SMPPSocket socket, SMPPTlsSession tls,
                                          const char* context);
PDULINK_API int32_t SMPPServerSubmitMessage(SMPPSocket socket, SMPPTlsSession tls,
                                            const char* context, const char* sender,
                                            const char* recipient, int32_t pid, int32_t dcs,
                                            const char* udh, char* data, SMPPMessageFlags msgFlags,
                                            int32_t binary, const char* receipted_message_id,
                                            void* reserved, const char* extraParms);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KEL_PDULINK_H */
