// The request-side half of form uploads: rewrites a multipart request in
// place into query form and, after login, stores the uploaded files in TEMP/
// under the private data directory, where the content builders find them by
// base name.
#pragma once

#include <string>
#include <string_view>

#include "service/http/server/web_request.h"

namespace kel::http {

// Rewrites the body into query form (so "User" and "Password" fields can log
// in) and keeps the uploaded files in r.uploads. Does nothing unless the
// headers announce multipart/form-data.
void ConvertMultipartRequest(WebRequest& r);
// Writes r.uploads to TEMP/; called only once the caller has logged in, so an
// anonymous caller can never place files.
void StoreUploadedFiles(WebRequest& r);

// A request text for the log with every credential replaced by "*****": the
// values of the Authorization, Proxy-Authorization and Cookie headers and of
// every parameter whose name ends in "password" (any letter case).
std::string MaskSecrets(std::string_view text);

}  // namespace kel::http
