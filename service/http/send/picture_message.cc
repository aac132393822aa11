/*
 * Builds a Nokia picture message from a 72 x 28 black-and-white picture and an optional Latin
 * text. The picture comes either from hex request data as an OTA bitmap or from a stored file that
 * is read as a Windows bitmap when it starts with "BM" and as an OTA bitmap otherwise. Both
 * readers produce a Picture whose bits run row by row, high bit first, with a set bit for a dark
 * pixel. The picture and text are joined into one message, hex encoded and planned as a binary
 * push to fixed ports.
 */
#include "service/http/send/picture_message.h"

#include "charset/cp1252.h"
#include "platform/text.h"
#include "service/core/settings.h"
#include "service/http/push/push_delivery.h"
#include "service/http/send/stored_files.h"
#include "service/http/server/routes.h"
#include "service/queue/queue_files.h"

namespace kel::http {
namespace {

constexpr unsigned kWidth = 72;
constexpr unsigned kHeight = 28;
constexpr size_t kTextMax = 120;  // the rest of three messages after the picture
constexpr PushPorts kPicturePorts{0x158A, 0x0000};
constexpr StoredFileKind kPictureFiles{"Pictures", "Picture file", ".otb", 64 * 1024};

// Little-endian read: octets 10 27 give 0x2710. The caller must check that the octets exist.
uint32_t Le(std::string_view s, size_t at, size_t octets) {
  uint32_t v = 0;
  for (size_t i = 0; i < octets; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// Big-endian two octets; any bits above 16 are lost.
void Append16(size_t value, std::string* out) {
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
  out->push_back(static_cast<char>(value & 0xFF));
}

// Row-major, high bit first: x 9, y 1 at width 72 is bit 81, which is octet 10 with mask 0x40.
void SetBit(Picture* p, unsigned x, unsigned y) {
  size_t bit = static_cast<size_t>(y) * p->width + x;
  p->bits[bit / 8] = static_cast<char>(p->bits[bit / 8] | (0x80 >> (bit % 8)));
}

std::optional<Picture> Refuse(std::string* failure, std::string text) {
  *failure = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<Picture> ReadOtaBitmap(std::string_view s, std::string* failure) {
  // The size checks here and below make sure the depth octet after the sizes exists.
  if (s.size() < 4) return Refuse(failure, "Invalid picture (OTA bitmap too short)");
  uint8_t info = static_cast<uint8_t>(s[0]);
  size_t at = 1;
  Picture p;
  // Info bit 0x10 chooses 16-bit width and height; otherwise each is one octet.
  if (info & 0x10) {  // sizes as 16-bit fields
    if (s.size() < 6) return Refuse(failure, "Invalid picture (OTA bitmap too short)");
    p.width = static_cast<unsigned>(static_cast<uint8_t>(s[1]) << 8 | static_cast<uint8_t>(s[2]));
    p.height = static_cast<unsigned>(static_cast<uint8_t>(s[3]) << 8 | static_cast<uint8_t>(s[4]));
    at = 5;
  } else {
    p.width = static_cast<uint8_t>(s[1]);
    p.height = static_cast<uint8_t>(s[2]);
    at = 3;
  }
  if (static_cast<uint8_t>(s[at]) != 1)
    return Refuse(failure, "Invalid picture (only black-and-white OTA bitmaps)");
  ++at;
  if (p.width > 4096 || p.height > 4096) return Refuse(failure, "Invalid picture (too large)");
  // The bitmap needs width times height bits rounded up to whole octets, 252 for 72 x 28; any
  // octets after that are ignored.
  size_t octets = (static_cast<size_t>(p.width) * p.height + 7) / 8;
  if (s.size() - at < octets) return Refuse(failure, "Invalid picture (OTA bitmap too short)");
  p.bits = std::string(s.substr(at, octets));
  return p;
}

std::optional<Picture> ReadWindowsBitmap(std::string_view s, std::string* failure) {
  if (s.size() < 62 || s.substr(0, 2) != "BM") return Refuse(failure, "Invalid picture file");
  uint32_t offset = Le(s, 10, 4), header = Le(s, 14, 4);
  int32_t width = static_cast<int32_t>(Le(s, 18, 4)), height = static_cast<int32_t>(Le(s, 22, 4));
  // Only an uncompressed 1-bit bitmap is accepted: one plane, bit count 1, compression 0, and
  // sizes within 4096.
  if (header < 40 || Le(s, 28, 2) != 1 || Le(s, 30, 4) != 0 || width <= 0 || height == 0 ||
      width > 4096 || height > 4096 || height < -4096)
    return Refuse(failure, "Invalid picture file (1-bit uncompressed bitmaps only)");
  // The palette follows the info header; the check below makes sure both 4-octet entries are
  // present.
  size_t palette = 14 + static_cast<size_t>(header);
  if (palette + 8 > s.size()) return Refuse(failure, "Invalid picture file");
  auto dark = [&](size_t entry) {
    size_t at = palette + 4 * entry;
    // An entry counts as dark when its first three octets sum below 384, for example 80 80 80
    // gives 384 and is light.
    return Le(s, at, 1) + Le(s, at + 1, 1) + Le(s, at + 2, 1) < 3 * 128;
  };
  Picture p;
  p.width = static_cast<unsigned>(width);
  p.height = static_cast<unsigned>(height < 0 ? -height : height);
  // Rows are padded to whole 4-octet words, so width 72 gives 12 octets per row.
  size_t stride = (static_cast<size_t>(p.width) + 31) / 32 * 4;
  if (offset > s.size() || s.size() - offset < stride * p.height)
    return Refuse(failure, "Invalid picture file (too short)");
  p.bits.assign((static_cast<size_t>(p.width) * p.height + 7) / 8, '\0');
  for (unsigned y = 0; y < p.height; ++y) {
    size_t row =
        offset + stride * (height > 0 ? p.height - 1 - y : y);  // bottom-up unless negative
    for (unsigned x = 0; x < p.width; ++x) {
      bool one = (static_cast<uint8_t>(s[row + x / 8]) >> (7 - x % 8)) & 1;
      // The pixel bit picks palette entry 0 or 1, so the picture is right whichever entry holds
      // black.
      if (dark(one ? 1 : 0)) SetBit(&p, x, y);
    }
  }
  return p;
}

std::string OtaBitmap(const Picture& p) {
  std::string out;
  // Info octet 0 means one-octet sizes, which is enough for 72 x 28; the final octet is depth 1.
  out.push_back('\0');
  out.push_back(static_cast<char>(p.width));
  out.push_back(static_cast<char>(p.height));
  out.push_back('\x01');
  return out + p.bits;
}

std::string NokiaPictureMessage(const Picture& picture, std::string_view latin1) {
  std::string bitmap = OtaBitmap(picture);
  // A version character "0", then the picture item 02 with a 16-bit length and then the bitmap. A
  // text item 00 with its own length follows only when there is text. A 72 x 28 bitmap is 4 + 252
  // = 256 octets, written as 01 00.
  std::string out = "0";  // version
  out.push_back('\x02');
  Append16(bitmap.size(), &out);
  out += bitmap;
  if (!latin1.empty()) {
    out.push_back('\0');
    Append16(latin1.size(), &out);
    out.append(latin1);
  }
  return out;
}

std::optional<queue::MessagePlan> PlanPictureMessageRequest(const PlanInput& in,
                                                            std::string* failure) {
  const Params& p = in.params;
  std::string out = p.Value("PictureMessageOut", 99);
  if (!out.empty() && !EqualsNoCase(out, "Nokia")) {
    *failure = "Invalid value for PictureMessageOut:  " + out;
    return std::nullopt;
  }
  std::optional<Picture> picture;
  std::string hex = p.Value("PictureMessageDataText", 8191);
  std::string file = p.Value("PictureMessageDataFile", 1023);
  // Hex data takes precedence over a stored file; with neither, the request is refused.
  if (!hex.empty()) {
    std::optional<std::string> octets = HexDecode(hex);
    if (!octets) {
      *failure = "Invalid format for PictureMessageDataText (hexadecimal OTA bitmap expected)";
      return std::nullopt;
    }
    picture = ReadOtaBitmap(*octets, failure);
  } else if (!file.empty()) {
    std::optional<std::string> octets = ReadStoredFile(kPictureFiles, in.user, file, failure);
    if (!octets) return std::nullopt;
    picture = octets->starts_with("BM") ? ReadWindowsBitmap(*octets, failure)
                                        : ReadOtaBitmap(*octets, failure);
  } else {
    *failure = "PictureMessageDataURL is not supported by this gateway";
    return std::nullopt;
  }
  if (!picture) return std::nullopt;
  if (picture->width != kWidth || picture->height != kHeight) {
    *failure = "A picture message needs a picture of 72 x 28 pixels, not " +
               std::to_string(picture->width) + " x " + std::to_string(picture->height);
    return std::nullopt;
  }
  // Binary requests carry no text; other text becomes Windows-1252, capped at kTextMax.
  std::string text = in.request.binary ? "" : gsm::Utf8ToCp1252(in.request.text, kTextMax);
  queue::MessagePlan plan =
      PushMessagePlan(HexEncode(NokiaPictureMessage(*picture, text)), queue::NextConcatReference(),
                      core::Settings().binary_dcs, kPicturePorts);
  plan.kind = "PictureMessage";
  return plan;
}

}  // namespace kel::http
