// libFuzzer target for what the web server reads from a client: the
// completion test fed in chunks whose sizes come from the input, the header
// readers, the parameter reader and the multipart/form-data conversion.
//
// Besides "no crash, no out-of-bounds read" (the build adds the address and
// undefined-behaviour sanitizers) it checks three properties: a request is
// complete at the same point, with the same header end and length, however
// it arrives split; no uploaded file gets a name that could leave its folder;
// and a field value escaped by the multipart conversion reads back through
// the parameter reader exactly as sent (trailing control characters removed).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "service/http/server/multipart.h"
#include "service/http/server/params.h"
#include "service/http/server/request.h"

namespace {

using namespace kel::http;

constexpr size_t kAnyLength = 1 << 20;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Feeds `bytes` in pieces of `chunk` octets, as the connection does; stops
// at completion.
RequestBuffer Receive(std::string_view bytes, size_t chunk, bool* complete) {
  RequestBuffer r;
  *complete = false;
  for (size_t at = 0; at < bytes.size() && !*complete; at += chunk) {
    r.data.append(bytes.substr(at, chunk));
    *complete = CheckComplete(&r);
  }
  return r;
}

void ReadHeaders(const RequestBuffer& r) {
  std::string_view headers = r.headers();
  (void)UserAgent(headers);
  (void)HostHeader(headers);
  (void)AcceptHeader(headers, 200);
  if (auto credentials = BasicAuthorization(headers)) (void)credentials->user.size();
  (void)RequestPath(r.request_line());
  (void)IsPost(r.request_line());
}

void ReadParameters(const Params& p) {
  (void)p.Get("Text", 8191);
  (void)p.GetNth("PhoneNumber", 1, 8191);
  (void)p.Has("Data");
  p.NamesWithPrefix("SMPPOption_", [](std::string_view name) { Check(!name.empty()); });
}

void ConvertUpload(const RequestBuffer& r) {
  std::optional<std::string> boundary = MultipartBoundary(r.headers());
  if (!boundary) return;
  MultipartResult form = ConvertMultipart(r.body(), *boundary);
  for (const UploadedFile& file : form.files) {
    const std::string& name = file.base_name;
    Check(!name.empty() && name != "." && name != "..");
    Check(name.find_first_of("/\\") == std::string::npos);
  }
  ReadParameters(Params("POST / HTTP/1.0", form.query));
}

// A value escaped as the conversion does it comes back unchanged.
void EscapedValueReadsBack(std::string_view value) {
  std::string body = "f=" + EscapeFieldValue(value);
  std::optional<std::string> read = Params("POST / HTTP/1.0", body).Get("f", kAnyLength);
  Check(read.has_value() && *read == kel::TrimRightControl(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = (data[0] % 16) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  bool complete = false, whole_complete = false;
  RequestBuffer r = Receive(bytes, chunk, &complete);
  RequestBuffer whole = Receive(bytes, bytes.size() + 1, &whole_complete);
  Check(complete == whole_complete);
  Check(r.headers_complete == whole.headers_complete);
  if (r.headers_complete) {
    Check(r.body_offset == whole.body_offset);
    Check(r.content_length == whole.content_length);
  }

  ReadHeaders(r);
  ReadParameters(Params(r.request_line(), r.body()));
  ConvertUpload(r);
  EscapedValueReadsBack(r.body());
  return 0;
}
