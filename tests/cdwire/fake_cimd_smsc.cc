/*
 * Runs the scripted Python CIMD SMSC as a child process and reads its JSON-lines frame log back
 * for tests. Start turns the script into command-line flags, waits for the child's READY line, and
 * keeps its pid and stdin. The destructor closes that stdin and stops the child. Frames, WaitFor
 * and Connections each reread the whole log on every call, so they see frames written since the
 * last call.
 */
#include "tests/cdwire/fake_cimd_smsc.h"

#include <atomic>
#include <set>

#include "tests/interop/child_process.h"
#include "tests/support/service_process.h"

namespace kel::testing {

std::unique_ptr<FakeCimdSmsc> FakeCimdSmsc::Start(const std::string& dir, const CimdScript& script,
                                                  std::string* error) {
  // Gives each SMSC started in this process its own log file name, e.g. cimd-1.jsonl and then
  // cimd-2.jsonl.
  static std::atomic<int> started{0};
  std::unique_ptr<FakeCimdSmsc> smsc(new FakeCimdSmsc);
  smsc->port_ = script.port ? script.port : HeldTcpPort();
  smsc->log_ = dir + "cimd-" + std::to_string(++started) + ".jsonl";
  std::vector<std::string> args = {
      "python3",    KEL_FAKE_CIMD_SMSC, "--port", std::to_string(smsc->port_),
      "--log",      smsc->log_,         "--user", script.user,
      "--password", script.password};
  for (const std::string& r : script.rejects) args.insert(args.end(), {"--reject", r});
  if (script.report) args.push_back("--report");
  if (!script.mo.empty()) args.insert(args.end(), {"--mo", script.mo});
  if (script.drop_after)
    args.insert(args.end(), {"--drop-after", std::to_string(script.drop_after)});
  if (script.hold) args.insert(args.end(), {"--hold", std::to_string(script.hold)});
  if (script.connect_to)
    args.insert(args.end(),
                {"--connect-to", std::to_string(script.connect_to), "--source", script.source});
  PipedChild child;
  if (!StartPipedChild(args, &child, error)) return nullptr;
  smsc->pid_ = child.pid;
  smsc->stdin_ = std::move(child.stdin_fd);
  // pid_ is already set, so on a missing READY within 10000 ms the returned-away smsc's destructor
  // still stops the child.
  if (AwaitLine(child.stdout_fd.get(), "READY", 10000).empty()) {
    *error = "the fake CIMD SMSC did not start (is python3 installed?)";
    return nullptr;
  }
  return smsc;
}

FakeCimdSmsc::~FakeCimdSmsc() {
  stdin_.reset();
  if (pid_ > 0) StopChild(pid_);
}

std::vector<JsonValue> FakeCimdSmsc::Frames(const std::string& dir, int op) const {
  std::vector<JsonValue> out;
  // An empty dir and an op of 0 each match every frame.
  for (JsonValue& r : ReadJsonLines(log_))
    if ((dir.empty() || r["dir"].str() == dir) && (op == 0 || r["op"].integer() == op))
      out.push_back(std::move(r));
  return out;
}

bool FakeCimdSmsc::WaitFor(const std::string& dir, int op, size_t count, int timeout_ms) const {
  return WaitUntil([&] { return Frames(dir, op).size() >= count; }, timeout_ms);
}

size_t FakeCimdSmsc::Connections() const {
  std::set<long long> conns;
  // Only frames the gateway sent are counted, so a connection that only received frames adds
  // nothing.
  for (const JsonValue& r : Frames("in")) conns.insert(r["conn"].integer());
  return conns.size();
}

}  // namespace kel::testing
