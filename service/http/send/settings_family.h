// Over-the-air settings from the send interface: a settings document, either
// read from a stored XML file ("OTA", "OTASyncML", "OTAOMA", "OMAOTA",
// "OTAXMLSettings", "OTABookmark" name the file) or built from parameters
// ("WAPBookmark", "OTA_BEARER"/"OTA_NAME"/"OTA_URL"/"OTA_MMSURL" browser
// settings, "OTASYNCML_...", "OTAIMPS_...", "OTAOMA_...", see
// settings_documents.h), is compiled to WBXML, wrapped in a WSP push PDU
// and delivered to every recipient as the other push families are (binary
// SMS, UDP for IPv4 recipients). With "OTA_SUBMIT_VIEWXML" the XML is
// answered instead ("Content-type: application/xml") and nothing is sent.
//
// Stored files live in the "OTA/" directory under the data root: the user's
// own "OTA/<user>/" first, then "OTA/" itself. The requested name is one
// file name (no '/', '\', wildcard, control character or leading '.'),
// matched ignoring case, with ".xml" added when it has no extension; a file
// is read up to 64 KB. A bad name, a missing file and a document that the
// parameter does not take (an "OTAOMA" file must be a provisioning document)
// get the invalid-parameter page or, for a document that does not compile,
// the page "Invalid Format for OTA File"; nothing is written then.
//
// With "DebugXmlSettings" each document is also kept as a ".TMP" file in
// TEMP/ under the private data directory. With
// "OMAProvisioningContentDisableLiterals" an OMA provisioning document is
// compiled without string-table literals: elements the compiler does not
// know are left out.
//
// Each document type has one row of the delivery table: the content type
// and the destination and source ports of its SMS (the handset settings
// port 49999 from 49154 for the handset formats, the WAP push port for OMA
// provisioning and SyncML). Files are logged as "WAPOTA".
//
// Runs on the connection thread of the request, after the send interface's
// common validation.
#pragma once

#include "service/http/server/web_request.h"

namespace kel::http {

void HandleSettingsFile(WebRequest& r);
void HandleWapBookmark(WebRequest& r);
void HandleSyncMlSettings(WebRequest& r);
void HandleImpsSettings(WebRequest& r);
void HandleProvisioningSettings(WebRequest& r);
void HandleBrowserSettings(WebRequest& r);

}  // namespace kel::http
