// A throw-away PostgreSQL server for tests: initdb and pg_ctl of the
// installed server (package postgresql) in a temporary directory, listening
// only on a unix socket in that directory, so no port is shared with
// anything. initdb refuses to run as root: as root the server runs as the
// "postgres" account (runuser), otherwise as the calling user.
#pragma once

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace kel::testing {

class PostgresServer {
 public:
  // Why no server can be run here ("" when one can): the binaries are absent.
  static std::string Unavailable();
  // Creates and starts a server; nullptr with *error when that fails.
  // Tests run it with fsync off; benchmarks ask for a durable one.
  static std::unique_ptr<PostgresServer> Start(std::string* error, bool durable = false);
  ~PostgresServer();

  // libpq connection string of database "postgres" as superuser "postgres".
  std::string conninfo() const;
  // Stops (fast shutdown) / starts the same server again; true when done.
  bool Stop();
  bool Restart();
  // Runs one SQL command through psql; its output, or "" on failure.
  std::string Sql(const std::string& command) const;

 private:
  PostgresServer() = default;
  bool Ctl(const std::string& action, std::string* output) const;

  TempDir dir_;
  std::string bin_;
  bool as_postgres_ = false;
  bool durable_ = false;
  bool running_ = false;
};

}  // namespace kel::testing
