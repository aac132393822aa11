/*
 * Turns a settings document into a handset push: each of the six handlers either reads a stored
 * XML file or builds a document from parameters, and on success hands it to PreviewOrPush. That
 * step may keep a debug copy. It then either answers with the XML itself or compiles it to WBXML
 * with the compiler named by the document type. A compiled document is wrapped in a WSP push PDU
 * and passed to PushToRequestRecipients. The delivery table ties each compile name to its content
 * type and SMS ports.
 */
#include "service/http/send/settings_family.h"

#include <span>

#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/http/push/push_delivery.h"
#include "service/http/send/settings_documents.h"
#include "service/http/send/stored_files.h"
#include "service/http/send/wap_push_family.h"
#include "service/http/server/pages.h"
#include "service/queue/queue_files.h"
#include "service/wbxml/wbxml.h"
#include "service/wbxml/wsp_push.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ThreadProcessConnection";
constexpr StoredFileKind kSettingsFiles{"OTA", "OTA settings file", ".xml", 64 * 1024};
constexpr PushPorts kHandsetSettingsPorts{0xC34F, 0xC002};  // 49999 from 49154
constexpr PushPorts kWapPushPorts{};

// How each document type leaves the gateway.
struct Delivery {
  std::string_view compile_name;
  std::string_view content_type;
  PushPorts ports;
};
// Looked up by compile name through DeliveryOf. A bookmark uses kBookmarkDelivery instead, because
// it shares the OTACompile compiler but needs the bookmarks content type.
constexpr Delivery kDeliveries[] = {
    {"OTACompile", "application/x-wap-prov.browser-settings", kHandsetSettingsPorts},
    {"OTASyncMLCompile", "application/vnd.nokia.syncset+wbxml", kHandsetSettingsPorts},
    {"OTAWVCompile", "application/x-wap-prov.wv-settings", kHandsetSettingsPorts},
    {"NokiaPoCCompile", "application/vnd.wap.connectivity-wbxml", kWapPushPorts},
    {"OTAOMACompile", "application/vnd.wap.connectivity-wbxml", kWapPushPorts},
    {"SyncMLCompile", "application/vnd.syncml+wbxml", kWapPushPorts},
};
constexpr Delivery kBookmarkDelivery{"OTACompile", "application/x-wap-prov.browser-bookmarks",
                                     kHandsetSettingsPorts};

// The stored-file parameters in the order they are looked at, with the
// document types each takes.
constexpr std::string_view kAnySettings[] = {"OTACompile",    "OTASyncMLCompile",
                                             "OTAWVCompile",  "NokiaPoCCompile",
                                             "OTAOMACompile", "SyncMLCompile"};
constexpr std::string_view kSyncMlTypes[] = {"OTASyncMLCompile", "SyncMLCompile"};
constexpr std::string_view kProvisioningTypes[] = {"OTAOMACompile", "NokiaPoCCompile"};
constexpr std::string_view kBrowserTypes[] = {"OTACompile"};

struct FileParameter {
  std::string_view name;
  std::span<const std::string_view> takes;
  bool bookmarks = false;
};
// Searched in this order, and the first parameter with a non-empty value wins: with both "OTA" and
// "OTAOMA" given, only "OTA" is used. `takes` lists the compile names a parameter accepts;
// `bookmarks` sends the file with the bookmark content type.
const FileParameter kFileParameters[] = {
    {"OTA", kAnySettings},
    {"OTASyncML", kSyncMlTypes},
    {"OTAOMA", kProvisioningTypes},
    {"OMAOTA", kProvisioningTypes},
    {"OTAXMLSettings", kAnySettings},
    {"OTABookmark", kBrowserTypes, true},
};

// Linear search; a compile name without a row gives nullptr.
const Delivery* DeliveryOf(std::string_view compile_name) {
  for (const Delivery& d : kDeliveries)
    if (d.compile_name == compile_name) return &d;
  return nullptr;
}

void SendInvalidFormatPage(WebRequest& r, std::string_view message) {
  core::DebugLine(kSource, message);
  SendErrorPage(r.connection, StatusFor(r, "HTTP/1.0 400 Bad Request"),
                "Invalid Format for OTA File", "Error: Invalid Format for OTA File", message);
}

void SendXml(WebRequest& r, std::string_view xml) {
  Connection& c = r.connection;
  c.SendLine("HTTP/1.0 200 OK");
  c.SendLine("Content-type: application/xml");
  SendNoCache(c);
  // Content-Length is the byte count of the XML exactly as sent; on this path nothing is pushed.
  c.SendLine("Content-Length: " + std::to_string(xml.size()));
  c.SendLine("");
  c.SendData(xml);
  r.result_text = "settings document shown";
}

// With "DebugXmlSettings" every settings document is kept as an
// eight-hex-digit ".TMP" file in TEMP/ under the private data directory, so
// that an operator can see what was compiled.
void KeepForDebugging(std::string_view xml) {
  std::string dir = core::PrivateDataDir() + "TEMP/";
  Status status = fs::MakeDirs(dir);
  // When MakeDirs fails, CreateWorkFile is skipped and the MakeDirs message is the one logged; the
  // client is told nothing either way.
  std::string path = status.ok() ? queue::CreateWorkFile(dir, "TMP", xml, &status) : "";
  if (path.empty())
    core::DebugLine(kSource, "Settings document not kept: " + status.message());
  else
    core::DebugLine(kSource, "Settings document kept in " + path);
}

// Previews, or compiles and pushes, a settings document.
void PreviewOrPush(WebRequest& r, std::string_view xml, const Delivery& d) {
  const core::GlobalSettings& g = core::Settings();
  // The copy is kept before the preview check, so previewed documents are kept too.
  if (g.debug_xml_settings) KeepForDebugging(xml);
  if (r.params().Has("OTA_SUBMIT_VIEWXML")) {
    SendXml(r, xml);
    return;
  }
  const wbxml::DocumentType* type = wbxml::FindDocumentType(d.compile_name);
  wbxml::CompileOptions options;
  options.provisioning_without_literals = g.oma_provisioning_content_disable_literals;
  // A compile name the compiler does not know gives an empty body, and so the same invalid-format
  // page as a document that fails to compile.
  std::string body = type ? wbxml::Compile(*type, xml, options).wbxml : "";
  if (body.empty()) {
    SendInvalidFormatPage(r, "The settings document does not compile.");
    return;
  }
  wbxml::PushHeaders h;
  h.content_type = d.content_type;
  h.charset = "utf-8";
  PushDelivery how;
  how.log_kind = "WAPOTA";
  how.ports = d.ports;
  // Each push gets a fresh random transaction id; recipients, sender, route and quota are left to
  // PushToRequestRecipients.
  PushToRequestRecipients(r, wbxml::PushPdu(RandomTransactionId(), h, body), how);
}

void BuildAndPush(WebRequest& r, SettingsDocument doc) {
  // Built documents carry their refusal in `failure`; only a built one reaches the delivery table,
  // through the compile name its builder set.
  if (!doc.failure.empty()) {
    SendInvalidParameterPage(r, doc.failure);
    return;
  }
  PreviewOrPush(r, doc.xml, *DeliveryOf(doc.compile_name));
}

bool Takes(const FileParameter& f, std::string_view compile_name) {
  for (std::string_view t : f.takes)
    if (t == compile_name) return true;
  return false;
}

}  // namespace

void HandleSettingsFile(WebRequest& r) {
  const Params& p = r.params();
  const FileParameter* chosen = nullptr;
  std::string name;
  for (const FileParameter& f : kFileParameters) {
    // The name is read up to 1023 characters, but ReadStoredFile refuses any name longer than 99.
    name = p.Value(f.name, 1023);
    if (!name.empty()) {
      chosen = &f;
      break;
    }
  }
  if (!chosen) return SendInvalidParameterPage(r, "OTA settings file name missing");
  std::string failure;
  std::optional<std::string> xml = ReadStoredFile(kSettingsFiles, r.user, name, &failure);
  if (!xml) return SendInvalidParameterPage(r, failure);
  // The document type comes from the file's content, not from the parameter, and must be one the
  // chosen parameter takes; with OTA_SUBMIT_VIEWXML a file that fails this check is still shown.
  const wbxml::DocumentType* type = wbxml::DocumentTypeOf(*xml);
  if (!type || !Takes(*chosen, type->compile_name)) {
    if (p.Has("OTA_SUBMIT_VIEWXML")) return SendXml(r, *xml);
    return SendInvalidFormatPage(r, "The file " + name + " is not a settings document that " +
                                        std::string(chosen->name) + " takes.");
  }
  // An "OTABookmark" file is an OTACompile document sent with the bookmarks content type; any
  // other file goes by its own type's row.
  PreviewOrPush(r, *xml, chosen->bookmarks ? kBookmarkDelivery : *DeliveryOf(type->compile_name));
}

void HandleWapBookmark(WebRequest& r) {
  SettingsDocument doc = BuildBookmark(r.params());
  if (!doc.failure.empty()) return SendInvalidParameterPage(r, doc.failure);
  // Bookmarks always use kBookmarkDelivery rather than a row found by compile name.
  PreviewOrPush(r, doc.xml, kBookmarkDelivery);
}

void HandleSyncMlSettings(WebRequest& r) { BuildAndPush(r, BuildSyncMlSettings(r.params())); }
void HandleImpsSettings(WebRequest& r) { BuildAndPush(r, BuildImpsSettings(r.params())); }
void HandleProvisioningSettings(WebRequest& r) { BuildAndPush(r, BuildProvisioning(r.params())); }
void HandleBrowserSettings(WebRequest& r) { BuildAndPush(r, BuildBrowserSettings(r.params())); }

}  // namespace kel::http
