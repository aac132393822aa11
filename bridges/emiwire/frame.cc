/*
 * Encodes UCP frames, slices them out of a byte stream and decodes them. FrameReader::Feed is
 * called with incoming bytes until it reports a complete body. ParseFrame then splits that body on
 * '/' and checks it in order: printable ASCII, header shape, LEN against the body size, then the
 * checksum. Only after all of these pass are the data fields copied. EncodeFrame goes the other
 * way, computing LEN and the checksum from the joined fields with the same Checksum helper that
 * ParseFrame recomputes.
 */
#include "bridges/emiwire/frame.h"

#include <cstdio>

namespace kel::emi {
namespace {

// "TRN/LEN/O/OT/" is 2+1+5+1+1+1+2+1 = 14 characters.
constexpr size_t kHeaderChars = 14;  // "TRN/LEN/O/OT/"
constexpr size_t kChecksumChars = 2;

// True only for exactly `count` characters, all ASCII digits.
bool Digits(std::string_view text, size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers pass only checked digit runs of at most five characters, so the value stays at or below
// 99999.
unsigned Number(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Keeps empty pieces, so it always returns one more part than there are slashes: "A//7F" gives
// "A", "", "7F". The checksum is therefore always the last part.
std::vector<std::string_view> SplitSlash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

// A shared static empty string lets callers index past the end and compare against "" without a
// size check.
const std::string& Frame::Field(size_t index) const {
  static const std::string kEmpty;
  return index < fields.size() ? fields[index] : kEmpty;
}

uint8_t Checksum(std::string_view text) {
  unsigned sum = 0;
  for (char c : text) sum += static_cast<uint8_t>(c);
  return static_cast<uint8_t>(sum & 0xFF);
}

// Every field, empty ones included, is followed by "/". LEN is 14 + data + 2: with fields "A" and
// "", data is "A//" and LEN is 19, so the header reads like "05/00019/R/51/". TRN and OT are
// reduced modulo 100 to fit two digits.
std::string EncodeFrame(const Frame& frame) {
  std::string data;
  for (const std::string& field : frame.fields) data += field + "/";
  size_t length = kHeaderChars + data.size() + kChecksumChars;
  char header[32];
  snprintf(header, sizeof header, "%02u/%05zu/%c/%02u/", frame.trn % 100u, length % 100000,
           static_cast<char>(frame.kind), frame.ot % 100u);
  std::string text = header + data;
  char check[3];
  // The checksum covers the header and data but not itself, which is the same span ParseFrame
  // sums: everything but the last two characters.
  snprintf(check, sizeof check, "%02X", Checksum(text));
  return std::string(1, kStx) + text + check + std::string(1, kEtx);
}

ParseError ParseFrame(std::string_view body, Frame* out, std::string* detail) {
  *out = Frame{};
  // Control and non-ASCII bytes are rejected first, so every later step works on printable text
  // only.
  for (char c : body) {
    if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) > 0x7E) {
      *detail = "control or non-ASCII character in frame";
      return ParseError::kSyntax;
    }
  }
  std::vector<std::string_view> parts = SplitSlash(body);
  // TRN, LEN, O|R, OT, then at least the checksum.
  if (parts.size() < 5 || !Digits(parts[0], 2) || !Digits(parts[1], 5) || parts[2].size() != 1 ||
      (parts[2][0] != 'O' && parts[2][0] != 'R') || !Digits(parts[3], 2)) {
    *detail = "malformed header";
    return ParseError::kSyntax;
  }
  // The header is stored before the LEN and checksum checks, so `out` holds TRN, kind and OT even
  // when kLength or kChecksum is returned.
  out->trn = static_cast<uint8_t>(Number(parts[0]));
  out->kind = static_cast<FrameKind>(parts[2][0]);
  out->ot = static_cast<uint8_t>(Number(parts[3]));
  // LEN counts every character between STX and ETX, which is exactly `body`.
  if (Number(parts[1]) != body.size()) {
    *detail =
        "LEN " + std::string(parts[1]) + " but " + std::to_string(body.size()) + " characters";
    return ParseError::kLength;
  }
  std::string_view check = parts.back();
  int high = check.size() == 2 ? HexDigit(check[0]) : -1;
  int low = check.size() == 2 ? HexDigit(check[1]) : -1;
  if (high < 0 || low < 0) {
    *detail = "malformed checksum";
    return ParseError::kSyntax;
  }
  // LEN has matched and there are at least five parts, so body is longer than two characters here,
  // and the substring drops exactly the two checksum digits.
  uint8_t expected = Checksum(body.substr(0, body.size() - 2));
  if (static_cast<uint8_t>(high * 16 + low) != expected) {
    char text[64];
    snprintf(text, sizeof text, "checksum %.2s, expected %02X", check.data(), expected);
    *detail = text;
    return ParseError::kChecksum;
  }
  // Parts 0-3 are the header and the last part is the checksum. Everything between becomes the
  // fields: "01/00019/R/51/A//7F" yields "A" and "".
  for (size_t i = 4; i + 1 < parts.size(); ++i) out->fields.emplace_back(parts[i]);
  return ParseError::kNone;
}

// State persists across calls, so a frame split over several reads is assembled in body_. After
// kComplete or kError the caller feeds the input again from *consumed onward.
FrameReader::Outcome FrameReader::Feed(std::string_view input, size_t* consumed) {
  for (size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (c == kStx) {
      // An STX inside a frame that is being kept is an error for that frame. Inside an overlong
      // frame it restarts silently, because that frame's error was already reported.
      bool cut = in_frame_ && !overlong_;
      in_frame_ = true;
      overlong_ = false;
      body_.clear();
      if (cut) {
        *consumed = i + 1;  // the new STX has started the next frame
        return Outcome::kError;
      }
      continue;
    }
    if (!in_frame_) {
      ++skipped_;
      continue;
    }
    if (c == kEtx) {
      in_frame_ = false;
      *consumed = i + 1;
      if (overlong_) {
        overlong_ = false;
        continue;  // its error was reported when it grew too long
      }
      return Outcome::kComplete;
    }
    if (overlong_) continue;
    // The size check runs before the append, so body_ can reach exactly kMaxFrame characters. The
    // next character switches to dropping the rest of the frame until ETX or STX.
    if (body_.size() >= kMaxFrame) {
      overlong_ = true;
      body_.clear();
      *consumed = i + 1;
      return Outcome::kError;
    }
    body_.push_back(c);
  }
  *consumed = input.size();
  return Outcome::kNeedMore;
}

size_t FrameReader::TakeSkipped() {
  size_t n = skipped_;
  skipped_ = 0;
  return n;
}

}  // namespace kel::emi
