// The provisioning interface ("/PROVISION"): plain-text requests of another
// system that add, change and delete gateway accounts, check their credit,
// and register the addresses of the virtual link ([SDKLink]).
//
// Every request needs the administrator's address list and credentials
// (admin_access.h), the virtual-link registrations included, since they
// decide where messages are handed; a request that a browser reports as
// coming from another site's page is refused. The MMSC user type needs the
// outside MMSC library, which this build does not have: it is answered with
// an error.
//
// The answer is "HTTP/1.0 200 OK", text/plain, then "OK" (and a "Credits="
// line when there is a balance to show) or "ERROR" and the reason.
#pragma once

#include "service/http/server/web_request.h"

namespace kel::http {

void HandleProvisionRequest(WebRequest& r);

}  // namespace kel::http
