/*
 * Polls a condition until a steady-clock deadline. A last check after the deadline still counts a
 * condition that came true during the final sleep, and a timeout of 0 makes exactly one check.
 */
#pragma once

#include <chrono>
#include <thread>

namespace kel::testing {

template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace kel::testing
