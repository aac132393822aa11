// Conversion of a "multipart/form-data" body into the query form that the
// parameter reader understands, so that form uploads and plain posts are read
// the same way.
//
// Every part with a name becomes "name=value&": a field's value with spaces
// turned into '+' and '+', '&', '?' and '%' escaped (so the reader gives back
// exactly what was sent), trailing characters of code 32 or below removed; a
// file part's value is the base name of its file, and the file's contents
// are returned for the caller to store in TEMP/. A truncated body keeps the
// parts that were complete and the readable start of the last one.
//
// Pure function over untrusted input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::http {

struct UploadedFile {
  std::string base_name;  // after the last '/' or '\'; never "", "." or ".."
  std::string contents;
};

struct MultipartResult {
  std::string query;  // "name=value&name2=value2&"
  std::vector<UploadedFile> files;
};

// The boundary when `headers` announce a multipart/form-data body (also
// written "multipart\form-data") with "boundary=".
std::optional<std::string> MultipartBoundary(std::string_view headers);

MultipartResult ConvertMultipart(std::string_view body, std::string_view boundary);

// The escaping applied to field values.
std::string EscapeFieldValue(std::string_view value);

}  // namespace kel::http
