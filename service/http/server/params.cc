#include "service/http/server/params.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/text.h"

namespace kel::http {
namespace {

bool LineSeparator(char c) { return c == '/' || c == '\\' || c == '?' || c == '&'; }
bool BodySeparator(char c) { return c == '?' || c == '&'; }

// Up to this many tokens a look-up compares names in the flat list; beyond
// it a hash table answers, so many names never cost quadratic time.
constexpr size_t kFlatTokens = 24;

}  // namespace

// Names compared and hashed ignoring case, so neither indexing nor a look-up
// makes a lower-case copy. Keys view the request's bytes; the values are the
// numbers of the tokens of that name, in order.
struct Params::ByName {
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
  std::unordered_map<std::string_view, std::vector<uint32_t>, NoCaseHash, NoCaseEqual> map;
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

// One pass over both texts. A looked-up name that holds no separator and no
// '=' matches exactly the tokens of that name, so this pass answers every
// later look-up.
void Params::BuildIndex() const {
  indexed_ = true;
  tokens_.reserve(8);
  for (bool in_line : {true, false}) {
    std::string_view text = in_line ? line_ : body_;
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
      if (!name.empty()) tokens_.push_back({name, in_line, i + 1});
    }
  }
  if (tokens_.size() <= kFlatTokens) return;
  auto by_name = std::make_shared<ByName>();
  for (size_t i = 0; i < tokens_.size(); ++i)
    by_name->map[tokens_[i].name].push_back(static_cast<uint32_t>(i));
  by_name_ = std::move(by_name);
}

const Params::Token* Params::FindToken(std::string_view name, size_t n) const {
  if (!indexed_) BuildIndex();
  if (by_name_) {
    auto it = by_name_->map.find(name);
    if (it == by_name_->map.end() || n >= it->second.size()) return nullptr;
    return &tokens_[it->second[n]];
  }
  for (const Token& t : tokens_)
    if (t.name.size() == name.size() && EqualsNoCase(t.name, name) && n-- == 0) return &t;
  return nullptr;
}

std::string DecodeValue(std::string_view raw, size_t max_chars, bool stop_at_space, bool trim) {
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
  if (!trim) return out;
  std::string_view trimmed = TrimRightControl(out);
  out.resize(trimmed.size());
  return out;
}

std::optional<std::string> Params::GetNth(std::string_view name, size_t n, size_t max_chars) const {
  return Find(name, n, max_chars, true);
}

std::optional<std::string> Params::GetOctets(std::string_view name, size_t max_chars) const {
  return Find(name, 0, max_chars, false);
}

std::optional<std::string> Params::Find(std::string_view name, size_t n, size_t max_chars,
                                        bool trim) const {
  if (name.empty()) return std::nullopt;
  if (Indexable(name)) {
    const Token* t = FindToken(name, n);
    if (!t) return std::nullopt;
    return DecodeValue((t->in_line ? line_ : body_).substr(t->value_at), max_chars, t->in_line,
                       trim);
  }
  std::optional<std::string> found;
  size_t seen = 0;
  for (bool in_line : {true, false}) {
    std::string_view text = in_line ? line_ : body_;
    ScanOccurrences(text, name, in_line, [&](size_t value_at) {
      if (seen++ != n) return true;
      found = DecodeValue(text.substr(value_at), max_chars, in_line, trim);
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

bool Params::AnyName(const std::function<bool(std::string_view)>& match) const {
  if (!indexed_) BuildIndex();
  for (const Token& t : tokens_)
    if (match(t.name)) return true;
  return false;
}

void Params::NamesWithPrefix(std::string_view prefix,
                             const std::function<void(std::string_view)>& visit) const {
  std::unordered_set<std::string> seen;
  if (!indexed_) BuildIndex();
  for (const Token& t : tokens_) {
    if (!StartsWithNoCase(t.name, prefix)) continue;
    bool plain = true;
    for (char c : t.name) plain = plain && static_cast<unsigned char>(c) > 32;
    if (!plain || !seen.insert(ToLowerAscii(t.name)).second) continue;
    visit(t.name);
  }
}

}  // namespace kel::http
