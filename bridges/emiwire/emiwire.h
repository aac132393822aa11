/* libemiwire.so: the gateway's UCP/EMI client, loaded by relaysvc with
 * dlopen and driven through the C entry points below (found with dlsym under
 * these names), with the same call pattern as the SMPP library.
 *
 * The library keeps no session objects the caller sees: every call names the
 * socket the caller created, and the caller closes it. Per socket it keeps
 * the transaction reference counter (00-99) with its window of outstanding
 * references, and the bytes received but not yet framed. Operations the SMSC
 * sends on any socket - delivery (52), delivery notification (53) and alert
 * (31) - are answered while a call waits for its own response or inside
 * UCPYield; messages and notifications reach the receive callback.
 *
 * Results: 0 for success, the SMSC's UCP error code (1-99) from a negative
 * acknowledgement, or the library's own negative codes below. Every export
 * may be called from any thread; no C++ exception ever leaves one.
 */
#ifndef KEL_EMIWIRE_H
#define KEL_EMIWIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EMIWIRE_API __attribute__((visibility("default")))

#define UCP_RESULT_CONNECT_FAILED (-1) /* no connection */
#define UCP_RESULT_SEND_FAILED (-2)    /* link dead before sending, or short send */
#define UCP_RESULT_NO_RESPONSE (-3)    /* no matching response in time, or link lost */
#define UCP_RESULT_BAD_MESSAGE (-4)    /* the message cannot be encoded (address, length) */
#define UCP_RESULT_WINDOW_FULL (-5)    /* all 100 transaction references outstanding */

/* Receive callback: connection (the name given to the calls on the socket;
 * receipts are looked up under it in the id store), sender, recipient, pid, dcs, udh (hex,
 * with its length octet; "" for none), msg (UTF-8 text, or hex when binary),
 * message flags (0x04 a delivery notification; 0x10 buffered, 0x20 not
 * delivered, neither: delivered), binary, the SMSC message id a notification
 * reports on, extra parameters ("name=value" items joined by "; "). Non-zero
 * when the message was stored; 0 answers the SMSC with a negative
 * acknowledgement so that it delivers the message again. */
typedef int32_t (*UCPReceiveCallback)(const char* connection, const char* sender, const char* recip,
                                      int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                      uint32_t msgFlags, int32_t binary, const char* msgId,
                                      const char* extraParms);

/* Non-zero switches UCPDEBUG.LOG on (frames as sent and received, passwords
 * masked), zero switches it off; returns flag. */
EMIWIRE_API int32_t UCPSetDebugMode(int32_t flag);
/* Text of a UCP error code or of a library result; never NULL. Unlisted
 * codes give "UCP error %d" in a buffer of the calling thread. */
EMIWIRE_API const char* UCPErrorText(int32_t code);
/* Registers the receive callback (NULL: messages are refused); returns the
 * previous one. */
EMIWIRE_API UCPReceiveCallback UCPSetReceiveMessageCallback(UCPReceiveCallback callback);

/* Connects the caller's TCP socket to host:port (30 seconds at most) and
 * starts a fresh state for it. 0 or UCP_RESULT_CONNECT_FAILED. */
EMIWIRE_API int32_t UCPConnect(int socket, const char* connection, const char* host, int32_t port);
/* Session management (60) with the user name as originator and the password:
 * 0 when acknowledged, else the error code. */
EMIWIRE_API int32_t UCPBind(int socket, const char* connection, const char* user,
                            const char* password);
/* Submit short message (51). sender: digits (an optional leading "+") or up
 * to 11 alphanumeric characters; text: unused, pass ""; recipient: digits,
 * an optional leading "+" dropped. data: UTF-8 text, or hex octets when
 * binary is non-zero; udh: hex with its length octet. Message flags 0x02 and
 * 0x40 request a delivery notification (delivered and failed, or failed
 * only). extraParms: "OurMsgId=", "LocalUser=" and "BillingInfo=" items;
 * with a notification requested, the SMSC's reference for the message is
 * recorded against OurMsgId for receipt matching. 0 when acknowledged, else
 * an error code. */
EMIWIRE_API int32_t UCPSubmitMessage(int socket, const char* connection, const char* sender,
                                     const char* text, const char* recipient, int32_t pid,
                                     int32_t dcs, const char* udh, char* data, uint32_t msgFlags,
                                     int32_t binary, const char* extraParms);
/* Alert (31) with the user name as address: 0 when the SMSC answered. */
EMIWIRE_API int32_t UCPEnquireLink(int socket, const char* connection, const char* user);
/* Non-zero while the link is usable (no failure seen, the peer has not
 * closed). */
EMIWIRE_API int32_t UCPCheckLinkStatus(int socket, const char* connection);
/* Serves what the SMSC sends, waiting up to wait_seconds for the first
 * bytes. */
EMIWIRE_API void UCPYield(int socket, const char* connection, int32_t wait_seconds);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KEL_EMIWIRE_H */
