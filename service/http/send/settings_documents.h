// Over-the-air settings documents built from send-request parameters: a
// browser bookmark ("WAPBookmark"), OTA SyncML settings ("OTASYNCML_..."),
// Wireless Village (IMPS) settings ("OTAIMPS_...") and OMA client
// provisioning of a GPRS access point with its proxy, browser and MMS
// applications ("OTAOMA_..."). The result is XML, one element per CR LF
// line, ready for the compiler of its document type.
//
// Each parameter family is a table of (name suffix, element, rule). A
// parameter of a family's prefix that is not in its table, a required one
// that is missing and a value that breaks its rule are refused with a text
// for the invalid-parameter page; values are cut at 255 characters. Values
// are escaped so that no parameter can change the document's structure or
// start a variable reference.
//
// Pure functions over untrusted input.
#pragma once

#include <string>
#include <string_view>

#include "service/http/server/params.h"

namespace kel::http {

struct SettingsDocument {
  std::string xml;                // "" when refused
  std::string failure;            // the refusal text, "" when built
  std::string_view compile_name;  // the compiler of the document
};

// "WAPBookmark" (the URL) named by "WAPBookmarkName", else "Text", else the
// URL: a browser-settings list with one BOOKMARK characteristic.
SettingsDocument BuildBookmark(const Params& p);
SettingsDocument BuildSyncMlSettings(const Params& p);
SettingsDocument BuildImpsSettings(const Params& p);
SettingsDocument BuildProvisioning(const Params& p);

// Browser settings from "OTA_BEARER", "OTA_NAME", "OTA_PROXY", "OTA_PORT",
// "OTA_URL", "OTA_MMSURL", "OTA_BOOKMARK_..." and the other "OTA_..."
// parameters (browser_settings.cc): a CHARACTERISTIC-LIST document with the
// ADDRESS characteristic, URL, MMSURL, NAME, BOOKMARK and ID.
SettingsDocument BuildBrowserSettings(const Params& p);

// Text for an XML attribute value or element content: markup characters as
// entities, '$' doubled, control characters as blanks.
std::string XmlText(std::string_view value);

}  // namespace kel::http
