/*
 * Splits the multipart body of a retrieved MMS into BodyPart records. ReadBodyParts walks the
 * parts by their uintvar header and data lengths. For each part, PartContentType reads the leading
 * content type, with ContentTypeParameters taking Name and Charset in the general form.
 * PartHeaders then collects Content-Location, Content-ID and X- headers. ChooseName uses
 * UsableFileName to filter these candidates and falls back to a numbered "unk" name.
 */
#include "service/mms/mms_body.h"

#include "platform/text.h"
#include "service/core/log.h"
#include "service/mms/mms_header_text.h"

namespace kel::inbound::mms {

namespace {

constexpr const char* kSource = "ParseInboundMMS";
constexpr size_t kMaxNameOctets = 200;
constexpr size_t kMaxTypeText = 511;
constexpr size_t kMaxXHeader = 1023;
constexpr size_t kMaxXHeaders = 2048;
constexpr uint8_t kPartName = 0x85;
constexpr uint8_t kPartCharset = 0x81;
constexpr uint8_t kPartContentLocation = 0x8E;
constexpr uint8_t kPartContentId = 0xC0;

// Enclosing quotes, apostrophes and angle brackets removed, repeatedly.
std::string Unquoted(std::string_view id) {
  // Strips one layer per pass, so a value of "<id@x>" in double quotes gives id@x, and ends that
  // do not match stop the loop.
  while (id.size() >= 2) {
    char a = id.front(), z = id.back();
    if ((a == '"' && z == '"') || (a == '\'' && z == '\'') || (a == '<' && z == '>'))
      id = id.substr(1, id.size() - 2);
    else
      break;
  }
  return std::string(id);
}

// The parameters of a general-form content type: Name and Charset.
void ContentTypeParameters(Octets v, size_t k, std::string* name, std::string* charset) {
  while (k < v.size()) {
    uint8_t b = At(v, k);
    // Below 0x80 the parameter is named by text, and both its name and its value are skipped.
    if (b < 0x80) {  // a text-named parameter and its value
      if (!ReadText(v, &k, nullptr) || !SkipValue(v, &k)) return;
      continue;
    }
    ++k;
    // Name is taken only when its value starts as text (32 to 127); any other form falls through
    // to SkipValue.
    if (b == kPartName && k < v.size() && At(v, k) >= 32 && At(v, k) <= 127) {
      if (!ReadText(v, &k, name)) return;
    } else if (b == kPartCharset) {
      uint64_t mib;
      if (!ReadInteger(v, &k, &mib)) return;
      std::string_view n = CharsetName(mib);
      *charset = n == "unknown" ? "" : std::string(n);
    } else if (!SkipValue(v, &k)) {
      return;
    }
  }
}

// The content type at the start of a part's headers; *i moves past it.
void PartContentType(Octets h, size_t* i, BodyPart* part, std::string* name) {
  if (*i >= h.size()) return;
  uint8_t b = At(h, *i);
  // One octet with the high bit set is a well-known type number held in its low seven bits.
  if (b >= 0x80) {
    part->content_type = ContentTypeName(b & 0x7F);
    ++*i;
    return;
  }
  size_t end = h.size();
  // Below 32, a value length follows and bounds the type and its parameters; 32 or above is a bare
  // text type with no parameters.
  if (b < 32) {
    size_t length;
    if (!ReadValueLength(h, i, &length)) {
      *i = h.size();
      return;
    }
    end = *i + length;
  }
  // Reading through v, which is cut at end, keeps the type and its parameters from running into
  // the following headers.
  Octets v = h.substr(0, end);
  if (*i < v.size() && At(v, *i) >= 0x80) {
    part->content_type = ContentTypeName(At(v, (*i)++) & 0x7F);
  } else if (!ReadText(v, i, &part->content_type)) {
    *i = h.size();
    return;
  }
  if (part->content_type.size() > kMaxTypeText) part->content_type.resize(kMaxTypeText);
  if (b < 32) {
    ContentTypeParameters(v, *i, name, &part->charset);
    *i = end;
  }
}

bool TextValueAt(Octets h, size_t i, std::string* out) {
  if (i < h.size() && At(h, i) == 0x22) ++i;  // quoted-string mark
  return i < h.size() && At(h, i) >= 32 && At(h, i) <= 127 && ReadText(h, &i, out);
}

// The headers after the content type.
void PartHeaders(Octets h, size_t i, BodyPart* part, std::string* location, size_t* x_total) {
  Field f;
  while (NextField(h, &i, &f)) {
    std::string text;
    if (f.code == kPartContentLocation && TextValueAt(h.substr(0, f.end), f.value, &text)) {
      *location = text;
      core::DebugLinef(kSource, "body part #%u Content-location = %s", part->number, text.c_str());
    } else if (f.code == kPartContentId && TextValueAt(h.substr(0, f.end), f.value, &text)) {
      part->content_id = Unquoted(text);
      core::DebugLinef(kSource, "body part #%u Content-id = %s", part->number,
                       part->content_id.c_str());
    } else if (f.code == 0 && StartsWithNoCase(f.name, "X-")) {
      size_t k = f.value;
      if (At(h, k) < 32 || !ReadText(h.substr(0, f.end), &k, &text)) text.clear();
      std::string line = f.name + ": " + text;
      if (line.size() > kMaxXHeader) line.resize(kMaxXHeader);
      // A header that would push the total past kMaxXHeaders is dropped, but a later, shorter one
      // can still fit.
      if (*x_total + line.size() > kMaxXHeaders) continue;
      *x_total += line.size();
      part->x_headers.push_back(std::move(line));
    }
  }
}

std::string ChooseName(const BodyPart& part, const std::string& location, const std::string& name) {
  for (const std::string* candidate : {&location, &name, &part.content_id})
    if (UsableFileName(*candidate)) return *candidate;
  // For example, part 3 of type image/jpeg with no usable name becomes "unk3.jpg", and a type not
  // in the table gives "unk3".
  return "unk" + std::to_string(part.number) + std::string(ExtensionFor(part.content_type));
}

}  // namespace

bool UsableFileName(std::string_view name) {
  // Rejecting a leading '.' also rules out "." and "..".
  if (name.empty() || name.size() > kMaxNameOctets || name.front() == '.') return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127 || std::string_view("?*:/\\|").find(ch) != std::string_view::npos)
      return false;
  }
  return true;
}

std::string_view ExtensionFor(std::string_view content_type) {
  static constexpr struct {
    std::string_view type, ext;
  } kExtensions[] = {{"image/jpeg", ".jpg"},
                     {"image/gif", ".gif"},
                     {"image/vnd.wap.wbmp", ".wbmp"},
                     {"text/plain", ".txt"},
                     {"application/smil", ".smil"}};
  for (const auto& e : kExtensions)
    if (EqualsNoCase(e.type, content_type)) return e.ext;
  return "";
}

std::string NumberedName(std::string_view name, unsigned n) {
  size_t dot = name.rfind('.');
  // With no dot, or only a leading one, the number goes at the end (".x", 2 gives ".x2");
  // otherwise it goes before the last dot ("a.b.jpg", 2 gives "a.b2.jpg").
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + std::to_string(n);
  return std::string(name.substr(0, dot)) + std::to_string(n) + std::string(name.substr(dot));
}

std::vector<BodyPart> ReadBodyParts(Octets message, size_t body) {
  std::vector<BodyPart> parts;
  size_t i = body;
  uint32_t entries;
  // The entry count is read only to move past it, and the loop runs on lengths until the message
  // ends.
  if (!ReadUintVar(message, &i, &entries)) return parts;
  for (unsigned number = 1; i < message.size(); ++number) {
    uint32_t header_length, data_length;
    if (!ReadUintVar(message, &i, &header_length) || !ReadUintVar(message, &i, &data_length)) break;
    // Lengths are compared against the space left rather than added to i, so values near 2^32
    // cannot wrap. header_length is checked first so that the second subtraction cannot go below
    // zero.
    if (header_length > message.size() - i || data_length > message.size() - i - header_length)
      break;
    Octets h = message.substr(i, header_length);
    BodyPart part;
    part.number = number;
    part.data = message.substr(i + header_length, data_length);
    // size_t{} widens before adding, so the sum of two 32-bit lengths is not computed in uint32_t.
    i += size_t{header_length} + data_length;
    std::string name, location;
    size_t k = 0, x_total = 0;
    PartContentType(h, &k, &part, &name);
    if (!name.empty()) core::DebugLinef(kSource, "body part #%u name = %s", number, name.c_str());
    if (!part.charset.empty())
      core::DebugLinef(kSource, "body part #%u charset = %s", number, part.charset.c_str());
    core::DebugLinef(kSource, "body part #%u Content-type = %s", number, part.content_type.c_str());
    PartHeaders(h, k, &part, &location, &x_total);
    part.file_name = ChooseName(part, location, name);
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace kel::inbound::mms
