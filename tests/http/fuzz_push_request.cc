// libFuzzer target of the push interface's request reader and of the WSP
// Push PDU built from what it accepts: the input is split into the header
// block and the body at its first NUL octet (or taken whole as the body).
// Besides "no crash, no out-of-bounds read" (the build adds the address and
// undefined-behaviour sanitizers) it checks the reader's limits and that an
// accepted request always has recipients and content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/http/push/pap_request.h"
#include "service/wbxml/wsp_push.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view headers = split == std::string_view::npos
                                 ? "Content-Type: multipart/related; boundary=b\r\n\r\n"
                                 : input.substr(0, split);
  std::string_view body = split == std::string_view::npos ? input : input.substr(split + 1);
  kel::http::PushAccessParse p = kel::http::ParsePushAccessRequest(true, headers, body);
  if (!p.request) {
    Check(!p.failure.empty());
    return 0;
  }
  const kel::http::PushAccessRequest& r = *p.request;
  Check(!r.recipients.empty() && r.recipients.size() <= kel::http::kMaxPushRecipients);
  Check(!r.content.empty() && !r.content_type.empty() && r.content_type.size() <= 499);
  Check(r.push_id.size() <= 499);
  kel::wbxml::PushContent c = kel::wbxml::ConvertPushContent(r.content_type, r.content, true);
  kel::wbxml::PushHeaders h;
  h.content_type = c.content_type;
  h.charset = r.charset;
  h.sec = r.sec;
  h.mac = r.mac;
  kel::wbxml::SetApplicationId(r.application_id, &h);
  h.initiator_uri = r.initiator_uri;
  std::string pdu = kel::wbxml::PushPdu(1, h, c.body);
  Check(pdu.size() >= 3 + c.body.size() && pdu[1] == '\x06');
  return 0;
}
