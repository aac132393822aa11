// INI text: parsing for lookups, and line-preserving edits for writes.
//
// Reading rules (the profile-file semantics administrators know): lines end
// with CR, LF or CR LF; a leading UTF-8 byte-order mark is skipped; "[name]"
// opens a section; "key = value" is an entry, key and value with their blanks
// trimmed and one pair of enclosing quotes (" or ') removed from the value;
// lines starting with ';' are comments; anything else is ignored. Section and
// key names compare ignoring ASCII letter case; the first of duplicate
// sections or keys wins, later duplicates are invisible.
//
// Edits work on the list of lines, so every other line, comment and the order
// stay as they were; the result is written with CR LF line ends.
//
// Everything here is pure and safe on untrusted text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace userstore::ini {

enum class LineKind { kOther, kBlank, kComment, kSection, kEntry };

struct Line {
  LineKind kind = LineKind::kOther;
  std::string text;   // as in the file, without its line end
  std::string name;   // section or key name, trimmed
  std::string value;  // entry value, trimmed and unquoted
};

std::vector<Line> ParseLines(std::string_view content);
// Lines joined with CR LF (also after the last one).
std::string Serialize(const std::vector<Line>& lines);

// Checks that a write cannot change the file's structure: a section name
// without ']' or line breaks, a key without '=' or line breaks that does not
// start like a comment or section, a value without line breaks.
kel::Status CheckSection(std::string_view section);
kel::Status CheckKey(std::string_view key);
kel::Status CheckValue(std::string_view value);

// Edits; each returns true when the lines changed. The arguments must have
// passed the checks above.
bool SetValue(std::vector<Line>* lines, std::string_view section, std::string_view key,
              std::string_view value);
bool DeleteKey(std::vector<Line>* lines, std::string_view section, std::string_view key);
bool DeleteSection(std::vector<Line>* lines, std::string_view section);

// The parsed content as looked up by readers; immutable once built.
class IniData {
 public:
  static std::shared_ptr<const IniData> Build(const std::vector<Line>& lines);
  static std::shared_ptr<const IniData> Empty();

  // Value of the first `key` of the first `section`, or null. No allocation.
  const std::string* Find(std::string_view section, std::string_view key) const;
  // First occurrence of each section, in file order.
  const std::vector<std::string>& SectionNames() const { return section_names_; }
  // Entries of the first `section` (first of each key) in file order.
  const std::vector<std::pair<std::string, std::string>>* Section(std::string_view section) const;

 private:
  // Map key: lower-cased section, '\0', lower-cased key. Looked up with a
  // (section, key) pair of views through a transparent hash, so a read never
  // builds a string.
  struct Lookup {
    std::string_view section;
    std::string_view key;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Lookup& l) const;
    size_t operator()(const std::string& joined) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const Lookup& l, const std::string& joined) const;
    bool operator()(const std::string& joined, const Lookup& l) const { return (*this)(l, joined); }
  };

  std::unordered_map<std::string, std::string, Hash, Equal> values_;
  std::vector<std::string> section_names_;
  std::vector<std::vector<std::pair<std::string, std::string>>> sections_;
  std::unordered_map<std::string, size_t> section_index_;  // lower-cased name
};

}  // namespace userstore::ini
