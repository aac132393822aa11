/*
 * Makes the TLS server key and certificate. RunCertificateCommand chooses between a self-signed
 * certificate and a signing request by the switch, takes the name from the next argument or the
 * host name, and checks it and write access. Working as the data root's owner, it hard-links the
 * present certificate and key to .BAK names, then has the TLS bridge write the new files and
 * prints where they are.
 */
#include "relaycfg/certificate.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "bridges/tlsbridge/certificate.h"
#include "bridges/tlsbridge/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "relaycfg/privileges.h"

namespace kel::relaycfg {
namespace {

// The switch names without prefix: CertificateSwitches lists them and RunCertificateCommand
// compares against kRequest.
constexpr const char* kSelfSigned = "CREATECERTIFICATE";
constexpr const char* kRequest = "CERTIFICATEREQUEST";

int Fail(const std::string& text) {
  std::cerr << text << std::endl;
  return 1;
}

std::string ThisHost() {
  char name[256] = "";
  // One byte is left out of the zero-filled buffer, so the name stays NUL-terminated even when it
  // is cut short. A failing call gives "localhost".
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Keeps what is there as <path>.BAK (a second name for the same file, so the
// original stays in place until the new one replaces it).
bool KeepPrevious(const std::string& path, std::string* kept) {
  // A missing file is nothing to keep: true, and no line is added to *kept.
  if (!fs::Exists(path)) return true;
  std::string backup = path + ".BAK";
  (void)fs::RemoveFile(backup);
  // A failure here stops the command before any new certificate or key is written.
  if (!fs::LinkFile(path, backup).ok()) return false;
  *kept += "\n  " + backup;
  return true;
}

}  // namespace

const std::vector<const char*>& CertificateSwitches() {
  static const std::vector<const char*> names = {kSelfSigned, kRequest};
  return names;
}

int RunCertificateCommand(const std::vector<std::string>& args, size_t at,
                          const std::string& data_root) {
  // Any switch other than the request switch that reaches here makes a self-signed certificate.
  bool request = EqualsNoCase(std::string_view(args[at]).substr(1), kRequest);
  std::string name = ThisHost();
  // The word after the switch is the name, unless it is the quiet switch.
  if (at + 1 < args.size()) {
    std::string_view next = args[at + 1];
    // "/Q", "-q", "/QUIET" and the like mean no name was given. Any other word, even one starting
    // with '/', becomes the name.
    bool quiet = next.size() >= 2 && (next[0] == '/' || next[0] == '-') &&
                 (EqualsNoCase(next.substr(1), "Q") || EqualsNoCase(next.substr(1), "QUIET"));
    if (!quiet) name = args[at + 1];
  }
  if (!tls::ValidCertificateName(name))
    return Fail("\"" + name +
                "\" is no certificate name: give a host name (letters, digits, '-' and '.') "
                "or an IP address of 1 to 64 characters");
  if (!CanWrite(data_root))
    return Fail("No write access to the data root " + data_root +
                ": run relaycfg as its owner or as root");
  DataRootOwner as_owner(data_root);
  std::string cert = tls::ServerCertPath(), key = tls::ServerKeyPath();
  std::string kept;
  // The certificate is kept before the key; each kept file adds one indented line to kept for the
  // message below.
  if (!KeepPrevious(cert, &kept) || !KeepPrevious(key, &kept))
    return Fail(std::string("Cannot keep the certificate that is there now: ") +
                std::strerror(errno));
  std::string error;
  bool ok = request ? tls::GenerateSigningRequest(name, cert, key, tls::ServerRequestPath(), &error)
                    : tls::GenerateSelfSigned(name, cert, key, &error);
  if (!ok) return Fail("No certificate made: " + error);
  if (request) {
    std::cout << "Signing request for " << name << " written to " << tls::ServerRequestPath()
              << ".\nHave it signed by your CA and copy the certificate it returns (PEM) over "
              << cert << ".\nUntil then a self-signed certificate for the same key serves.\n";
  } else {
    std::cout << "Self-signed certificate for " << name << " written to " << cert << ", valid for "
              << tls::kCertificateValidDays << " days.\n";
  }
  std::cout << "Key: " << key << " (readable by its owner only).\n";
  // kept already begins each path with a line break and indent.
  if (!kept.empty()) std::cout << "The previous certificate and key are kept as:" << kept << "\n";
  std::cout << "The TLS ports (WebPortSSL, SMPPPortSSL) use it from their next connection; a TLS "
               "port that is not open yet opens at the next start (relaycfg /RESTARTSMSSERVICE)."
            << std::endl;
  return 0;
}

}  // namespace kel::relaycfg
