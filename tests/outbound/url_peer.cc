#include "tests/outbound/url_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace kel::testing {
namespace {

pid_t Spawn(std::vector<std::string> args, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The "ports a b c" line, read within 20 s.
bool ReadPorts(int fd, int* http, int* https, int* proxy) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
  }
  return sscanf(line.c_str(), "ports %d %d %d", http, https, proxy) == 3;
}

}  // namespace

bool MakeTestCa(const std::string& dir, const std::string& san, std::string* error) {
  pid_t pid = Spawn({"sh", KEL_MAKE_TEST_CA_SCRIPT, dir, san}, -1, -1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "openssl could not make the test CA (is openssl installed?)";
    return false;
  }
  return true;
}

std::unique_ptr<UrlPeer> UrlPeer::Start(const std::string& dir, bool tls,
                                        const std::string& answers_file, std::string* error) {
  static std::atomic<int> started{0};
  std::unique_ptr<UrlPeer> peer(new UrlPeer);
  peer->log_path_ = dir + "peer-" + std::to_string(++started) + ".jsonl";
  std::vector<std::string> args = {"python3", KEL_URL_TEST_SERVER, "--log", peer->log_path_};
  if (tls) {
    for (const char* a : {"--cert", "server.crt", "--key", "server.key"})
      args.push_back(a[0] == '-' ? std::string(a) : dir + a);
  }
  if (!answers_file.empty()) {
    args.push_back("--answers");
    args.push_back(answers_file);
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  UniqueFd in_read(in[0]), out_write(out[1]), out_read(out[0]);
  peer->stdin_.reset(in[1]);
  peer->pid_ = Spawn(args, in_read.get(), out_write.get());
  if (peer->pid_ < 0) {
    *error = "cannot start python3";
    return nullptr;
  }
  out_write.reset();
  if (!ReadPorts(out_read.get(), &peer->http_port_, &peer->https_port_, &peer->proxy_port_)) {
    *error = "the python test server did not start";
    return nullptr;
  }
  return peer;
}

UrlPeer::~UrlPeer() {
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

std::string UrlPeer::Http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::vector<JsonValue> UrlPeer::Requests() const {
  std::vector<JsonValue> out;
  std::string text;
  if (!fs::ReadFile(log_path_, &text).ok()) return out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (std::optional<JsonValue> v = JsonValue::Parse(line)) out.push_back(std::move(*v));
  return out;
}

std::vector<JsonValue> UrlPeer::RequestsWith(const std::string& text) const {
  std::vector<JsonValue> out;
  for (JsonValue& r : Requests())
    if (r["line"].str().find(text) != std::string::npos) out.push_back(std::move(r));
  return out;
}

}  // namespace kel::testing
