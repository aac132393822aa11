#include "service/http/server/web_settings.h"

#include <algorithm>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/listeners.h"
#include "service/core/settings.h"
#include "service/core/startup_lists.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

std::once_flag g_once;
WebSettings g_settings;

void Load() {
  WebSettings s;
  s.web_auth = core::MainBool("WebAuth", false);
  s.web_menu = core::MainBool("WebMenu", true);
  s.separate_user_queues = core::Settings().separate_user_queues;
  // Start-up has refused port values outside 0-65535 already.
  if (core::Libraries().tls_server_ready) (void)core::MainPort("WebPortSSL", &s.tls_port);
  (void)core::MainPort("WebPort", &s.web_port);
  if (s.web_port == 0 && s.tls_port == 0) s.web_port = 8800;
  s.ssl_redirect = s.web_port && s.tls_port && core::MainBool("SSLRedirect", false);
  s.realm = userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", "HostName");
  if (s.realm.empty()) s.realm = core::kProduct;
  std::string max_conn = core::MainKey("WebMaxConnections");
  if (!max_conn.empty() && ParseLeadingUInt(max_conn) > 0)
    s.max_connections = ParseLeadingUInt(max_conn);
  std::string max_req = core::MainKey("WebMaxRequestSize");
  if (!max_req.empty() && ParseLeadingUInt(max_req) > 0) s.max_request = ParseLeadingUInt(max_req);
  s.request_timeout_ms = std::min(core::MainCount("WebRequestTimeout", 120), 86400u) * 1000;
  s.header_timeout_ms = std::min(s.header_timeout_ms, s.request_timeout_ms);
  // Every open connection holds a descriptor; half the limit leaves the rest
  // to queue files, logs and the SMSC and SMPP links.
  s.max_open = std::max<size_t>(fs::DescriptorLimit() / 2, 64);
  s.max_recipients = core::MainCount("WebMaxRecipients", 10000);
  s.local_system_password = core::MainKey("LocalSystemPassword", "", 250);
  s.allowed = core::Lists().allowed;
  s.blocked = core::Lists().blocked;
  s.local_addresses = core::LocalHostAddresses();
  g_settings = std::move(s);
}

}  // namespace

void LoadWebSettings() { std::call_once(g_once, Load); }

const WebSettings& WebConfig() {
  LoadWebSettings();
  return g_settings;
}

}  // namespace kel::http
