// The connection status file: the last connection error of a connection, in
// the private data directory, named after the connection name with every
// ':', '/' and '\' replaced by '-', plus ".ERR".
//
// Absent or empty means the connection is up. The connection threads write
// it when a connection attempt fails and delete it when the link comes up;
// the web status page and the backup test of other connections read it.
// Writes replace the file in one step, so a reader never sees half a text.
#pragma once

#include <string>
#include <string_view>

namespace kel::connections {

std::string StatusFilePath(std::string_view connection);
void WriteConnectionStatus(std::string_view connection, std::string_view error_text);
void ClearConnectionStatus(std::string_view connection);
// The last error text; "" when the connection is up.
std::string ReadConnectionStatus(std::string_view connection);

}  // namespace kel::connections
