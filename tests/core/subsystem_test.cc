// The life-cycle order of the subsystem list: each step starts its wanted
// subsystems in list order, a failed start stops the rest, and stopping and
// closing go the reverse way over what was started.

#include "service/core/subsystem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::core {
namespace {

// Records every call as "<call> <name>".
class Recorder : public Subsystem {
 public:
  // calls points to the test's own vector, which must outlive the Recorder. wanted and starts
  // default to true, so a plain Recorder is wanted and starts successfully.
  Recorder(std::vector<std::string>* calls, std::string name, StartStep step, bool wanted = true,
           bool starts = true)
      : calls_(calls), name_(std::move(name)), step_(step), wanted_(wanted), starts_(starts) {}
  std::string_view Name() const override { return name_; }
  StartStep Step() const override { return step_; }
  bool Wanted(const StartContext&) const override { return wanted_; }
  // Note runs before the comma operator yields starts_, so a failing start is still recorded.
  bool Start(const StartContext&) override { return Note("start"), starts_; }
  void Flush() override { Note("flush"); }
  void Hourly() override { Note("hourly"); }
  void Stop() override { Note("stop"); }
  void Close() override { Note("close"); }

 private:
  // Appends "<call> <name>", for example "stop web", to the shared list.
  void Note(const char* call) { calls_->push_back(std::string(call) + " " + name_); }
  std::vector<std::string>* calls_;
  std::string name_;
  StartStep step_;
  bool wanted_, starts_;
};

// smpp is not wanted, so it appears in no call at all. Flush follows list order, while Stop
// reverses over everything started. Close takes one step at a time and closes only that step's
// subsystems, in reverse. No Close call is made for kLibrariesBound, so callbacks gets no close
// line.
TEST(SubsystemSet, StartsByStepInListOrderAndStopsAndClosesInReverse) {
  std::vector<std::string> calls;
  SubsystemList list;
  auto add = [&](const char* name, StartStep step, bool wanted = true) {
    list.push_back(std::make_unique<Recorder>(&calls, name, step, wanted));
  };
  add("counters", StartStep::kBeforeSettings);
  add("callbacks", StartStep::kLibrariesBound);
  add("web", StartStep::kListeners);
  add("smpp", StartStep::kListeners, false);  // configured off
  add("link", StartStep::kWorkers);
  add("bulk", StartStep::kWorkers);
  SubsystemSet set(std::move(list));
  // The steps never decrease along this list, so OutOfOrder finds nothing.
  ASSERT_EQ(set.OutOfOrder(), nullptr);
  StartContext context;
  for (StartStep step : {StartStep::kBeforeSettings, StartStep::kLibrariesBound,
                         StartStep::kListeners, StartStep::kWorkers})
    ASSERT_TRUE(set.Start(step, context));
  set.Flush();
  set.Stop();
  set.Close(StartStep::kWorkers);
  set.Close(StartStep::kListeners);
  set.Close(StartStep::kBeforeSettings);
  const std::vector<std::string> want = {
      "start counters", "start callbacks", "start web", "start link",     "start bulk",
      "flush counters", "flush callbacks", "flush web", "flush link",     "flush bulk",
      "stop bulk",      "stop link",       "stop web",  "stop callbacks", "stop counters",
      "close bulk",     "close link",      "close web", "close counters"};
  EXPECT_EQ(calls, want);
}

// smpp fails its start, so Start returns false and smpp-tls is not started. Stop then stops only
// web; smpp, whose own start failed, is not stopped.
TEST(SubsystemSet, AFailedStartLeavesTheRestUnstartedAndStopsOnlyTheStarted) {
  std::vector<std::string> calls;
  SubsystemList list;
  list.push_back(std::make_unique<Recorder>(&calls, "web", StartStep::kListeners));
  list.push_back(std::make_unique<Recorder>(&calls, "smpp", StartStep::kListeners, true, false));
  list.push_back(std::make_unique<Recorder>(&calls, "smpp-tls", StartStep::kListeners));
  SubsystemSet set(std::move(list));
  EXPECT_FALSE(set.Start(StartStep::kListeners, StartContext{}));
  set.Stop();
  const std::vector<std::string> want = {"start web", "start smpp", "stop web"};
  EXPECT_EQ(calls, want);
}

// bulk (kWorkers) comes before web (kListeners), so web is the entry reported as standing after a
// later step.
TEST(SubsystemSet, AListNotInStartOrderIsFound) {
  std::vector<std::string> calls;
  SubsystemList list;
  list.push_back(std::make_unique<Recorder>(&calls, "counters", StartStep::kBeforeSettings));
  list.push_back(std::make_unique<Recorder>(&calls, "bulk", StartStep::kWorkers));
  list.push_back(std::make_unique<Recorder>(&calls, "web", StartStep::kListeners));
  SubsystemSet set(std::move(list));
  ASSERT_NE(set.OutOfOrder(), nullptr);
  EXPECT_EQ(set.OutOfOrder()->Name(), "web");
}

}  // namespace
}  // namespace kel::core
