// Browser settings built from "OTA_..." parameters. Values with a fixed set
// of choices are compared ignoring case and written in the form the
// browser-settings tokens know; every value is escaped for the XML.
#include <map>
#include <span>
#include <string>

#include "platform/text.h"
#include "service/http/send/recipients.h"
#include "service/http/send/settings_documents.h"

namespace kel::http {
namespace {

// Size limits passed to Params::Value: 49 characters for ordinary values, 99 for URL, MMSURL and
// every BOOKMARK_ parameter.
constexpr size_t kValueMax = 49;
constexpr size_t kUrlMax = 99;
// Written when OTA_PORT is empty, before the port is checked.
constexpr std::string_view kDefaultPort = "9201";

// An accepted spelling and the value written for it.
struct Choice {
  std::string_view given;
  std::string_view written;
};
constexpr Choice kBearers[] = {{"GSM/CSD", "GSM/CSD"},
                               {"GPRS", "GPRS"},
                               {"GSM/SMS", "GSM/SMS"},
                               {"GSM/USSD", "GSM/USSD"},
                               {"IS-136/CSD", "IS-136/CSD"}};
// The settings format's token for MS-CHAP is spelt MS_CHAP; both are taken.
constexpr Choice kAuthTypes[] = {
    {"PAP", "PAP"}, {"CHAP", "CHAP"}, {"MS-CHAP", "MS_CHAP"}, {"MS_CHAP", "MS_CHAP"}};
constexpr Choice kLoginTypes[] = {{"AUTOMATIC", "AUTOMATIC"}, {"MANUAL", "MANUAL"}};
constexpr Choice kCallTypes[] = {{"ANALOGUE", "ANALOGUE"}, {"ISDN", "ISDN"}};
constexpr Choice kCallSpeeds[] = {{"AUTO", "AUTO"},   {"9600", "9600"},   {"14400", "14400"},
                                  {"19200", "19200"}, {"28800", "28800"}, {"38400", "38400"},
                                  {"43200", "43200"}, {"57600", "57600"}};

// The parameters checked against a list, in the order they are checked
// (after the bearer, the name and the proxy).
struct Checked {
  std::string_view parameter;
  std::span<const Choice> choices;
};
// Each parameter name is looked up in the values map without its "OTA_" prefix, so these entries
// must name parameters whose suffix is also in kAddressParms.
const Checked kCheckedAfterProxy[] = {{"OTA_PPP_AUTHTYPE", kAuthTypes},
                                      {"OTA_PPP_LOGINTYPE", kLoginTypes},
                                      {"OTA_PROXY_LOGINTYPE", kLoginTypes}};
const Checked kCheckedAfterPort[] = {{"OTA_CSD_CALLTYPE", kCallTypes},
                                     {"OTA_CSD_CALLSPEED", kCallSpeeds}};

// The PARM lines of the ADDRESS characteristic, in document order.
constexpr std::string_view kAddressParms[] = {"BEARER",
                                              "PROXY",
                                              "PORT",
                                              "PPP_LOGINTYPE",
                                              "PROXY_TYPE",
                                              "PROXY_AUTHNAME",
                                              "PROXY_AUTHSECRET",
                                              "PROXY_LOGINTYPE",
                                              "CSD_DIALSTRING",
                                              "CSD_CALLTYPE",
                                              "CSD_CALLSPEED",
                                              "SMS_SMSC_ADDRESS",
                                              "USSD_SERVICE_CODE",
                                              "GPRS_ACCESSPOINTNAME",
                                              "PPP_AUTHTYPE",
                                              "PPP_AUTHNAME",
                                              "PPP_AUTHSECRET",
                                              "ISP_NAME"};

// Case-insensitive; the first matching entry in table order wins.
const Choice* Find(std::span<const Choice> choices, std::string_view value) {
  for (const Choice& c : choices)
    if (EqualsNoCase(c.given, value)) return &c;
  return nullptr;
}

std::string Invalid(std::string_view parameter, std::string_view value) {
  return "Invalid value for " + std::string(parameter) + ":  " + std::string(value);
}

// Only digits, at most five, and a value from 1 to 65535. For example "65536" passes the length
// check but fails the range, and "0" is refused.
bool NonZeroNumber(std::string_view v) {
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  uint32_t n = ParseLeadingUInt(v);
  return n > 0 && n <= 65535;
}

// The parameters by their name after "OTA_", checked and with defaults.
class BrowserParams {
 public:
  explicit BrowserParams(const Params& p) : p_(p) {}

  // The suffix decides the size limit: URL, MMSURL and BOOKMARK_ names get the longer limit.
  std::string Get(std::string_view suffix) const {
    std::string name = "OTA_" + std::string(suffix);
    bool url = suffix == "URL" || suffix == "MMSURL" || suffix.starts_with("BOOKMARK_");
    return p_.Value(name, url ? kUrlMax : kValueMax);
  }

  // The first refusal, or "" with *values filled (ADDRESS PARMs by name).
  std::string Check(std::map<std::string, std::string, std::less<>>* values) const {
    std::string bearer = Get("BEARER");
    if (bearer.empty()) return "OTA_BEARER parameter missing";
    const Choice* b = Find(kBearers, bearer);
    if (!b) return Invalid("OTA_BEARER", bearer);
    if (Get("NAME").empty()) return "OTA_NAME parameter missing";
    std::string proxy = Get("PROXY");
    bool ip_bearer = b->written == "GSM/CSD" || b->written == "GPRS";
    if (ip_bearer && !proxy.empty() && !IsDottedIpv4(proxy))
      return "OTA_PROXY (" + proxy + ") is not a valid IP address";
    for (std::string_view parm : kAddressParms) (*values)[std::string(parm)] = Get(parm);
    (*values)["BEARER"] = b->written;
    // For example OTA_PPP_AUTHTYPE=ms-chap leaves "MS_CHAP" in the PPP_AUTHTYPE entry.
    if (std::string f = CheckChoices(kCheckedAfterProxy, values); !f.empty()) return f;
    std::string& port = (*values)["PORT"];
    if (port.empty()) port = kDefaultPort;
    if (!NonZeroNumber(port)) return Invalid("OTA_PORT", port);
    if (std::string f = CheckChoices(kCheckedAfterPort, values); !f.empty()) return f;
    if ((*values)["ISP_NAME"].empty()) (*values)["ISP_NAME"] = Get("NAME");
    return "";
  }

 private:
  // Empty values are skipped, so every parameter in these lists is optional. A given value must
  // match a choice and is replaced by that choice's written form.
  static std::string CheckChoices(std::span<const Checked> checked,
                                  std::map<std::string, std::string, std::less<>>* values) {
    for (const Checked& c : checked) {
      std::string& v = (*values)[std::string(c.parameter.substr(4))];
      if (v.empty()) continue;
      const Choice* choice = Find(c.choices, v);
      if (!choice) return Invalid(c.parameter, v);
      v = choice->written;
    }
    return "";
  }

  // A reference, so a BrowserParams must not outlive the Params it was built from.
  const Params& p_;
};

// Only the value is escaped; names come from the fixed tables here.
std::string Parm(std::string_view name, std::string_view value) {
  return "<PARM NAME=\"" + std::string(name) + "\" VALUE=\"" + XmlText(value) + "\"/>\r\n";
}

std::string Characteristic(std::string_view type, const std::string& parms) {
  return "<CHARACTERISTIC TYPE=\"" + std::string(type) + "\">\r\n" + parms +
         "</CHARACTERISTIC>\r\n";
}

// Relies on Check having stored every ADDRESS parameter, so the find calls never reach the end. An
// AUTOMATIC PPP login type is left out. An AUTOMATIC proxy login type is kept only when a proxy
// auth name or secret is given.
bool Written(std::string_view parm, const std::map<std::string, std::string, std::less<>>& v) {
  const std::string& value = v.find(parm)->second;
  if (value.empty()) return false;
  if (parm == "PPP_LOGINTYPE") return value != "AUTOMATIC";
  if (parm == "PROXY_LOGINTYPE")
    return value != "AUTOMATIC" || !v.find("PROXY_AUTHNAME")->second.empty() ||
           !v.find("PROXY_AUTHSECRET")->second.empty();
  return true;
}

}  // namespace

SettingsDocument BuildBrowserSettings(const Params& p) {
  SettingsDocument doc;
  // Set before the checks, so a refused document still carries the compile name.
  doc.compile_name = "OTACompile";
  BrowserParams params(p);
  std::map<std::string, std::string, std::less<>> values;
  doc.failure = params.Check(&values);
  if (!doc.failure.empty()) return doc;

  std::string address;
  for (std::string_view parm : kAddressParms)
    if (Written(parm, values)) address += Parm(parm, values[std::string(parm)]);
  // The ADDRESS characteristic comes first, then URL, MMSURL, NAME, BOOKMARK and ID.
  std::string xml = "<CHARACTERISTIC-LIST>\r\n" + Characteristic("ADDRESS", address);
  std::string url = params.Get("URL"), mms_url = params.Get("MMSURL");
  if (!url.empty()) xml += "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"" + XmlText(url) + "\"/>\r\n";
  if (!mms_url.empty())
    xml += "<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"" + XmlText(mms_url) + "\"/>\r\n";
  xml += Characteristic("NAME", Parm("NAME", params.Get("NAME")));
  std::string bookmark_name = params.Get("BOOKMARK_NAME");
  std::string bookmark_url = params.Get("BOOKMARK_URL");
  // When URL is set and differs from MMSURL, a missing bookmark name defaults to NAME and a
  // missing bookmark URL to URL. A bookmark whose URL equals MMSURL is never written. For example,
  // with URL and MMSURL both "a" and no bookmark parameters, no BOOKMARK is written.
  if (!url.empty() && url != mms_url) {
    if (bookmark_name.empty()) bookmark_name = params.Get("NAME");
    if (bookmark_url.empty()) bookmark_url = url;
  }
  if (!bookmark_name.empty() && !bookmark_url.empty() && bookmark_url != mms_url)
    xml += Characteristic("BOOKMARK", Parm("NAME", bookmark_name) + Parm("URL", bookmark_url));
  // ID is optional and becomes its own characteristic only when given.
  if (std::string id = params.Get("ID"); !id.empty()) xml += Characteristic("ID", Parm("NAME", id));
  doc.xml = xml + "</CHARACTERISTIC-LIST>\r\n";
  return doc;
}

}  // namespace kel::http
