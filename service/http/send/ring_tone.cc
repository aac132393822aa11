/*
 * Turns an RTTTL text into message bodies. ParseRtttl reads the text into a Tune. PlanRingTone
 * then builds the chosen form: the bit-packed program from NokiaRingTone sent as binary, the same
 * program as hexadecimal behind a text header, or an IMelody text inside an EMS element. It also
 * checks the message count against a limit. PlanRingToneRequest picks the form and the tune source
 * from the request parameters, then passes in a fresh concatenation reference and the global
 * binary DCS and fragment limit. Every refusal leaves a text in *failure and returns nullopt.
 */
#include "service/http/send/ring_tone.h"

#include <cstdlib>

#include "charset/septets.h"
#include "platform/text.h"
#include "service/core/settings.h"
#include "service/http/push/push_delivery.h"
#include "service/http/send/stored_files.h"
#include "service/http/server/routes.h"
#include "service/queue/queue_files.h"

namespace kel::http {
namespace {

constexpr size_t kNameMax = 15;  // the program's title length is four bits
constexpr size_t kNotesMax = 250;
constexpr size_t kInstructionsMax = 255;  // of one pattern: an eight-bit count
constexpr size_t kIMelodyMax = 128;
// 138 hex digits are 69 octets; with the 21-character numbered header ("//SCKL15811581", three
// octets in hex and a space), a piece is 159 characters and fits one 160-character text.
constexpr size_t kScklChunk = 138;  // hex digits after the long text header
constexpr size_t kTextMax = 8191;
constexpr PushPorts kRingTonePorts{0x1581, 0x1581};
constexpr StoredFileKind kRingToneFiles{"RingTones", "Ring tone file", ".txt", 16 * 1024};

struct OutName {
  std::string_view name;
  RingToneOut out;
};
// Matched without regard to case; an empty RingToneOut is handled separately as kNokia.
constexpr OutName kOuts[] = {{"Nokia", RingToneOut::kNokia},
                             {"NokiaSCKL", RingToneOut::kNokiaSckl},
                             {"EMS", RingToneOut::kEms},
                             {"EMSShort", RingToneOut::kEmsShort}};

// Tempo codes of the ringing-tone program: the beats per minute of each.
constexpr int kTempos[] = {25,  28,  31,  35,  40,  45,  50,  56,  63,  70,  80,
                           90,  100, 112, 125, 140, 160, 180, 200, 225, 250, 285,
                           320, 355, 400, 450, 500, 565, 635, 715, 800, 900};

// Semitone of each letter a-h (h is b), 0 for none.
int PitchOf(char letter) {
  switch (letter) {
    case 'c':
      return 1;
    case 'd':
      return 3;
    case 'e':
      return 5;
    case 'f':
      return 6;
    case 'g':
      return 8;
    case 'a':
      return 10;
    case 'b':
    case 'h':
      return 12;
    default:
      return 0;
  }
}

int DurationCode(int duration) {
  int code = 0;
  // Counts doublings up to the duration, capped at 5: 1 gives 0, 4 gives 2, 32 gives 5.
  for (int d = 1; d < duration && code < 5; d *= 2) ++code;
  return code;
}

bool ValidDuration(int d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32; }

// Lowercases ASCII letters only and drops spaces, tabs and line ends, so "D = 4" reads as "d=4".
std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return out;
}

// Parses "d=4,o=5,b=125" into the defaults.
bool ParseDefaults(std::string_view text, int* duration, int* octave, int* bpm) {
  for (std::string_view field : Split(text, ",")) {
    if (field.empty()) continue;
    // A field needs a key letter, '=' and at least one digit; the value has at most four digits,
    // so parsing it cannot overflow.
    if (field.size() < 3 || field[1] != '=') return false;
    std::string_view value = field.substr(2);
    if (value.find_first_not_of("0123456789") != std::string_view::npos || value.size() > 4)
      return false;
    int v = static_cast<int>(ParseLeadingUInt(value));
    // An unknown key, a duration that is not a power of two from 1 to 32, an octave outside 4..7
    // or a zero tempo fails the whole defaults section; a repeated key takes its last value.
    if (field[0] == 'd' && ValidDuration(v))
      *duration = v;
    else if (field[0] == 'o' && v >= 4 && v <= 7)
      *octave = v;
    else if (field[0] == 'b' && v > 0)
      *bpm = v;
    else
      return false;
  }
  return true;
}

// One note: [duration] letter [#] [.] [octave] [.]
std::optional<TuneNote> ParseNote(std::string_view s, int duration, int octave) {
  TuneNote n;
  n.duration = duration;
  n.octave = octave;
  size_t at = 0;
  // At most two leading digits form the duration; a third digit is then read as the letter and
  // fails.
  int d = 0;
  while (at < s.size() && at < 2 && s[at] >= '0' && s[at] <= '9') d = d * 10 + (s[at++] - '0');
  if (at > 0) {
    if (!ValidDuration(d)) return std::nullopt;
    n.duration = d;
  }
  if (at >= s.size()) return std::nullopt;
  char letter = s[at++];
  if (letter != 'p') {
    n.pitch = PitchOf(letter);
    if (!n.pitch) return std::nullopt;
  }
  if (at < s.size() && s[at] == '#') {
    if (!n.pitch) return std::nullopt;
    ++at;
    ++n.pitch;
    if (n.pitch == 13) n.pitch = 12;  // b# sounds as b here
  }
  // A dot may come before or after the octave digit; assigning the index past it stores true.
  // Example: "16c#6" gives duration 16, pitch 2 and octave 6.
  if (at < s.size() && s[at] == '.') n.dotted = ++at;
  if (at < s.size() && s[at] >= '4' && s[at] <= '7') n.octave = s[at++] - '0';
  if (at < s.size() && s[at] == '.') n.dotted = ++at;
  // Any trailing character refuses the note rather than being ignored.
  if (at != s.size()) return std::nullopt;
  return n;
}

// Packs values most significant bit first, starting a fresh zero octet every eight bits, so
// Put(0x25, 7) writes only the low seven bits of its value.
class BitWriter {
 public:
  void Put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out_.push_back('\0');
      if ((value >> i) & 1) out_.back() = static_cast<char>(out_.back() | (0x80 >> (used_ % 8)));
      ++used_;
    }
  }
  std::string Bytes() const { return out_; }  // the last octet padded with 0 bits

 private:
  std::string out_;
  size_t used_ = 0;
};

// Picks the nearest listed tempo, the lower one on a tie: 120 is 5 from 125 and 8 from 112, so the
// code is 14.
int TempoCode(int bpm) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(std::size(kTempos)); ++i)
    if (std::abs(kTempos[i] - bpm) < std::abs(kTempos[best] - bpm)) best = i;
  return best;
}

// RTTTL octaves 4 to 7 become scales 0 to 3, clamped.
int ScaleOf(int octave) { return std::min(3, std::max(0, octave - 4)); }

}  // namespace

std::optional<Tune> ParseRtttl(std::string_view text, std::string* failure) {
  std::string_view raw = text;
  size_t first = raw.find(':');
  size_t second = first == std::string_view::npos ? first : raw.find(':', first + 1);
  if (second == std::string_view::npos) {
    *failure = "Invalid ring tone (RTTTL name:defaults:notes expected)";
    return std::nullopt;
  }
  Tune tune;
  // Control characters are dropped from the name and it is cut at 15 characters, so its length
  // fits the four-bit field.
  for (char c : raw.substr(0, first))
    if (static_cast<unsigned char>(c) >= 32 && tune.name.size() < kNameMax) tune.name.push_back(c);
  // Defaults used when the section leaves them out; the tempo keeps Tune's own 63.
  int duration = 4, octave = 6;
  std::string defaults = Lower(raw.substr(first + 1, second - first - 1));
  if (!ParseDefaults(defaults, &duration, &octave, &tune.bpm)) {
    *failure = "Invalid ring tone defaults: " + defaults;
    return std::nullopt;
  }
  std::string notes = Lower(raw.substr(second + 1));
  for (std::string_view s : Split(notes, ",")) {
    if (s.empty()) continue;
    std::optional<TuneNote> n = ParseNote(s, duration, octave);
    if (!n) {
      *failure = "Invalid ring tone note: " + std::string(CutTo(s, 20));
      return std::nullopt;
    }
    // Checked before the push, so the 251st note is refused.
    if (tune.notes.size() >= kNotesMax) {
      *failure = "Ring tone too long (at most " + std::to_string(kNotesMax) + " notes)";
      return std::nullopt;
    }
    tune.notes.push_back(*n);
  }
  if (tune.notes.empty()) {
    *failure = "Invalid ring tone (no notes)";
    return std::nullopt;
  }
  return tune;
}

size_t NokiaInstructionCount(const Tune& tune) {
  // The tempo, then a scale before the first note and at every change of
  // octave, then the note.
  size_t count = 1;
  // Pauses never change the scale. Example at o=5: "8a,8p,16c#6" counts the tempo, a scale, a, p,
  // a new scale and c#, six in all.
  int scale = -1;
  for (const TuneNote& n : tune.notes) {
    if (n.pitch && ScaleOf(n.octave) != scale) {
      scale = ScaleOf(n.octave);
      ++count;
    }
    ++count;
  }
  return count;
}

std::string NokiaRingTone(const Tune& tune) {
  // The count is written ahead of the notes, so it is computed first; over 255 it cannot fit its
  // eight bits, and "" is returned.
  size_t count = NokiaInstructionCount(tune);
  if (count > kInstructionsMax) return "";
  BitWriter w;
  w.Put(0x02, 8);  // two commands follow
  w.Put(0x25, 7);  // ringing-tone programming
  w.Put(0, 1);     // filler
  w.Put(0x1D, 7);  // sound
  w.Put(0x01, 3);  // basic song
  w.Put(static_cast<unsigned>(tune.name.size()), 4);
  for (char c : tune.name) w.Put(static_cast<unsigned char>(c) < 128 ? c : '?', 8);
  w.Put(1, 8);  // one pattern
  w.Put(0, 3);  // pattern header
  w.Put(0, 2);  // pattern A
  w.Put(0, 4);  // no loop
  w.Put(static_cast<unsigned>(count), 8);
  w.Put(0x04, 3);
  w.Put(static_cast<unsigned>(TempoCode(tune.bpm)), 5);
  int scale = -1;
  for (const TuneNote& n : tune.notes) {
    if (n.pitch && ScaleOf(n.octave) != scale) {
      scale = ScaleOf(n.octave);
      w.Put(0x02, 3);
      w.Put(static_cast<unsigned>(scale), 2);
    }
    w.Put(0x01, 3);
    w.Put(static_cast<unsigned>(n.pitch), 4);
    w.Put(static_cast<unsigned>(DurationCode(n.duration)), 3);
    w.Put(n.dotted ? 1 : 0, 2);
  }
  return w.Bytes() + std::string(1, '\0');  // command end
}

std::string IMelody(const Tune& tune, bool short_form) {
  static constexpr const char* kNames[] = {"",   "c", "#c", "d", "#d", "e", "f",
                                           "#f", "g", "#g", "a", "#a", "b"};
  std::string melody;
  int octave = 5;  // iMelody's default octave (*4) is RTTTL's 5
  for (const TuneNote& n : tune.notes) {
    // An octave mark is written only before a note whose octave differs from the current one,
    // which starts at 5, as "*" and the octave minus one; "8a" at octave 5 gives "a3".
    if (n.pitch && n.octave != octave) {
      octave = n.octave;
      melody += "*" + std::to_string(octave - 1);
    }
    melody += n.pitch ? kNames[n.pitch] : "r";
    melody += std::to_string(DurationCode(n.duration));
    if (n.dotted) melody += ".";
  }
  std::string text = "BEGIN:IMELODY\r\n";
  if (short_form) {
    text += "VERSION:1.0\r\nFORMAT:CLASS1.0\r\n";
  } else {
    text += "VERSION:1.2\r\nFORMAT:CLASS1.0\r\n";
    if (!tune.name.empty()) text += "NAME:" + tune.name + "\r\n";
  }
  // BEAT is clamped to 25..900, the range of the tempo table.
  text += "BEAT:" + std::to_string(std::min(900, std::max(25, tune.bpm))) + "\r\n";
  if (!short_form) text += "STYLE:S0\r\n";
  return text + "MELODY:" + melody + "\r\nEND:IMELODY\r\n";
}

namespace {

// The plan in its form, before the fragment limit.
std::optional<queue::MessagePlan> PlanForm(const Tune& tune, RingToneOut out, uint8_t reference,
                                           uint8_t binary_dcs, std::string* failure) {
  queue::MessagePlan plan;
  plan.kind = "RingTone";
  if (out == RingToneOut::kEms || out == RingToneOut::kEmsShort) {
    std::string melody = IMelody(tune, out == RingToneOut::kEmsShort);
    // The limit applies to the iMelody text alone, before the element header is added.
    if (melody.size() > kIMelodyMax) {
      *failure = out == RingToneOut::kEms ? "Ring tone too long for EMS (try RingToneOut=EMSShort)"
                                          : "Ring tone too long for EMS";
      return std::nullopt;
    }
    // The element length counts the melody plus the 00 octet before it, and the body starts with
    // the header's length in octets. Example: a 100-octet melody gives length 65 and 206 hex
    // digits, so the body begins 67 0C 65 00.
    std::string element =
        "0C" + HexOctet(static_cast<unsigned>(melody.size() + 1)) + "00" + HexEncode(melody);
    plan.bodies.push_back(
        {true, 0, 0, HexOctet(static_cast<unsigned>(element.size() / 2)) + element, ""});
    return plan;
  }
  std::string program = HexEncode(NokiaRingTone(tune));
  // NokiaRingTone returns "" when the tune needs over 255 instructions, and its hexadecimal is
  // then empty too.
  if (program.empty()) {
    *failure = "Ring tone too long (at most " + std::to_string(kInstructionsMax) +
               " notes and octave changes)";
    return std::nullopt;
  }
  if (out == RingToneOut::kNokia) {
    plan = PushMessagePlan(program, reference, binary_dcs, kRingTonePorts);
    // PushMessagePlan returns a new plan, so the kind is set again.
    plan.kind = "RingTone";
    return plan;
  }
  // Text header form: one message when it fits, else numbered pieces.
  if (11 + program.size() <= 160) {
    // A program of up to 149 hex digits fits behind the 11-character header in one 160-character
    // text.
    plan.bodies.push_back({false, 0, 0, "", "//SCKL1581 " + program});
    return plan;
  }
  // Otherwise the program is cut into 138-digit pieces, with the last one shorter: 300 digits give
  // a count of 3, as 138, 138 and 24.
  unsigned count = static_cast<unsigned>((program.size() + kScklChunk - 1) / kScklChunk);
  plan.count = count;
  for (unsigned i = 0; i < count; ++i) {
    std::string header =
        "//SCKL15811581" + HexOctet(reference) + HexOctet(count) + HexOctet(i + 1) + " ";
    plan.bodies.push_back({false, 0, 0, "", header + program.substr(i * kScklChunk, kScklChunk)});
  }
  return plan;
}

}  // namespace

std::optional<queue::MessagePlan> PlanRingTone(const Tune& tune, RingToneOut out, uint8_t reference,
                                               uint8_t binary_dcs, unsigned max_fragments,
                                               std::string* failure) {
  std::optional<queue::MessagePlan> plan = PlanForm(tune, out, reference, binary_dcs, failure);
  // The limit is checked on the finished form, so it counts whatever bodies the form produced; a
  // refusal from PlanForm passes through with its own text.
  if (plan && plan->bodies.size() > max_fragments) {
    *failure = "Ring tone too long: " + std::to_string(plan->bodies.size()) +
               " messages needed, at most " + std::to_string(max_fragments) + " allowed";
    return std::nullopt;
  }
  return plan;
}

std::optional<queue::MessagePlan> PlanRingToneRequest(const PlanInput& in, std::string* failure) {
  const Params& p = in.params;
  // Read up to 99 characters; empty means kNokia, any listed name overrides that, and MIDI gets
  // its own refusal text.
  std::string out_name = p.Value("RingToneOut", 99);
  std::optional<RingToneOut> out;
  if (out_name.empty()) out = RingToneOut::kNokia;
  for (const OutName& o : kOuts)
    if (EqualsNoCase(o.name, out_name)) out = o.out;
  if (!out) {
    *failure = EqualsNoCase(out_name, "MIDI") ? "RingToneOut=MIDI is not supported by this gateway"
                                              : "Invalid value for RingToneOut:  " + out_name;
    return std::nullopt;
  }
  std::optional<std::string> text = p.Value("RingToneDataText", kTextMax);
  // With no text given, the stored file is read; with neither, the request is refused as asking
  // for RingToneDataURL.
  if (text->empty()) {
    std::string file = p.Value("RingToneDataFile", 1023);
    if (file.empty()) {
      *failure = "RingToneDataURL is not supported by this gateway";
      return std::nullopt;
    }
    text = ReadStoredFile(kRingToneFiles, in.user, file, failure);
    if (!text) return std::nullopt;
  }
  std::optional<Tune> tune = ParseRtttl(*text, failure);
  if (!tune) return std::nullopt;
  const core::GlobalSettings& g = core::Settings();
  // A concatenation reference is drawn for every request, even when the form needs only one
  // message.
  return PlanRingTone(*tune, *out, queue::NextConcatReference(), g.binary_dcs,
                      g.max_ring_tone_fragment_count, failure);
}

}  // namespace kel::http
