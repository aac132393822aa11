// The interfaces that later parts of the web server plug in: the
// administration pages, the provisioning interface and the Push Access
// Protocol, by path; and the content families of the send interface, by the
// request parameter that selects them.
//
// Filled at start-up (service/wiring.cc) before the first connection and
// read-only afterwards. A path or family with no handler is answered
// "HTTP/1.0 404 Not Found" (paths) or with the invalid-parameter page
// (content families), so a request is never mistaken for something else.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/send/send_request.h"
#include "service/http/server/web_request.h"
#include "service/queue/segments.h"

namespace kel::http {

enum class WebRoute { kAdmin, kProvision, kPushAccess, kMetrics };

using RouteHandler = std::function<void(WebRequest&)>;
void SetRouteHandler(WebRoute route, RouteHandler handler);
// The handler, or the 404 answer.
void RunRoute(WebRoute route, WebRequest& request);

// Content that becomes ordinary message files: the bodies of one recipient's
// message, built from the validated request (its text in UTF-8) for the
// requesting user, or nullopt with the refusal for the invalid-parameter
// page. The send interface checks, writes, charges and answers for them as
// for a plain message.
struct PlanInput {
  const Params& params;
  const SendRequest& request;
  const std::string& user;
};
using ContentPlanner =
    std::function<std::optional<queue::MessagePlan>(const PlanInput&, std::string* failure)>;

// A content family of the send interface. The handler gets the request after
// the common validation; it writes its files and answers. A family with a
// planner instead leaves the rest to the send interface.
struct ContentFamily {
  std::string name;                          // for logs
  std::vector<std::string> parameters;       // any of them non-empty selects the family
  bool prefix = false;                       // parameters are name prefixes ("OTASYNCML_")
  std::function<void(WebRequest&)> handler;  // empty: not available in this build
  ContentPlanner planner;                    // message-file families (EMS, message waiting)
};
// The built-in families, in the order they are selected. Handlers are
// attached by these names, so an attachment cannot name a family that is not
// listed.
enum class Family {
  kRingTone,
  kPictureMessage,
  kEmsText,
  kVoiceMail,
  kWapPush,
  kWapUrl,
  kMms,
  kMmsNotification,
  kWapBookmark,
  kOtaFile,
  kOtaBrowser,
  kOtaSyncMl,
  kOtaImps,
  kOtaOma,
};
inline constexpr size_t kBuiltInFamilyCount = 14;

// Gives a built-in family its handler, keeping its parameters.
void SetContentFamilyHandler(Family family, std::function<void(WebRequest&)> handler);
// Adds a family after the built-in ones; false (and nothing added) when a
// family of that name, ignoring case, is already listed.
bool AddContentFamily(ContentFamily family);
// The families in selection order (the built-in list, with handlers where set).
const std::vector<ContentFamily>& ContentFamilies();
// The first family whose parameter the request carries with a value.
const ContentFamily* SelectContentFamily(const Params& params);

}  // namespace kel::http
