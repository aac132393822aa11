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

/* ---- Common -------------------------------------------------------------- */

/* Text of a command_status or of a library result (-1, -2, -3). Listed codes
 * give a constant text; any other code gives "Unknown Error 0x%08X" in a
 * buffer of the calling thread, valid until its next call. Never NULL. */
PDULINK_API const char* SMPPErrorText(int32_t code);

/* Non-zero switches SMPPDEBUG.LOG on, zero switches it off; returns flag. */
PDULINK_API int32_t SMPPSetDebugMode(int32_t flag);

/* ---- Client side ----------------------------------------------------------
 * SMPPSetReceiveMessageCallback, SMPPConnect, SMPPBind, SMPPEnquireLink,
 * SMPPCheckLinkStatus, SMPPYield, SMPPInputPending, SMPPUnbind,
 * SMPPSubmitMessage, and the windowed form SMPPSubmitMessageAsync with
 * SMPPReceiveFromAsyncQ. The caller creates the socket (and the TLS session,
 * with the TLS bridge's sslInitSession) and closes it; SMPPConnect connects
 * it.
 * Results: the peer's command_status, or SMPP_RESULT_SEND_FAILED /
 * SMPP_RESULT_NO_RESPONSE; SMPPConnect gives 0 or SMPP_RESULT_CONNECT_FAILED. */

typedef int SMPPSocket;       /* connected TCP socket descriptor */
typedef void* SMPPTlsSession; /* handle of a TLS bridge session (SSLSESSION),
                                 NULL for plain TCP */
struct USEvent;               /* the user store's named interface event (USEventHandle) */

/* Sizes of the text fields of an async submit record (NUL included). */
#define SMPP_ASYNC_TEXT_SIZE 150
#define SMPP_ASYNC_LOCAL_USER_SIZE 250

/* One submit in flight, sent with SMPPSubmitMessageAsync. The service
 * allocates, fills and frees it (and may embed it at the start of a record
 * of its own); the library links it into the socket's queue after the send
 * and completes it when the submit_sm_resp/data_sm_resp arrives on any later
 * call on that socket, when it is older than `timeout` seconds (checked by
 * SMPPYield), or when the service has set `abandoned`.
 *
 * Completion: result and message_id are written, the SMSC's id is recorded
 * for receipt matching (SMSCMessageIdAdd) when a receipt was requested, then
 * `completed` becomes 1 (an atomic release store) and `event` is signalled.
 * From that moment the library never touches the record again: the service
 * reads `completed` with an acquire load (__atomic_load_n(&e->completed,
 * __ATOMIC_ACQUIRE)) and may then read the results and free the record. The
 * service sets `abandoned` with an atomic store at any time. Until the
 * record completes, the service must neither free nor move it. */
typedef struct SMPPAsyncSubmitEntry {
  SMPPSocket socket;         /* library: the socket the submit went out on */
  uint32_t sequence_number;  /* library */
  int32_t completed;         /* library: 1 once result is final */
  int32_t abandoned;         /* service: non-zero completes it with -3 at the next check */
  int32_t result;            /* library: command_status, or -2 / -3 */
  uint32_t submit_time;      /* library: seconds since 1970 when sent */
  uint8_t receipt_requested; /* library: the registered_delivery value sent */
  char message_id[SMPP_ASYNC_TEXT_SIZE];       /* in (service): receipted id of a receipt;
                                                  out (library): the SMSC's id, or "" */
  char section[SMPP_ASYNC_TEXT_SIZE];          /* service: connection section */
  char gateway_id[SMPP_ASYNC_TEXT_SIZE];       /* service: the gateway's id of the message */
  char recipient[SMPP_ASYNC_TEXT_SIZE];        /* service: destination as submitted */
  char local_user[SMPP_ASYNC_LOCAL_USER_SIZE]; /* service: LocalUser value */
  char sender[SMPP_ASYNC_TEXT_SIZE];           /* service: source as submitted */
  uint32_t timeout;                            /* service: seconds after which it expires (0: the
                                                  section's CommandTimeout, filled in at the submit) */
  struct USEvent* event;                       /* service: signalled at completion, or NULL */
  struct SMPPAsyncSubmitEntry* queue_next;     /* library: link in the socket's queue */
} SMPPAsyncSubmitEntry;

/* Client receive callback: connection (INI section, may be empty), sender,
 * recip, pid, dcs, udh (hex), msg (UTF-8 or hex), msgFlags, binary, msgId,
 * extraParms. Non-zero when the message was stored; 0 answers the
 * deliver_sm with ESME_RX_T_APPN (0x64), so the SMSC delivers it again. */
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
/* The same PDU as SMPPSubmitMessage, sent without waiting: 0 when it went
 * out and entry is in the socket's queue (it completes later, see
 * SMPPAsyncSubmitEntry); SMPP_RESULT_SEND_FAILED when the link was dead
 * (entry untouched) or the send was short (entry completed at once with
 * result -2, its event not signalled); ESME_RINVMSGLEN (1) when no PDU can
 * be built for the message (entry untouched, nothing sent). gateway_id is
 * not used: the entry's copy is. The library sets no window: the caller
 * decides how many submits are in flight on a socket. */
PDULINK_API int32_t SMPPSubmitMessageAsync(SMPPSocket socket, SMPPTlsSession tls,
                                           const char* section, void* reserved, const char* sender,
                                           const char* recipient, int32_t pid, int32_t dcs,
                                           const char* udh, char* data, SMPPMessageFlags msgFlags,
                                           int32_t binary, const char* receipted_message_id,
                                           const char* gateway_id, const char* extraParms,
                                           struct SMPPAsyncSubmitEntry* entry);
/* Non-zero while the library holds octets of the link that it has read but
 * not handled yet: PDUs that came in one segment with a response a call
 * waited for, or more than an SMPPYield without wait handles. The socket no
 * longer reports them as readable: a caller that waits for the socket to
 * become readable asks here first and, when this is non-zero, calls
 * SMPPYield instead. 0 while another thread is inside a call that reads
 * the link. */
PDULINK_API int32_t SMPPInputPending(SMPPSocket socket, SMPPTlsSession tls);
/* Inbound messages queued for the connection and handed to the receive
 * callback. The client side delivers every deliver_sm/data_sm at once while
 * reading, so nothing is ever queued: always 0. */
PDULINK_API int32_t SMPPReceiveFromAsyncQ(const char* section);

/* ---- Server side ----------------------------------------------------------
 * The gateway as an SMSC for its own SMPP clients: one service thread per
 * accepted connection calls these for its socket, answering as system_id
 * "KelSMS" in SMPP 3.3 or 3.4 at the client's choice, with settings from
 * [SMPP]. Order: SMPPServerWaitForLogin once, then SMPPServerAcceptLogin or
 * SMPPServerRejectLogin, then SMPPServerYield, SMPPServerSubmitMessage and
 * SMPPServerEnquireLink in any order. The library keeps no login state.
 * Submits of the client reach the server receive callback during these
 * calls, on the calling thread; a client's unbind is answered, the link is
 * shut down both ways and the activity callback reports (socket, 1). */

/* system_id and password of a bind are copied cut to this many characters;
 * the buffers given to SMPPServerWaitForLogin must hold one more octet. */
#define SMPP_MAX_LOGIN_TEXT 64
/* Size of the message id buffer of the server receive callback. */
#define SMPP_SERVER_MESSAGE_ID_SIZE 152

PDULINK_API SMPPServerReceiveMessageCallback
SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback callback);
PDULINK_API SMPPServerActivityCallback
SMPPServerSetActivityCallback(SMPPServerActivityCallback callback);
/* Waits up to timeout_seconds for the client's bind (answering enquire_link
 * and refusing submits with generic_nack ESME_RINVBNDSTS meanwhile): 1 with
 * the outputs filled, 0 when none came or the link ended. sequence_number
 * is the bind's as received, in network byte order: hand it back unchanged
 * to SMPPServerAcceptLogin / SMPPServerRejectLogin. interface_version may
 * be NULL. */
PDULINK_API int32_t SMPPServerWaitForLogin(SMPPSocket socket, SMPPTlsSession tls,
                                           int32_t timeout_seconds, char* system_id, char* password,
                                           uint32_t* sequence_number, uint32_t* bind_command_id,
                                           uint8_t* interface_version);
/* bind_*_resp with status 0 and system_id "KelSMS"; with sc_interface_version
 * 0x34 when SMPP34Server is on or the client asked for more than 3.3. Octets
 * sent (0 when bind_command_id is not a bind). */
PDULINK_API int32_t SMPPServerAcceptLogin(SMPPSocket socket, SMPPTlsSession tls,
                                          uint32_t sequence_number, uint32_t bind_command_id,
                                          int32_t interface_version);
/* bind_*_resp with ESME_RBINDFAIL, header only. Octets sent. */
PDULINK_API int32_t SMPPServerRejectLogin(SMPPSocket socket, SMPPTlsSession tls,
                                          uint32_t sequence_number, uint32_t bind_command_id);
/* Handles what the client sends for up to timeout_seconds (0: what has
 * arrived); context is the user name passed to the receive callback. */
PDULINK_API void SMPPServerYield(SMPPSocket socket, SMPPTlsSession tls, int32_t timeout_seconds,
                                 const char* context, int32_t* error_flag);
/* command_status of the client's enquire_link_resp; -2 short send; -3 none
 * within CommandTimeout of [SMPP]. */
PDULINK_API int32_t SMPPServerEnquireLink(SMPPSocket socket, SMPPTlsSession tls,
                                          const char* context);
/* One message to the client as deliver_sm (body in short_message only, at
 * most 254 octets; the service segments longer ones): the command_status of
 * deliver_sm_resp; -2 short send; -3 no answer within CommandTimeout of
 * [SMPP]; ESME_RINVMSGLEN (1) when the message does not fit (nothing sent).
 * data is UTF-8 text, or hex when binary is non-zero; it is not modified. */
PDULINK_API int32_t SMPPServerSubmitMessage(SMPPSocket socket, SMPPTlsSession tls,
                                            const char* context, const char* sender,
                                            const char* recipient, int32_t pid, int32_t dcs,
                                            const char* udh, char* data, SMPPMessageFlags msgFlags,
                                            int32_t binary, const char* receipted_message_id,
                                            void* reserved, const char* extraParms);

/* ---- Operations on messages (server side) ---------------------------------
 * A client's submit_multi, and its query_sm, cancel_sm and replace_sm naming
 * a message it submitted earlier, reach the service through these
 * callbacks, on the thread inside SMPPServerYield, after the same checks
 * for malformed PDUs as a submit_sm. A callback left NULL (or never set)
 * makes its command answered with generic_nack ESME_RINVCMDID. */

/* One destination of a submit_multi. */
typedef struct SMPPServerDestination {
  const char* address; /* library: as recipients of submits ("+" in front for TON 1) */
  int32_t list_name;   /* library: non-zero when address names a distribution list */
  int32_t status;      /* service: 0 when taken, else its error_status_code */
} SMPPServerDestination;

/* submit_multi: the arguments of the server receive callback without the
 * recipient and the receipted id, and the destinations. 0 when the message
 * was taken for at least one destination (msgIdOut, 152 octets, holds the
 * one message id of all of them, and each refused one has its status set);
 * anything else is the command_status, and no destination was taken. */
typedef int32_t (*SMPPServerMultiCallback)(const char* peer, const char* user, const char* sender,
                                           SMPPServerDestination* destinations, int32_t count,
                                           int32_t pid, int32_t dcs, const char* udh,
                                           const char* msg, SMPPMessageFlags msgFlags,
                                           int32_t binary, char* msgIdOut, const char* extraParms);

/* A query_sm, cancel_sm or replace_sm. */
typedef struct SMPPServerMessageRequest {
  uint32_t command_id; /* 0x03 query_sm, 0x07 replace_sm, 0x08 cancel_sm */
  const char* peer;
  const char* user;          /* the context of the session */
  const char* message_id;    /* as the client sent it (at most 64 characters) */
  const char* sender;        /* source_addr ("+" in front for TON 1), may be empty */
  const char* recipient;     /* cancel_sm: destination_addr, may be empty */
  const char* body_hex;      /* replace_sm: short_message octets as hex */
  SMPPMessageFlags msgFlags; /* replace_sm: from registered_delivery */
  const char* extraParms;    /* replace_sm: "Validity=" and "DelayUntil=" items */
} SMPPServerMessageRequest;

/* What query_sm_resp says of a message. */
typedef struct SMPPServerQueryAnswer {
  char final_date[17];   /* "YYMMDDhhmmss000+", or empty while it has none */
  uint8_t message_state; /* 1 ENROUTE ... 8 REJECTED */
  uint8_t error_code;    /* the network error code, 0 when none */
} SMPPServerQueryAnswer;

/* 0 when done (query_sm: *answer filled), else the command_status. */
typedef int32_t (*SMPPServerMessageCallback)(const SMPPServerMessageRequest* request,
                                             SMPPServerQueryAnswer* answer);

typedef struct SMPPServerMessageCallbacks {
  SMPPServerMultiCallback submit_multi;
  SMPPServerMessageCallback query;
  SMPPServerMessageCallback cancel;
  SMPPServerMessageCallback replace;
} SMPPServerMessageCallbacks;

/* Copies the set (NULL clears it). */
PDULINK_API void SMPPServerSetMessageCallbacks(const SMPPServerMessageCallbacks* callbacks);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KEL_PDULINK_H */
