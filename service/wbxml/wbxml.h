// XML to WBXML compilers for push and settings documents (Service
// Indication, Service Loading, Cache Operation, OMA provisioning, DRM rights,
// ROAP triggers, e-mail notification, SyncML and the handset settings
// formats).
//
// Every compiler is one pass over the text with no document tree: it shares
// the bounded XML reader (xml_reader.h), the encoder and string table
// (writer.h) and the character-set look-up of charset/, and differs only in
// its row of the document-type table (token_tables.h). Documents come from
// outside the gateway and are handled as untrusted: names, values and text
// runs are cut at 8192 characters, nesting stops at kMaxDepth elements, no
// DTD or external entity is ever read, invalid UTF-8 becomes U+FFFD.
//
// Failure: a document without its root element compiles to no bytes (the
// caller reports invalid content). Unclosed and mismatched tags are repaired
// (END written, logged under the compile name as "Closing incomplete tag");
// nesting beyond kMaxDepth ends the scan with what was written, every open
// element closed. Thread-safe: compilers keep no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/wbxml/token_tables.h"

namespace kel::wbxml {

inline constexpr size_t kMaxDepth = 256;

struct CompileOptions {
  bool input_utf8 = true;         // the caller knows the text is UTF-8
  bool escape_variables = false;  // variable references without a mode are escaped
  std::string_view base_url;      // completes relative addresses; "http://" added
  // OMA client provisioning only: an element the token table does not know
  // is left out with everything inside it instead of being written as a
  // LITERAL (handsets that refuse string-table literals).
  bool provisioning_without_literals = false;
};

struct Compiled {
  std::string wbxml;   // empty: the root element is missing
  int code_page = -1;  // of the declared encoding; -1 for UTF-8
};

Compiled Compile(const DocumentType& type, std::string_view document,
                 const CompileOptions& options);

// The document type by compile name ("PushSICompile"), or null.
const DocumentType* FindDocumentType(std::string_view compile_name);
// The document type whose root element opens `document`, or null.
const DocumentType* DocumentTypeOf(std::string_view document);

}  // namespace kel::wbxml
