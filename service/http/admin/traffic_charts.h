// The traffic charts of the status page ("/ADMIN/STATUS"): per minute for
// the last hour and per hour for the last seven days, messages sent,
// received, failed and receipts in all and per connection, and the outbound
// queue depth. Drawn here as inline SVG, so the page needs no script and
// works offline in any browser.
//
// Each series is one <polyline> whose "data-values" attribute lists its
// bucket counts, oldest first, so a reader can check the figures the lines
// are drawn from. Connection names are HTML-escaped. Pure: no I/O.
#pragma once

#include <string>

#include "service/core/traffic.h"

namespace kel::http {

std::string TrafficChartsHtml(const core::TrafficSnapshot& traffic);

}  // namespace kel::http
