/*
 * Resolves SMPP optional parameters against the [SMPPOptions] section of the main INI file: by tag
 * for received TLVs, and by name for outbound ones. Current decides, under the cache's mutex,
 * whether a recheck is due. It stats the file and rebuilds the table from the Source callbacks
 * when the stamp changed, and Lookup scans the table it returns. GlobalOptionsCache holds the one
 * process-wide instance used by LookupSMPPOption and AppendReceivedOptions. ReadOptionByName, and
 * so EncodeOptionTlvs, read the INI key directly on every call.
 */
#include "pdulink/options_cache.h"

#include <sys/stat.h>

#include <cstdio>

#include "pdulink/extra_parms.h"
#include "pdulink/settings.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::smpp {

namespace {

// The user store re-reads a changed file at most every quarter second; a
// file changed this recently may still be served from its old copy, so such
// a reload is repeated at the next check before its stamp is trusted.
constexpr int64_t kSettleSeconds = 2;

}  // namespace

std::shared_ptr<const SmppOptionsCache::Table> SmppOptionsCache::Current() {
  std::lock_guard lock(mu_);
  uint32_t now = source_.tick_ms();
  // Until 15000 ms have elapsed since the last check, the cached table is returned untouched:
  // checked at tick 1000, a call at tick 16000 still gets it, and one at 16001 looks at the file.
  if (table_ && checked_ && TickElapsed(now, checked_tick_) <= kOptionsRecheckMs) return table_;
  checked_ = true;
  // The tick is recorded before the file is examined, so a missing or unreadable file is also
  // retried only after the next 15 s.
  checked_tick_ = now;
  std::string path = source_.ini_path();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    // Without a readable file the last table stays in use; an empty one is made only before any
    // load, so Current never returns null.
    if (!table_) table_ = std::make_shared<const Table>();
    return table_;
  }
  Stamp stamp = fs::StampOf(st);
  if (table_ && stamp == stamp_) return table_;
  // Example: a file modified at 100 s and checked at 101 s is 1 s old, below kSettleSeconds, so
  // its stamp is not kept and the next check reloads again; checked at 102 s, the stamp is kept.
  bool settled = source_.wall_seconds() - st.st_mtim.tv_sec >= kSettleSeconds;
  stamp_ = settled ? stamp : Stamp{};
  auto table = std::make_shared<Table>();
  for (const auto& [name, value] : source_.read_section())
    table->push_back(ParseOptionEntry(name, value));
  table_ = std::move(table);
  std::fputs("Reloading SMPPOptions Table\r\n", stdout);
  std::fflush(stdout);
  return table_;
}

std::optional<SmppOption> SmppOptionsCache::Lookup(uint16_t tag) {
  // Tag 0 returns before Current, so it never triggers a recheck or reload.
  if (tag == 0) return std::nullopt;
  std::shared_ptr<const Table> table = Current();
  for (const SmppOption& option : *table)
    if (option.tag == tag) return option;
  return std::nullopt;
}

SmppOptionsCache& GlobalOptionsCache() {
  // A function-local static built once on first use; the path lambda runs at every recheck and the
  // section lambda at every reload.
  static SmppOptionsCache cache(SmppOptionsCache::Source{
      [] {
        EnsureMainIniRegistered();
        return userstore::IniPath(userstore::IniFile::kMain);
      },
      [] { return userstore::IniSection(userstore::IniFile::kMain, kOptionsSection); },
      [] { return kel::TickMs(); },
      [] { return kel::UnixNow(); },
  });
  return cache;
}

bool LookupSMPPOption(uint16_t tag, SmppOption* option) {
  std::optional<SmppOption> found = GlobalOptionsCache().Lookup(tag);
  // On a miss *option is left as it was.
  if (!found) return false;
  *option = std::move(*found);
  return true;
}

std::optional<SmppOption> ReadOptionByName(std::string_view name) {
  EnsureMainIniRegistered();
  std::string value =
      userstore::IniGet(userstore::IniFile::kMain, kOptionsSection, name, "", kMaxSettingText);
  // A key present with only blanks counts as missing.
  if (kel::TrimBlanks(value).empty()) return std::nullopt;
  SmppOption option = ParseOptionEntry(name, value);
  if (option.tag == 0) return std::nullopt;
  return option;
}

namespace {

void EncodeNamed(std::string_view name, std::string_view value, std::vector<EncodedOption>* out) {
  // The name is cut before the lookup, so names that differ only past kMaxOptionText resolve to
  // the same entry.
  name = kel::CutTo(name, kMaxOptionText);
  std::optional<SmppOption> option = ReadOptionByName(name);
  if (!option) return;
  out->push_back({option->tag, EncodeOptionValue(*option, kel::CutTo(value, kMaxOptionText))});
}

}  // namespace

std::vector<EncodedOption> EncodeOptionTlvs(std::string_view extra_parms,
                                            std::string_view default_options) {
  std::vector<EncodedOption> out;
  if (extra_parms.empty() && default_options.empty()) return out;
  std::vector<ExtraParm> items = SplitExtraParms(extra_parms);
  for (const ExtraParm& item : items) {
    if (kel::StartsWithNoCase(item.key, kOptionItemPrefix))
      EncodeNamed(item.key.substr(kOptionItemPrefix.size()), item.value, &out);
  }
  for (const ExtraParm& item : SplitExtraParms(default_options)) {
    bool set_by_message = false;
    // The check is case-insensitive and looks only at the message's item names, not at whether
    // they had a usable entry: with SMPPOption_Foo=1 and defaults Foo=2 and Bar=3, Foo is sent
    // once with 1 and Bar with 3; had Foo no entry, no Foo would be sent at all.
    for (const ExtraParm& own : items) {
      if (kel::StartsWithNoCase(own.key, kOptionItemPrefix) &&
          kel::EqualsNoCase(own.key.substr(kOptionItemPrefix.size()), item.key)) {
        set_by_message = true;
      }
    }
    if (!set_by_message) EncodeNamed(item.key, item.value, &out);
  }
  return out;
}

void AppendReceivedOptions(std::span<const Tlv> tlvs, std::string* extra_parms) {
  for (const Tlv& tlv : tlvs) {
    SmppOption option;
    // TLVs whose tag is 0 or not in the table are dropped; the rest are appended in received
    // order.
    if (LookupSMPPOption(tlv.tag, &option))
      AppendExtraParm(extra_parms, OptionItem(option.name, DecodeOptionValue(option, tlv.value)));
  }
}

}  // namespace kel::smpp
