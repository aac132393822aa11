/*
 * Carries out one SMTP transaction through libcurl. ReadRelaySettings checks and normalizes the
 * relay URL with NormalizeRelayUrl and chooses the STARTTLS mode. SendMail creates a fresh curl
 * easy handle per call, feeds MailEnvelope::data through ReadData, polls cancelled through
 * Progress and adds the configured CA file through AddCaFile. It then maps curl's result and the
 * relay's reply code to a SendResult with Classify, after GlobalInit has run curl_global_init once
 * per process.
 */
#include "service/mail/smtp_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "bridges/tlsbridge/settings.h"
#include "platform/text.h"
#include "service/core/settings.h"

namespace kel::mail {
namespace {

struct CurlFree {
  // One deleter type serves both unique_ptrs, and overloading picks the matching curl free call.
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  std::string_view data;
  size_t offset = 0;
};

size_t ReadData(char* buffer, size_t size, size_t count, void* user) {
  Upload* up = static_cast<Upload*>(user);
  // Returning 0 once offset reaches the end tells curl the upload is complete.
  size_t n = std::min(size * count, up->data.size() - up->offset);
  std::copy_n(up->data.data() + up->offset, n, buffer);
  up->offset += n;
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  // A nonzero return makes curl abort the transfer, and an empty function never cancels.
  return (*cancelled && (*cancelled)()) ? 1 : 0;
}

// Adds "SSLCAFile" to the CAs curl trusts, as the TLS bridge does for the
// gateway's other clients.
CURLcode AddCaFile(CURL*, void* ssl_ctx, void* user) {
  const std::string* ca_file = static_cast<const std::string*>(user);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // If the file cannot be loaded, TLS setup fails with CURLE_SSL_CACERT_BADFILE, which Classify
  // treats as transient when there is no 5xx reply.
  if (SSL_CTX_load_verify_locations(ctx, ca_file->c_str(), nullptr) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

std::string LocalHostName() {
  char name[256] = {};
  // One byte is held back so the name is always terminated, and an error or empty name gives
  // "localhost".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace

std::string NormalizeRelayUrl(std::string_view value) {
  value = TrimBlanks(value);
  std::string_view scheme;
  std::string_view default_port;
  if (StartsWithNoCase(value, "smtp://")) {
    scheme = "smtp://";
    default_port = "25";
  } else if (StartsWithNoCase(value, "smtps://")) {
    scheme = "smtps://";
    default_port = "465";
  } else {
    return {};
  }
  std::string_view rest = value.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest, port;
  // A bracketed IPv6 host keeps its brackets, and only ":port" may follow the ']', so "[::1]:2525"
  // gives host "[::1]" and port "2525".
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  // No login, path or query in the URL: the login has keys of its own.
  bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' ||
           c == ']' || c == ':';
  });
  uint16_t number = 0;
  // The port must be accepted by core::ParsePort and be nonzero, and any '@', '/' or '?' left in
  // the host fails the character check.
  if (!host_ok || (!port.empty() && (!core::ParsePort(port, &number) || number == 0))) return {};
  std::string out(scheme);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.append(host).append(":").append(port.empty() ? default_port : port);
  return out;
}

bool ReadRelaySettings(RelaySettings* out, std::string* error) {
  const core::GlobalSettings& s = core::Settings();
  out->url = NormalizeRelayUrl(s.smtp_relay);
  if (out->url.empty()) {
    *error = "SMTPRelay must be smtp://host[:port] or smtps://host[:port]";
    return false;
  }
  out->user = s.smtp_relay_user;
  out->password = s.smtp_relay_password;
  std::string_view tls = TrimBlanks(s.smtp_relay_start_tls);
  // An empty value makes the default depend on the login; any other value goes through ParseBool,
  // and a value it does not take as true turns STARTTLS off.
  if (tls.empty())
    out->start_tls = out->user.empty() ? StartTls::kIfOffered : StartTls::kRequired;
  else
    out->start_tls = ParseBool(tls) ? StartTls::kRequired : StartTls::kOff;
  return true;
}

SendResult Classify(bool curl_ok, long smtp_code, bool login_denied) {
  if (curl_ok) return SendResult::kAccepted;
  if (login_denied) return SendResult::kTransient;
  // Success is kAccepted whatever the code. Otherwise 550 gives kPermanent, while 421 or no reply
  // (0) gives kTransient, and a refused login is kTransient even with a 535.
  return smtp_code >= 500 && smtp_code <= 599 ? SendResult::kPermanent : SendResult::kTransient;
}

SendOutcome SendMail(const RelaySettings& relay, const MailEnvelope& mail,
                     const std::function<bool()>& cancelled) {
  GlobalInit();
  SendOutcome out;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    out.text = "cannot start a mail transfer";
    return out;
  }
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, CurlFree> rcpt;
  for (const std::string& r : mail.recipients) {
    curl_slist* next = curl_slist_append(rcpt.get(), r.c_str());
    if (next == nullptr) {
      out.text = "out of memory";
      return out;
    }
    (void)rcpt.release();
    rcpt.reset(next);
  }
  // The EHLO name is the path of the URL.
  std::string url = relay.url + "/" + LocalHostName();
  // An empty sender gives "<>", the null reverse path.
  std::string mail_from = "<" + mail.sender + ">";
  tls::ClientSettings tls = tls::ReadClientSettings();
  // curl reads upload, error_text, url, mail_from and tls during curl_easy_perform, and all of
  // them live until SendMail returns.
  Upload upload{mail.data};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadData);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.data.size()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled);
  switch (relay.start_tls) {
    case StartTls::kIfOffered:
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      break;
    case StartTls::kRequired:
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      break;
    case StartTls::kOff:
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
      break;
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
  if (!tls.ca_file.empty()) {
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddCaFile) == CURLE_OK)
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &tls.ca_file);
    else  // a TLS library without that hook: the extra CA file alone
      curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca_file.c_str());
  }
  if (!relay.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, relay.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, relay.password.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // The response code stays 0 when the relay never answered, for example when the connection
  // failed.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.smtp_code);
  out.result = Classify(rc == CURLE_OK, out.smtp_code, rc == CURLE_LOGIN_DENIED);
  if (rc != CURLE_OK) {
    out.text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    // The reply code is appended, as in " (reply 550)", only when curl's text does not already
    // contain it.
    if (out.smtp_code != 0 && out.text.find(std::to_string(out.smtp_code)) == std::string::npos)
      out.text += " (reply " + std::to_string(out.smtp_code) + ")";
  }
  return out;
}

}  // namespace kel::mail
