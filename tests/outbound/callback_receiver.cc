/*
 * Runs the callback receiver script as a child process. Start launches it with a log path and a
 * plan path inside the given directory, then reads its port from stdout. Tests then rewrite the
 * plan with SetPlan and read the JSON-lines log back through Requests, RequestsTo and
 * WaitForAnswered, each of which rereads the whole file.
 */
#include "tests/outbound/callback_receiver.h"

#include <cstdio>

#include "platform/files.h"
#include "tests/interop/child_process.h"
#include "tests/support/service_process.h"

namespace kel::testing {

std::unique_ptr<CallbackReceiver> CallbackReceiver::Start(const std::string& dir,
                                                          std::string* error) {
  std::unique_ptr<CallbackReceiver> r(new CallbackReceiver);
  r->log_path_ = dir + "callbacks.jsonl";
  r->plan_path_ = dir + "plan.json";
  PipedChild child;
  if (!StartPipedChild(
          {"python3", KEL_CALLBACK_RECEIVER, "--log", r->log_path_, "--plan", r->plan_path_},
          &child, error))
    return nullptr;
  r->pid_ = child.pid;
  r->stdin_ = std::move(child.stdin_fd);
  // Waits up to 20 seconds for the child's "port N" line; if sscanf does not read exactly one
  // number, Start fails.
  std::string line = AwaitLine(child.stdout_fd.get(), "port ", 20000);
  if (sscanf(line.c_str(), "port %d", &r->port_) != 1) {
    *error = "the callback receiver did not start";
    return nullptr;
  }
  return r;
}

CallbackReceiver::~CallbackReceiver() {
  stdin_.reset();
  StopChild(pid_);
}

std::string CallbackReceiver::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CallbackReceiver::SetPlan(const std::string& json) const {
  (void)fs::ReplaceFile(plan_path_, json);
}

std::vector<JsonValue> CallbackReceiver::Requests() const { return ReadJsonLines(log_path_); }

std::vector<JsonValue> CallbackReceiver::RequestsTo(const std::string& prefix) const {
  std::vector<JsonValue> out;
  for (JsonValue& r : Requests())
    if (r["path"].str().rfind(prefix, 0) == 0) out.push_back(std::move(r));
  return out;
}

bool CallbackReceiver::WaitForAnswered(const std::string& prefix, size_t count,
                                       int timeout_ms) const {
  return WaitUntil(
      [&] {
        size_t n = 0;
        // Only requests answered 200 count, so attempts failed by a fail plan are not included.
        for (const JsonValue& r : RequestsTo(prefix)) n += r["status"].integer() == 200;
        return n >= count;
      },
      timeout_ms);
}

}  // namespace kel::testing
