/*
 * Rewrites a multipart request into query form, keeps its files on the request until
 * StoreUploadedFiles writes them to TEMP/, and masks credentials in the logged request text.
 * ConvertMultipartRequest must run before StoreUploadedFiles, which reads and then clears
 * r.uploads.
 */
#include "service/http/server/multipart_store.h"

#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/http/server/multipart.h"

namespace kel::http {

namespace {

// Replaces from `start` to the first of `stops` (or the end) with "*****".
size_t Mask(std::string* text, size_t start, const char* stops) {
  size_t end = text->find_first_of(stops, start);
  // A value with no stop character is masked to the end of the text.
  if (end == std::string::npos) end = text->size();
  text->replace(start, end - start, "*****");
  return start + 5;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string out(text);
  // Header lines that carry credentials (also matches Proxy-Authorization).
  for (std::string_view header : {"Authorization:", "Cookie:"}) {
    for (size_t at = FindNoCase(out, header); at != std::string::npos;
         at = FindNoCase(out, header, at + 1)) {
      size_t start = at + header.size();
      while (start < out.size() && out[start] == ' ') ++start;
      Mask(&out, start, "\r\n");
    }
  }
  // Parameters whose name holds "password" (Password, NewPassword ...).
  constexpr std::string_view kKey = "password=";
  for (size_t at = FindNoCase(out, kKey); at != std::string::npos;
       at = FindNoCase(out, kKey, at + 1))
    Mask(&out, at + kKey.size(), "&? \r\n");
  return out;
}

void ConvertMultipartRequest(WebRequest& r) {
  RequestBuffer& buf = r.request;
  std::optional<std::string> boundary = MultipartBoundary(buf.headers());
  if (!boundary) return;
  MultipartResult result = ConvertMultipart(buf.body(), *boundary);
  r.uploads = std::move(result.files);
  // Everything from body_offset on is replaced by the query text, and content_length and scanned
  // are set to match so later readers see the rewritten body.
  buf.data.resize(buf.body_offset);
  buf.data += result.query;
  buf.content_length = result.query.size();
  buf.scanned = buf.data.size();
  r.RequestRewritten();
  core::DebugLine("ParseMultipart", MaskSecrets(buf.data));
}

void StoreUploadedFiles(WebRequest& r) {
  if (r.uploads.empty()) return;
  std::string temp = core::PrivateDataDir() + "TEMP/";
  (void)fs::MakeDirs(temp);
  for (const UploadedFile& f : r.uploads) {
    // A failed write is only logged; the remaining files are still written and uploads is cleared
    // either way.
    Status st = fs::ReplaceFile(temp + f.base_name, f.contents);
    if (!st.ok()) core::DebugLine("ParseMultipart", st.message());
  }
  r.uploads.clear();
}

}  // namespace kel::http
