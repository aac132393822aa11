// The connection engine's part of each connection kind's row: the session
// driver that serves it, its failure rules and its settings reload tag. Indexed by
// core::ConnectionKind like the core row (core/connection_kinds.h: prefix, label, library,
// reject-list key), with the same compile-time check that every kind has its
// row. A new kind is its row here and in the core table plus its own files.
//
// Read-only data; safe from any thread.
#pragma once

#include <memory>

#include "service/connections/connection_state.h"
#include "service/connections/failure_policy.h"
#include "service/core/connection_kinds.h"

namespace kel::connections {

class SessionDriver;

struct KindRow {
  core::ConnectionKind kind;
  // The driver, which loads the kind's settings record through its key
  // table (connection_settings.h).
  std::unique_ptr<SessionDriver> (*make_driver)(ConnectionState& state);
  FailureRules failure;
  // The debug-log tag of the kind's settings reload test.
  const char* reload_tag;
};

const KindRow& KindRowOf(core::ConnectionKind kind);

// The driver for the state's connection kind.
std::unique_ptr<SessionDriver> MakeSessionDriver(ConnectionState& state);

}  // namespace kel::connections
