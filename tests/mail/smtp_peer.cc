#include "tests/mail/smtp_peer.h"

#include <atomic>
#include <cstdio>

#include "tests/interop/child_process.h"

namespace kel::testing {

std::unique_ptr<SmtpPeer> SmtpPeer::Start(const std::string& dir, const SmtpPeerOptions& options,
                                          std::string* error) {
  static std::atomic<int> started{0};
  std::unique_ptr<SmtpPeer> peer(new SmtpPeer);
  peer->log_path_ = dir + "smtp-peer-" + std::to_string(++started) + ".jsonl";
  // Debian's python3, which has python3-aiosmtpd.
  std::vector<std::string> args = {"/usr/bin/python3", KEL_SMTP_PEER, "--log", peer->log_path_};
  if (!options.cert.empty())
    args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
  if (!options.user.empty())
    args.insert(args.end(), {"--user", options.user, "--password", options.password});
  PipedChild child;
  if (!StartPipedChild(args, &child, error)) return nullptr;
  peer->pid_ = child.pid;
  peer->stdin_ = std::move(child.stdin_fd);
  std::string line = AwaitLine(child.stdout_fd.get(), "port ", 20000);
  if (sscanf(line.c_str(), "port %d", &peer->port_) != 1) {
    *error = "the SMTP test peer did not start (is python3-aiosmtpd installed?)";
    return nullptr;
  }
  return peer;
}

SmtpPeer::~SmtpPeer() {
  stdin_.reset();
  StopChild(pid_);
}

std::vector<JsonValue> SmtpPeer::Transactions() const { return ReadJsonLines(log_path_); }

std::vector<JsonValue> SmtpPeer::Accepted(const std::string& text) const {
  std::vector<JsonValue> out;
  for (JsonValue& t : Transactions())
    if (t["result"].integer() == 250 && t["data"].str().find(text) != std::string::npos)
      out.push_back(std::move(t));
  return out;
}

}  // namespace kel::testing
