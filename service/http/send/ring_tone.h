// Ring tones from the send interface. A tune is given in RTTTL, the
// ringing-tone text language ("Name:d=4,o=5,b=125:8a,8p,16c#6,4e.") in
// "RingToneDataText", or read from a stored file named by
// "RingToneDataFile" ("RingTones/" under the data root, the user's own
// folder first). "RingToneOut" picks the form it leaves in:
//
//   Nokia (default)  the Smart Messaging ringing-tone program, binary SMS to
//                    port 5505 (UDH 06050415811581); a longer one in
//                    128-octet segments, the port element before the
//                    concatenation element (0B0504158115810003 + reference + count + number)
//   NokiaSCKL        the same program as hexadecimal text behind the
//                    "//SCKL1581 " text header, for routes without UDH
//                    ("//SCKL15811581" + reference + count + number when split)
//   EMS, EMSShort    an iMelody in the EMS user-defined sound element
//                    (0C, at most 128 octets); EMSShort leaves out the name,
//                    style and version 1.2 fields to fit longer tunes
//
// A tune that needs more messages than "MaxRingToneFragmentCount" (default
// 6) is refused, so that one request cannot turn into an unbounded run of
// messages charged to the sender.
//
// "MIDI" and "RingToneDataURL" are not available: they are refused. A tune
// that does not parse, is empty, or does not fit its form is refused with a
// text for the invalid-parameter page; nothing is written then.
//
// Pure functions over untrusted input (apart from reading the stored file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/queue/segments.h"

namespace kel::http {

struct TuneNote {
  int pitch = 0;     // 0 pause, 1 c, 2 c#, ... 12 b
  int octave = 5;    // RTTTL octave: 4 is the one of A = 440 Hz
  int duration = 4;  // 1 whole, 2 half ... 32
  bool dotted = false;
};

struct Tune {
  std::string name;  // at most 15 characters
  int bpm = 63;
  std::vector<TuneNote> notes;
};

// Parses RTTTL; nullopt with *failure when it is not a tune.
std::optional<Tune> ParseRtttl(std::string_view text, std::string* failure);

// Instructions of the tune's program: tempo, scale changes and notes.
size_t NokiaInstructionCount(const Tune& tune);
// The Smart Messaging ringing-tone program (octets); "" when the tune
// needs more than 255 instructions.
std::string NokiaRingTone(const Tune& tune);
// The iMelody text; `short_form` leaves out the optional fields.
std::string IMelody(const Tune& tune, bool short_form);

enum class RingToneOut { kNokia, kNokiaSckl, kEms, kEmsShort };

// The bodies of the tune in the chosen form; nullopt with *failure when it
// does not fit or needs more than `max_fragments` messages. `binary_dcs` is
// the DCS of binary messages.
std::optional<queue::MessagePlan> PlanRingTone(const Tune& tune, RingToneOut out, uint8_t reference,
                                               uint8_t binary_dcs, unsigned max_fragments,
                                               std::string* failure);

struct PlanInput;
// The send interface's planner of the family (routes.h).
std::optional<queue::MessagePlan> PlanRingToneRequest(const PlanInput& in, std::string* failure);

}  // namespace kel::http
