// The control block of a helper thread a connection starts for one outer
// pass (a receiver bind, an inbound listener): the connection thread raises
// `stop`, the helper sets `finished` when it ends. Shared by both through a
// shared_ptr, so the helper's state outlives the connection's handle.
#pragma once

#include <atomic>
#include <memory>

#include "service/connections/hooks.h"

namespace kel::connections {

struct ReceiverControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

class ReceiverHandle : public ReceiverThread {
 public:
  explicit ReceiverHandle(std::shared_ptr<ReceiverControl> control)
      : control_(std::move(control)) {}
  void RequestStop() override { control_->stop = true; }
  bool Finished() const override { return control_->finished; }

 private:
  std::shared_ptr<ReceiverControl> control_;
};

}  // namespace kel::connections
