// WBXML token tables: one declaration per document type of the element
// (tag), attribute-start and attribute-value tokens, read by the compiler and
// by the tests alike. Names are matched ignoring case; attribute-start
// prefixes and attribute values as written.
//
// The document-type table ties a compile name (also the log tag) to the root
// element it is recognised by, its WBXML header and its token set.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kel::wbxml {

struct TagToken {
  std::string_view name;
  uint8_t page;
  uint8_t token;
};

// How an attribute's value (after the start token's prefix) is written.
enum class ValueKind : uint8_t {
  kString,  // inline or table strings, variable references
  kDate,    // digits packed two per octet as OPAQUE
  kUrl,     // a string that a base URL may complete
};

struct AttrStartToken {
  std::string_view name;
  std::string_view prefix;  // value prefix the token stands for, or empty
  uint8_t page;
  uint8_t token;
  ValueKind kind = ValueKind::kString;
};

struct AttrValueToken {
  std::string_view value;
  uint8_t page;
  uint8_t token;
};

struct TokenSet {
  std::span<const TagToken> tags;
  std::span<const AttrStartToken> attributes;
  std::span<const AttrValueToken> values;
};

struct DocumentType {
  std::string_view compile_name;       // "PushSICompile": also the log source
  std::string_view root;               // root element name ("si")
  std::string_view alternate_root;     // a second accepted root name, or empty
  uint8_t version;                     // WBXML version octet
  uint8_t public_id;                   // 0: the literal below, at table index 0
  std::string_view public_id_literal;  // only with public_id 0
  const TokenSet& tokens;
};

extern const TokenSet kSiTokens;
extern const TokenSet kSlTokens;
extern const TokenSet kCoTokens;
extern const TokenSet kEmnTokens;
extern const TokenSet kOtaBrowserTokens;
extern const TokenSet kOtaSyncMlTokens;
extern const TokenSet kWvSettingsTokens;
extern const TokenSet kProvisioningTokens;
extern const TokenSet kDrmRightsTokens;
extern const TokenSet kRoapTriggerTokens;
extern const TokenSet kSyncMlTokens;

// Every document type, in the order the family is listed.
std::span<const DocumentType> DocumentTypes();

}  // namespace kel::wbxml
