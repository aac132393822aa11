/*
 * Parses and writes the JSON the interop tests exchange with the node scripts. JsonParser is a
 * recursive-descent parser holding one cursor into a string_view. Value dispatches on the first
 * non-blank character to Object, Array, String, the literal words or Number. Each of these
 * advances pos_ past what it consumed and, as a friend, writes straight into JsonValue's private
 * fields. Parse accepts one value followed only by blanks. Lookups of a missing key or index
 * return a shared static null value, and ReadJsonLines parses a file as one value per line.
 */
#include "tests/interop/json_lite.h"

#include <cstdlib>
#include <sstream>

#include "charset/utf8.h"
#include "platform/files.h"

namespace kel::testing {

namespace {

// A function-local static, so the returned reference stays valid for the whole program and is
// built on first use.
const JsonValue& Null() {
  static const JsonValue null;
  return null;
}

}  // namespace

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // Returns false on malformed input and may leave out partly filled; Parse then drops it, and
  // Array and Object fail in turn.
  bool Value(JsonValue* out) {
    Blanks();
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '{') return Object(out);
    if (c == '[') return Array(out);
    if (c == '"') {
      out->kind_ = JsonValue::Kind::kString;
      return String(&out->string_);
    }
    if (Word("true")) return Set(out, JsonValue::Kind::kBool, true);
    if (Word("false")) return Set(out, JsonValue::Kind::kBool, false);
    if (Word("null")) return Set(out, JsonValue::Kind::kNull, false);
    // Anything else is tried as a number; a character that cannot start one gives no digits and
    // fails.
    return Number(out);
  }
  bool AtEnd() {
    Blanks();
    return pos_ == text_.size();
  }

 private:
  void Blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool Word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // Shared by true, false and null; for null b is false, so boolean() reads false.
  static bool Set(JsonValue* out, JsonValue::Kind kind, bool b) {
    out->kind_ = kind;
    out->boolean_ = b;
    return true;
  }
  bool Number(JsonValue* out) {
    std::string digits;
    // Collects the longest run of number characters and lets strtod judge it. The value is
    // accepted only if strtod consumed the whole run, so "-1e3" gives -1000 while "1.2.3" fails.
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      digits.push_back(text_[pos_++]);
    }
    if (digits.empty()) return false;
    char* end = nullptr;
    out->number_ = std::strtod(digits.c_str(), &end);
    out->kind_ = JsonValue::Kind::kNumber;
    return end == digits.c_str() + digits.size();
  }
  // Reads exactly four hex digits into *v, so "00e4" gives 0xE4. It fails when fewer than four
  // characters remain or when one of them is not a hex digit.
  bool Hex4(uint32_t* v) {
    if (pos_ + 4 > text_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      *v = *v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }
  bool String(std::string* out) {
    // The caller has already checked the opening quote. out is appended to, not cleared.
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            uint32_t low = 0;
            if (!Hex4(&low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          gsm::AppendUtf8(cp, out);
          break;
        }
        default:
          out->push_back(e);
          break;
      }
    }
    // Reaching the end of the text without a closing quote fails.
    return false;
  }
  bool Array(JsonValue* out) {
    out->kind_ = JsonValue::Kind::kArray;
    ++pos_;
    Blanks();
    // An empty array consumes ']' and succeeds at once; the loop below expects at least one item
    // before each ']' or ','.
    if (pos_ < text_.size() && text_[pos_] == ']') return ++pos_, true;
    while (true) {
      JsonValue item;
      if (!Value(&item)) return false;
      out->array_.push_back(std::move(item));
      Blanks();
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }
  bool Object(JsonValue* out) {
    out->kind_ = JsonValue::Kind::kObject;
    ++pos_;
    Blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, true;
    while (true) {
      Blanks();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(&key)) return false;
      Blanks();
      if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
      JsonValue value;
      if (!Value(&value)) return false;
      // A repeated key keeps its last value.
      out->object_[key] = std::move(value);
      Blanks();
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<JsonValue> JsonValue::Parse(std::string_view text) {
  JsonParser parser(text);
  JsonValue value;
  // A value followed by anything other than blanks is rejected, so "{} x" gives nullopt.
  if (!parser.Value(&value) || !parser.AtEnd()) return std::nullopt;
  return value;
}

// Works on any kind. For a non-object, object_ is empty, so every key gives the null value; chains
// such as r["a"]["b"] never fail.
const JsonValue& JsonValue::operator[](const std::string& key) const {
  auto it = object_.find(key);
  return it == object_.end() ? Null() : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  return index < array_.size() ? array_[index] : Null();
}

std::vector<JsonValue> ReadJsonLines(const std::string& path) {
  std::vector<JsonValue> values;
  std::string text;
  // A missing or unreadable file gives an empty vector, which WaitFor sees as zero records.
  if (!fs::ReadFile(path, &text).ok()) return values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines and lines that fail to parse are skipped instead of failing the whole read.
    if (line.empty()) continue;
    if (std::optional<JsonValue> v = JsonValue::Parse(line)) values.push_back(std::move(*v));
  }
  return values;
}

// Escapes only the quote and the backslash and copies every other byte as it is, so a"b becomes
// "a\"b".
std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace kel::testing
