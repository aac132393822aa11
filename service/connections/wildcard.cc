/*
 * Matches a route pattern against a text in one left-to-right pass without backtracking: a '*'
 * jumps straight to the first case-insensitive occurrence of the run that follows it.
 */
#include "service/connections/wildcard.h"

#include "platform/text.h"

namespace kel::connections {

bool PatternMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  while (p < pattern.size()) {
    char c = pattern[p];
    if (c == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      size_t run_end = pattern.find_first_of("*?", p);
      if (run_end == std::string_view::npos) run_end = pattern.size();
      std::string_view run = pattern.substr(p, run_end - p);
      // Only the first occurrence is tried. For example "*b?" against "abcb" finds "b" at 1, '?'
      // takes 'c', and the leftover "b" fails the final check.
      size_t found = FindNoCase(text, run, t);
      if (found == std::string_view::npos) return false;
      t = found + run.size();
      p = run_end;
      continue;
    }
    if (t >= text.size()) return false;
    if (c != '?' && AsciiLower(c) != AsciiLower(text[t])) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

}  // namespace kel::connections
