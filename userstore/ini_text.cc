// INI parsing and line-preserving edits; see ini_text.h for the rules.

#include "userstore/ini_text.h"

#include <cerrno>

#include "platform/text.h"

namespace userstore::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The raw text is kept in line.text so Serialize writes untouched lines back exactly. A line with
// '=' but an empty key, such as " = 5", stays kOther and is ignored by readers.
Line Classify(std::string_view text) {
  Line line;
  line.text.assign(text);
  std::string_view t = kel::TrimBlanks(text);
  if (t.empty()) {
    line.kind = LineKind::kBlank;
  } else if (t.front() == ';') {
    line.kind = LineKind::kComment;
  } else if (t.front() == '[') {
    size_t close = t.find(']');
    // Without a ']' the rest of the line is the name, so "[abc" opens section "abc"; anything
    // after the first ']' is dropped.
    std::string_view name = t.substr(1, close == std::string_view::npos ? t.npos : close - 1);
    line.kind = LineKind::kSection;
    line.name.assign(kel::TrimBlanks(name));
  } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
    std::string_view key = kel::TrimBlanks(t.substr(0, eq));
    if (!key.empty()) {
      line.kind = LineKind::kEntry;
      line.name.assign(key);
      line.value.assign(Unquote(kel::TrimBlanks(t.substr(eq + 1))));
    }
  }
  return line;
}

// A value that reading would change (outer blanks, enclosing quotes) is
// written inside double quotes, so it reads back exactly as given.
std::string EncodeValue(std::string_view value) {
  // Wrapping is needed when trimming or Unquote would change the value on reading. For example,
  // "'x'" unquotes to size 1, so it is written as "\"'x'\"", which reads back as 'x' with its
  // single quotes. Likewise " a" becomes "\" a\"".
  bool wrap =
      !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t' || Unquote(value).size() != value.size());
  std::string out;
  if (wrap) out.push_back('"');
  out.append(value);
  if (wrap) out.push_back('"');
  return out;
}

Line MakeEntry(std::string_view key, std::string_view value) {
  // Classifying the built text fills name and value just as a later ParseLines would, so IniData
  // built from edited lines matches what the file will read as.
  return Classify(std::string(key) + "=" + EncodeValue(value));
}

Line MakeSection(std::string_view section) {
  return Classify(std::string(1, '[').append(section).append("]"));
}

// Index of the first section named `section`, or lines.size().
size_t FindSection(const std::vector<Line>& lines, std::string_view section) {
  // Only the first match counts, which agrees with Build, where later duplicate sections are
  // invisible.
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == LineKind::kSection && kel::EqualsNoCase(lines[i].name, section)) return i;
  return lines.size();
}

// One past the last line belonging to the section whose header is at `header`.
size_t SectionEnd(const std::vector<Line>& lines, size_t header) {
  // Blank, comment and entry lines all belong to the section until the next header.
  size_t i = header + 1;
  while (i < lines.size() && lines[i].kind != LineKind::kSection) ++i;
  return i;
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 puts the NUL into the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Each byte is lower-cased before mixing, so names differing only in ASCII case hash alike, as
// Equal requires.
void HashBytes(size_t* h, std::string_view s) {
  for (char c : s) {
    *h ^= static_cast<unsigned char>(kel::AsciiLower(c));
    *h *= 1099511628211ull;
  }
}

}  // namespace

std::vector<Line> ParseLines(std::string_view content) {
  if (content.substr(0, kBom.size()) == kBom) content.remove_prefix(kBom.size());
  std::vector<Line> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = content.size();
    lines.push_back(Classify(content.substr(start, end - start)));
    // Only an adjacent CR LF pair counts as one break. "a\r\nb" gives two lines, while "a\n\rb"
    // gives three: "a", "", "b". A final line end adds no empty line.
    bool crlf = end + 1 < content.size() && content[end] == '\r' && content[end + 1] == '\n';
    start = end + (crlf ? 2 : 1);
  }
  return lines;
}

std::string Serialize(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    out += line.text;
    // Every line end, whatever it was in the input, comes out as CR LF.
    out += "\r\n";
  }
  return out;
}

kel::Status CheckSection(std::string_view section) {
  if (kel::TrimBlanks(section).empty()) return kel::Status::Error(EINVAL, "empty INI section name");
  if (HasLineBreak(section) || section.find(']') != std::string_view::npos)
    return kel::Status::Error(EINVAL, "INI section name contains ']' or a line break");
  return kel::Status::Ok();
}

kel::Status CheckKey(std::string_view key) {
  std::string_view t = kel::TrimBlanks(key);
  if (t.empty()) return kel::Status::Error(EINVAL, "empty INI key");
  // The ';' and '[' tests use the trimmed key because Classify inspects the trimmed line.
  if (HasLineBreak(key) || key.find('=') != std::string_view::npos || t.front() == ';' ||
      t.front() == '[')
    return kel::Status::Error(EINVAL,
                              "INI key contains '=' or a line break, or starts with ';' or '['");
  return kel::Status::Ok();
}

kel::Status CheckValue(std::string_view value) {
  if (HasLineBreak(value)) return kel::Status::Error(EINVAL, "INI value contains a line break");
  return kel::Status::Ok();
}

bool SetValue(std::vector<Line>* lines, std::string_view section, std::string_view key,
              std::string_view value) {
  // Trimming here keeps lookups and newly written names consistent with how Classify stores them.
  section = kel::TrimBlanks(section);
  key = kel::TrimBlanks(key);
  size_t header = FindSection(*lines, section);
  if (header == lines->size()) {
    // A blank line separates the new section from earlier content. None is added to an empty file
    // or after an existing blank line.
    if (!lines->empty() && lines->back().kind != LineKind::kBlank) lines->push_back(Classify(""));
    lines->push_back(MakeSection(section));
    lines->push_back(MakeEntry(key, value));
    return true;
  }
  size_t end = SectionEnd(*lines, header);
  // insert_at ends one past the section's last non-blank line. For example, with the header at 0,
  // an entry at 1, a blank at 2 and the next header at 3, the new entry goes to index 2 and the
  // blank moves to 3.
  size_t insert_at = header + 1;
  for (size_t i = header + 1; i < end; ++i) {
    Line& line = (*lines)[i];
    if (line.kind != LineKind::kBlank) insert_at = i + 1;
    // Only the first matching key is changed; later duplicates stay as they are and remain
    // invisible to readers.
    if (line.kind != LineKind::kEntry || !kel::EqualsNoCase(line.name, key)) continue;
    if (line.value == value) return false;  // keep the line exactly as written
    line = MakeEntry(line.name, value);     // keep the administrator's spelling
    return true;
  }
  lines->insert(lines->begin() + static_cast<ptrdiff_t>(insert_at), MakeEntry(key, value));
  return true;
}

bool DeleteKey(std::vector<Line>* lines, std::string_view section, std::string_view key) {
  section = kel::TrimBlanks(section);
  key = kel::TrimBlanks(key);
  size_t header = FindSection(*lines, section);
  if (header == lines->size()) return false;
  size_t end = SectionEnd(*lines, header);
  bool changed = false;
  // The loop walks backward so that erasing does not shift lines still to be visited. It removes
  // every duplicate of the key, not just the visible one.
  for (size_t i = end; i-- > header + 1;) {
    const Line& line = (*lines)[i];
    if (line.kind == LineKind::kEntry && kel::EqualsNoCase(line.name, key)) {
      lines->erase(lines->begin() + static_cast<ptrdiff_t>(i));
      changed = true;
    }
  }
  return changed;
}

bool DeleteSection(std::vector<Line>* lines, std::string_view section) {
  section = kel::TrimBlanks(section);
  bool changed = false;
  // The search repeats until nothing matches, so duplicate sections and their lines are removed as
  // well.
  for (;;) {
    size_t header = FindSection(*lines, section);
    if (header == lines->size()) return changed;
    size_t end = SectionEnd(*lines, header);
    lines->erase(lines->begin() + static_cast<ptrdiff_t>(header),
                 lines->begin() + static_cast<ptrdiff_t>(end));
    changed = true;
  }
}

size_t IniData::Hash::operator()(const Lookup& l) const {
  size_t h = 14695981039346656037ull;
  HashBytes(&h, l.section);
  // The NUL separator keeps ("ab","c") apart from ("a","bc") and matches the layout of the joined
  // keys built in Build.
  HashBytes(&h, std::string_view("\0", 1));
  HashBytes(&h, l.key);
  return h;
}

size_t IniData::Hash::operator()(const std::string& joined) const {
  size_t h = 14695981039346656037ull;
  HashBytes(&h, joined);
  return h;
}

bool IniData::Equal::operator()(const Lookup& l, const std::string& joined) const {
  // Checking the size first keeps the index joined[l.section.size()] in range.
  if (joined.size() != l.section.size() + 1 + l.key.size()) return false;
  std::string_view j(joined);
  return joined[l.section.size()] == '\0' &&
         kel::EqualsNoCase(j.substr(0, l.section.size()), l.section) &&
         kel::EqualsNoCase(j.substr(l.section.size() + 1), l.key);
}

std::shared_ptr<const IniData> IniData::Build(const std::vector<Line>& lines) {
  auto data = std::make_shared<IniData>();
  bool visible = false;  // inside the first occurrence of a section
  size_t current = 0;
  std::string section_lower;
  for (const Line& line : lines) {
    if (line.kind == LineKind::kSection) {
      section_lower = kel::ToLowerAscii(line.name);
      // try_emplace keeps the first index. A duplicate header gives inserted == false, which turns
      // visible off, so its entries are skipped until the next new section.
      auto [it, inserted] = data->section_index_.try_emplace(section_lower, data->sections_.size());
      visible = inserted;
      if (inserted) {
        current = data->sections_.size();
        data->section_names_.push_back(line.name);
        data->sections_.emplace_back();
      }
    } else if (line.kind == LineKind::kEntry && visible) {
      std::string joined = section_lower;
      joined.push_back('\0');
      joined += kel::ToLowerAscii(line.name);
      // The first key wins. sections_ receives only the entries that values_ accepted, so Section
      // and Find always agree.
      if (data->values_.try_emplace(std::move(joined), line.value).second)
        data->sections_[current].emplace_back(line.name, line.value);
    }
  }
  return data;
}

std::shared_ptr<const IniData> IniData::Empty() {
  // The pointer is never deleted, so the shared object outlives static destruction. Every caller
  // shares this one empty instance.
  static const std::shared_ptr<const IniData>* empty =
      new std::shared_ptr<const IniData>(std::make_shared<IniData>());
  return *empty;
}

const std::string* IniData::Find(std::string_view section, std::string_view key) const {
  // The names are trimmed but not lower-cased; Hash and Equal fold case themselves, so no string
  // is built.
  auto it = values_.find(Lookup{kel::TrimBlanks(section), kel::TrimBlanks(key)});
  return it == values_.end() ? nullptr : &it->second;
}

const std::vector<std::pair<std::string, std::string>>* IniData::Section(
    std::string_view section) const {
  // Unlike Find, this lookup builds a lower-cased string, because section_index_ uses the default
  // hash.
  auto it = section_index_.find(kel::ToLowerAscii(kel::TrimBlanks(section)));
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

}  // namespace userstore::ini
