#include "service/core/log.h"

namespace kel::core {

void CloseLogs() {
  CloseMessageLogs();
  CloseAccountLog();
  CloseDebugLog();
}

}  // namespace kel::core
