#include "service/http/params.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/text.h"

namespace kel::http {
namespace {

bool LineSeparator(char c) { return c == '/' || c == '\\' || c == '?' || c == '&'; }
bool BodySeparator(char c) { return c == '?' || c == '&'; }

}  // namespace

// Every "name=" that begins at the start of its text or right after a
// separator, in order: request line first, then body. A looked-up name that
// holds no separator and no '=' matches exactly the tokens of that name, so
// one pass over the request answers every later look-up.
struct Params::Index {
  struct Occurrence {
    bool in_line;
    size_t value_at;
  };
  struct Token {
    std::string_view name;  // as written
    bool in_line;
  };
  // Names compared and hashed ignoring case, so neither indexing nor a
  // look-up makes a lower-case copy. Keys view the request's bytes.
  struct NoCaseHash {
    size_t operator()(std::string_view name) const {
      size_t h = 14695981039346656037u;  // FNV-1a over the lower-case octets
      for (char c : name) h = (h ^ static_cast<unsigned char>(AsciiLower(c))) * 1099511628211u;
      return h;
    }
  };
  struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const { return EqualsNoCase(a, b); }
  };
  std::vector<Token> tokens;
  std::unordered_map<std::string_view, std::vector<Occurrence>, NoCaseHash, NoCaseEqual> by_name;

  void Scan(std::string_view text, bool in_line) {
    auto separator = in_line ? LineSeparator : BodySeparator;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || separator(text[i])) {
        start = i + 1;
        continue;
      }
      if (text[i] != '=' || start == std::string_view::npos) continue;
      std::string_view name = text.substr(start, i - start);
      start = std::string_view::npos;  // the rest up to the next separator is the value
      if (name.empty()) continue;
      tokens.push_back({name, in_line});
      by_name[name].push_back({in_line, i + 1});
    }
  }
};

namespace {

// Names holding a separator or '=' cannot be indexed; such odd names are
// looked up by scanning, with the same rules.
bool Indexable(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '=' || LineSeparator(c)) return false;
  return true;
}

template <typename Visit>
void ScanOccurrences(std::string_view text, std::string_view name, bool request_line, Visit visit) {
  for (size_t at = FindNoCase(text, name); at != std::string_view::npos;
       at = FindNoCase(text, name, at + 1)) {
    size_t eq = at + name.size();
    if (eq >= text.size() || text[eq] != '=') continue;
    bool starts =
        at == 0 || (request_line ? LineSeparator(text[at - 1]) : BodySeparator(text[at - 1]));
    if (!starts) continue;
    if (!visit(eq + 1)) return;
  }
}

}  // namespace

Params::Params(std::string_view request_line, std::string_view body)
    : line_(request_line), body_(body) {}

const Params::Index& Params::index() const {
  if (!index_) {
    auto built = std::make_shared<Index>();
    built->Scan(line_, true);
    built->Scan(body_, false);
    index_ = std::move(built);
  }
  return *index_;
}

std::string DecodeValue(std::string_view raw, size_t max_chars, bool stop_at_space) {
  std::string out;
  for (size_t i = 0; i < raw.size() && out.size() < max_chars; ++i) {
    char c = raw[i];
    if (c == '&' || c == '?' || (stop_at_space && c == ' ')) break;
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < raw.size() && IsHexDigit(raw[i + 1]) && IsHexDigit(raw[i + 2])) {
      out.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  std::string_view trimmed = TrimRightControl(out);
  out.resize(trimmed.size());
  return out;
}

std::optional<std::string> Params::GetNth(std::string_view name, size_t n, size_t max_chars) const {
  if (name.empty()) return std::nullopt;
  if (Indexable(name)) {
    const auto& by_name = index().by_name;
    auto it = by_name.find(name);
    if (it == by_name.end() || n >= it->second.size()) return std::nullopt;
    const Index::Occurrence& o = it->second[n];
    return DecodeValue((o.in_line ? line_ : body_).substr(o.value_at), max_chars, o.in_line);
  }
  std::optional<std::string> found;
  size_t seen = 0;
  for (bool in_line : {true, false}) {
    std::string_view text = in_line ? line_ : body_;
    ScanOccurrences(text, name, in_line, [&](size_t value_at) {
      if (seen++ != n) return true;
      found = DecodeValue(text.substr(value_at), max_chars, in_line);
      return false;
    });
    if (found) break;
  }
  return found;
}

std::optional<std::string> Params::Get(std::string_view name, size_t max_chars) const {
  return GetNth(name, 0, max_chars);
}

bool Params::Has(std::string_view name) const { return GetNth(name, 0, 0).has_value(); }

void Params::NamesWithPrefix(std::string_view prefix,
                             const std::function<void(std::string_view)>& visit) const {
  std::unordered_set<std::string> seen;
  for (const Index::Token& t : index().tokens) {
    if (!StartsWithNoCase(t.name, prefix)) continue;
    bool plain = true;
    for (char c : t.name) plain = plain && static_cast<unsigned char>(c) > 32;
    if (!plain || !seen.insert(ToLowerAscii(t.name)).second) continue;
    visit(t.name);
  }
}

}  // namespace kel::http
