// A small JSON reader for the records the fake SMSC writes: objects,
// arrays, strings (with \uXXXX escapes, surrogate pairs included), numbers,
// true, false and null. Looking up a missing key or index gives a null
// value, so tests can write r["fields"]["short_message"]["message"].str().
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::testing {

// A string as a JSON string literal (quotes and backslashes escaped).
std::string JsonQuote(const std::string& s);

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  static std::optional<JsonValue> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  const std::string& str() const { return string_; }  // "" unless a string
  double num() const { return number_; }              // 0 unless a number
  long long integer() const { return static_cast<long long>(number_); }
  bool boolean() const { return boolean_; }
  const std::vector<JsonValue>& items() const { return array_; }
  bool has(const std::string& key) const { return object_.count(key) != 0; }

  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](size_t index) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonValue> array_;
  std::map<std::string, JsonValue> object_;
};

// Every parsable line of a JSON-lines file (none when it cannot be read).
std::vector<JsonValue> ReadJsonLines(const std::string& path);

}  // namespace kel::testing
