#include "tests/interop/fake_smsc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "tests/interop/json_lite.h"

extern char** environ;

namespace kel::testing {

namespace {

constexpr int kStartTimeoutMs = 20000;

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
  if (!c.tls_cert.empty()) {
    j << ", \"tls\": {\"cert\": " << JsonQuote(c.tls_cert) << ", \"key\": " << JsonQuote(c.tls_key) << "}";
  }
  if (c.enquire_link_after_bind_ms >= 0)
    j << ", \"enquire_link_after_bind_ms\": " << c.enquire_link_after_bind_ms;
  if (c.deliver_after_bind_ms >= 0) j << ", \"deliver_after_bind_ms\": " << c.deliver_after_bind_ms;
  j << ", \"reject\": {";
  bool first = true;
  for (const auto& [addr, status] : c.reject) {
    j << (first ? "" : ", ") << JsonQuote(addr) << ": " << status;
    first = false;
  }
  j << "}}";
  return j.str();
}

// Reads stdout until "LISTENING <port>\n"; 0 when it does not come.
int ReadPort(int fd) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    seen.append(buf, static_cast<size_t>(n));
    size_t at = seen.find("LISTENING ");
    size_t nl = at == std::string::npos ? std::string::npos : seen.find('\n', at);
    if (nl != std::string::npos) return std::atoi(seen.c_str() + at + 10);
  }
  return 0;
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
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  UniqueFd in_read(in[0]), out_write(out[1]);
  smsc->stdin_.reset(in[1]);
  smsc->stdout_.reset(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  std::string script = KEL_FAKE_SMSC_SCRIPT;
  std::vector<std::string> args = {"node", script, config_path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&smsc->pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    smsc->pid_ = -1;
    *error = "cannot start node: " + std::string(strerror(rc));
    return nullptr;
  }
  in_read.reset();
  out_write.reset();
  smsc->port_ = ReadPort(smsc->stdout_.get());
  if (smsc->port_ == 0) {
    *error = "fake SMSC did not start (is tests/interop/node_modules installed? npm ci)";
    return nullptr;
  }
  return smsc;
}

FakeSmsc::~FakeSmsc() {
  stdin_.reset();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::vector<JsonValue> FakeSmsc::Records() const {
  std::vector<JsonValue> records;
  std::string text;
  if (!fs::ReadFile(record_path_, &text).ok()) return records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (std::optional<JsonValue> v = JsonValue::Parse(line)) records.push_back(std::move(*v));
  }
  return records;
}

std::vector<JsonValue> FakeSmsc::RecordsOf(const std::string& command) const {
  std::vector<JsonValue> out;
  for (JsonValue& r : Records())
    if (r["command"].str() == command) out.push_back(std::move(r));
  return out;
}

bool FakeSmsc::WaitFor(const std::string& command, size_t count, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (RecordsOf(command).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kel::testing
