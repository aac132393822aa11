/*
 * Runs a throwaway PostgreSQL server for tests inside a temporary directory. Start checks for
 * server binaries and a usable account, runs initdb into the directory's data subdirectory, then
 * starts the server through pg_ctl. Stop and Restart keep running_ current, and the destructor
 * reads it to stop a server that is still up. The server listens only on a Unix socket in that
 * same directory, which conninfo names as host, and Sql runs one psql command against it. When the
 * process runs as root, initdb and pg_ctl are run as postgres through runuser.
 */
#include "tests/support/postgres_server.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/process.h"

namespace kel::testing {
namespace {

// pg_ctl is told to wait 60 s (-t 60), and Ctl gives the process 5 s more, so pg_ctl's own timeout
// is reported first.
constexpr int kCtlTimeoutMs = 60000;

// The newest installed server's bin directory, or "".
std::string ServerBin() {
  std::error_code ec;
  std::string best;
  // Subdirectory names are compared as major version numbers: if both 14 and 16 contain initdb and
  // pg_ctl, 16 is picked. A missing /usr/lib/postgresql sets ec and yields no entries, so the
  // result is "".
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = e.path().string() + "/bin/";
    if (std::filesystem::exists(bin + "initdb") && std::filesystem::exists(bin + "pg_ctl") &&
        (best.empty() || std::stoi(e.path().filename().string()) > std::stoi(best)))
      best = e.path().filename().string();
  }
  return best.empty() ? "" : "/usr/lib/postgresql/" + best + "/bin/";
}

}  // namespace

std::string PostgresServer::Unavailable() {
  if (ServerBin().empty())
    return "PostgreSQL server binaries (initdb, pg_ctl) are not installed "
           "(scripts/install-deps.sh installs package postgresql)";
  // As root, the server is run through runuser as postgres, so that account must exist.
  if (geteuid() == 0 && getpwnam("postgres") == nullptr)
    return "running as root and there is no \"postgres\" account to run the server as";
  return "";
}

std::unique_ptr<PostgresServer> PostgresServer::Start(std::string* error, bool durable) {
  *error = Unavailable();
  if (!error->empty()) return nullptr;
  std::unique_ptr<PostgresServer> s(new PostgresServer);
  s->bin_ = ServerBin();
  s->durable_ = durable;
  s->as_postgres_ = geteuid() == 0;
  // An empty path means the temporary directory was not created. The path is concatenated directly
  // with "data" and "server.log".
  if (s->dir_.path().empty()) {
    *error = "no temporary directory";
    return nullptr;
  }
  if (s->as_postgres_) {
    passwd* pw = getpwnam("postgres");
    // The directory is handed to postgres so that initdb, run as that user, can create the data
    // directory inside it.
    if (chown(s->dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *error = "cannot hand the temporary directory to postgres";
      return nullptr;
    }
  }
  // Trust authentication lets psql connect with no password. --no-sync skips flushing the new
  // cluster to disk.
  std::vector<std::string> initdb = {s->bin_ + "initdb",
                                     "-D",
                                     s->dir_.path() + "data",
                                     "-U",
                                     "postgres",
                                     "-A",
                                     "trust",
                                     "--no-sync",
                                     "-E",
                                     "UTF8"};
  if (s->as_postgres_) initdb.insert(initdb.begin(), {"runuser", "-u", "postgres", "--"});
  ProcessResult r = RunProcess(initdb, kCtlTimeoutMs);
  if (!r.started || r.exit_code != 0) {
    *error = "initdb failed: " + r.output;
    return nullptr;
  }
  // The first start goes through Restart so that running_ is set. If it fails, server.log in the
  // directory holds the reason.
  if (!s->Restart()) {
    *error = "pg_ctl start failed; see " + s->dir_.path() + "server.log";
    return nullptr;
  }
  return s;
}

PostgresServer::~PostgresServer() {
  if (running_) Stop();
}

std::string PostgresServer::conninfo() const {
  // A host that is a directory makes libpq use the Unix socket there, the one that -k places in
  // Ctl.
  return "host=" + dir_.path() + " port=5432 dbname=postgres user=postgres";
}

bool PostgresServer::Ctl(const std::string& action, std::string* output) const {
  std::vector<std::string> argv = {
      bin_ + "pg_ctl",           "-D", dir_.path() + "data", "-w", "-t", "60", "-l",
      dir_.path() + "server.log"};
  // An empty listen_addresses turns off TCP. fsync is turned off unless the server is durable.
  if (action == "start")
    argv.insert(
        argv.end(),
        {"-o", "-k " + dir_.path() + " -c listen_addresses=" + (durable_ ? "" : " -c fsync=off")});
  if (action == "stop") argv.insert(argv.end(), {"-m", "fast"});
  argv.push_back(action);
  if (as_postgres_) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  ProcessResult r = RunProcess(argv, kCtlTimeoutMs + 5000);
  *output = r.output;
  return r.started && r.exit_code == 0;
}

bool PostgresServer::Stop() {
  std::string out;
  bool ok = Ctl("stop", &out);
  // After a failed stop, running_ stays true, so the destructor tries once more.
  if (ok) running_ = false;
  return ok;
}

bool PostgresServer::Restart() {
  std::string out;
  running_ = Ctl("start", &out);
  return running_;
}

std::string PostgresServer::Sql(const std::string& command) const {
  std::string psql = bin_ + "psql";
  ProcessResult r =
      RunProcess({psql, "-X", "-q", "-A", "-t", "-d", conninfo(), "-c", command}, kCtlTimeoutMs);
  // A failed command and an empty result both give "". The flags skip psqlrc (-X) and print bare,
  // unaligned rows (-A -t).
  return r.started && r.exit_code == 0 ? r.output : "";
}

}  // namespace kel::testing
