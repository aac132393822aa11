// Serving the web menu for a request (see menu.h for the rules).
#pragma once

#include "service/http/server/web_request.h"

namespace kel::http {

void ServeMenu(WebRequest& r);

}  // namespace kel::http
