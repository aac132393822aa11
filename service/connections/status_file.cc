/*
 * Keeps each connection's last error text in its own file: writes replace the whole file, clearing
 * removes it, and reading returns "" when the file is absent or unreadable.
 */
#include "service/connections/status_file.h"

#include <unistd.h>

#include "platform/files.h"
#include "service/core/log.h"
#include "service/core/paths.h"

namespace kel::connections {

std::string StatusFilePath(std::string_view connection) {
  std::string name(connection);
  // Separator characters become '-' so the name stays one file name in the directory; for example
  // "smsc:1" gives "smsc-1.ERR".
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\') c = '-';
  return core::PrivateDataDir() + name + ".ERR";
}

void WriteConnectionStatus(std::string_view connection, std::string_view error_text) {
  std::string path = StatusFilePath(connection);
  Status st = fs::ReplaceFile(path, error_text);
  // A failed write is only logged.
  if (!st.ok()) core::DebugLine("ThreadProcessModem", st.message());
}

void ClearConnectionStatus(std::string_view connection) {
  (void)fs::RemoveFile(StatusFilePath(connection));
}

std::string ReadConnectionStatus(std::string_view connection) {
  std::string text;
  if (!fs::ReadFile(StatusFilePath(connection), &text).ok()) return {};
  return text;
}

}  // namespace kel::connections
