#include "service/http/server/routes.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/text.h"
#include "service/http/send/ems_text.h"
#include "service/http/send/picture_message.h"
#include "service/http/send/ring_tone.h"
#include "service/http/send/voice_mail.h"
#include "service/http/server/pages.h"

namespace kel::http {
namespace {

std::array<RouteHandler, 4> g_routes;

// Planners that cannot refuse.
template <queue::MessagePlan (*Plan)(const Params&, const SendRequest&)>
std::optional<queue::MessagePlan> Always(const PlanInput& in, std::string*) {
  return Plan(in.params, in.request);
}

// The built-in content families, each tagged with its name in code. The
// families that only plan message files are complete here; wiring gives the
// others their handlers.
struct BuiltInRow {
  Family id;
  ContentFamily family;
};

std::vector<ContentFamily> BuiltInFamilies() {
  BuiltInRow rows[] = {
      {Family::kRingTone,
       {"RingTone",
        {"RingToneDataText", "RingToneDataFile", "RingToneDataURL"},
        false,
        {},
        PlanRingToneRequest}},
      {Family::kPictureMessage,
       {"PictureMessage",
        {"PictureMessageDataText", "PictureMessageDataFile", "PictureMessageDataURL"},
        false,
        {},
        PlanPictureMessageRequest}},
      {Family::kEmsText, {"EMSText", {"EMSText"}, false, {}, Always<PlanEmsText>}},
      {Family::kVoiceMail, {"VoiceMail", {"VoiceMail"}, false, {}, Always<PlanVoiceMail>}},
      {Family::kWapPush, {"WAPPush", {"WAPPUSHADV_CONTENT_TYPE"}, false, {}, {}}},
      {Family::kWapUrl, {"WAPURL", {"WAPURL"}, false, {}, {}}},
      {Family::kMms, {"MMS", {"MMSText", "MMSImageFile", "MMSFile", "MMSFile[]"}, false, {}, {}}},
      {Family::kMmsNotification,
       {"MMSNotification", {"MMSURL", "MMSNotificationHeaders"}, false, {}, {}}},
      {Family::kWapBookmark, {"WAPBookmark", {"WAPBookmark"}, false, {}, {}}},
      {Family::kOtaFile,
       {"OTAFile",
        {"OTA", "OTASyncML", "OTAOMA", "OMAOTA", "OTAXMLSettings", "OTABookmark"},
        false,
        {},
        {}}},
      {Family::kOtaBrowser,
       {"OTABrowser", {"OTA_BEARER", "OTA_NAME", "OTA_URL", "OTA_MMSURL"}, false, {}, {}}},
      {Family::kOtaSyncMl, {"OTASyncML", {"OTASYNCML_"}, true, {}, {}}},
      {Family::kOtaImps, {"OTAIMPS", {"OTAIMPS_"}, true, {}, {}}},
      {Family::kOtaOma, {"OTAOMA", {"OTAOMA_"}, true, {}, {}}},
  };
  static_assert(sizeof rows / sizeof rows[0] == kBuiltInFamilyCount,
                "every built-in family has one row");
  std::vector<ContentFamily> families;
  for (size_t i = 0; i < kBuiltInFamilyCount; ++i) {
    // The rows stand in the order of Family, which is the selection order; a
    // row out of place is a fault of this table, found at the first start.
    if (static_cast<size_t>(rows[i].id) != i) {
      std::fprintf(stderr, "Content family %s is out of place in the family table\n",
                   rows[i].family.name.c_str());
      std::abort();
    }
    families.push_back(std::move(rows[i].family));
  }
  return families;
}

// True while every family parameter that is not a prefix is a plain name
// (no separator, no '='), so that a request carries it only as one of its
// indexed names; kept up to date whenever the list changes.
bool g_plain_parameters = false;

void NoteParameters(const std::vector<ContentFamily>& families) {
  g_plain_parameters = true;
  for (const ContentFamily& f : families)
    for (const std::string& p : f.parameters)
      if (!f.prefix && p.find_first_of("=/\\?&") != std::string::npos) g_plain_parameters = false;
}

std::vector<ContentFamily>& Families() {
  static std::vector<ContentFamily> families = [] {
    std::vector<ContentFamily> built_in = BuiltInFamilies();
    NoteParameters(built_in);
    return built_in;
  }();
  return families;
}

bool NamesAParameter(std::string_view name) {
  for (const ContentFamily& f : Families())
    for (const std::string& p : f.parameters)
      if (f.prefix ? StartsWithNoCase(name, p) : EqualsNoCase(name, p)) return true;
  return false;
}

bool CarriesValue(const Params& params, const ContentFamily& family) {
  for (const std::string& p : family.parameters) {
    if (!family.prefix) {
      std::optional<std::string> v = params.Get(p, 1);
      if (v && !v->empty()) return true;
      continue;
    }
    bool any = false;
    params.NamesWithPrefix(p, [&](std::string_view name) {
      std::optional<std::string> v = params.Get(name, 1);
      if (v && !v->empty()) any = true;
    });
    if (any) return true;
  }
  return false;
}

}  // namespace

void SetRouteHandler(WebRoute route, RouteHandler handler) {
  g_routes[static_cast<size_t>(route)] = std::move(handler);
}

void RunRoute(WebRoute route, WebRequest& request) {
  const RouteHandler& handler = g_routes[static_cast<size_t>(route)];
  if (handler) {
    handler(request);
  } else {
    SendNotFound(request.connection);
  }
}

void SetContentFamilyHandler(Family family, std::function<void(WebRequest&)> handler) {
  Families()[static_cast<size_t>(family)].handler = std::move(handler);
}

bool AddContentFamily(ContentFamily family) {
  for (const ContentFamily& f : Families())
    if (EqualsNoCase(f.name, family.name)) return false;
  Families().push_back(std::move(family));
  NoteParameters(Families());
  return true;
}

const std::vector<ContentFamily>& ContentFamilies() { return Families(); }

const ContentFamily* SelectContentFamily(const Params& params) {
  // Most requests name no family parameter at all: one pass over their
  // names tells, instead of a look-up per family parameter.
  std::vector<ContentFamily>& families = Families();
  if (g_plain_parameters && !params.AnyName(NamesAParameter)) return nullptr;
  for (const ContentFamily& f : families)
    if (CarriesValue(params, f)) return &f;
  return nullptr;
}

}  // namespace kel::http
