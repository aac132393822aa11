/*
 * Runs the scripted UCP SMSC as a python3 child and reads its log back. Start passes the port and
 * options and learns the real port from the script's "port N" line, so port 0 works. Records
 * parses the whole log on each call, and Frames and Events filter what it returns.
 */
#include "tests/emiwire/ucp_peer.h"

#include <atomic>
#include <cstdio>

#include "tests/interop/child_process.h"

namespace kel::testing {

std::unique_ptr<UcpPeer> UcpPeer::Start(const std::string& dir, int port,
                                        const std::vector<std::string>& options,
                                        std::string* error) {
  // Counted across the process so each peer logs to its own file, e.g. ucp-smsc-1.jsonl then
  // ucp-smsc-2.jsonl; dir is joined without a separator, so it must end in one.
  static std::atomic<int> started{0};
  std::unique_ptr<UcpPeer> peer(new UcpPeer);
  peer->log_path_ = dir + "ucp-smsc-" + std::to_string(++started) + ".jsonl";
  std::vector<std::string> args = {"python3", KEL_UCP_SMSC_SCRIPT, "--port", std::to_string(port),
                                   "--log",   peer->log_path_};
  args.insert(args.end(), options.begin(), options.end());
  PipedChild child;
  if (!StartPipedChild(args, &child, error)) return nullptr;
  peer->pid_ = child.pid;
  peer->stdin_ = std::move(child.stdin_fd);
  std::string line = AwaitLine(child.stdout_fd.get(), "port ", 20000);
  // If no port line comes, returning null destroys peer, whose destructor stops the child already
  // started.
  if (sscanf(line.c_str(), "port %d", &peer->port_) != 1) {
    *error = "the UCP SMSC script did not start";
    return nullptr;
  }
  return peer;
}

UcpPeer::~UcpPeer() {
  // The script's stdin is closed before StopChild, so the script sees end of input first.
  stdin_.reset();
  StopChild(pid_);
}

std::vector<JsonValue> UcpPeer::Records() const { return ReadJsonLines(log_path_); }

std::vector<JsonValue> UcpPeer::Frames(const std::string& dir, int ot,
                                       const std::string& kind) const {
  std::vector<JsonValue> out;
  for (JsonValue& r : Records()) {
    if (r["dir"].str() != dir) continue;
    // With ot 0 the kind is not checked either.
    if (ot != 0 && (r["ot"].integer() != ot || r["kind"].str() != kind)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

int UcpPeer::Events(const std::string& name) const {
  int n = 0;
  for (const JsonValue& r : Records()) n += r["event"].str() == name ? 1 : 0;
  return n;
}

}  // namespace kel::testing
