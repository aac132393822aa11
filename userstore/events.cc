// Named interface events ("SmppSubmitAsync" or "SmppReceiveAsync" of one
// connection): process-local, auto-reset.
//
// Events are kept in a map keyed by (interface, instance) ignoring letter
// case and are never destroyed, so a handle stays valid for the life of the
// process and Create/Open of one name always give the same object. Set wakes
// one waiter; when nobody waits the event stays set until the next wait
// takes it, so a signal given just before the wait is never lost.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "userstore/internal.h"
#include "userstore/userstore.h"

struct USEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;  // guarded by mu
};

namespace userstore::events {
namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Registry {
 public:
  USEvent* Get(std::string_view interface_name, std::string_view instance, bool create) {
    std::string key = kel::ToLowerAscii(interface_name);
    key.push_back('\0');
    key += kel::ToLowerAscii(instance);
    std::lock_guard lock(mu_);
    auto it = events_.find(key);
    if (it != events_.end()) return it->second.get();
    if (!create) return nullptr;
    return events_.emplace(std::move(key), std::make_unique<USEvent>()).first->second.get();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<USEvent>> events_;  // guarded by mu_
};

Registry& Events() {
  static auto* registry = new Registry;  // handles outlive every caller
  return *registry;
}

int Wait(USEvent* event, uint32_t timeout_ms) {
  std::unique_lock lock(event->mu);
  auto is_set = [event] { return event->signaled; };
  if (timeout_ms == kInfinite) {
    event->cv.wait(lock, is_set);
  } else if (!event->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), is_set)) {
    return 0;
  }
  event->signaled = false;
  return 1;
}

}  // namespace
}  // namespace userstore::events

using userstore::internal::NoThrow;

extern "C" {

US_API USEventHandle CreateEventForInterface(const char* interface_name, const char* instance) {
  return NoThrow<USEventHandle>(nullptr, [&] {
    return userstore::events::Events().Get(interface_name ? interface_name : "",
                                           instance ? instance : "", true);
  });
}

US_API USEventHandle OpenEventForInterface(const char* interface_name, const char* instance) {
  return NoThrow<USEventHandle>(nullptr, [&] {
    return userstore::events::Events().Get(interface_name ? interface_name : "",
                                           instance ? instance : "", false);
  });
}

US_API int SetEventForInterface(USEventHandle event) {
  if (event == nullptr) return 0;
  {
    std::lock_guard lock(event->mu);
    event->signaled = true;
  }
  event->cv.notify_one();
  return 1;
}

US_API int WaitEventForInterface(USEventHandle event, uint32_t timeout_ms) {
  if (event == nullptr) return 0;
  return userstore::events::Wait(event, timeout_ms);
}

}  // extern "C"
