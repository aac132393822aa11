// Other forms of one SMSC message id. Some SMSCs report in a receipt's text
// the decimal form of an id that submit_sm_resp gave in hex, or the reverse,
// or add leading zeros. With "ReceiptIdMatch=Auto" in a connection's section
// the store records, beside the id as given, one alias per numeric reading
// of it ("#" + the value in decimal: once as hex digits, once as decimal
// digits), and a look-up that misses the exact id tries the aliases of the
// id it was given. "Off" (the default, also for any other value) matches the
// id exactly as sent. Auto assumes the SMSC's ids are numbers: two messages
// whose ids differ only in form are not told apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace userstore::msgid {

// The aliases of `id`: none when it is not a number in either reading (or
// too long to be one).
std::vector<std::string> NumericAliases(std::string_view id);

// Whether the connection's section has "ReceiptIdMatch=Auto".
bool NumericMatching(std::string_view connection);

}  // namespace userstore::msgid
