// Distribution lists and the address book.
//
// Lists live in "DLists/<user>/<name>.TXT" under the program data directory
// ("DLists/<name>.TXT" without a user), one member per line: the number,
// optionally followed by " - " and a display name. The address book is
// "ADDRESS.LST" in the same directory. List and user names are used as one
// path component only (no '/', '\', "." or "..").
//
// "/DLists" actions ("DListAction": Add, Delete, List, Import;
// "DListMemberAction": Add, Delete) and "/AddrBook" actions answer in plain
// text ("OK : <name>" or "ERROR : <name> not found"), or with the page
// templates of the html/ folder when the request names no action.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/send/recipients.h"
#include "service/http/server/web_request.h"

namespace kel::http {

// The list directory of a user ("" for none), ending with '/'.
std::string ListDirectory(std::string_view user);
// A list or member name that is safe as one file name.
bool SafeListName(std::string_view name);

// The look-up of `user`'s lists for one request's recipients: the members of
// a list, or nullopt when there is none. Entries that name no list cost no
// file opens beyond a first look at the directory (at most once a second for
// all requests): when it is absent nothing more is opened, and after a few
// misses its names are read once.
ListLookup DistributionListLookup(std::string_view user);

// Entries of import data: number up to the first blank, ',' or ';', an
// optional '-', ',' or ';', then the name to the line end (100 characters each).
struct ListEntry {
  std::string number;
  std::string name;
};
std::vector<ListEntry> ParseImportData(std::string_view data);

void HandleDistributionLists(WebRequest& r);
void HandleAddressBook(WebRequest& r);

}  // namespace kel::http
