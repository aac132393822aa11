/*
 * Starts the outside processes the outbound tests talk to. MakeTestCa runs a shell script as a
 * piped child and waits for it to exit. UrlPeer::Start launches the python test server and keeps
 * its pid and stdin. It learns the three listening ports from the first "ports " line the server
 * prints. Requests and RequestsWith re-read the server's JSON-lines log on every call. With tls,
 * MakeTestCa must run on the same dir first, because Start only passes the certificate and key
 * paths inside dir to the server.
 */
#include "tests/outbound/url_peer.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>

#include "tests/interop/child_process.h"

namespace kel::testing {

bool MakeTestCa(const std::string& dir, const std::string& san, std::string* error) {
  PipedChild child;
  int status = 0;
  // Every failure replaces error with one message, including whatever StartPipedChild wrote: the
  // child not starting, waitpid failing, an abnormal exit or a nonzero status.
  if (!StartPipedChild({"sh", KEL_MAKE_TEST_CA_SCRIPT, dir, san}, &child, error) ||
      ::waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "openssl could not make the test CA (is openssl installed?)";
    return false;
  }
  return true;
}

std::unique_ptr<UrlPeer> UrlPeer::Start(const std::string& dir, bool tls,
                                        const std::string& answers_file, std::string* error) {
  // The counter is shared by all peers in the process, so each peer gets its own log, such as
  // peer-1.jsonl and then peer-2.jsonl.
  static std::atomic<int> started{0};
  std::unique_ptr<UrlPeer> peer(new UrlPeer);
  // dir is joined without a separator, so it must end with '/'.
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
  PipedChild child;
  if (!StartPipedChild(args, &child, error)) return nullptr;
  peer->pid_ = child.pid;
  peer->stdin_ = std::move(child.stdin_fd);
  std::string line = AwaitLine(child.stdout_fd.get(), "ports ", 20000);
  if (sscanf(line.c_str(), "ports %d %d %d", &peer->http_port_, &peer->https_port_,
             &peer->proxy_port_) != 3) {
    *error = "the python test server did not start";
    return nullptr;
  }
  return peer;
}

UrlPeer::~UrlPeer() {
  stdin_.reset();
  StopChild(pid_);
}

std::string UrlPeer::Http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::vector<JsonValue> UrlPeer::Requests() const { return ReadJsonLines(log_path_); }

std::vector<JsonValue> UrlPeer::RequestsWith(const std::string& text) const {
  std::vector<JsonValue> out;
  for (JsonValue& r : Requests())
    if (r["line"].str().find(text) != std::string::npos) out.push_back(std::move(r));
  return out;
}

}  // namespace kel::testing
