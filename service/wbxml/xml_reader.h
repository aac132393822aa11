// A bounded, one-pass reader of XML documents from outside the gateway,
// shared by every WBXML compiler.
//
// The reader never builds a tree and never allocates per event: names, values
// and text are views into the document, cut to kMaxRun characters. It knows
// no DTDs: a DOCTYPE (with or without an internal subset), comments and
// processing instructions are skipped, so no entity declaration is ever read
// and nothing outside the document is ever opened. Entities are left in the
// text for the writer to resolve. A tag keeps at most kMaxAttributes
// attributes. The reader is not thread-safe; use one per document.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kel::wbxml {

inline constexpr size_t kMaxRun = 8192;
inline constexpr size_t kMaxAttributes = 32;

enum class XmlEvent { kEnd, kStartTag, kEndTag, kText, kCData };

struct XmlAttribute {
  std::string_view name;
  std::string_view value;  // raw: entities not yet resolved
};

class XmlReader {
 public:
  // `text` must outlive the reader; reading starts at `start`.
  explicit XmlReader(std::string_view text, size_t start = 0) : text_(text), pos_(start) {}

  // The next event; kEnd at the end of the document.
  XmlEvent Next();

  // Of the last kStartTag or kEndTag.
  std::string_view name() const { return name_; }
  bool self_closing() const { return self_closing_; }
  size_t attribute_count() const { return attribute_count_; }
  const XmlAttribute& attribute(size_t i) const { return attributes_[i]; }
  // Of the last kText or kCData.
  std::string_view text() const { return text_run_; }
  // Where the '<' of the last tag event stands.
  size_t event_start() const { return event_start_; }

 private:
  XmlEvent ReadMarkup();
  void SkipDeclaration();
  XmlEvent ReadEndTag();
  XmlEvent ReadStartTag();
  void ReadAttribute();
  void SkipSpace();
  std::string_view TakeName();

  std::string_view text_;
  size_t pos_;
  size_t event_start_ = 0;
  std::string_view name_;
  bool self_closing_ = false;
  std::array<XmlAttribute, kMaxAttributes> attributes_;
  size_t attribute_count_ = 0;
  std::string_view text_run_;
};

// The first element's name in `text` (after the declaration, comments and
// DOCTYPE), or empty; `position` receives where its '<' is.
std::string_view FirstElementName(std::string_view text, size_t* position);

}  // namespace kel::wbxml
