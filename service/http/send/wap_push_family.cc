/*
 * Builds and delivers WAP pushes. HandleFreeFormPush turns request content into a push PDU, and
 * PushToRequestRecipients, which the settings family also calls, resolves recipients, checks the
 * push and writes the message files. The initiator URI and push flag come from the request or,
 * when absent, from the main settings key of the same name.
 */
#include "service/http/send/wap_push_family.h"

#include <random>

#include "charset/charset_names.h"
#include "platform/text.h"
#include "service/core/forced_sender.h"
#include "service/core/report_event.h"
#include "service/core/settings.h"
#include "service/http/push/pap_request.h"
#include "service/http/push/push_delivery.h"
#include "service/http/send/dlists.h"
#include "service/http/send/recipients.h"
#include "service/http/send/send_request.h"
#include "service/http/server/pages.h"
#include "service/wbxml/wsp_push.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

std::string ValueOrSetting(const Params& p, std::string_view name, size_t max) {
  std::string v = p.Value(name, max);
  return v.empty() ? core::MainKey(name, "", max) : v;
}

std::string Octets(std::string_view hex) {
  std::string out;
  // Each pair of hex digits becomes one octet; an odd last digit is not used.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  return out;
}

// The PDU, or "" when there is no content or it does not compile.
std::string BuildPdu(const Params& p, const SendRequest& q) {
  std::string type_line = p.Value("WAPPUSHADV_CONTENT_TYPE", 1023);
  wbxml::PushHeaders h;
  h.charset = HeaderParameter(type_line, "charset", 99);
  // No charset, or one whose MIB enum is 106, counts as UTF-8 content.
  bool utf8 = h.charset.empty() || gsm::MibEnum(h.charset) == 106;
  // When Data is given, the text holds hex and is decoded to octets first.
  std::string content = q.data_given ? Octets(q.text) : q.text;
  if (content.empty()) return "";
  wbxml::PushContent c =
      wbxml::ConvertPushContent(ContentTypeOnly(type_line), content, utf8,
                                core::Settings().oma_provisioning_content_disable_literals);
  // Content that converts to no body or no content type yields "", the same as no content.
  if (c.body.empty() || c.content_type.empty()) return "";
  h.content_type = c.content_type;
  ApplyInitiatorAndFlag(p, &h);
  return wbxml::PushPdu(RandomTransactionId(), h, c.body);
}

// Pushes to telephone numbers never go to an outside push proxy gateway: an
// operator who configured one is told, once a day, where they go instead.
void WarnOfPushProxyGateway() {
  if (userstore::IniGet(userstore::IniFile::kMmsc, "WAPPPG", "URL", "", 1023).empty()) return;
  core::ReportDailyEvent(core::PrivateMarker("WAPPPG.ERR"), EventType::kWarning,
                         "[WAPPPG] URL in MMSC.INI is set, but this gateway does not hand WAP "
                         "pushes to an external push proxy gateway: they are sent as SMS");
}

}  // namespace

std::optional<uint8_t> PushFlag(std::string_view v) {
  // For example, "7" gives 7, "1F" gives 31, any other non-empty text gives 0, and "" gives no
  // flag.
  if (v.empty()) return std::nullopt;
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '9') return static_cast<uint8_t>(v[0] - '0');
  if (v.size() == 2 && IsHexDigit(v[0]) && IsHexDigit(v[1]))
    return static_cast<uint8_t>(HexValue(v[0]) * 16 + HexValue(v[1]));
  return 0;
}

void ApplyInitiatorAndFlag(const Params& p, wbxml::PushHeaders* h) {
  h->initiator_uri = ValueOrSetting(p, "WAPPushInitiatorURI", 249);
  h->push_flag = PushFlag(ValueOrSetting(p, "WAPPushFlag", 49));
}

uint8_t RandomTransactionId() {
  // One engine per thread, seeded once, so no lock is needed; the id is the engine's low eight
  // bits.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint8_t>(engine() & 0xFF);
}

void PushToRequestRecipients(WebRequest& r, std::string_view pdu, PushDelivery how) {
  WarnOfPushProxyGateway();
  SendRequest q = ReadSendRequest(r.params(), false);
  RecipientList list = ParseRecipients(q.phone, DistributionListLookup(r.user));
  // The user's forced sender goes through ApplyForcedSender before the sender is copied into
  // `how`.
  if (!r.forced_sender.empty()) q.sender = core::ApplyForcedSender(q.sender, r.forced_sender);
  how.route = q.smsc_route;
  how.sender = q.sender;
  how.ip_notify = true;
  // Refused recipients stop the request before any check or charge.
  if (!list.refused.empty()) return SendInvalidParameterPage(r, list.refused);
  bool quota = false;
  core::Charge charge;
  // CheckPush runs before DeliverPush. Its `quota` flag chooses the quota page over the
  // invalid-parameter page, and the `charge` it fills is passed on to delivery.
  if (std::string failure = CheckPush(r, pdu, list.recipients, how, &quota, &charge);
      !failure.empty()) {
    if (quota) {
      SendQuotaPage(r, failure);
    } else {
      SendInvalidParameterPage(r, failure);
    }
    return;
  }
  PushDelivered done = DeliverPush(r, pdu, list.recipients, how, charge);
  r.result_text = std::to_string(done.files) + " push message file(s) written";
  SendResultPage(r, q.continue_url, done.entries);
}

void HandleFreeFormPush(WebRequest& r) {
  const Params& p = r.params();
  PushDelivery how;
  how.log_kind = "WAPPush";
  // Free-form pushes allow datagrams up to 8000 octets; settings pushes leave max_datagram at its
  // default.
  how.max_datagram = 8000;
  PushToRequestRecipients(r, BuildPdu(p, ReadSendRequest(p, false)), how);
}

}  // namespace kel::http
