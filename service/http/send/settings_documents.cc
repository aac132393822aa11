/*
 * Builds the XML of four kinds of over-the-air settings (a bookmark, SyncML, IMPS and an OMA
 * provisioning document) from request parameters. Apart from the bookmark, each family is
 * described by a table of suffixes and rules. ReadFamily refuses unknown parameters under the
 * family's prefix, checks each value, and fills a Values map holding every table suffix, so the
 * builders' at() lookups always find their key. Every value enters the XML through XmlText. Each
 * builder returns either the document with an empty failure, or, through Refused, an empty
 * document with the failure text.
 */
#include "service/http/send/settings_documents.h"

#include <map>
#include <span>

#include "platform/text.h"
#include "service/http/send/recipients.h"
#include "service/http/server/pages.h"

namespace kel::http {
namespace {

constexpr size_t kValueMax = 255;
constexpr size_t kBookmarkNameMax = 50;

enum class Rule { kText, kRequired, kPort, kIpv4, kAuthType };

// The suffix follows the family prefix, as in OTAIMPS_ + PORT; the rule names the check CheckValue
// applies to its value.
struct Field {
  std::string_view suffix;
  Rule rule;
};

// Values by suffix, "" for an absent parameter.
using Values = std::map<std::string, std::string, std::less<>>;

constexpr Field kSyncMlFields[] = {
    {"NAME", Rule::kRequired},     {"HOSTADDR", Rule::kRequired}, {"PORT", Rule::kPort},
    {"USERNAME", Rule::kText},     {"PASSWORD", Rule::kText},     {"CONTACTS_URI", Rule::kText},
    {"CALENDAR_URI", Rule::kText}, {"NOTES_URI", Rule::kText},
};

// Remote databases of the SyncML settings: parameter, content type and
// version, display name.
struct RemoteDb {
  std::string_view suffix, type, version, name;
};
constexpr RemoteDb kRemoteDbs[] = {
    {"CONTACTS_URI", "text/x-vcard", "2.1", "Contacts"},
    {"CALENDAR_URI", "text/x-vcalendar", "1.0", "Calendar"},
    {"NOTES_URI", "text/plain", "1.0", "Notes"},
};

// IMPS settings: one element each, in this order.
struct ImpsField {
  Field field;
  std::string_view element;
};
// One table drives both reading and output: BuildImpsSettings writes the elements in this row
// order, skipping empty values.
constexpr ImpsField kImpsFields[] = {
    {{"NAME", Rule::kRequired}, "WVSettingsName"},   {{"ID", Rule::kText}, "WVSettingsID"},
    {{"URL", Rule::kRequired}, "WVSAPURL"},          {{"PORT", Rule::kPort}, "WVSAPPort"},
    {{"PROXY", Rule::kText}, "WVProxyAddr"},         {{"PROXYPORT", Rule::kPort}, "WVProxyPort"},
    {{"USERID", Rule::kText}, "WVUserID"},           {{"PASSWORD", Rule::kText}, "WVPassword"},
    {{"AUTHTYPE", Rule::kText}, "WVAuthType"},       {{"BEARER", Rule::kText}, "WVBearer"},
    {{"ACCESSPOINT", Rule::kText}, "WVAccessPoint"}, {{"STARTPAGE", Rule::kText}, "WVStartPage"},
};

constexpr Field kProvisioningFields[] = {
    {"NAME", Rule::kRequired}, {"APN", Rule::kRequired},    {"AUTHTYPE", Rule::kAuthType},
    {"AUTHNAME", Rule::kText}, {"AUTHSECRET", Rule::kText}, {"PROXY", Rule::kIpv4},
    {"PORT", Rule::kPort},     {"URL", Rule::kText},        {"MMSURL", Rule::kText},
};

// Accepts 1 to 5 ASCII digits with a value from 1 to 65535: "00080" passes as 80, while "0" and
// "65536" are refused. The length check keeps n far from overflow.
bool ValidPort(std::string_view v) {
  if (v.empty() || v.size() > 5) return false;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 0 && n <= 65535;
}

// The refusal of one value, or "".
std::string CheckValue(const std::string& name, Rule rule, std::string* v) {
  // Empty values pass every rule except kRequired. kAuthType also rewrites an accepted value in
  // upper case, so "chap" is stored as "CHAP".
  switch (rule) {
    case Rule::kText:
      return "";
    case Rule::kRequired:
      return v->empty() ? name + " parameter missing" : "";
    case Rule::kPort:
      return v->empty() || ValidPort(*v) ? "" : "Invalid value for " + name + ":  " + *v;
    case Rule::kIpv4:
      return v->empty() || IsDottedIpv4(*v) ? "" : name + " (" + *v + ") is not a valid IP address";
    case Rule::kAuthType:
      if (v->empty()) return "";
      if (EqualsNoCase(*v, "PAP") || EqualsNoCase(*v, "CHAP")) {
        *v = ToUpperAscii(*v);
        return "";
      }
      return "Invalid value for " + name + ":  " + *v;
  }
  return "";
}

// Reads a family's parameters into `out`; the first refusal, or "".
template <typename Row, typename FieldOf>
std::string ReadFamily(const Params& p, std::string_view prefix, std::span<const Row> rows,
                       FieldOf field_of, Values* out) {
  std::string failure;
  // First pass: a parameter under the prefix whose suffix no row names (compared without regard to
  // case) refuses the whole family; only the first such name is reported.
  p.NamesWithPrefix(prefix, [&](std::string_view name) {
    std::string_view suffix = name.substr(prefix.size());
    for (const Row& row : rows)
      if (EqualsNoCase(field_of(row).suffix, suffix)) return;
    if (failure.empty()) failure = "Unknown parameter " + std::string(name);
  });
  if (!failure.empty()) return failure;
  // Second pass: every row is read, absent ones as "", so the map gets one key per row; the first
  // value failing its rule stops the reading.
  for (const Row& row : rows) {
    const Field& f = field_of(row);
    std::string name = std::string(prefix) + std::string(f.suffix);
    std::string v = p.Value(name, kValueMax);
    if (std::string refusal = CheckValue(name, f.rule, &v); !refusal.empty()) return refusal;
    (*out)[std::string(f.suffix)] = std::move(v);
  }
  return "";
}

// Adapters that let ReadFamily take both bare Field rows and the IMPS rows that wrap a Field.
const Field& Itself(const Field& f) { return f; }
const Field& FieldOfImps(const ImpsField& f) { return f.field; }

std::string Element(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + XmlText(value) + "</" + std::string(name) + ">\r\n";
}

std::string Parm(std::string_view name, std::string_view value) {
  return "<parm name=\"" + std::string(name) + "\" value=\"" + XmlText(value) + "\"/>\r\n";
}

// At most `max` characters of UTF-8 text, never cutting a character.
std::string CutUtf8(std::string_view text, size_t max) {
  size_t chars = 0, at = 0;
  for (; at < text.size(); ++at) {
    // Continuation bytes are skipped, so the cut always falls at the start of a character: with
    // max 2, "aéb" stops at the byte of b and gives "aé".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (chars++ == max) break;
  }
  return std::string(text.substr(0, at));
}

SettingsDocument Refused(std::string failure) { return {"", std::move(failure), ""}; }

std::string ProvisioningApplications(const Values& v, std::string_view link) {
  std::string xml;
  // An application entry is written for each of URL and MMSURL that is non-empty; `link` ties the
  // entry to the proxy or, when there is none, to the access point.
  if (!v.at("URL").empty()) {
    xml += "<characteristic type=\"APPLICATION\">\r\n" + Parm("APPID", "w2") + std::string(link) +
           Parm("NAME", v.at("NAME")) + "<characteristic type=\"RESOURCE\">\r\n" +
           Parm("URI", v.at("URL")) + Parm("NAME", v.at("NAME")) +
           "<parm name=\"STARTPAGE\"/>\r\n</characteristic>\r\n</characteristic>\r\n";
  }
  if (!v.at("MMSURL").empty()) {
    xml += "<characteristic type=\"APPLICATION\">\r\n" + Parm("APPID", "w4") + std::string(link) +
           Parm("NAME", v.at("NAME")) + Parm("ADDR", v.at("MMSURL")) + "</characteristic>\r\n";
  }
  return xml;
}

}  // namespace

// Each '$' is doubled before the markup escaping; apostrophes become &apos; and control characters
// are blanked. Every value passed to Element, Parm and the bookmark attributes goes through here.
std::string XmlText(std::string_view value) {
  std::string doubled;
  doubled.reserve(value.size());
  for (char c : value) {
    doubled += c;
    if (c == '$') doubled += '$';
  }
  return EscapeMarkup(doubled,
                      {.apostrophe = "&apos;", .controls = MarkupRules::Controls::kBlankAll});
}

SettingsDocument BuildBookmark(const Params& p) {
  std::string url = p.Value("WAPBookmark", kValueMax);
  // The displayed name falls back to Text, then to the URL itself, and is cut to 50 characters.
  if (url.empty()) return Refused("WAPBookmark parameter missing");
  std::string name = p.Value("WAPBookmarkName", kValueMax);
  if (name.empty()) name = p.Value("Text", kValueMax);
  if (name.empty()) name = url;
  std::string xml = "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n";
  xml += "<PARM NAME=\"NAME\" VALUE=\"" + XmlText(CutUtf8(name, kBookmarkNameMax)) + "\"/>\r\n";
  xml += "<PARM NAME=\"URL\" VALUE=\"" + XmlText(url) + "\"/>\r\n";
  xml += "</CHARACTERISTIC>\r\n</CHARACTERISTIC-LIST>\r\n";
  return {std::move(xml), "", "OTACompile"};
}

SettingsDocument BuildSyncMlSettings(const Params& p) {
  Values v;
  std::string failure =
      ReadFamily(p, "OTASYNCML_", std::span<const Field>(kSyncMlFields), Itself, &v);
  if (!failure.empty()) return Refused(std::move(failure));
  std::string xml =
      "<SyncSettings>\r\n" + Element("Version", "1.0") + Element("HostAddr", v.at("HOSTADDR"));
  if (!v.at("PORT").empty()) xml += Element("Port", v.at("PORT"));
  // Remote databases are written in kRemoteDbs order, each only when its URI was given; with none
  // given, the document has no RemoteDB element.
  for (const RemoteDb& db : kRemoteDbs) {
    const std::string& uri = v.at(std::string(db.suffix));
    if (uri.empty()) continue;
    xml += "<RemoteDB>\r\n" + Element("CTType", db.type) + Element("CTVer", db.version) +
           Element("URI", uri) + Element("Name", db.name) + "</RemoteDB>\r\n";
  }
  xml += Element("Name", v.at("NAME"));
  // An Auth block is written when either the user name or the password is given; the other one is
  // then written empty.
  if (!v.at("USERNAME").empty() || !v.at("PASSWORD").empty()) {
    xml += "<Auth>\r\n" + Element("AuthLevel", "1") + Element("AuthScheme", "1") +
           Element("Username", v.at("USERNAME")) + Element("Cred", v.at("PASSWORD")) +
           "</Auth>\r\n";
  }
  xml += "</SyncSettings>\r\n";
  return {std::move(xml), "", "OTASyncMLCompile"};
}

SettingsDocument BuildImpsSettings(const Params& p) {
  Values v;
  std::string failure =
      ReadFamily(p, "OTAIMPS_", std::span<const ImpsField>(kImpsFields), FieldOfImps, &v);
  if (!failure.empty()) return Refused(std::move(failure));
  // An empty ID takes the settings name, which is required, so WVSettingsID is always written.
  if (v.at("ID").empty()) v["ID"] = v.at("NAME");
  std::string xml = "<WVSettings>\r\n<WVCommon>\r\n";
  for (const ImpsField& f : kImpsFields) {
    const std::string& value = v.at(std::string(f.field.suffix));
    if (!value.empty()) xml += Element(f.element, value);
  }
  xml += "</WVCommon>\r\n</WVSettings>\r\n";
  return {std::move(xml), "", "OTAWVCompile"};
}

SettingsDocument BuildProvisioning(const Params& p) {
  Values v;
  std::string failure =
      ReadFamily(p, "OTAOMA_", std::span<const Field>(kProvisioningFields), Itself, &v);
  if (!failure.empty()) return Refused(std::move(failure));
  std::string xml = "<wap-provisioningdoc version=\"1.1\">\r\n";
  xml += "<characteristic type=\"NAPDEF\">\r\n" + Parm("NAPID", "NAP1") +
         Parm("BEARER", "GSM-GPRS") + Parm("NAME", v.at("NAME")) +
         Parm("NAP-ADDRESS", v.at("APN")) + Parm("NAP-ADDRTYPE", "APN");
  // Authentication info is written when a type or a name is given; without a type, PAP is written.
  if (!v.at("AUTHTYPE").empty() || !v.at("AUTHNAME").empty()) {
    xml += "<characteristic type=\"NAPAUTHINFO\">\r\n" +
           Parm("AUTHTYPE", v.at("AUTHTYPE").empty() ? "PAP" : v.at("AUTHTYPE")) +
           Parm("AUTHNAME", v.at("AUTHNAME")) + Parm("AUTHSECRET", v.at("AUTHSECRET")) +
           "</characteristic>\r\n";
  }
  xml += "</characteristic>\r\n";
  // Applications link to the access point NAP1 unless a proxy is given; then they link to PROXY1,
  // which itself links to NAP1.
  std::string link = Parm("TO-NAPID", "NAP1");
  if (!v.at("PROXY").empty()) {
    xml += "<characteristic type=\"PXLOGICAL\">\r\n" + Parm("PROXY-ID", "PROXY1") +
           Parm("NAME", v.at("NAME"));
    // The URL serves both as the proxy's start page here and as the browser resource in
    // ProvisioningApplications.
    if (!v.at("URL").empty()) xml += Parm("STARTPAGE", v.at("URL"));
    xml += "<characteristic type=\"PXPHYSICAL\">\r\n" + Parm("PHYSICAL-PROXY-ID", "PHYSICAL1") +
           Parm("PXADDR", v.at("PROXY")) + Parm("PXADDRTYPE", "IPV4") + Parm("TO-NAPID", "NAP1");
    if (!v.at("PORT").empty())
      xml += "<characteristic type=\"PORT\">\r\n" + Parm("PORTNBR", v.at("PORT")) +
             "</characteristic>\r\n";
    xml += "</characteristic>\r\n</characteristic>\r\n";
    link = Parm("TO-PROXY", "PROXY1");
  }
  xml += ProvisioningApplications(v, link);
  xml += "</wap-provisioningdoc>\r\n";
  return {std::move(xml), "", "OTAOMACompile"};
}

}  // namespace kel::http
