#include "service/http/multipart_store.h"

#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/http/multipart.h"

namespace kel::http {

std::string MaskSecrets(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kKey = "password=";
  for (size_t at = FindNoCase(out, kKey); at != std::string::npos;
       at = FindNoCase(out, kKey, at + 1)) {
    size_t start = at + kKey.size();
    size_t end = out.find_first_of("&? \r\n", start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, "*****");
  }
  return out;
}

void ConvertMultipartRequest(WebRequest& r) {
  RequestBuffer& buf = r.request;
  std::optional<std::string> boundary = MultipartBoundary(buf.headers());
  if (!boundary) return;
  MultipartResult result = ConvertMultipart(buf.body(), *boundary);
  if (!result.files.empty()) {
    std::string temp = core::PrivateDataDir() + "TEMP/";
    (void)fs::MakeDirs(temp);
    for (const UploadedFile& f : result.files) {
      Status st = fs::ReplaceFile(temp + f.base_name, f.contents);
      if (!st.ok()) core::DebugLine("ParseMultipart", st.message());
    }
  }
  buf.data.resize(buf.body_offset);
  buf.data += result.query;
  buf.content_length = result.query.size();
  buf.scanned = buf.data.size();
  core::DebugLine("ParseMultipart", MaskSecrets(buf.data));
}

}  // namespace kel::http
