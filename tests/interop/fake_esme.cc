/*
 * Runs the fake ESME as a node child process. Start writes a JSON config naming the record file,
 * then launches the script with its output and errors appended to a file of its own. Wait polls
 * for the exit and keeps the status, and the destructor kills the child only when Wait has not
 * collected it. RecordsOf reads the JSON-lines record back and keeps the entries of one command.
 */
#include "tests/interop/fake_esme.h"

#include <signal.h>
#include <sys/wait.h>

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

// Builds the config object. data_coding is written only when set (not negative), and raw submits
// continue the same submits array.
std::string ConfigJson(const FakeEsmeConfig& c, const std::string& record) {
  std::ostringstream j;
  j << "{\"record\": " << JsonQuote(record) << ", \"port\": " << c.port
    << ", \"bind\": " << JsonQuote(c.bind) << ", \"system_id\": " << JsonQuote(c.system_id)
    << ", \"password\": " << JsonQuote(c.password) << ", \"deliveries\": " << c.deliveries
    << ", \"enquire_links\": " << c.enquire_links << ", \"timeout_ms\": " << c.timeout_ms
    << ", \"submits\": [";
  for (size_t i = 0; i < c.submits.size(); ++i) {
    const FakeEsmeConfig::Submit& s = c.submits[i];
    j << (i ? ", " : "") << "{\"destination_addr\": " << JsonQuote(s.destination)
      << (s.payload ? ", \"message_payload\": " : ", \"short_message\": ") << JsonQuote(s.text)
      << ", \"registered_delivery\": " << s.registered_delivery;
    if (s.data_coding >= 0) j << ", \"data_coding\": " << s.data_coding;
    j << "}";
  }
  for (size_t i = 0; i < c.raw_submits.size(); ++i) {
    const FakeEsmeConfig::RawSubmit& s = c.raw_submits[i];
    // A raw submit needs a separator also when it comes first in its own list but follows ordinary
    // submits.
    j << (i || !c.submits.empty() ? ", " : "")
      << "{\"destination_addr\": " << JsonQuote(s.destination)
      << ", \"short_message_hex\": " << JsonQuote(s.hex) << ", \"data_coding\": " << s.data_coding
      << ", \"esm_class\": " << s.esm_class << "}";
  }
  j << "]";
  // The steps text is inserted as it stands, unquoted, so it must already be JSON.
  if (!c.steps_json.empty()) j << ", \"steps\": " << c.steps_json;
  if (!c.tls_ca.empty()) j << ", \"tls\": {\"ca\": " << JsonQuote(c.tls_ca) << "}";
  j << "}";
  return j.str();
}

}  // namespace

std::unique_ptr<FakeEsme> FakeEsme::Start(const std::string& dir, const FakeEsmeConfig& config,
                                          std::string* error) {
  // The counter is shared by all starts in the process, so clients started in the same dir never
  // share file names.
  static std::atomic<int> started{0};
  std::string name = dir + "esme-" + std::to_string(++started);
  std::unique_ptr<FakeEsme> esme(new FakeEsme);
  esme->record_path_ = name + "-record.jsonl";
  std::string config_path = name + "-config.json";
  Status written = fs::ReplaceFile(config_path, ConfigJson(config, esme->record_path_));
  if (!written.ok()) {
    *error = written.message();
    return nullptr;
  }
  std::string script = KEL_FAKE_ESME_SCRIPT;
  esme->output_path_ = name + "-output.txt";
  esme->pid_ = StartChildToFile({"node", script, config_path}, esme->output_path_, error);
  if (esme->pid_ <= 0) return nullptr;
  return esme;
}

FakeEsme::~FakeEsme() {
  // Once Wait has collected the child, its pid is no longer signalled.
  if (pid_ > 0 && status_ < 0) StopChild(pid_, SIGKILL);
}

std::string FakeEsme::Output() const {
  std::string text;
  (void)fs::ReadFile(output_path_, &text);
  return text;
}

int FakeEsme::Wait(int timeout_ms) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // A normal exit gives its code, and a death by signal gives 128 plus the signal, so SIGKILL
      // (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout leaves status_ unset, so a later Wait can still collect the exit.
  return -1;
}

std::vector<JsonValue> FakeEsme::RecordsOf(const std::string& command) const {
  std::vector<JsonValue> out;
  // The whole record file is read on every call, and entries of other commands are dropped.
  for (JsonValue& r : ReadJsonLines(record_path_))
    if (r["command"].str() == command) out.push_back(std::move(r));
  return out;
}

}  // namespace kel::testing
