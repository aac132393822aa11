// Sample documents of every compiled document type, written for the tests:
// each has attributes, table-string reuse (an element outside the token
// table used twice, or text equal to such a name), inline strings, entities
// and non-ASCII text. `language` is wbxml2xml's name for the type, empty
// where libwbxml has no table for it.
#pragma once

#include <span>
#include <string_view>

namespace kel::wbxml::testing {

struct Sample {
  std::string_view compile_name;
  std::string_view language;
  std::string_view document;
};

std::span<const Sample> Samples();

}  // namespace kel::wbxml::testing
