// One e-mail handed to the SMTP relay over libcurl.
//
// The relay is "smtp://host[:port]" (STARTTLS as RelaySettings::start_tls
// says) or "smtps://host[:port]" (TLS from the first byte). Certificates are
// checked like those of every TLS client of the gateway: the system's CAs
// plus "SSLCAFile", verification switched off only by "SSLVerifyServer=No".
// The password never reaches a log: curl's protocol trace is off and the
// error texts returned carry the relay's answer, not the login.
//
// SendMail blocks for the length of one SMTP transaction (at most
// kTransferTimeoutSeconds) and gives up early when `cancelled` says so.
// Callable from any thread; each call uses its own curl handle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/mail/mail_file.h"

namespace kel::mail {

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kTransferTimeoutSeconds = 300;

enum class StartTls {
  kIfOffered,  // used when the relay announces it (the default without a login)
  kRequired,   // a relay without it is a failure (the default with a login)
  kOff,
};

struct RelaySettings {
  std::string url;  // "smtp://host:port" or "smtps://host:port"
  std::string user, password;
  StartTls start_tls = StartTls::kIfOffered;
};

// Reads "SMTPRelay", "SMTPRelayUser", "SMTPRelayPassword" and
// "SMTPRelayStartTLS" of the global settings. false with *error when
// "SMTPRelay" is not of the forms above (the value itself is not repeated in
// *error, as it may hold a login).
bool ReadRelaySettings(RelaySettings* out, std::string* error);
// "smtp://host[:port]" / "smtps://host[:port]" with the port defaulted (25,
// 465); "" when the value has another form.
std::string NormalizeRelayUrl(std::string_view value);

enum class SendResult { kAccepted, kTransient, kPermanent };

struct SendOutcome {
  SendResult result = SendResult::kTransient;
  long smtp_code = 0;  // the relay's last reply code, 0 when none
  std::string text;    // why it failed, for the log
};

// 5xx replies are permanent, except a refused login (the relay's setting,
// not the mail's fault); everything else is tried again.
SendResult Classify(bool curl_ok, long smtp_code, bool login_denied);

SendOutcome SendMail(const RelaySettings& relay, const MailEnvelope& mail,
                     const std::function<bool()>& cancelled);

}  // namespace kel::mail
