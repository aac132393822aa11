// An e-mail file ("*.RFC" in MMSCOUT/) turned into what an SMTP relay needs.
//
// The file is a message in Internet message form: header lines up to the
// first empty line, then the body. The envelope is taken from the headers
// alone: the recipients from every "To", "Cc" and "Bcc" header, the sender
// from "From". Nothing after the first empty line is read as a header, so a
// phone's text in the body can never add a recipient. The data sent on is
// the file without its "Bcc" headers, every line ending made CR LF.
//
// Pure functions over text; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::mail {

struct MailEnvelope {
  std::string sender;                   // "" when the file names none
  std::vector<std::string> recipients;  // each once, in header order
  std::vector<std::string> rejected;    // header entries that are no usable address
  std::string data;                     // what follows the DATA command
};

MailEnvelope ParseMailFile(std::string_view file);

// The addresses of one address-list header value: entries separated by ","
// or ";" outside quotes and angle brackets, "Name <a@b>" giving "a@b". An
// entry that is not a plain address (no "@", blanks, control or bracket
// characters) goes to *rejected; an empty entry or a group name is skipped.
std::vector<std::string> AddressesOf(std::string_view value, std::vector<std::string>* rejected);

// True for the alert e-mails the service writes about itself.
bool IsAlertMail(std::string_view file);

}  // namespace kel::mail
