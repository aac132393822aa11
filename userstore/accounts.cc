// The account-file calls: handles over snapshots of USERS.DB (account_db.h).
//
// A handle keeps the snapshot it was given at open: its index iteration is
// stable and its look-ups are binary searches without SQL. A write handle
// commits each change at once and takes a fresh snapshot before its next read.
//
// Records are checked before they are stored: the name must be usable as a
// directory name (the account's queue lives under it), and the password field
// must be empty or a hash from SMSUserSetPassword, never clear text.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "userstore/account_db.h"
#include "userstore/internal.h"
#include "userstore/password.h"
#include "userstore/userstore.h"

namespace userstore::accounts {
namespace {

std::string_view NameOf(const SMSUserRecord& r) {
  return internal::FieldText(r.UserName, sizeof r.UserName - 1);
}

// The name becomes a directory name under USERS/: refuse anything that could
// leave it or confuse the listing.
kel::Status CheckName(std::string_view name) {
  if (name.empty()) return kel::Status::Error(EINVAL, "the account has no name");
  if (name == "." || name == "..")
    return kel::Status::Error(
        EINVAL, std::string(1, '"').append(name).append("\" is not a usable account name"));
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/' || c == '\\')
      return kel::Status::Error(EINVAL, "account name \"" + std::string(name) +
                                            "\" contains a control character, '/' or '\\'");
  }
  return kel::Status::Ok();
}

}  // namespace
}  // namespace userstore::accounts

// The handle behind SMSUserHandle.
struct SMSUserFile {
  std::mutex mu;
  bool writable = false;
  // Guarded by mu.
  std::shared_ptr<const userstore::accounts::Snapshot> snapshot;
  bool stale = false;  // written through since the snapshot was taken
};

namespace userstore::accounts {
namespace {

// The handle's snapshot, refreshed after its own writes. Called with h.mu held.
const Snapshot& View(SMSUserFile& h) {
  if (h.stale) {
    std::shared_ptr<const Snapshot> fresh;
    kel::Status st = AccountDb::Instance().Current(&fresh);
    if (st.ok()) {
      h.snapshot = std::move(fresh);
      h.stale = false;
    } else {
      internal::ReportError(st);
    }
  }
  return *h.snapshot;
}

int Open(SMSUserHandle* handle, uint32_t access) {
  if (handle == nullptr) return 0;
  *handle = nullptr;
  if ((access & (US_GENERIC_READ | US_GENERIC_WRITE)) == 0) {
    internal::ReportError("user store: cannot open the account file: no access requested");
    return 0;
  }
  auto file = std::make_unique<SMSUserFile>();
  file->writable = (access & US_GENERIC_WRITE) != 0;
  kel::Status st = AccountDb::Instance().Current(&file->snapshot);
  if (!st.ok()) {
    internal::ReportError(st);
    return 0;
  }
  *handle = file.release();
  return 1;
}

int GetRecord(SMSUserHandle h, unsigned index, SMSUserRecord* record) {
  if (h == nullptr || record == nullptr) return 0;
  std::lock_guard lock(h->mu);
  const Snapshot& all = View(*h);
  if (index >= all.size()) return 0;
  *record = all[index];
  return 1;
}

int Find(SMSUserHandle h, const char* name, SMSUserRecord* record) {
  if (h == nullptr || name == nullptr || record == nullptr) return 0;
  std::lock_guard lock(h->mu);
  const Snapshot& all = View(*h);
  auto it = std::lower_bound(all.begin(), all.end(), std::string_view(name),
                             [](const SMSUserRecord& r, std::string_view n) {
                               return kel::CompareNoCase(NameOf(r), n) < 0;
                             });
  if (it == all.end() || kel::CompareNoCase(NameOf(*it), name) != 0) return 0;
  *record = *it;
  return 1;
}

int Add(SMSUserHandle h, const SMSUserRecord* record) {
  if (h == nullptr || record == nullptr) return 0;
  std::string_view name = NameOf(*record);
  std::string failed = "user store: cannot store account \"" + std::string(name) + "\": ";
  if (!h->writable) {
    internal::ReportError(failed + "the account file was opened for reading only");
    return 0;
  }
  kel::Status st = CheckName(name);
  if (st.ok() && !password::LooksLikeHash(
                     internal::FieldText(record->PasswordHash, sizeof record->PasswordHash))) {
    st = kel::Status::Error(EINVAL,
                            "the password field holds no password hash (set it with "
                            "SMSUserSetPassword; clear passwords are never stored)");
  }
  if (!st.ok()) {
    internal::ReportError(failed + st.message());
    return 0;
  }
  std::lock_guard lock(h->mu);
  st = AccountDb::Instance().Upsert(*record);
  h->stale = true;
  if (!st.ok()) {
    internal::ReportError(st);
    return 0;
  }
  return 1;
}

int Delete(SMSUserHandle h, const char* name) {
  if (h == nullptr || name == nullptr) return 0;
  if (!h->writable) {
    internal::ReportError("user store: cannot delete account \"" + std::string(name) +
                          "\": the account file was opened for reading only");
    return 0;
  }
  std::lock_guard lock(h->mu);
  bool found = false;
  kel::Status st = AccountDb::Instance().Delete(name, &found);
  h->stale = true;
  if (!st.ok()) {
    internal::ReportError(st);
    return 0;
  }
  if (!found) {
    internal::ReportError("user store: cannot delete account \"" + std::string(name) +
                          "\": no such account");
    return 0;
  }
  return 1;
}

// After a successful check against a hash of the earlier, case-folded
// scheme: stores a hash of the password as it was typed, unless the account
// has been changed or removed since (its stored hash is then another).
void UpgradePasswordHash(std::string_view name, std::string_view stored, std::string_view clear) {
  if (name.empty()) return;  // a hash checked outside the account file
  std::shared_ptr<const Snapshot> all;
  if (!AccountDb::Instance().Current(&all).ok()) return;
  auto it = std::lower_bound(all->begin(), all->end(), name,
                             [](const SMSUserRecord& r, std::string_view n) {
                               return kel::CompareNoCase(NameOf(r), n) < 0;
                             });
  if (it == all->end() || kel::CompareNoCase(NameOf(*it), name) != 0 ||
      internal::FieldText(it->PasswordHash, sizeof it->PasswordHash) != stored)
    return;  // already upgraded, changed or gone: nothing to do
  std::string hash = password::Hash(clear);
  if (hash.empty()) return;
  bool replaced = false;
  kel::Status st = AccountDb::Instance().ReplacePasswordHash(NameOf(*it), stored, hash, &replaced);
  if (!st.ok()) internal::ReportError(st);
}

int CopyToBackend(void (*copied)(void*, const char*), void* context, unsigned* kept) {
  if (kept) *kept = 0;
  const USAccountBackend* backend = Backend();
  if (backend == nullptr) return -1;
  AccountDb& db = AccountDb::Instance();
  bool done = false;
  kel::Status st = db.CopiedToShared(&done);
  if (!st.ok()) {
    internal::ReportError(st);
    return -1;
  }
  if (done) return 0;
  std::shared_ptr<const Snapshot> local;
  st = db.LocalCurrent(&local);
  if (!st.ok()) {
    internal::ReportError(st);
    return -1;
  }
  int count = 0;
  for (const SMSUserRecord& r : *local) {
    int rc = backend->put(&r, 0);
    if (rc < 0) return -1;  // the rest next time; accounts copied stay, none is overwritten
    if (rc == 1) {
      ++count;
      if (copied) copied(context, r.UserName);
    } else if (kept) {
      ++*kept;
    }
  }
  st = db.MarkCopiedToShared();
  if (!st.ok()) internal::ReportError(st);
  return count;
}

}  // namespace
}  // namespace userstore::accounts

namespace userstore::internal {
void ResetAccounts() { accounts::AccountDb::Instance().Reset(); }
}  // namespace userstore::internal

void userstore::CloseAccountDatabase() { internal::ResetAccounts(); }

using userstore::internal::NoThrow;

extern "C" {

US_API int SMSOpenUserFile(SMSUserHandle* handle, uint32_t access) {
  return NoThrow(0, [&] { return userstore::accounts::Open(handle, access); });
}

US_API void SMSCloseUserFile(SMSUserHandle handle) { delete handle; }

US_API unsigned SMSGetRecordCount(SMSUserHandle handle) {
  if (handle == nullptr) return 0;
  std::lock_guard lock(handle->mu);
  return NoThrow(0u,
                 [&] { return static_cast<unsigned>(userstore::accounts::View(*handle).size()); });
}

US_API int SMSGetUserRecord(SMSUserHandle handle, unsigned index, SMSUserRecord* record) {
  return NoThrow(0, [&] { return userstore::accounts::GetRecord(handle, index, record); });
}

US_API int SMSFindUserRecord(SMSUserHandle handle, const char* name, SMSUserRecord* record) {
  return NoThrow(0, [&] { return userstore::accounts::Find(handle, name, record); });
}

US_API int SMSFindFirstUserRecord(SMSUserHandle handle, SMSUserRecord* record) {
  return NoThrow(0, [&] { return userstore::accounts::GetRecord(handle, 0, record); });
}

US_API int SMSAddUser(SMSUserHandle handle, const SMSUserRecord* record) {
  return NoThrow(0, [&] { return userstore::accounts::Add(handle, record); });
}

US_API int SMSDeleteUser(SMSUserHandle handle, const char* name) {
  return NoThrow(0, [&] { return userstore::accounts::Delete(handle, name); });
}

US_API void UserStoreSetAccountBackend(const USAccountBackend* backend) {
  userstore::accounts::SetBackend(backend);
}

US_API int UserStoreCopyAccountsToBackend(void (*copied)(void* context, const char* name),
                                          void* context, unsigned* kept) {
  return NoThrow(-1, [&] { return userstore::accounts::CopyToBackend(copied, context, kept); });
}

US_API int SMSUserSetPassword(SMSUserRecord* record, const char* password) {
  if (record == nullptr) return 0;
  return NoThrow(0, [&] {
    std::string_view clear = password ? password : "";
    std::string hash = clear.empty() ? std::string() : userstore::password::Hash(clear);
    if (!clear.empty() && hash.empty()) return 0;
    userstore::internal::CopyToBuffer(hash, record->PasswordHash, sizeof record->PasswordHash);
    return 1;
  });
}

US_API int SMSUserCheckPassword(const SMSUserRecord* record, const char* password) {
  if (record == nullptr) return 0;
  return NoThrow(0, [&] {
    using userstore::password::Verdict;
    std::string_view stored =
        userstore::internal::FieldText(record->PasswordHash, sizeof record->PasswordHash);
    std::string_view account =
        userstore::internal::FieldText(record->UserName, sizeof record->UserName);
    std::string_view clear = password ? password : "";
    Verdict v = userstore::password::Check(account, stored, clear);
    if (v == Verdict::kMatch && userstore::password::NeedsUpgrade(stored))
      userstore::accounts::UpgradePasswordHash(account, stored, clear);
    if (v == Verdict::kMalformed) {
      userstore::internal::ReportError("user store: the stored password of account \"" +
                                       std::string(account) +
                                       "\" is not a known password hash; the login is refused");
    }
    return v == Verdict::kMatch ? 1 : 0;
  });
}

}  // extern "C"
