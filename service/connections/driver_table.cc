// The driver table: which session driver serves which connection kind. The
// other kinds join this table as their sessions are built.
#include <atomic>

#include "service/connections/session_driver.h"
#include "service/connections/smpp_driver.h"

namespace kel::connections {
namespace {

struct DriverRow {
  core::ConnectionKind kind;
  std::unique_ptr<SessionDriver> (*make)();
};

constexpr DriverRow kDrivers[] = {
    {core::ConnectionKind::kSmpp, MakeSmppDriver},
};

std::atomic<DriverFactory> g_factory{nullptr};

}  // namespace

std::unique_ptr<SessionDriver> MakeSessionDriver(core::ConnectionKind kind) {
  if (DriverFactory factory = g_factory.load()) return factory(kind);
  for (const DriverRow& row : kDrivers)
    if (row.kind == kind) return row.make();
  return nullptr;
}

void SetDriverFactoryForTesting(DriverFactory factory) { g_factory.store(factory); }

}  // namespace kel::connections
