/*
 * Turns EMS markup into a message plan. A first pass over the tag-free text decides between GSM
 * and Unicode. A second pass feeds each character and tag to EmsBuilder. The builder tracks the
 * current format and colour and starts a new segment when the next character would not fit. Each
 * segment then becomes one body: its user data header holds a concatenation element when there are
 * several segments, followed by the segment's elements. The text is UCS-2 hex, packed septets, or
 * plain text when a GSM segment has no header.
 */
#include "service/http/send/ems_text.h"

#include <optional>
#include <span>
#include <vector>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "charset/utf8.h"
#include "platform/text.h"
#include "service/queue/queue_files.h"

namespace kel::http {
namespace {

// Hex digits per segment for elements and text together. The reserve is the 5-octet concatenation
// element 00 03 ref count index.
constexpr size_t kSegmentHexMax = 268;
constexpr size_t kReserveHex = 10;  // the concatenation element
// The EMSText parameter is read up to this many characters.
constexpr size_t kMarkupMax = 8191;

struct Named {
  std::string_view name;
  uint8_t value;
};
// Names match by case-insensitive prefix in table order, so any value starting with "red" gives
// 10.
constexpr Named kColours[] = {{"black", 0}, {"gray", 8},     {"grey", 8},   {"white", 9},
                              {"red", 10},  {"yellow", 11},  {"green", 12}, {"cyan", 13},
                              {"blue", 14}, {"magenta", 15}, {"purple", 15}};
constexpr Named kSounds[] = {{"chimesh", 0}, {"chimesl", 1}, {"ding", 2}, {"tada", 3},
                             {"noti", 4},    {"drum", 5},    {"clap", 6}, {"fan", 7},
                             {"chordsh", 8}, {"chordsl", 9}};
constexpr Named kAnimations[] = {{"flir", 0},  {"glad", 1}, {"scep", 2},  {"skep", 2},  {"sad", 3},
                                 {"wow", 4},   {"cry", 5},  {"wink", 6},  {"laug", 7},  {"indi", 8},
                                 {"inlo", 9},  {"love", 9}, {"conf", 10}, {"tong", 11}, {"ang", 12},
                                 {"glas", 13}, {"dev", 14}};

// Format tags: the bits an opening tag sets and clears; the closing tag
// clears `set`.
struct FormatTag {
  std::string_view name;
  uint8_t set;
  uint8_t also_clear;
};
// The big and small tags each clear the other's bit: with bold (0x10) on, a big tag gives
// (0x10|0x04)&~0x08 = 0x14, and a closing bold tag then leaves 0x04.
constexpr FormatTag kFormatTags[] = {{"b", 0x10, 0},      {"i", 0x20, 0},
                                     {"u", 0x40, 0},      {"strike", 0x80, 0},
                                     {"big", 0x04, 0x08}, {"small", 0x08, 0x04}};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    s = s.substr(1, s.size() - 2);
  return Trim(s);
}

// A name match is tried first, and then only all-digit values are taken, keeping the low eight
// bits: "300" gives 44. Anything else gives nullopt, so the tag is ignored.
std::optional<uint8_t> ValueOf(std::string_view value, std::span<const Named> names) {
  value = Unquote(value);
  for (const Named& n : names)
    if (StartsWithNoCase(value, n.name)) return n.value;
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return static_cast<uint8_t>(ParseLeadingUInt(value) & 0xFF);
}

enum class Kind { kFormat, kSound, kAnimation };

struct Element {
  Kind kind = Kind::kFormat;
  unsigned position = 0;
  unsigned length = 0;
  uint8_t format = 0;
  bool has_colour = false;
  uint8_t colour = 0;
  uint8_t number = 0;  // sound or animation

  // Hex digits: a sound or animation element is 4 octets (8 digits), a format element 5 (10), or 6
  // (12) with a colour, matching Hex below.
  size_t HexSize() const { return kind != Kind::kFormat ? 8 : has_colour ? 12 : 10; }
  std::string Hex() const {
    if (kind == Kind::kSound) return "0B02" + HexOctet(position) + HexOctet(number);
    if (kind == Kind::kAnimation) return "0D02" + HexOctet(position) + HexOctet(number);
    std::string hex =
        (has_colour ? "0A04" : "0A03") + HexOctet(position) + HexOctet(length) + HexOctet(format);
    return has_colour ? hex + HexOctet(colour) : hex;
  }
};

struct Segment {
  std::vector<Element> elements;
  unsigned chars = 0;
  std::string septets;  // GSM
  std::string ucs2;     // Unicode
  std::string text;     // GSM, as UTF-8
};

// n septets take at most n / 8 * 7 + n % 8 octets, however the fill bits fall.
size_t PackedOctetsBound(size_t septets) { return septets / 8 * 7 + septets % 8; }

// Walks the marked-up text, keeping the current format and the segments.
class EmsBuilder {
 public:
  explicit EmsBuilder(bool unicode) : unicode_(unicode) { segments_.emplace_back(); }

  // The replacement character becomes a space. Fits checks the character's units as a whole, so a
  // character is never split across segments. Once full, every later character is dropped.
  void Character(uint32_t code_point) {
    if (full_) return;
    if (code_point == gsm::kReplacementChar) code_point = ' ';
    std::string utf8;
    gsm::AppendUtf8(code_point, &utf8);
    std::string units = unicode_ ? gsm::Utf8ToUcs2(utf8) : gsm::GsmFromUtf8(utf8);
    if (!Fits(units) && !NextSegment()) {
      full_ = true;
      return;
    }
    Segment& s = segments_.back();
    if (unicode_) {
      s.ucs2 += units;
    } else {
      s.septets += units;
      s.text += utf8;
    }
    ++s.chars;
  }

  // Format tags count only without '='. A closing colour tag turns colour off, while an unknown
  // colour value leaves the current one. Closing sound or animation tags and unknown tags are
  // dropped without producing text.
  void Tag(std::string_view tag) {
    tag = Trim(tag);
    size_t equals = tag.find('=');
    std::string_view name = Trim(tag.substr(0, equals));
    std::string_view value = equals == std::string_view::npos ? "" : tag.substr(equals + 1);
    bool closing = !name.empty() && name.front() == '/';
    if (closing) name = Trim(name.substr(1));
    for (const FormatTag& f : kFormatTags) {
      if (!EqualsNoCase(name, f.name) || equals != std::string_view::npos) continue;
      uint8_t format = closing ? (format_ & ~f.set) : ((format_ | f.set) & ~f.also_clear);
      return Change(format, colour_on_, colour_);
    }
    if (EqualsNoCase(name, "color") || EqualsNoCase(name, "colour")) {
      if (closing) return Change(format_, false, 0);
      if (std::optional<uint8_t> c = ValueOf(value, kColours)) Change(format_, true, *c);
      return;
    }
    if (closing) return;
    if (EqualsNoCase(name, "sound")) {
      if (std::optional<uint8_t> n = ValueOf(value, kSounds)) Insert(Kind::kSound, *n);
    } else if (EqualsNoCase(name, "animation")) {
      if (std::optional<uint8_t> n = ValueOf(value, kAnimations)) Insert(Kind::kAnimation, *n);
    }
  }

  // Closes the open element so its length is set before the segments are handed over.
  std::vector<Segment> Finish() {
    CloseFormat();
    return std::move(segments_);
  }

 private:
  // Sums the hex sizes of the segment's elements and adds 2 digits per octet of text with the new
  // units. The concatenation reserve is counted even if only one segment ends up being made.
  bool Fits(std::string_view units) const {
    const Segment& s = segments_.back();
    size_t elements = 0;
    for (const Element& e : s.elements) elements += e.HexSize();
    size_t data = unicode_ ? 2 * (s.ucs2.size() + units.size())
                           : 2 * PackedOctetsBound(s.septets.size() + units.size());
    return elements + data + kReserveHex <= kSegmentHexMax;
  }

  // Refuses past kEmsMaxSegments. Closing the format in the old segment and reopening it at
  // position 0 of the new one carries bold, colour and so on across the break.
  bool NextSegment() {
    if (segments_.size() >= kEmsMaxSegments) return false;
    CloseFormat();
    segments_.emplace_back();
    if (format_ || colour_on_) OpenFormat();
    return true;
  }

  // Does nothing when the state is unchanged; the colour value is ignored while colour is off.
  // Otherwise the current element is closed and a new one opens at the current character, except
  // once the segments are full.
  void Change(uint8_t format, bool colour_on, uint8_t colour) {
    if (format == format_ && colour_on == colour_on_ && (!colour_on || colour == colour_)) return;
    CloseFormat();
    format_ = format;
    colour_on_ = colour_on;
    colour_ = colour;
    if (!full_ && (format_ || colour_on_)) OpenFormat();
  }

  void OpenFormat() {
    Segment& s = segments_.back();
    Element e;
    e.position = s.chars;
    e.format = format_;
    e.has_colour = colour_on_;
    e.colour = colour_;
    open_ = s.elements.size();
    s.elements.push_back(e);
  }

  // The open element covers the characters since its start; one that
  // covered none is removed.
  void CloseFormat() {
    if (!open_) return;
    Segment& s = segments_.back();
    Element& e = s.elements[*open_];
    e.length = s.chars - e.position;
    if (e.length == 0) s.elements.erase(s.elements.begin() + static_cast<ptrdiff_t>(*open_));
    open_.reset();
  }

  // Sound and animation elements mark a position only; they have no length and no open element.
  void Insert(Kind kind, uint8_t number) {
    if (full_) return;
    Segment& s = segments_.back();
    Element e;
    e.kind = kind;
    e.position = s.chars;
    e.number = number;
    s.elements.push_back(e);
  }

  bool unicode_;
  uint8_t format_ = 0;
  bool colour_on_ = false;
  uint8_t colour_ = 0;
  std::optional<size_t> open_;  // the open formatting element of the last segment
  std::vector<Segment> segments_;
  bool full_ = false;  // no room left: the rest of the text is dropped
};

// Calls `text` with each run of text and `tag` with the inside of each tag;
// a '<' without a closing '>' is text.
template <typename OnText, typename OnTag>
void Walk(std::string_view markup, OnText text, OnTag tag) {
  size_t at = 0;
  while (at < markup.size()) {
    size_t open = markup.find('<', at);
    // For example "a<b<c>" gives the text "a" and the tag "b<c", because the tag ends at the first
    // '>' after the first '<'.
    size_t close = open == std::string_view::npos ? open : markup.find('>', open);
    if (close == std::string_view::npos) {
      text(markup.substr(at));
      return;
    }
    if (open > at) text(markup.substr(at, open - at));
    tag(markup.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

}  // namespace

queue::MessagePlan PlanEmsMarkup(std::string_view markup, uint8_t reference, uint8_t pid,
                                 uint8_t dcs) {
  std::string plain;
  Walk(
      markup, [&](std::string_view t) { plain.append(t); }, [](std::string_view) {});
  // Decided on the text without tags, so tag names and values never force Unicode.
  bool unicode = queue::NeedsUnicode(plain);
  EmsBuilder builder(unicode);
  Walk(
      markup,
      [&](std::string_view t) {
        gsm::Utf8Reader reader(t);
        uint32_t cp = 0;
        while (reader.Next(&cp)) builder.Character(cp);
      },
      [&](std::string_view t) { builder.Tag(t); });
  std::vector<Segment> segments = builder.Finish();

  queue::MessagePlan plan;
  plan.kind = "EMSText";
  plan.count = static_cast<unsigned>(segments.size());
  for (unsigned i = 0; i < plan.count; ++i) {
    const Segment& s = segments[i];
    // Every segment carries the same reference; the count and the index start from 1.
    std::string list =
        plan.count > 1 ? "0003" + HexOctet(reference) + HexOctet(plan.count) + HexOctet(i + 1) : "";
    for (const Element& e : s.elements) list += e.Hex();
    // The header length octet counts octets. For example a concatenation element and one format
    // element are 20 hex digits, so the length is 0A.
    std::string udh = list.empty() ? "" : HexOctet(static_cast<unsigned>(list.size() / 2)) + list;
    MessageContent body{true, pid, dcs, udh, ""};
    if (unicode) {
      body.dcs = queue::UnicodeDcs(dcs);
      body.data = HexEncode(s.ucs2);
    } else if (!udh.empty()) {
      gsm::PackSeptetsHex(s.septets, gsm::FillPhase(udh.size() / 2), &body.data);
    } else {
      // A single GSM segment without elements is sent as plain text, keeping the requested pid and
      // dcs.
      body.binary = false;
      body.data = s.text;
    }
    plan.bodies.push_back(std::move(body));
  }
  return plan;
}

queue::MessagePlan PlanEmsText(const Params& p, const SendRequest& q) {
  // Converted from the request's character set first; every request takes a new concatenation
  // reference, even if it ends up as one segment.
  std::string markup = ConvertToUtf8(q.charset, p.Value("EMSText", kMarkupMax));
  return PlanEmsMarkup(markup, queue::NextConcatReference(), q.pid, q.dcs);
}

}  // namespace kel::http
