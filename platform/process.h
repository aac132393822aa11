// Running an outside program without a shell.
//
// The program gets an argument vector (never a command line for /bin/sh), so
// text from a message can only ever become an argument. Standard input is
// /dev/null, standard output is captured through a pipe, standard error is
// inherited (or joins the output). No other descriptor of the caller reaches
// the program. It runs in a process group of its own; when the time limit
// is reached the whole group is killed, so a program that leaves children
// behind cannot hold the caller either. The limit covers the whole run: a
// program that closes its output and goes on running is killed at the limit
// too. With stop_at_output_limit, reading stops once max_output bytes are
// in and the program is ended the same way, so a program that floods its
// output costs nothing past the limit. `cancelled`, when given, is asked
// about every 100 ms; true ends the program at once. `environment`, when
// given, is the program's whole environment instead of the caller's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace kel {

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  bool output_cut = false;  // stopped at max_output (stop_at_output_limit)
  bool cancelled = false;   // ended because `cancelled` said so
  int exit_code = -1;       // exit status, or -1 when ended by a signal
  std::string output;       // stdout, cut at max_output bytes
  Status error;             // why it did not start
  bool no_pipe = false;     // the output pipe could not be made (a lack of resources)
};

struct ProcessOptions {
  int timeout_ms = 60000;
  size_t max_output = 1 << 20;
  bool merge_stderr = false;  // standard error goes to the captured output
  bool stop_at_output_limit = false;
  std::function<bool()> cancelled = nullptr;
  std::optional<std::vector<std::string>> environment = std::nullopt;  // "NAME=value" entries
};

// argv[0] is looked up in PATH when it holds no '/'.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
inline ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms,
                                size_t max_output = 1 << 20) {
  ProcessOptions options;
  options.timeout_ms = timeout_ms;
  options.max_output = max_output;
  return RunProcess(argv, options);
}

// Splits a configured command into arguments: blanks separate, double quotes
// group (the quotes are removed), a backslash before a quote keeps the quote.
std::vector<std::string> SplitCommandLine(std::string_view command);

}  // namespace kel
