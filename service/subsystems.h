// The subsystems of relaysvc built on the core, one class each, with the
// configuration that switches each on or off in its Wanted(). Which of them
// the program runs, and in which order, is listed once in wiring.cc; the
// life cycle they follow is core/subsystem.h.
#pragma once

#include <functional>
#include <string>

#include "service/core/subsystem.h"

namespace kel::service {

using core::StartContext;
using core::StartStep;
using core::Subsystem;

// `count` threads named `name` running `body`, started with the other worker
// threads whatever the configuration says.
class WorkerThreads : public Subsystem {
 public:
  WorkerThreads(std::string name, unsigned count, std::function<void()> body)
      : name_(std::move(name)), count_(count), body_(std::move(body)) {}
  std::string_view Name() const override { return name_; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Start(const StartContext&) override;

 private:
  std::string name_;
  unsigned count_;
  std::function<void()> body_;
};

// The statistics counters and the traffic history: rebuilt at start, the
// queue sizes from the files present; written once a second; closed last.
class Counters : public Subsystem {
 public:
  std::string_view Name() const override { return "counters"; }
  StartStep Step() const override { return StartStep::kBeforeSettings; }
  bool Start(const StartContext&) override;
  void Flush() override;
  void Close() override;
};

// Hourly retention of the queue directories; no thread of its own.
class QueueRetention : public Subsystem {
 public:
  std::string_view Name() const override { return "queue retention"; }
  StartStep Step() const override { return StartStep::kBeforeSettings; }
  bool Start(const StartContext&) override { return true; }
  void Hourly() override;
};

// The SMPP server's receive and activity callbacks, registered with the SMPP
// library when it is bound.
class SmppLibraryCallbacks : public Subsystem {
 public:
  std::string_view Name() const override { return "SMPP server callbacks"; }
  StartStep Step() const override { return StartStep::kLibrariesBound; }
  bool Wanted(const StartContext&) const override;
  bool Start(const StartContext&) override;
};

// The accounting calls ("SMSAccountingURL"), installed before anything can
// submit; the kept-alive connections are closed at shutdown.
class Accounting : public Subsystem {
 public:
  std::string_view Name() const override { return "accounting"; }
  StartStep Step() const override { return StartStep::kListeners; }
  bool Start(const StartContext&) override;
  void Close() override;
};

// ThreadProcessModem for connection 0, the built-in virtual link: wanted
// when [Inbound SMS Routing] has lines or "SDKLinkEnabled" is on.
class VirtualLink : public Subsystem {
 public:
  std::string_view Name() const override { return "virtual link"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Wanted(const StartContext&) const override;
  bool Start(const StartContext&) override;
};

// ThreadProcessModem for every configured connection "Modem%u", as many as
// its "ThreadCount" (0 or absent: 1). 1 to 201 are always probed, later
// numbers as long as the one before is present.
class Connections : public Subsystem {
 public:
  std::string_view Name() const override { return "connections"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Start(const StartContext&) override;
};

// The two first ThreadProcessInboundSMS: "*.IN" with recombination, and
// "*.REC".
class InboundScans : public Subsystem {
 public:
  std::string_view Name() const override { return "inbound scans"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Start(const StartContext&) override;
};

// ThreadProcessInboundReceipts, when "EnableReceiptProcessing" (default on).
class Receipts : public Subsystem {
 public:
  std::string_view Name() const override { return "receipts"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Wanted(const StartContext&) const override;
  bool Start(const StartContext&) override;
};

// The extra 2-way threads: for T = "2WaySMSThreadCount" (2 when it is empty
// and "ReceiveSMSCommand1" is set) above 1, T - 1 pairs of inbound scans
// ("*.IN", "*.REC") and one more receipt thread when receipts are on.
class TwoWayScans : public Subsystem {
 public:
  std::string_view Name() const override { return "2-way scans"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Wanted(const StartContext&) const override;
  bool Start(const StartContext&) override;
};

// ThreadSendMail, when "SMTPRelay" is set.
class Mail : public Subsystem {
 public:
  std::string_view Name() const override { return "ThreadSendMail"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Wanted(const StartContext&) const override;
  bool Start(const StartContext&) override;
};

}  // namespace kel::service
