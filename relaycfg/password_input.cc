/*
 * Reads a password either as the first line of standard input when that is not a terminal, or by
 * prompting twice on standard error with echo off. NoEcho is held only while each line is read.
 * ReadPassword compares the two entries and reports through *error why none is returned.
 */
#include "relaycfg/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace kel::relaycfg {
namespace {

// One line of standard input, without its line end.
std::optional<std::string> ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // A trailing CR is dropped so a line ending in CRLF gives the same password as one ending in LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Echo off for its lifetime; restored even when reading fails.
class NoEcho {
 public:
  NoEcho() {
    // When standard input's settings cannot be read, active_ stays false and nothing is changed or
    // restored.
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor moves on after Enter.
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::optional<std::string> Prompt(const std::string& text) {
  std::cerr << text << std::flush;
  NoEcho no_echo;
  return ReadLine();
}

}  // namespace

std::optional<std::string> ReadPassword(const std::string& account, std::string* error) {
  if (!isatty(STDIN_FILENO)) {
    std::optional<std::string> line = ReadLine();
    if (!line) *error = "No password on standard input";
    return line;
  }
  std::optional<std::string> first = Prompt("Password for " + account + ": ");
  // The second prompt is shown only when the first read succeeded.
  std::optional<std::string> second = first ? Prompt("Repeat the password: ") : std::nullopt;
  if (!first || !second) {
    *error = "No password entered";
    return std::nullopt;
  }
  if (*first != *second) {
    *error = "The two passwords differ";
    return std::nullopt;
  }
  return first;
}

}  // namespace kel::relaycfg
