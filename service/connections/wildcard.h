// Route patterns, as administrators write them in "Route%u" values and the
// other pattern lists of the gateway.
//
// Pattern and text are walked together, letters compared ignoring case. '?'
// matches any one character. '*' followed by a run of ordinary characters
// (up to the next '*' or '?') finds the FIRST occurrence of that run in the
// rest of the text and matching goes on from there; later occurrences are
// never tried, so "*a" does not match "aba". A '*' with nothing after it
// matches the rest. The match succeeds when both are used up, or when the
// text is used up and only a final '*' is left.
//
// Pure and safe on any input.
#pragma once

#include <string_view>

namespace kel::connections {

bool PatternMatch(std::string_view pattern, std::string_view text);

}  // namespace kel::connections
