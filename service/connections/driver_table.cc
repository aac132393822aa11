// The driver table: which session driver serves which connection kind. A new
// kind is one row here plus its own files.
#include <memory>

#include "service/connections/cimd_session.h"
#include "service/connections/http_session.h"
#include "service/connections/modem_session.h"
#include "service/connections/session_driver.h"
#include "service/connections/smpp_session.h"
#include "service/connections/ucp_session.h"

namespace kel::connections {
namespace {

// Adapts a driver constructed from the state to the row's function-pointer type; the UCP and CIMD
// rows use their own factories instead.
template <typename Driver>
std::unique_ptr<SessionDriver> Make(ConnectionState& state) {
  return std::make_unique<Driver>(state);
}

struct DriverRow {
  core::ConnectionKind kind;
  std::unique_ptr<SessionDriver> (*make)(ConnectionState& state);
};

// The HTTP and SDK-link kinds share the HTTP driver, and both modem kinds share the modem driver.
constexpr DriverRow kDrivers[] = {
    {core::ConnectionKind::kSmpp, Make<SmppSession>},
    {core::ConnectionKind::kHttp, Make<HttpSession>},
    {core::ConnectionKind::kSdkLink, Make<HttpSession>},
    {core::ConnectionKind::kUcp, MakeUcpSession},
    {core::ConnectionKind::kCimd, MakeCimdSession},
    {core::ConnectionKind::kModem, Make<ModemSession>},
    {core::ConnectionKind::kIpModem, Make<ModemSession>},
};

}  // namespace

std::unique_ptr<SessionDriver> MakeSessionDriver(ConnectionState& state) {
  // The first row of the state's kind wins; a kind with no row gets nullptr, which RunSession
  // reports as unsupported before the thread ends.
  for (const DriverRow& row : kDrivers)
    if (row.kind == state.kind) return row.make(state);
  return nullptr;
}

}  // namespace kel::connections
