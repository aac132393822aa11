// The family of document types: compile name, root element, header, tokens.
#include "service/wbxml/token_tables.h"

namespace kel::wbxml {
namespace {

// FindDocumentType and DocumentTypeOf both walk this array in order and return the first match.
// OTAOMACompile is also the compile name the compiler checks to leave unknown provisioning
// elements out. NokiaPoCCompile and OTAOMACompile share the same token set.
const DocumentType kDocumentTypes[] = {
    {"OTACompile", "CHARACTERISTIC-LIST", "", 0x01, 0x01, "", kOtaBrowserTokens},
    {"OTASyncMLCompile", "SyncSettings", "", 0x01, 0x01, "", kOtaSyncMlTokens},
    {"OTAWVCompile", "WVSettings", "", 0x01, 0x01, "", kWvSettingsTokens},
    {"PushSICompile", "si", "", 0x02, 0x05, "", kSiTokens},
    {"PushSLCompile", "sl", "", 0x02, 0x06, "", kSlTokens},
    {"PushCOCompile", "co", "", 0x02, 0x07, "", kCoTokens},
    {"OMADRMCompile", "o-ex:rights", "", 0x03, 0x0E, "", kDrmRightsTokens},
    {"OMAROAPCompile", "roap:roapTrigger", "", 0x03, 0x13, "", kRoapTriggerTokens},
    {"OMAEMNCompile", "emn", "", 0x03, 0x0D, "", kEmnTokens},
    {"NokiaPoCCompile", "characteristic", "", 0x01, 0x01, "", kProvisioningTokens},
    {"OTAOMACompile", "wap-provisioningdoc", "wap-provisioning", 0x03, 0x0B, "",
     kProvisioningTokens},
    {"SyncMLCompile", "SyncML", "", 0x02, 0x00, "-//SYNCML//DTD SyncML 1.1//EN", kSyncMlTokens},
};

}  // namespace

// A view of the static array; the pointers handed out by the lookups stay valid for the life of
// the program.
std::span<const DocumentType> DocumentTypes() { return kDocumentTypes; }

}  // namespace kel::wbxml
