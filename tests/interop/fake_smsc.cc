/*
 * Runs the fake SMSC as a node child process and reads back what it recorded. Start writes a
 * per-instance JSON config built by ConfigJson, which also names the record file. It then launches
 * node on the script with that config path and blocks until the child prints a LISTENING line
 * carrying its port. Records, RecordsOf and WaitFor reread the whole JSON-lines record file on
 * each call, so they see PDUs as the child appends them. The destructor closes the child's stdin
 * before it stops the child.
 */
#include "tests/interop/fake_smsc.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "tests/interop/child_process.h"
#include "tests/interop/json_lite.h"

namespace kel::testing {

namespace {

// Upper bound, in milliseconds, on how long Start waits for the child's LISTENING line before it
// gives up.
constexpr int kStartTimeoutMs = 20000;

// Serializes the config as one JSON object for the script. Record path, statuses, delay and silent
// are always written. drop, port, status_sequence, tls, the two after-bind timings and
// hold_batches are written only when they differ from their defaults, so the script's own defaults
// apply otherwise. actions and reject are always present, possibly as empty objects.
std::string ConfigJson(const FakeSmscConfig& c, const std::string& record) {
  std::ostringstream j;
  j << "{\"record\": " << JsonQuote(record) << ", \"bind_status\": " << c.bind_status
    << ", \"submit_status\": " << c.submit_status
    << ", \"response_delay_ms\": " << c.response_delay_ms
    << ", \"silent\": " << (c.silent ? "true" : "false");
  if (!c.drop.empty()) j << ", \"drop\": " << JsonQuote(c.drop);
  if (c.port != 0) j << ", \"port\": " << c.port;
  if (!c.status_sequence.empty()) {
    j << ", \"status_sequence\": [";
    for (size_t i = 0; i < c.status_sequence.size(); ++i)
      j << (i ? ", " : "") << c.status_sequence[i];
    j << "]";
  }
  // The tls object is emitted whenever a certificate is set; tls_key is written as it stands, even
  // if empty.
  if (!c.tls_cert.empty()) {
    j << ", \"tls\": {\"cert\": " << JsonQuote(c.tls_cert) << ", \"key\": " << JsonQuote(c.tls_key)
      << "}";
  }
  if (c.enquire_link_after_bind_ms >= 0)
    j << ", \"enquire_link_after_bind_ms\": " << c.enquire_link_after_bind_ms;
  if (c.deliver_after_bind_ms >= 0) j << ", \"deliver_after_bind_ms\": " << c.deliver_after_bind_ms;
  if (c.hold_batches > 0) j << ", \"hold_batches\": " << c.hold_batches;
  j << ", \"actions\": {";
  // actions keys are ints but JSON keys must be strings, so they are quoted by hand: {3, "nack"}
  // becomes "3": "nack".
  for (auto it = c.actions.begin(); it != c.actions.end(); ++it)
    j << (it == c.actions.begin() ? "" : ", ") << "\"" << it->first
      << "\": " << JsonQuote(it->second);
  j << "}";
  // extra_json is spliced in raw between actions and reject, so it must be complete top-level
  // members with no leading or trailing comma.
  if (!c.extra_json.empty()) j << ", " << c.extra_json;
  j << ", \"reject\": {";
  bool first = true;
  for (const auto& [addr, status] : c.reject) {
    j << (first ? "" : ", ") << JsonQuote(addr) << ": " << status;
    first = false;
  }
  j << "}}";
  return j.str();
}

}  // namespace

bool NodeAvailable() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::unique_ptr<FakeSmsc> FakeSmsc::Start(const std::string& dir, const FakeSmscConfig& config,
                                          std::string* error) {
  // A process-wide counter gives each instance its own file names, so several SMSCs in one
  // directory keep separate config and record files. For example, the first start in /tmp/x/ uses
  // /tmp/x/smsc-1-config.json and /tmp/x/smsc-1-record.jsonl.
  static std::atomic<int> started{0};
  std::string name = dir + "smsc-" + std::to_string(++started);
  std::unique_ptr<FakeSmsc> smsc(new FakeSmsc);
  smsc->record_path_ = name + "-record.jsonl";
  std::string config_path = name + "-config.json";
  Status written = fs::ReplaceFile(config_path, ConfigJson(config, smsc->record_path_));
  if (!written.ok()) {
    *error = written.message();
    return nullptr;
  }
  PipedChild child;
  // On a spawn failure the error StartPipedChild reported is passed through unchanged.
  if (!StartPipedChild({"node", KEL_FAKE_SMSC_SCRIPT, config_path}, &child, error)) return nullptr;
  smsc->pid_ = child.pid;
  smsc->stdin_ = std::move(child.stdin_fd);
  smsc->stdout_ = std::move(child.stdout_fd);
  std::string line = AwaitLine(smsc->stdout_.get(), "LISTENING ", kStartTimeoutMs);
  // The port follows the 10 characters of "LISTENING ", so "LISTENING 40123" gives 40123. An empty
  // line means no such line arrived in time.
  smsc->port_ = line.empty() ? 0 : std::atoi(line.c_str() + 10);
  // Port 0 covers both a missing line and a non-numeric one, since atoi yields 0.
  if (smsc->port_ == 0) {
    *error = "fake SMSC did not start (is tests/interop/node_modules installed? npm ci)";
    return nullptr;
  }
  return smsc;
}

FakeSmsc::~FakeSmsc() {
  // stdin is closed first so the child can end on its own before StopChild acts on the pid.
  stdin_.reset();
  StopChild(pid_);
}

// Rereads the file on each call; lines that do not parse, such as a half-written last line, are
// skipped by ReadJsonLines.
std::vector<JsonValue> FakeSmsc::Records() const { return ReadJsonLines(record_path_); }

std::vector<JsonValue> FakeSmsc::RecordsOf(const std::string& command) const {
  std::vector<JsonValue> out;
  // Binds the temporary vector's elements by non-const reference so that matching records can be
  // moved out, not copied.
  for (JsonValue& r : Records())
    if (r["command"].str() == command) out.push_back(std::move(r));
  return out;
}

bool FakeSmsc::WaitFor(const std::string& command, size_t count, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Polls every 10 ms. The count is checked before the deadline, so a timeout of 0 still
    // succeeds when enough records already exist.
    if (RecordsOf(command).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kel::testing
