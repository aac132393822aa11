/*
 * Drives one libpq connection in which every exchange is non-blocking and bounded by a deadline.
 * Connect runs PQconnectPoll, waiting on the socket in whichever direction libpq asks. Command,
 * Prepare and RunPrepared each queue one request, Flush it out, then Collect drains the replies.
 * Every wait goes through WaitFor, and a timeout or poll error becomes Failed, which closes the
 * connection; later calls then answer "not connected" until Connect runs again. PgResult owns one
 * PGresult and frees it with PQclear.
 */
#include "bridges/sqlstore/pg_session.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

#include "platform/net.h"

namespace kel::sqlstore {
namespace {

// libpq error messages end with a newline. Stripping trailing newlines, carriage returns and
// spaces keeps Status text on one line, and a null message becomes "".
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Returns the milliseconds left before the deadline, clamped to 0 once it has passed. Less than 1
// ms left truncates to 0, which WaitFor treats as a timeout.
int MsLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Frees the result this object held before taking the other's. The self-move check keeps it from
// freeing the result it is about to keep.
PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
PgResult::~PgResult() {
  if (r_) PQclear(r_);
}
int PgResult::rows() const { return r_ ? PQntuples(r_) : 0; }
std::string PgResult::text(int row, int column) const {
  // A NULL value, or no result at all, reads as "". The length comes from PQgetlength, so embedded
  // zero bytes survive.
  if (!r_ || PQgetisnull(r_, row, column)) return "";
  return std::string(PQgetvalue(r_, row, column), PQgetlength(r_, row, column));
}

std::string PgResult::bytes(int row, int column) const {
  std::string hex = text(row, column);
  // Text without the "\x" prefix is returned unchanged. For example, "\x41ff" decodes to the two
  // octets 0x41 and 0xff.
  if (hex.size() < 2 || hex[0] != '\\' || hex[1] != 'x') return hex;
  // OR-ing with 0x20 lower-cases a letter, so both A-F and a-f map to 10-15.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 2; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

PgSession::~PgSession() { Close(); }

void PgSession::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

// Every transport failure closes the connection, since a half-finished exchange leaves its state
// unknown. The error code is EIO.
Status PgSession::Failed(const char* doing, const std::string& why) {
  Close();
  return Status::Error(EIO, std::string(doing) + ": " + why);
}

Status PgSession::WaitFor(bool write, Deadline deadline, const char* doing) {
  int left = MsLeft(deadline);
  // An expired deadline fails at once, without calling poll.
  if (left == 0) return Failed(doing, "no answer in time");
  net::EventResult r =
      net::WaitForEvents(PQsocket(conn_), static_cast<short>(write ? POLLOUT : POLLIN), left);
  if (r.state == net::EventResult::kReady) return Status::Ok();
  if (r.state == net::EventResult::kFailed) return Failed(doing, "poll failed");
  return Failed(doing, "no answer in time");
}

Status PgSession::Connect(const ConnectParams& params, Deadline deadline) {
  Close();
  // The last argument (expand_dbname = 1) lets the "dbname" value carry the whole connection
  // string.
  conn_ = PQconnectStartParams(params.key_ptrs.data(), params.value_ptrs.data(), 1);
  if (!conn_) return Status::Error(ENOMEM, "connect: out of memory");
  if (PQstatus(conn_) == CONNECTION_BAD) return Failed("connect", Trimmed(PQerrorMessage(conn_)));
  // Starting in the WRITING state makes the first wait be for writability, which is how the
  // PQconnectPoll loop begins.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return Failed("connect", Trimmed(PQerrorMessage(conn_)));
    Status st = WaitFor(state == PGRES_POLLING_WRITING, deadline, "connect");
    if (!st.ok()) return st;
    state = PQconnectPoll(conn_);
  }
  // In non-blocking mode PQsendQuery never stalls on a full send buffer; Flush then pushes out
  // whatever is left.
  if (PQsetnonblocking(conn_, 1) != 0) return Failed("connect", Trimmed(PQerrorMessage(conn_)));
  return Status::Ok();
}

Status PgSession::Flush(Deadline deadline) {
  for (;;) {
    int rc = PQflush(conn_);
    // A return of 1 means data is still queued, so the loop waits for writability and tries again.
    if (rc == 0) return Status::Ok();
    if (rc < 0) return Failed("send", Trimmed(PQerrorMessage(conn_)));
    Status st = WaitFor(true, deadline, "send");
    if (!st.ok()) return st;
  }
}

// Reads every result of the command; the last non-null one is kept.
Status PgSession::Collect(Deadline deadline, PgResult* out, const char* doing) {
  std::string error;
  for (;;) {
    while (PQisBusy(conn_)) {
      Status st = WaitFor(false, deadline, doing);
      if (!st.ok()) return st;
      if (!PQconsumeInput(conn_)) return Failed(doing, Trimmed(PQerrorMessage(conn_)));
    }
    PGresult* r = PQgetResult(conn_);
    // A null result ends the command. Draining to this point is required before libpq accepts the
    // next command.
    if (!r) break;
    ExecStatusType status = PQresultStatus(r);
    // Only the first error message is kept, but draining continues so the connection is ready for
    // the next command.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty())
      error = Trimmed(PQresultErrorMessage(r));
    if (out)
      *out = PgResult(r);
    else
      PQclear(r);
  }
  // A lost connection is closed through Failed. An SQL error on a healthy connection returns
  // EINVAL and leaves the session open.
  if (PQstatus(conn_) == CONNECTION_BAD) return Failed(doing, Trimmed(PQerrorMessage(conn_)));
  if (!error.empty()) return Status::Error(EINVAL, std::string(doing) + ": " + error);
  return Status::Ok();
}

Status PgSession::Command(const std::string& sql, Deadline deadline) {
  if (!conn_) return Status::Error(ENOTCONN, "not connected");
  // PQsendQuery accepts several statements separated by semicolons, and Collect reads one result
  // per statement. Multi-statement migrations rely on this.
  if (!PQsendQuery(conn_, sql.c_str())) return Failed("send", Trimmed(PQerrorMessage(conn_)));
  Status st = Flush(deadline);
  return st.ok() ? Collect(deadline, nullptr, "run") : st;
}

Status PgSession::Prepare(const std::string& name, const std::string& sql, int params,
                          Deadline deadline) {
  if (!conn_) return Status::Error(ENOTCONN, "not connected");
  // A null type array lets the server infer every parameter's type from the statement.
  if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), params, nullptr))
    return Failed("prepare", Trimmed(PQerrorMessage(conn_)));
  Status st = Flush(deadline);
  return st.ok() ? Collect(deadline, nullptr, "prepare") : st;
}

Status PgSession::RunPrepared(const std::string& name, const std::vector<Param>& params,
                              Deadline deadline, PgResult* out) {
  if (!conn_) return Status::Error(ENOTCONN, "not connected");
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    // libpq uses the lengths only for binary parameters, which lets embedded zero bytes pass. Text
    // parameters end at their zero terminator.
    values.push_back(p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  // The final 0 asks for text results, which is why bytea comes back as hex for bytes() to decode.
  if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                           lengths.data(), formats.data(), 0))
    return Failed("send", Trimmed(PQerrorMessage(conn_)));
  Status st = Flush(deadline);
  return st.ok() ? Collect(deadline, out, "run") : st;
}

}  // namespace kel::sqlstore
