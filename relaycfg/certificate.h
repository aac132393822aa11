// The TLS server certificate of the gateway's web and SMPP TLS ports, made
// from the command line:
//
//   relaycfg /CREATECERTIFICATE [<name>]    a new key and a self-signed
//                                           certificate for the name
//   relaycfg /CERTIFICATEREQUEST [<name>]   the same, plus a signing request
//                                           (SSLSERVER.CSR) for a CA
//
// The name (the host name of this machine when none is given) is a host
// name or an IP address; it becomes the subject's CN and subjectAltName.
// The files go where the TLS ports look for them: SSLSERVER.CRT and
// SSLSERVER.KEY (owner-only, mode 0600) in the data root, written as the
// data root's owner. Certificate and key that were there before are kept
// as SSLSERVER.CRT.BAK and SSLSERVER.KEY.BAK. Results go to standard
// output, errors to standard error; the exit code is 0 on success and 1 on
// any error.
#pragma once

#include <string>
#include <vector>

namespace kel::relaycfg {

// The certificate switches without their "/" or "-".
const std::vector<const char*>& CertificateSwitches();

// Carries out the certificate switch found at args[at]; the argument after
// it, unless it is /Q, is the name. Returns the exit code.
int RunCertificateCommand(const std::vector<std::string>& args, size_t at,
                          const std::string& data_root);

}  // namespace kel::relaycfg
