// The parts of relaysvc that run threads or hold resources, as objects with
// one life cycle. The program lists its subsystems once, in start order
// (service/wiring.cc); RunService (service.h) starts each at the step of
// start-up it belongs to and stops them in the reverse order. Core knows the
// interface only, never the subsystems built on it.
//
// Life of one subsystem; every call comes from the main thread:
//   Wanted()  the configuration's say, asked when its step comes; a subsystem
//             that is not wanted is neither started, flushed nor stopped.
//   Start()   starts its threads; false abandons start-up, after the
//             subsystem has logged why (only a listener thread that cannot
//             start does that).
//   Flush()   once a second while the service runs, and once more when every
//             thread has ended.
//   Hourly()  at the first supervision pass and whenever the hour changes.
//   Stop()    the stop flag is up: wake what its threads wait on (a socket to
//             close), in the reverse of the start order. The service then waits
//             for every thread of the thread set to leave.
//   Close()   every thread has ended: release what it holds, in the reverse of
//             the start order, at the point of shutdown that mirrors its step.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "service/core/connection_gate.h"

namespace kel::core {

// The steps of start-up at which subsystems start, in order.
enum class StartStep {
  kBeforeSettings,  // right after the status block, before the global settings
                    // (closed last, just before the status block)
  kLibrariesBound,  // once the protocol libraries are bound
                    // (closed before they are unbound)
  kListeners,       // listener threads on the open ports, once the start-up
                    // lists are built (closed after the logs)
  kWorkers,         // the other threads, once the outbound log is open
                    // (closed after the logs)
};

// The listening ports the core opens before the listener threads start.
enum class Port { kWeb, kWebTls, kSmpp, kSmppTls };
inline constexpr size_t kPortCount = 4;

struct OpenPort {
  int fd = -1;                     // -1: not listening
  ConnectionGate* gate = nullptr;  // the admission gate of the port's kind
};

// What start-up hands the subsystems: the ports opened so far (none before
// the listener step).
struct StartContext {
  std::array<OpenPort, kPortCount> ports;
  const OpenPort& port(Port p) const { return ports[static_cast<size_t>(p)]; }
};

class Subsystem {
 public:
  virtual ~Subsystem() = default;
  // For logs and for start-order checks.
  virtual std::string_view Name() const = 0;
  virtual StartStep Step() const = 0;
  virtual bool Wanted(const StartContext&) const { return true; }
  [[nodiscard]] virtual bool Start(const StartContext& context) = 0;
  virtual void Flush() {}
  virtual void Hourly() {}
  virtual void Stop() {}
  virtual void Close() {}
};

using SubsystemList = std::vector<std::unique_ptr<Subsystem>>;

// The subsystems in start order, with what has been started; drives the
// calls of the life cycle above.
class SubsystemSet {
 public:
  explicit SubsystemSet(SubsystemList list);

  // The first subsystem listed after one of a later step (the list would
  // not be its start order), or null when the list is in order.
  const Subsystem* OutOfOrder() const;
  // Starts the wanted subsystems of `step` in list order; false as soon as
  // one fails to start (those after it are not started).
  [[nodiscard]] bool Start(StartStep step, const StartContext& context);
  // Started subsystems, in list order.
  void Flush();
  void Hourly();
  // Started subsystems, in reverse list order.
  void Stop();
  // Started subsystems of `step`, in reverse list order.
  void Close(StartStep step);

 private:
  SubsystemList list_;
  std::vector<bool> started_;  // parallel to list_
};

}  // namespace kel::core
