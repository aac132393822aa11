// The document text as UTF-8, whatever its declared encoding: the encoding
// named in the XML declaration (at most 99 characters) is looked up with the
// gateway's character-set look-up; a document that is not UTF-8 is converted,
// one without a usable declaration is taken as Windows-1252. Invalid UTF-8
// becomes U+FFFD and NUL octets are dropped, so the strings written are
// always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kel::wbxml {

struct InputText {
  std::string utf8;
  int code_page = -1;  // -1 when the document is UTF-8
};

InputText ToUtf8Document(std::string_view document, bool input_utf8);

}  // namespace kel::wbxml
