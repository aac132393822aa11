// The administration site under "/ADMIN" and the monitoring endpoint
// "/metrics".
//
//   /ADMIN                  index page (WEBADMIN/INDEX.HTM)
//   /ADMIN/SMSUSERS         gateway accounts: list, add, change, delete
//   /ADMIN/USERS            MMSC users (the MMSC library is not in this build)
//   /ADMIN/LOGFILES         the log files; "LogFile" names one to show
//   /ADMIN/STATUS           status page (WEBADMIN/STATUS.HTM)
//   /ADMIN/FAILED           failed messages (error copies); "File" names one to show
//   /ADMIN/XMLSTATUS        XML status document
//   /ADMIN/status.json      the same status as JSON
//   /ADMIN/MESSAGES         message search; MESSAGES.JSON, MESSAGE: admin_messages.h
//   /ADMIN/<file>           a static file of the WEBADMIN/ folder
//   /metrics                Prometheus text format (address list only)
//
// Pages are the HTML templates of the WEBADMIN/ folder beside the web menu
// pages, with "@@Tag@@" tags replaced by escaped values. Everything needs
// the administrator's address list and credentials (admin_access.h).
// Account changes are made only by a POST that carries the form token and
// does not come from another site's page; a GET only shows. The log file
// page serves only the log files it lists, chosen by name, and the failed
// message page only the error copies of the queue.
#pragma once

#include "service/http/server/web_request.h"

namespace kel::http {

void HandleAdminRequest(WebRequest& r);
void HandleMetricsRequest(WebRequest& r);

}  // namespace kel::http
