/* libtlsbridge.so: TLS sessions for the gateway's servers and clients.
 *
 * Loaded by name (dlopen) by relaysvc and libpdulink.so; every entry point is
 * looked up with dlsym under the names below. A session is an opaque non-zero
 * handle bound to a connected socket that the caller owns and closes.
 *
 * Client sessions verify the server's certificate chain against the system's
 * trusted CAs and, when host_name is given, the host name. Settings in
 * [RELAYCFG] of RELAYCFG.INI: "SSLCAFile" names an extra CA file,
 * "SSLVerifyServer" (default Yes) switches verification off when No.
 * Server sessions use "SSLSERVER.CRT" and "SSLSERVER.KEY" (owner-only) in the
 * private data directory. The library never logs key material.
 *
 * While a session exists its socket is in non-blocking mode (the bridge
 * waits with poll() itself, so one thread may send while another receives);
 * sslFreeSession restores the socket's mode. sslRecv honours the socket's
 * SO_RCVTIMEO as recv would; sslDataPending never blocks.
 */
#ifndef KEL_TLSBRIDGE_H
#define KEL_TLSBRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t SSLSESSION; /* 0 = no session */

/* Non-zero when TLS is ready for use. */
int sslInitLib(void);
void sslTermLib(void);
/* Non-zero when the server certificate and key exist and load. */
int sslServerCertExists(void);
/* Non-zero when the server certificate is signed by a CA (not self-signed). */
int sslSignedCertExists(void);
/* Makes a self-signed server certificate for common_name (the host name when
 * null); non-zero on success, diagnostics in error. */
int sslGenerateCertificate(const char* common_name, char* error, unsigned error_size);

/* Client handshake on a connected socket; 0 on failure with the reason in
 * error. Diagnostics may be left in error on success too. */
SSLSESSION sslInitSession(int socket, const char* host_name, char* error, unsigned error_size);
/* The same without any check of the server's certificate or host name, for
 * the one use that a setting has explicitly exempted. */
SSLSESSION sslInitSessionUnverified(int socket, const char* host_name, char* error,
                                    unsigned error_size);
/* Server handshake on an accepted socket. */
SSLSESSION sslAcceptSession(int socket, char* error, unsigned error_size);
void sslFreeSession(SSLSESSION session);
/* Octets sent, or -1. */
int sslSend(SSLSESSION session, const void* data, int length);
/* Octets read, 0 at the end of the stream, -1 on error. */
int sslRecv(SSLSESSION session, void* buffer, int length);
/* Octets already decrypted and waiting, 0 none, -1 error. */
int sslDataPending(SSLSESSION session);

#ifdef __cplusplus
}
#endif

#endif /* KEL_TLSBRIDGE_H */
