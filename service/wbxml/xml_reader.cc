/*
 * Implements the one-pass reader. Next walks the document from pos_ and either returns a text run
 * up to the next '<' or hands off to ReadMarkup, which picks CDATA, comment, processing
 * instruction, declaration, end tag or start tag from the opening characters. Comments, processing
 * instructions and declarations return kEnd, and Next keeps looping past them. Each helper
 * advances pos_ and stores views into the document in name_, attributes_ and text_run_, and the
 * next event overwrites them. FirstElementName runs a fresh reader until the first start tag.
 */
#include "service/wbxml/xml_reader.h"

namespace kel::wbxml {
namespace {

// The unsigned cast makes every control character and the space count as whitespace, while bytes
// above 0x7F, such as UTF-8 sequence bytes, do not.
bool IsSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

// A name stops at whitespace or at a character that can follow a name inside a tag, so "a=b" gives
// the name "a".
bool EndsName(char c) { return IsSpace(c) || c == '>' || c == '/' || c == '='; }

// Truncates rather than splits. A 10000-character text run yields its first 8192 characters, and
// the rest is lost because Next moves pos_ past the whole run.
std::string_view Cut(std::string_view s) { return s.size() > kMaxRun ? s.substr(0, kMaxRun) : s; }

}  // namespace

XmlEvent XmlReader::Next() {
  while (pos_ < text_.size()) {
    if (text_[pos_] != '<') {
      // Text with no later '<' runs to the end of the document.
      size_t end = text_.find('<', pos_);
      if (end == std::string_view::npos) end = text_.size();
      text_run_ = Cut(text_.substr(pos_, end - pos_));
      pos_ = end;
      return XmlEvent::kText;
    }
    // kEnd from ReadMarkup means skipped markup, so the loop goes on from the new pos_ and only
    // the true end of input ends it.
    XmlEvent e = ReadMarkup();
    if (e != XmlEvent::kEnd) return e;
  }
  return XmlEvent::kEnd;
}

// At a '<'. Returns kEnd for markup that produces no event (skipped).
XmlEvent XmlReader::ReadMarkup() {
  event_start_ = pos_;
  std::string_view rest = text_.substr(pos_);
  if (rest.starts_with("<![CDATA[")) {
    // 9 is the length of "<![CDATA["; an unterminated section takes the rest of the document.
    size_t start = pos_ + 9;
    size_t end = text_.find("]]>", start);
    if (end == std::string_view::npos) end = text_.size();
    text_run_ = Cut(text_.substr(start, end - start));
    // The three characters of "]]>" are stepped over only when the terminator was found.
    pos_ = end == text_.size() ? end : end + 3;
    return XmlEvent::kCData;
  }
  if (rest.starts_with("<!--")) {
    size_t end = text_.find("-->", pos_ + 4);
    pos_ = end == std::string_view::npos ? text_.size() : end + 3;
    return XmlEvent::kEnd;
  }
  if (rest.starts_with("<?")) {
    size_t end = text_.find("?>", pos_ + 2);
    pos_ = end == std::string_view::npos ? text_.size() : end + 2;
    return XmlEvent::kEnd;
  }
  // This test comes after the CDATA and comment tests, so those prefixes are never taken as
  // declarations.
  if (rest.starts_with("<!")) {
    SkipDeclaration();
    return XmlEvent::kEnd;
  }
  if (rest.starts_with("</")) return ReadEndTag();
  // Any other '<' is read as a start tag, a lone '<' in text included.
  return ReadStartTag();
}

// A declaration such as DOCTYPE: skipped whole, nested angle brackets (an
// internal subset's declarations) counted and quoted text passed over.
void XmlReader::SkipDeclaration() {
  // The opening '<' at pos_ raises depth to 1, so the declaration's own closing '>' brings it back
  // to 0. For "<!DOCTYPE a [<!ENTITY b 'c>'>]>" the quoted '>' is passed over, the inner '>'
  // leaves depth 1, and the last '>' ends the skip. Without a closing '>', the rest of the
  // document is consumed.
  int depth = 0;
  char quote = 0;
  for (; pos_ < text_.size(); ++pos_) {
    char c = text_[pos_];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>' && --depth == 0) {
      ++pos_;
      return;
    }
  }
}

void XmlReader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// Returns an empty name when pos_ already stands on a name-ending character.
std::string_view XmlReader::TakeName() {
  size_t start = pos_;
  while (pos_ < text_.size() && !EndsName(text_[pos_])) ++pos_;
  return Cut(text_.substr(start, pos_ - start));
}

XmlEvent XmlReader::ReadEndTag() {
  // Steps over "</"; anything between the name and '>' is ignored.
  pos_ += 2;
  name_ = TakeName();
  size_t end = text_.find('>', pos_);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  return XmlEvent::kEndTag;
}

XmlEvent XmlReader::ReadStartTag() {
  // Steps over '<'. The attribute count and the self-closing flag are reset so nothing from the
  // previous tag shows through.
  ++pos_;
  name_ = TakeName();
  attribute_count_ = 0;
  self_closing_ = false;
  while (true) {
    SkipSpace();
    // A tag cut off by the end of the document is still reported with what was read.
    if (pos_ >= text_.size()) return XmlEvent::kStartTag;
    char c = text_[pos_];
    if (c == '>') {
      ++pos_;
      return XmlEvent::kStartTag;
    }
    // A '/' not followed by '>' is stepped over and the tag goes on.
    if (c == '/') {
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '>') {
        self_closing_ = true;
        ++pos_;
        return XmlEvent::kStartTag;
      }
      continue;
    }
    ReadAttribute();
  }
}

void XmlReader::ReadAttribute() {
  size_t before = pos_;
  std::string_view name = TakeName();
  SkipSpace();
  std::string_view value;
  if (pos_ < text_.size() && text_[pos_] == '=') {
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      char quote = text_[pos_++];
      size_t end = text_.find(quote, pos_);
      if (end == std::string_view::npos) end = text_.size();
      // An unterminated quoted value runs to the end of the document.
      value = text_.substr(pos_, end - pos_);
      pos_ = end == text_.size() ? end : end + 1;
    } else {
      // An unquoted value ends only at whitespace or '>'. So <a b=c/> gives the value "c/" and
      // self_closing stays false.
      size_t start = pos_;
      while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '>') ++pos_;
      value = text_.substr(start, pos_ - start);
    }
  }
  if (pos_ == before) ++pos_;  // a stray '=' or the like: never stand still
  // Attributes beyond kMaxAttributes, or with no name, are read past but not kept.
  if (!name.empty() && attribute_count_ < kMaxAttributes)
    attributes_[attribute_count_++] = XmlAttribute{name, Cut(value)};
}

std::string_view FirstElementName(std::string_view text, size_t* position) {
  XmlReader reader(text);
  for (XmlEvent e = reader.Next(); e != XmlEvent::kEnd; e = reader.Next()) {
    if (e == XmlEvent::kStartTag) {
      *position = reader.event_start();
      return reader.name();
    }
  }
  return {};
}

}  // namespace kel::wbxml
