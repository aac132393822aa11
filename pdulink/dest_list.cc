// One walker reads both kinds of area; measuring is a walk that keeps nothing.
#include "pdulink/dest_list.h"

#include "pdulink/byte_order.h"

namespace kel::smpp {
namespace {

// A reader that checks bounds before every read. A failed read leaves pos_ where it was, and pos_
// never passes the end of body_.
class Cursor {
 public:
  Cursor(std::string_view body, size_t pos) : body_(body), pos_(pos) {}
  bool Octet(uint8_t* v) {
    if (pos_ >= body_.size()) return false;
    *v = static_cast<uint8_t>(body_[pos_++]);
    return true;
  }
  // The returned view points into body_ without copying. The NUL is consumed but left out of the
  // value.
  ListFault CString(std::string_view* v) {
    if (pos_ >= body_.size()) return ListFault::kTruncated;
    size_t nul = body_.find('\0', pos_);
    if (nul == std::string_view::npos) return ListFault::kMissingNul;
    *v = body_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return ListFault::kNone;
  }
  bool U32(uint32_t* v) {
    if (body_.size() - pos_ < 4) return false;
    *v = GetU32(body_.data() + pos_);
    pos_ += 4;
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view body_;
  size_t pos_;
};

// dest_flag 2 is followed only by a name. dest_flag 1 has TON, NPI and address. Any other flag
// value stops the walk.
ListFault ReadDest(Cursor* c, DestEntry* e) {
  uint8_t flag = 0;
  if (!c->Octet(&flag)) return ListFault::kTruncated;
  if (flag == kDestFlagListName) {
    e->list_name = true;
    return c->CString(&e->address);
  }
  if (flag != kDestFlagSmeAddress) return ListFault::kBadFlag;
  e->list_name = false;
  if (!c->Octet(&e->ton) || !c->Octet(&e->npi)) return ListFault::kTruncated;
  return c->CString(&e->address);
}

// The address is copied into the entry's own string, so an UnsuccessEntry outlives the body it
// came from.
ListFault ReadUnsuccess(Cursor* c, UnsuccessEntry* e) {
  if (!c->Octet(&e->ton) || !c->Octet(&e->npi)) return ListFault::kTruncated;
  std::string_view address;
  if (ListFault f = c->CString(&address); f != ListFault::kNone) return f;
  e->address.assign(address);
  return c->U32(&e->error_status_code) ? ListFault::kNone : ListFault::kTruncated;
}

// Walks `count` entries of the area at body[from]; each read entry is
// handed to `keep`.
template <typename Entry, typename Keep>
ListFault Walk(ListFault (*read)(Cursor*, Entry*), std::string_view body, size_t from, size_t* end,
               Keep keep) {
  Cursor c(body, from);
  uint8_t count = 0;
  // A count of 0 gives no entries, and the area ends just after the count octet.
  if (!c.Octet(&count)) return ListFault::kTruncated;
  for (uint8_t i = 0; i < count; ++i) {
    Entry e;
    if (ListFault f = read(&c, &e); f != ListFault::kNone) return f;
    keep(std::move(e));
  }
  *end = c.pos();
  return ListFault::kNone;
}

}  // namespace

// A single SME entry "123" measures 1 (count) + 1 (flag) + 1 (TON) + 1 (NPI) + 4 ("123" and NUL) =
// 8. Any kind other than kDestList is walked as an unsuccess list.
ListFault MeasureList(FieldKind kind, std::string_view body, size_t from, size_t* length) {
  size_t end = from;
  ListFault f =
      kind == FieldKind::kDestList
          ? Walk<DestEntry>(ReadDest, body, from, &end, [](DestEntry&&) {})
          : Walk<UnsuccessEntry>(ReadUnsuccess, body, from, &end, [](UnsuccessEntry&&) {});
  if (f == ListFault::kNone) *length = end - from;
  return f;
}

bool ReadDestList(std::string_view area, std::vector<DestEntry>* out) {
  // An empty view counts as success with no entries, unlike an area whose count octet is missing.
  if (area.empty()) return true;  // no area: no entries
  size_t end = 0;
  // The entries keep views into `area`, which must outlive them.
  return Walk<DestEntry>(ReadDest, area, 0, &end, [out](DestEntry&& e) { out->push_back(e); }) ==
         ListFault::kNone;
}

bool ReadUnsuccessList(std::string_view area, std::vector<UnsuccessEntry>* out) {
  if (area.empty()) return true;
  size_t end = 0;
  return Walk<UnsuccessEntry>(ReadUnsuccess, area, 0, &end, [out](UnsuccessEntry&& e) {
           out->push_back(std::move(e));
         }) == ListFault::kNone;
}

std::string BuildDestList(std::span<const DestEntry> entries) {
  std::string out;
  // Entries past 255 are dropped, because the count is one octet.
  size_t count = entries.size() < 255 ? entries.size() : 255;
  PutU8(&out, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const DestEntry& e = entries[i];
    if (e.list_name) {
      PutU8(&out, kDestFlagListName);
    } else {
      PutU8(&out, kDestFlagSmeAddress);
      PutU8(&out, e.ton);
      PutU8(&out, e.npi);
    }
    out.append(e.address).push_back('\0');
  }
  return out;
}

std::string BuildUnsuccessList(std::span<const UnsuccessEntry> entries) {
  std::string out;
  size_t count = entries.size() < 255 ? entries.size() : 255;
  PutU8(&out, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const UnsuccessEntry& e = entries[i];
    PutU8(&out, e.ton);
    PutU8(&out, e.npi);
    out.append(e.address).push_back('\0');
    PutU32(&out, e.error_status_code);
  }
  return out;
}

}  // namespace kel::smpp
