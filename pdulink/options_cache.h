// The [SMPPOptions] table as the receive paths look it up by tag, and the
// option TLVs the submit paths write.
//
// Lookups by tag go through a cache: at most every 15 s it checks the INI
// file's modification time and reloads the section when it changed (writing
// "Reloading SMPPOptions Table" to stdout). Each reload builds a new
// immutable table; a lookup takes a reference to the current one under the
// lock and walks it outside, so a concurrent reload never frees a table in
// use. The first entry with the tag wins; tag 0 never matches.
//
// The writers do not use the cache: they read the entry by name at the
// moment of the submit, so a changed table takes effect at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdulink/options.h"
#include "pdulink/tlv.h"
#include "platform/files.h"

namespace kel::smpp {

inline constexpr std::string_view kOptionsSection = "SMPPOptions";
inline constexpr uint32_t kOptionsRecheckMs = 15000;

class SmppOptionsCache {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Source {
    std::function<std::string()> ini_path;  // built on every check
    std::function<Entries()> read_section;  // name/value lines of [SMPPOptions]
    std::function<uint32_t()> tick_ms;      // millisecond tick
    std::function<int64_t()> wall_seconds;  // seconds since 1970
  };

  explicit SmppOptionsCache(Source source) : source_(std::move(source)) {}

  std::optional<SmppOption> Lookup(uint16_t tag);

 private:
  using Stamp = fs::FileStamp;
  using Table = std::vector<SmppOption>;

  std::shared_ptr<const Table> Current();  // reloads when due

  Source source_;
  std::mutex mu_;
  std::shared_ptr<const Table> table_;  // guarded by mu_
  bool checked_ = false;                // guarded by mu_
  uint32_t checked_tick_ = 0;           // guarded by mu_
  Stamp stamp_;                         // guarded by mu_
};

// The library's cache over the main INI file of the user store.
SmppOptionsCache& GlobalOptionsCache();

// Found flag and entry for a received tag.
bool LookupSMPPOption(uint16_t tag, SmppOption* option);

// The entry of an option name, read from the INI file now; nullopt when the
// key is missing or its tag is 0.
std::optional<SmppOption> ReadOptionByName(std::string_view name);

struct EncodedOption {
  uint16_t tag = 0;
  std::string value;
  Tlv AsTlv() const { return Tlv::Octets(tag, value); }
};

// The option TLVs of an outbound message, in order: every
// "SMPPOption_<name>=<value>" item of extraParms, then every "name=value"
// item of default_options (the connection's DefaultSMPPOptions) whose name
// the message did not set itself. Names and values are cut at 99
// characters; names without a usable entry are skipped.
std::vector<EncodedOption> EncodeOptionTlvs(std::string_view extra_parms,
                                            std::string_view default_options);

// Appends "SMPPOption_<name>=<text>" to extraParms for every received TLV
// whose tag is in the table.
void AppendReceivedOptions(std::span<const Tlv> tlvs, std::string* extra_parms);

}  // namespace kel::smpp
