// Token tables of SyncML 1.1: the SyncML code page 0 and the MetInf code page 1,
// and of the OMA DRM rights expression language 1.0 and the DRM 2 ROAP trigger.
#include "service/wbxml/token_tables.h"

namespace kel::wbxml {
namespace {

// Both SyncML code pages share one list. The page column separates SyncML elements (page 0) from
// MetInf elements (page 1), and each page restarts at 0x05, so Add and Anchor both use token 0x05.
// Page 0 has no entry for 0x30, between TargetRef and VerDTD. Names are kept in their mixed case,
// and the declared rule is to compare them ignoring case.
constexpr TagToken kSyncMlTags[] = {
    {"Add", 0, 0x05},        {"Alert", 0, 0x06},
    {"Archive", 0, 0x07},    {"Atomic", 0, 0x08},
    {"Chal", 0, 0x09},       {"Cmd", 0, 0x0A},
    {"CmdID", 0, 0x0B},      {"CmdRef", 0, 0x0C},
    {"Copy", 0, 0x0D},       {"Cred", 0, 0x0E},
    {"Data", 0, 0x0F},       {"Delete", 0, 0x10},
    {"Exec", 0, 0x11},       {"Final", 0, 0x12},
    {"Get", 0, 0x13},        {"Item", 0, 0x14},
    {"Lang", 0, 0x15},       {"LocName", 0, 0x16},
    {"LocURI", 0, 0x17},     {"Map", 0, 0x18},
    {"MapItem", 0, 0x19},    {"Meta", 0, 0x1A},
    {"MsgID", 0, 0x1B},      {"MsgRef", 0, 0x1C},
    {"NoResp", 0, 0x1D},     {"NoResults", 0, 0x1E},
    {"Put", 0, 0x1F},        {"Replace", 0, 0x20},
    {"RespURI", 0, 0x21},    {"Results", 0, 0x22},
    {"Search", 0, 0x23},     {"Sequence", 0, 0x24},
    {"SessionID", 0, 0x25},  {"SftDel", 0, 0x26},
    {"Source", 0, 0x27},     {"SourceRef", 0, 0x28},
    {"Status", 0, 0x29},     {"Sync", 0, 0x2A},
    {"SyncBody", 0, 0x2B},   {"SyncHdr", 0, 0x2C},
    {"SyncML", 0, 0x2D},     {"Target", 0, 0x2E},
    {"TargetRef", 0, 0x2F},  {"VerDTD", 0, 0x31},
    {"VerProto", 0, 0x32},   {"NumberOfChanges", 0, 0x33},
    {"MoreData", 0, 0x34},   {"Anchor", 1, 0x05},
    {"EMI", 1, 0x06},        {"Format", 1, 0x07},
    {"FreeID", 1, 0x08},     {"FreeMem", 1, 0x09},
    {"Last", 1, 0x0A},       {"Mark", 1, 0x0B},
    {"MaxMsgSize", 1, 0x0C}, {"Mem", 1, 0x0D},
    {"MetInf", 1, 0x0E},     {"Next", 1, 0x0F},
    {"NextNonce", 1, 0x10},  {"SharedMem", 1, 0x11},
    {"Size", 1, 0x12},       {"Type", 1, 0x13},
    {"Version", 1, 0x14},    {"MaxObjSize", 1, 0x15},
};

// Element names include their namespace prefixes (o-ex:, o-dd:, ds:). The name compared is
// therefore the prefixed one, written as the document writes it.
constexpr TagToken kDrmRightsTags[] = {
    {"o-ex:rights", 0, 0x05},   {"o-ex:context", 0, 0x06},    {"o-dd:version", 0, 0x07},
    {"o-dd:uid", 0, 0x08},      {"o-ex:agreement", 0, 0x09},  {"o-ex:asset", 0, 0x0A},
    {"ds:KeyInfo", 0, 0x0B},    {"ds:KeyValue", 0, 0x0C},     {"o-ex:permission", 0, 0x0D},
    {"o-dd:play", 0, 0x0E},     {"o-dd:display", 0, 0x0F},    {"o-dd:execute", 0, 0x10},
    {"o-dd:print", 0, 0x11},    {"o-ex:constraint", 0, 0x12}, {"o-dd:count", 0, 0x13},
    {"o-dd:datetime", 0, 0x14}, {"o-dd:start", 0, 0x15},      {"o-dd:end", 0, 0x16},
    {"o-dd:interval", 0, 0x17},
};

// The three namespace declarations are the only attribute tokens. Each has no value prefix and the
// default string kind.
constexpr AttrStartToken kDrmRightsAttributes[] = {
    {"xmlns:o-ex", "", 0, 0x05}, {"xmlns:o-dd", "", 0, 0x06}, {"xmlns:ds", "", 0, 0x07}};

// Values for those declarations, numbered from 0x85 as attribute-value tokens.
constexpr AttrValueToken kDrmRightsValues[] = {
    {"http://odrl.net/1.1/ODRL-EX", 0, 0x85},
    {"http://odrl.net/1.1/ODRL-DD", 0, 0x86},
    {"http://www.w3.org/2000/09/xmldsig#/", 0, 0x87},
};

// Only the root element carries the roap: prefix; its children are listed without one.
constexpr TagToken kRoapTriggerTags[] = {
    {"roap:roapTrigger", 0, 0x05},
    {"registrationRequest", 0, 0x06},
    {"roAcquisition", 0, 0x07},
    {"joinDomain", 0, 0x08},
    {"leaveDomain", 0, 0x09},
    {"signature", 0, 0x0A},
    {"encKey", 0, 0x0B},
    {"riID", 0, 0x0C},
    {"keyIdentifier", 0, 0x0D},
    {"riAlias", 0, 0x0E},
    {"nonce", 0, 0x0F},
    {"roapURL", 0, 0x10},
    {"domainID", 0, 0x11},
    {"domainAlias", 0, 0x12},
    {"roID", 0, 0x13},
    {"roAlias", 0, 0x14},
    {"contentID", 0, 0x15},
};

// All six attributes keep the default string kind, so none is packed as a date or completed as a
// URL.
constexpr AttrStartToken kRoapTriggerAttributes[] = {
    {"xmlns:roap", "", 0, 0x05}, {"version", "", 0, 0x06}, {"proxy", "", 0, 0x07},
    {"id", "", 0, 0x08},         {"type", "", 0, 0x09},    {"algorithm", "", 0, 0x0A}};

// Two whole values: the ROAP namespace string and the version string "1.0".
constexpr AttrValueToken kRoapTriggerValues[] = {{"urn:oma:bac:dldrm:roap-1.0", 0, 0x85},
                                                 {"1.0", 0, 0x86}};

}  // namespace

// SyncML gets empty attribute and value spans, so this set never turns an attribute name or value
// into a token.
const TokenSet kSyncMlTokens{kSyncMlTags, {}, {}};
const TokenSet kDrmRightsTokens{kDrmRightsTags, kDrmRightsAttributes, kDrmRightsValues};
// Each TokenSet only holds spans over the arrays above. Those arrays have static storage, so the
// views stay valid for the whole program.
const TokenSet kRoapTriggerTokens{kRoapTriggerTags, kRoapTriggerAttributes, kRoapTriggerValues};

}  // namespace kel::wbxml
