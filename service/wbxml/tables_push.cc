// Token tables of the push content types: Service Indication 1.0, Service
// Loading 1.0, Cache Operation 1.0 and OMA e-mail notification 1.0.
#include "service/wbxml/token_tables.h"

namespace kel::wbxml {
namespace {

// Service Indication element tokens, all on code page 0 and numbered from 0x05. The values below
// 0x05 are the global tokens listed in writer.h.
constexpr TagToken kSiTags[] = {
    {"si", 0, 0x05}, {"indication", 0, 0x06}, {"info", 0, 0x07}, {"item", 0, 0x08}};

// Rows that share a name differ in the value prefix the token stands for; the row with an empty
// prefix carries the attribute name alone. created and si-expires are packed as dates, and href is
// treated as a URL that a base URL may complete.
constexpr AttrStartToken kSiAttributes[] = {
    {"action", "signal-none", 0, 0x05},
    {"action", "signal-low", 0, 0x06},
    {"action", "signal-medium", 0, 0x07},
    {"action", "signal-high", 0, 0x08},
    {"action", "delete", 0, 0x09},
    {"created", "", 0, 0x0A, ValueKind::kDate},
    {"href", "", 0, 0x0B, ValueKind::kUrl},
    {"href", "http://", 0, 0x0C, ValueKind::kUrl},
    {"href", "http://www.", 0, 0x0D, ValueKind::kUrl},
    {"href", "https://", 0, 0x0E, ValueKind::kUrl},
    {"href", "https://www.", 0, 0x0F, ValueKind::kUrl},
    {"si-expires", "", 0, 0x10, ValueKind::kDate},
    {"si-id", "", 0, 0x11},
    {"class", "", 0, 0x12},
};

// Shared by SI, SL and CO.
constexpr AttrValueToken kUrlValues[] = {
    {".com/", 0, 0x85}, {".edu/", 0, 0x86}, {".net/", 0, 0x87}, {".org/", 0, 0x88}};

// Service Loading has a single element.
constexpr TagToken kSlTags[] = {{"sl", 0, 0x05}};

// The same number means different things in different sets: 0x05 is action="signal-none" for SI
// but action="execute-low" here. A token is only meaningful together with its TokenSet.
constexpr AttrStartToken kSlAttributes[] = {
    {"action", "execute-low", 0, 0x05},
    {"action", "execute-high", 0, 0x06},
    {"action", "cache", 0, 0x07},
    {"href", "", 0, 0x08, ValueKind::kUrl},
    {"href", "http://", 0, 0x09, ValueKind::kUrl},
    {"href", "http://www.", 0, 0x0A, ValueKind::kUrl},
    {"href", "https://", 0, 0x0B, ValueKind::kUrl},
    {"href", "https://www.", 0, 0x0C, ValueKind::kUrl},
};

// Cache Operation elements, numbered from 0x05 like the other sets.
constexpr TagToken kCoTags[] = {
    {"co", 0, 0x05}, {"invalidate-object", 0, 0x06}, {"invalidate-service", 0, 0x07}};

// These uri rows mirror SL's href rows: the same five prefixes, all of URL kind.
constexpr AttrStartToken kCoAttributes[] = {
    {"uri", "", 0, 0x05, ValueKind::kUrl},
    {"uri", "http://", 0, 0x06, ValueKind::kUrl},
    {"uri", "http://www.", 0, 0x07, ValueKind::kUrl},
    {"uri", "https://", 0, 0x08, ValueKind::kUrl},
    {"uri", "https://www.", 0, 0x09, ValueKind::kUrl},
};

constexpr TagToken kEmnTags[] = {{"emn", 0, 0x05}};

// mailbox rows keep the default string kind, so unlike href and uri they are not completed with a
// base URL. timestamp is packed as a date.
constexpr AttrStartToken kEmnAttributes[] = {
    {"timestamp", "", 0, 0x05, ValueKind::kDate},
    {"mailbox", "", 0, 0x06},
    {"mailbox", "mailat:", 0, 0x07},
    {"mailbox", "pop://", 0, 0x08},
    {"mailbox", "imap://", 0, 0x09},
    {"mailbox", "http://", 0, 0x0A},
    {"mailbox", "http://www.", 0, 0x0B},
    {"mailbox", "https://", 0, 0x0C},
    {"mailbox", "https://www.", 0, 0x0D},
};

// Unlike kUrlValues these carry no trailing slash. Attribute-value tokens start at 0x85 because
// WBXML places them at 128 and above.
constexpr AttrValueToken kEmnValues[] = {
    {".com", 0, 0x85}, {".edu", 0, 0x86}, {".net", 0, 0x87}, {".org", 0, 0x88}};

}  // namespace

// SI, SL and CO all point at the same kUrlValues array, so editing it changes all three sets.
const TokenSet kSiTokens{kSiTags, kSiAttributes, kUrlValues};
const TokenSet kSlTokens{kSlTags, kSlAttributes, kUrlValues};
const TokenSet kCoTokens{kCoTags, kCoAttributes, kUrlValues};
// EMN is the only push set with its own value table.
const TokenSet kEmnTokens{kEmnTags, kEmnAttributes, kEmnValues};

}  // namespace kel::wbxml
