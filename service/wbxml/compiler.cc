// The one-pass compiler loop shared by every document type.
#include <vector>

#include "platform/text.h"
#include "service/core/log.h"
#include "service/wbxml/input_text.h"
#include "service/wbxml/wbxml.h"
#include "service/wbxml/writer.h"
#include "service/wbxml/xml_reader.h"

namespace kel::wbxml {
namespace {

// Limits element names in log lines to this many characters.
constexpr size_t kMaxRecordedName = 80;

// A view into the document text, valid only while the text passed to Run lives.
struct OpenElement {
  std::string_view name;
};

// Names match without regard to case. An entry on the current page is returned at once, which
// avoids a page switch; otherwise the first match in table order is returned, or nullptr.
const TagToken* FindTag(const TokenSet& t, std::string_view name, uint8_t page) {
  const TagToken* found = nullptr;
  for (const TagToken& tag : t.tags) {
    if (!EqualsNoCase(tag.name, name)) continue;
    if (tag.page == page) return &tag;
    if (!found) found = &tag;
  }
  return found;
}

// The start token whose prefix is the longest one the value begins with;
// on a tie the current code page wins.
const AttrStartToken* FindAttribute(const TokenSet& t, std::string_view name,
                                    std::string_view value, uint8_t page) {
  const AttrStartToken* best = nullptr;
  for (const AttrStartToken& a : t.attributes) {
    if (!EqualsNoCase(a.name, name) || !value.starts_with(a.prefix)) continue;
    if (!best || a.prefix.size() > best->prefix.size() ||
        (a.prefix.size() == best->prefix.size() && a.page == page && best->page != page))
      best = &a;
  }
  return best;
}

// An exact, case-sensitive value match, preferring the current page.
const AttrValueToken* FindValue(const TokenSet& t, std::string_view value, uint8_t page) {
  const AttrValueToken* found = nullptr;
  for (const AttrValueToken& v : t.values) {
    if (v.value != value) continue;
    if (v.page == page) return &v;
    if (!found) found = &v;
  }
  return found;
}

constexpr std::string_view kProvisioningCompileName = "OTAOMACompile";

class Compiler {
 public:
  Compiler(const DocumentType& type, const CompileOptions& options)
      : type_(type),
        options_(options),
        skip_unknown_(options.provisioning_without_literals &&
                      type.compile_name == kProvisioningCompileName),
        text_(&body_, &table_, options.escape_variables) {
    // A public id of 0 means the identifier is sent as a string. Adding it first gives it
    // string-table index 0, which Assemble refers to.
    if (type.public_id == 0) table_.Add(type.public_id_literal);
    if (!options.base_url.empty()) {
      base_url_ = options.base_url;
      if (!StartsWithNoCase(base_url_, "http://") && !StartsWithNoCase(base_url_, "https://"))
        base_url_ = "http://" + base_url_;
    }
  }

  std::string Run(std::string_view text, size_t root) {
    XmlReader reader(text, root);
    // The reader starts at the root offset, so anything before the root is never compiled. Step
    // returning false stops the loop.
    for (XmlEvent e = reader.Next(); e != XmlEvent::kEnd; e = reader.Next()) {
      if (!Step(reader, e)) break;
    }
    // Every element still open gets an END, so the body stays balanced even after an early stop.
    while (!stack_.empty()) {
      core::DebugLinef(Source(), "Closing incomplete tag -- %s", Name(stack_.back()).c_str());
      Close();
    }
    return Assemble();
  }

 private:
  // False when the scan ends.
  bool Step(const XmlReader& r, XmlEvent e) {
    if (skipping_ > 0) return Skip(r, e);
    switch (e) {
      case XmlEvent::kStartTag:
        return Open(r);
      case XmlEvent::kEndTag:
        return CloseNamed(r.name());
      case XmlEvent::kText:
        // Text outside any open element is dropped.
        if (!stack_.empty()) text_.Content(r.text());
        return true;
      case XmlEvent::kCData:
        if (!stack_.empty()) text_.Verbatim(r.text());
        return true;
      case XmlEvent::kEnd:
        return false;
    }
    return false;
  }

  bool Open(const XmlReader& r) {
    if (stack_.size() >= kMaxDepth) {
      core::DebugLinef(Source(), "Element nesting deeper than %zu -- %s", kMaxDepth,
                       std::string(r.name().substr(0, kMaxRecordedName)).c_str());
      // Returning false ends the whole scan; Run then closes the open elements.
      return false;
    }
    std::string attributes;
    // Attributes are encoded first because the tag byte must say whether any follow. Unknown
    // attributes write nothing, so an element whose attributes are all unknown carries no
    // attribute bit.
    for (size_t i = 0; i < r.attribute_count(); ++i) Attribute(r.attribute(i), &attributes);
    uint8_t bits = (attributes.empty() ? 0 : token::kHasAttributes) |
                   (r.self_closing() ? 0 : token::kHasContent);
    if (const TagToken* tag = FindTag(type_.tokens, r.name(), tag_page_)) {
      SwitchPage(tag->page, &tag_page_, &body_);
      body_.push_back(static_cast<char>(tag->token | bits));
    } else if (skip_unknown_) {
      core::DebugLinef(Source(), "Unknown element left out -- %s",
                       std::string(r.name().substr(0, kMaxRecordedName)).c_str());
      // A self-closing unknown element needs no skipping. Otherwise skipping_ starts counting the
      // depth of the left-out subtree.
      if (!r.self_closing()) skipping_ = 1;
      return true;
    } else {
      body_.push_back(static_cast<char>(token::kLiteral | bits));
      // The literal form writes the element name as a string-table index in multi-byte form.
      AppendMultiByte(table_.Add(r.name()), &body_);
    }
    if (!attributes.empty()) {
      body_.append(attributes);
      body_.push_back(static_cast<char>(token::kEnd));
    }
    // Only elements with content are pushed; their end tag pops them.
    if (!r.self_closing()) stack_.push_back(OpenElement{r.name()});
    return true;
  }

  // Inside an element that is left out: only its nesting is followed.
  bool Skip(const XmlReader& r, XmlEvent e) {
    if (e == XmlEvent::kEnd) return false;
    if (e == XmlEvent::kStartTag && !r.self_closing()) {
      // For <x><y/><z></z></x> the depth goes 1, 1, 2, 1, 0. At 0, x's own end tag has been
      // consumed and normal compiling resumes.
      if (++skipping_ > kMaxDepth) return false;
    } else if (e == XmlEvent::kEndTag) {
      --skipping_;
    }
    return true;
  }

  void Attribute(const XmlAttribute& a, std::string* out) {
    std::string resolved;
    std::string_view value = a.value;
    const AttrStartToken* start = FindAttribute(type_.tokens, a.name, value, attr_page_);
    if (!start) return;  // unknown attributes are left out
    // A URL value without a scheme gets the base URL in front. A slash is added only when neither
    // side supplies one.
    if (start->kind == ValueKind::kUrl && !base_url_.empty() && start->prefix.empty() &&
        value.find("://") == std::string_view::npos) {
      resolved = base_url_;
      if (!resolved.ends_with('/') && !value.starts_with('/')) resolved.push_back('/');
      resolved.append(value);
      value = resolved;
      // The search is repeated so that a longer prefix can now match. It cannot come back empty,
      // because the empty prefix still matches.
      start = FindAttribute(type_.tokens, a.name, value, attr_page_);
    }
    SwitchPage(start->page, &attr_page_, out);
    out->push_back(static_cast<char>(start->token));
    // When nothing follows the prefix, the start token alone encodes the value.
    std::string_view rest = value.substr(start->prefix.size());
    if (rest.empty()) return;
    TextWriter w(out, &table_, options_.escape_variables);
    if (start->kind == ValueKind::kDate) {
      w.Date(rest);
    } else if (const AttrValueToken* v = FindValue(type_.tokens, rest, attr_page_)) {
      SwitchPage(v->page, &attr_page_, out);
      out->push_back(static_cast<char>(v->token));
    } else {
      w.AttributeValue(rest);
    }
  }

  // SWITCH_PAGE and the page byte are written only when the page changes. Tag and attribute pages
  // are tracked separately.
  static void SwitchPage(uint8_t page, uint8_t* current, std::string* out) {
    if (page == *current) return;
    out->push_back(static_cast<char>(token::kSwitchPage));
    out->push_back(static_cast<char>(page));
    *current = page;
  }

  bool CloseNamed(std::string_view name) {
    size_t match = stack_.size();
    while (match > 0 && !EqualsNoCase(stack_[match - 1].name, name)) --match;
    if (match == 0) {
      core::DebugLinef(Source(), "Closing incomplete tag -- %s",
                       std::string(name.substr(0, kMaxRecordedName)).c_str());
      return true;  // nothing open by that name: ignored
    }
    // Elements opened inside the match are closed first; with a, b, c open and end tag "b", c and
    // then b are closed, leaving a.
    while (stack_.size() > match) {
      core::DebugLinef(Source(), "Closing incomplete tag -- %s (did not expect %s)",
                       Name(stack_.back()).c_str(),
                       std::string(name.substr(0, kMaxRecordedName)).c_str());
      Close();
    }
    Close();
    // False once the root has closed, so nothing after the root is compiled.
    return !stack_.empty();
  }

  void Close() {
    body_.push_back(static_cast<char>(token::kEnd));
    stack_.pop_back();
  }

  static std::string Name(const OpenElement& e) {
    return std::string(e.name.substr(0, kMaxRecordedName));
  }

  const char* Source() const { return source_.c_str(); }

  std::string Assemble() const {
    std::string out;
    out.reserve(body_.size() + table_.bytes().size() + 8);
    // The header holds the version, the public id byte, the UTF-8 charset, and then the string
    // table length in multi-byte form before the table and the body.
    out.push_back(static_cast<char>(type_.version));
    out.push_back(static_cast<char>(type_.public_id));
    if (type_.public_id == 0) out.push_back('\0');  // the literal at table index 0
    out.push_back(static_cast<char>(token::kCharsetUtf8));
    AppendMultiByte(static_cast<uint32_t>(table_.bytes().size()), &out);
    out.append(table_.bytes());
    out.append(body_);
    return out;
  }

  const DocumentType& type_;
  const CompileOptions& options_;
  const bool skip_unknown_;
  size_t skipping_ = 0;  // depth inside an element that is left out
  // This relies on type_ being declared, and so initialised, before source_.
  std::string source_{type_.compile_name};
  std::string base_url_;
  std::string body_;
  StringTable table_;
  // Declared after body_ and table_, so both exist before text_ is given their addresses.
  TextWriter text_;
  std::vector<OpenElement> stack_;
  // Both pages start at 0.
  uint8_t tag_page_ = 0;
  uint8_t attr_page_ = 0;
};

// Where the root element (either accepted name) opens, or npos.
size_t FindRoot(const DocumentType& type, std::string_view text) {
  // A separate pre-scan with its own reader. It returns the offset where the root's tag begins,
  // which becomes Run's starting point.
  XmlReader reader(text);
  for (XmlEvent e = reader.Next(); e != XmlEvent::kEnd; e = reader.Next()) {
    if (e != XmlEvent::kStartTag) continue;
    if (EqualsNoCase(reader.name(), type.root) ||
        (!type.alternate_root.empty() && EqualsNoCase(reader.name(), type.alternate_root)))
      return reader.event_start();
  }
  return std::string_view::npos;
}

}  // namespace

Compiled Compile(const DocumentType& type, std::string_view document,
                 const CompileOptions& options) {
  // The input is converted to UTF-8 first; code_page is reported even when no root is found.
  InputText in = ToUtf8Document(document, options.input_utf8);
  Compiled out;
  out.code_page = in.code_page;
  size_t root = FindRoot(type, in.utf8);
  // Without a root element the result has an empty wbxml.
  if (root == std::string_view::npos) return out;
  Compiler compiler(type, options);
  out.wbxml = compiler.Run(in.utf8, root);
  return out;
}

const DocumentType* FindDocumentType(std::string_view compile_name) {
  // The compile name is matched without regard to case; the first match in table order wins.
  for (const DocumentType& t : DocumentTypes())
    if (EqualsNoCase(t.compile_name, compile_name)) return &t;
  return nullptr;
}

const DocumentType* DocumentTypeOf(std::string_view document) {
  size_t position = 0;
  // Only the first element's name is compared.
  std::string_view root = FirstElementName(document, &position);
  for (const DocumentType& t : DocumentTypes()) {
    if (EqualsNoCase(t.root, root) ||
        (!t.alternate_root.empty() && EqualsNoCase(t.alternate_root, root)))
      return &t;
  }
  return nullptr;
}

}  // namespace kel::wbxml
