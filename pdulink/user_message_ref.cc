/*
 * Turns a connection section into a directory name and keeps a persistent 16-bit counter in a file
 * there. NextUserMessageReference builds the path and then, under CounterLock, creates the
 * directory and opens or creates the file. It reads the two octets at offset 0, adds one and
 * writes the value back in place. The lock covers the whole read-modify-write. A failure to make
 * the directory, open the file or write it returns nullopt with the reason in *error.
 */
#include "pdulink/user_message_ref.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "pdulink/socket_state.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::smpp {

namespace {

constexpr size_t kMaxDirName = 249;

// "#" + digits + ":" loses the "#" and the digits.
std::string DropHashDigits(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '#') {
      size_t j = i + 1;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      // The hash needs at least one digit and a following colon: "conn#12:x" becomes "conn:x",
      // while "a#b" and "a#12" are kept.
      if (j > i + 1 && j < name.size() && name[j] == ':') {
        i = j;
        continue;
      }
    }
    out.push_back(name[i++]);
  }
  return out;
}

}  // namespace

std::string UserMessageRefDirName(std::string_view section) {
  // Cutting before trimming means the 249-character limit applies to the raw section.
  std::string name = DropHashDigits(kel::TrimRightControl(kel::CutTo(section, kMaxDirName)));
  bool only_dots = !name.empty();
  for (char& c : name) {
    if (c == '*' || c == '?' || c == ':' || c == '/' || c == '\\' || c == '"' || c == '\'') c = '_';
    if (c != '.') only_dots = false;
  }
  // After replacement, "." or ".." becomes "_" or "__", and an empty name becomes "_".
  if (only_dots || name.empty()) {
    for (char& c : name) c = '_';
    if (name.empty()) name.push_back('_');
  }
  return name;
}

std::optional<uint16_t> NextUserMessageReference(std::string_view section, std::string* error) {
  std::string dir = userstore::PrivateDataDir() + std::string(kSmppDataDir) + "/" +
                    UserMessageRefDirName(section) + "/";
  std::lock_guard lock(CounterLock());
  kel::Status made = kel::fs::MakeDirs(dir);
  if (!made.ok()) {
    *error = made.message();
    return std::nullopt;
  }
  std::string path = dir + std::string(kUserMessageRefFile);
  kel::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    *error = kel::Status::FromErrno("open " + path).message();
    return std::nullopt;
  }
  unsigned char octets[2] = {0, 0};
  ssize_t n = ::pread(fd.get(), octets, 2, 0);
  uint16_t value = static_cast<uint16_t>(octets[0] | octets[1] << 8);
  // A short read, as from a just-created file, restarts at 0. 0xFFFF plus one also wraps to 0.
  if (n == 2)
    value = static_cast<uint16_t>(value + 1);
  else
    value = 0;
  octets[0] = static_cast<unsigned char>(value & 0xFF);
  octets[1] = static_cast<unsigned char>(value >> 8);
  if (::pwrite(fd.get(), octets, 2, 0) != 2) {
    *error = kel::Status::FromErrno("write " + path).message();
    return std::nullopt;
  }
  return value;
}

}  // namespace kel::smpp
