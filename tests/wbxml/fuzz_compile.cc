// libFuzzer target of one compiler entry point, chosen at build time by
// KEL_FUZZ_COMPILER ("PushSICompile" ...): the input is the document, its
// first octet picks the options. Besides "no crash, no out-of-bounds read"
// (the build adds the address and undefined-behaviour sanitizers) it checks
// that the output starts with the document type's header and stays within a
// small multiple of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/wbxml/wbxml.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kel::wbxml::DocumentType* type = kel::wbxml::FindDocumentType(KEL_FUZZ_COMPILER);
  Check(type != nullptr);
  if (size == 0) return 0;
  kel::wbxml::CompileOptions options;
  options.input_utf8 = (data[0] & 1) == 0;
  options.escape_variables = (data[0] & 2) != 0;
  if (data[0] & 4) options.base_url = "www.example.com/base";
  options.provisioning_without_literals = (data[0] & 8) != 0;
  std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  kel::wbxml::Compiled out = kel::wbxml::Compile(*type, document, options);
  (void)kel::wbxml::DocumentTypeOf(document);
  if (out.wbxml.empty()) return 0;
  Check(static_cast<uint8_t>(out.wbxml[0]) == type->version);
  Check(static_cast<uint8_t>(out.wbxml[1]) == type->public_id);
  // Conversion to UTF-8 at most triples a byte; tokens and the table add a
  // bounded amount per input byte.
  Check(out.wbxml.size() <= 8 * size + 256);
  return 0;
}
