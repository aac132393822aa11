// The request-side half of form uploads: rewrites a multipart request in
// place into query form and stores the uploaded files in TEMP/ under the
// private data directory, where the content builders find them by base name.
#pragma once

#include <string>
#include <string_view>

#include "service/http/web_request.h"

namespace kel::http {

// Does nothing unless the headers announce multipart/form-data.
void ConvertMultipartRequest(WebRequest& r);

// A request text for the log with the values of "Password" parameters
// replaced by "*****".
std::string MaskSecrets(std::string_view text);

}  // namespace kel::http
