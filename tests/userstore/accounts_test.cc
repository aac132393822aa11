// The account file: add, find, replace and delete across a reopen; snapshots;
// password hashing; two processes; damaged files.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "platform/text.h"
#include "tests/userstore/fixture.h"
#include "userstore/password.h"
#include "userstore/testing.h"

namespace userstore::testing {
namespace {

// Fixture for the account-file tests, adding record and handle helpers to StoreTest.
class AccountsTest : public StoreTest {
 protected:
  // Starts from a zeroed record; copying at most size-1 bytes keeps the last byte NUL, so an
  // overlong name is cut and still terminated.
  static SMSUserRecord Record(const char* name, const char* full_name = "") {
    SMSUserRecord r{};
    strncpy(r.UserName, name, sizeof r.UserName - 1);
    strncpy(r.FullName, full_name, sizeof r.FullName - 1);
    return r;
  }

  // Opens, runs body with the handle, closes.
  template <class F>
  void With(uint32_t access, F body) {
    // If the open fails, the ASSERT returns at once: body never runs and nothing is closed.
    SMSUserHandle h = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&h, access)) << UserStoreLastError();
    body(h);
    SMSCloseUserFile(h);
  }

  // Reads by index until SMSGetUserRecord fails, then checks that the record count agrees with the
  // number read.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    With(US_GENERIC_READ, [&](SMSUserHandle h) {
      SMSUserRecord r;
      for (unsigned i = 0; SMSGetUserRecord(h, i, &r); ++i) names.push_back(r.UserName);
      EXPECT_EQ(SMSGetRecordCount(h), names.size());
    });
    return names;
  }

  // Takes the record by value so a temporary from Record can be passed.
  static bool Add(SMSUserHandle h, SMSUserRecord r) { return SMSAddUser(h, &r); }

  std::string db_path() const { return home_.path() + "USERS.DB"; }
};

constexpr uint32_t kReadWrite = US_GENERIC_READ | US_GENERIC_WRITE;

TEST_F(AccountsTest, AddFindReplaceDeleteAcrossReopen) {
  With(kReadWrite, [&](SMSUserHandle h) {
    for (const char* name : {"carol", "Alice", "bob"})
      ASSERT_TRUE(Add(h, Record(name, name))) << UserStoreLastError();
    // The handle sees its own writes.
    EXPECT_EQ(SMSGetRecordCount(h), 3u);
  });
  // Reopening proves the writes reached the file; the names come back sorted without regard to
  // case, as "Alice", "bob", "carol".
  Restart();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alice", "bob", "carol"}));

  With(kReadWrite, [&](SMSUserHandle h) {
    SMSUserRecord r;
    // Lookups ignore case but need the whole name: "ALICE" finds Alice, "alic" finds nothing.
    ASSERT_TRUE(SMSFindUserRecord(h, "ALICE", &r));
    EXPECT_STREQ(r.FullName, "Alice");
    EXPECT_FALSE(SMSFindUserRecord(h, "alic", &r));
    ASSERT_TRUE(SMSFindFirstUserRecord(h, &r));
    EXPECT_STREQ(r.UserName, "Alice");
    // Same name in another letter case replaces the record.
    ASSERT_TRUE(Add(h, Record("BOB", "Robert")));
    // The first delete removes carol, so the second finds nothing and fails.
    ASSERT_TRUE(SMSDeleteUser(h, "CAROL"));
    EXPECT_FALSE(SMSDeleteUser(h, "carol"));
    EXPECT_EQ(SMSGetRecordCount(h), 2u);
  });
  Restart();
  // The replacement also stored the new spelling, so BOB sorts in its place.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alice", "BOB"}));
  With(US_GENERIC_READ, [&](SMSUserHandle h) {
    SMSUserRecord r;
    ASSERT_TRUE(SMSFindUserRecord(h, "bob", &r));
    EXPECT_STREQ(r.FullName, "Robert");
  });
}

TEST_F(AccountsTest, EveryFieldIsStoredAndTextIsCutToItsField) {
  SMSUserRecord in;
  // Every text field is full of 'x' to its last byte; each must read back cut to its own length:
  // 50, 100, 20, 50 and 9 characters.
  memset(&in, 'x', sizeof in);  // text fields without a terminating NUL
  in.MessageLimitPerDay = -1;
  in.MessageLimitPerMonth = 2000000000;
  in.WebLoginDisabled = 1;
  in.EnableSmppLogin = 1;
  in.EnableSmtpLogin = 0;
  in.EnableCreditBalance = 1;
  in.WebOptions = US_WEBOPT_SMS_MMS_WAPMM;
  in.ReceiveMessages = 1;
  in.ReceiveReceipts = 0;
  // Overwrites the 'x' fill of PasswordHash with a real hash, so the stored hash can be checked
  // below.
  ASSERT_TRUE(SMSUserSetPassword(&in, "pw"));
  With(kReadWrite,
       [&](SMSUserHandle h) { ASSERT_TRUE(SMSAddUser(h, &in)) << UserStoreLastError(); });
  Restart();

  SMSUserRecord out;
  // Prefilled with 0x55 so any field the read does not write fails its check.
  memset(&out, 0x55, sizeof out);
  With(US_GENERIC_READ, [&](SMSUserHandle h) {
    // The key is the 50-character name the overlong UserName was cut to.
    ASSERT_TRUE(SMSFindUserRecord(h, std::string(50, 'x').c_str(), &out));
  });
  EXPECT_EQ(std::string(out.UserName), std::string(50, 'x'));
  EXPECT_EQ(std::string(out.FullName), std::string(100, 'x'));
  EXPECT_EQ(std::string(out.ForcedSenderAddress), std::string(20, 'x'));
  EXPECT_EQ(std::string(out.RestrictIPAddress), std::string(50, 'x'));
  EXPECT_EQ(std::string(out.ThrottleSpeed), std::string(9, 'x'));
  EXPECT_STREQ(out.PasswordHash, in.PasswordHash);
  EXPECT_EQ(out.MessageLimitPerDay, -1);
  EXPECT_EQ(out.MessageLimitPerMonth, 2000000000);
  EXPECT_EQ(out.WebLoginDisabled, 1);
  EXPECT_EQ(out.EnableSmppLogin, 1);
  EXPECT_EQ(out.EnableSmtpLogin, 0);
  EXPECT_EQ(out.EnableCreditBalance, 1);
  EXPECT_EQ(out.WebOptions, US_WEBOPT_SMS_MMS_WAPMM);
  EXPECT_EQ(out.ReceiveMessages, 1);
  EXPECT_EQ(out.ReceiveReceipts, 0);
  EXPECT_TRUE(SMSUserCheckPassword(&out, "pw"));
}

// The reader, opened while only "a" existed, keeps seeing exactly that record after another handle
// adds "0first" and deletes "a".
TEST_F(AccountsTest, ReadHandleKeepsTheSnapshotItWasOpenedWith) {
  With(kReadWrite, [&](SMSUserHandle h) { ASSERT_TRUE(Add(h, Record("a"))); });
  SMSUserHandle reader = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&reader, US_GENERIC_READ));
  With(kReadWrite, [&](SMSUserHandle h) {
    ASSERT_TRUE(Add(h, Record("0first")));
    ASSERT_TRUE(SMSDeleteUser(h, "a"));
  });
  SMSUserRecord r;
  EXPECT_EQ(SMSGetRecordCount(reader), 1u);
  ASSERT_TRUE(SMSGetUserRecord(reader, 0, &r));
  EXPECT_STREQ(r.UserName, "a");
  EXPECT_FALSE(SMSGetUserRecord(reader, 1, &r));
  SMSCloseUserFile(reader);
  // A handle opened after the reader closes sees the later state.
  EXPECT_EQ(Names(), (std::vector<std::string>{"0first"}));
}

// Ten refusals are counted: two writes through the read handle, seven bad names and one record
// holding a clear password, each leaving one error line.
TEST_F(AccountsTest, BadRecordsAndReadOnlyWritesAreRefused) {
  With(US_GENERIC_READ, [&](SMSUserHandle h) {
    EXPECT_FALSE(Add(h, Record("alice")));
    EXPECT_FALSE(SMSDeleteUser(h, "alice"));
  });
  With(kReadWrite, [&](SMSUserHandle h) {
    for (const char* name : {"", ".", "..", "../etc", "a/b", "a\\b", "tab\there"})
      EXPECT_FALSE(Add(h, Record(name))) << name;
    SMSUserRecord clear = Record("mallory");
    strcpy(clear.PasswordHash, "secret");  // a clear password is never stored
    EXPECT_FALSE(SMSAddUser(h, &clear));
    EXPECT_EQ(SMSGetRecordCount(h), 0u);
  });
  std::vector<std::string> lines = ErrorLines::Take();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[0].find("reading only"), std::string::npos) << lines[0];
  EXPECT_NE(lines.back().find("SMSUserSetPassword"), std::string::npos) << lines.back();
  SMSUserHandle h = nullptr;
  // Access 0 is refused and leaves the handle null; a null handle counts zero records.
  EXPECT_FALSE(SMSOpenUserFile(&h, 0));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SMSGetRecordCount(nullptr), 0u);
}

TEST_F(AccountsTest, PasswordIsStoredOnlyAsASaltedHash) {
  const char* kPassword = "Secret-Pa55word";
  SMSUserRecord r = Record("alice");
  ASSERT_TRUE(SMSUserSetPassword(&r, kPassword));
  // "pbkdf2-sha256-cs$" is exactly 17 characters, so the prefix must match in full.
  EXPECT_EQ(std::string_view(r.PasswordHash).substr(0, 17), "pbkdf2-sha256-cs$");
  SMSUserRecord again = r;
  ASSERT_TRUE(SMSUserSetPassword(&again, kPassword));
  // Hashing the same password twice must give different strings because each call draws a new
  // salt.
  EXPECT_STRNE(again.PasswordHash, r.PasswordHash) << "no fresh salt";
  With(kReadWrite, [&](SMSUserHandle h) { ASSERT_TRUE(SMSAddUser(h, &r)); });

  // Neither the database nor its journal holds the password in any letter case.
  Restart();
  // Searches both the database and its -wal journal; a file that cannot be read is skipped.
  for (const std::string& file : {db_path(), db_path() + "-wal"}) {
    std::string bytes;
    if (!kel::fs::ReadFile(file, &bytes).ok()) continue;
    // A search that ignores case also rules out an upper- or lower-cased copy of the password.
    EXPECT_EQ(kel::FindNoCase(bytes, kPassword), std::string::npos) << file;
  }

  SMSUserRecord stored;
  With(US_GENERIC_READ,
       [&](SMSUserHandle h) { ASSERT_TRUE(SMSFindUserRecord(h, "alice", &stored)); });
  struct Case {
    const char* password;
    bool match;
  } cases[] = {{"Secret-Pa55word", true}, {"SECRET-PA55WORD", false},  {"secret-pa55word", false},
               {"Secret-Pa55wor", false}, {"Secret-Pa55word ", false}, {"", false}};
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    for (const Case& c : cases)
      EXPECT_EQ(SMSUserCheckPassword(&stored, c.password), c.match) << c.password;
  }
  // A new password (new salt) is not matched by the remembered old check.
  ASSERT_TRUE(SMSUserSetPassword(&stored, "other"));
  EXPECT_FALSE(SMSUserCheckPassword(&stored, kPassword));
  EXPECT_TRUE(SMSUserCheckPassword(&stored, "other"));
  EXPECT_FALSE(SMSUserCheckPassword(&stored, "OTHER"));
}

// A hash of the earlier scheme, taken of the lower-cased password.
std::string FoldedHash(std::string password) {
  // Fixed salt, 10 iterations, and the scheme tag without "-cs", so the result reads as a hash of
  // the earlier scheme.
  const std::string salt = "0123456789abcdef";
  // Lower-cased before hashing, which is why every letter case of the password matches this hash.
  for (char& c : password) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  unsigned char hash[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), 10, EVP_sha256(), sizeof hash, hash),
            1);
  return "pbkdf2-sha256$10$" + kel::HexEncode(salt) + "$" +
         kel::HexEncode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

// Accounts stored with a case-folded hash still log in in any letter case;
// the first successful login stores a hash of the password as typed, after
// which only that spelling matches. A password changed meanwhile is kept.
TEST_F(AccountsTest, CaseFoldedHashesVerifyAndAreUpgradedAtTheNextLogin) {
  SMSUserRecord old = Record("carol");
  std::string folded = FoldedHash("Mixed-Case9");
  strcpy(old.PasswordHash, folded.c_str());
  With(kReadWrite, [&](SMSUserHandle h) { ASSERT_TRUE(SMSAddUser(h, &old)); });
  auto stored_hash = [&] {
    SMSUserRecord r{};
    With(US_GENERIC_READ, [&](SMSUserHandle h) { EXPECT_TRUE(SMSFindUserRecord(h, "carol", &r)); });
    return std::string(r.PasswordHash);
  };
  // "Mixed-Case" lacks the final 9, so the check fails and the stored hash stays folded.
  EXPECT_FALSE(SMSUserCheckPassword(&old, "Mixed-Case"));
  EXPECT_EQ(stored_hash(), folded);  // a failed login changes nothing
  // Any letter case passes the folded hash, and success rewrites the stored record with a "-cs"
  // hash of the spelling typed.
  EXPECT_TRUE(SMSUserCheckPassword(&old, "MIXED-case9"));
  std::string upgraded = stored_hash();
  EXPECT_EQ(upgraded.rfind("pbkdf2-sha256-cs$", 0), 0u) << upgraded;
  SMSUserRecord now{};
  With(US_GENERIC_READ, [&](SMSUserHandle h) { ASSERT_TRUE(SMSFindUserRecord(h, "carol", &now)); });
  EXPECT_TRUE(SMSUserCheckPassword(&now, "MIXED-case9"));
  // After the upgrade only "MIXED-case9", the spelling of that login, matches, not even the
  // password as first set.
  EXPECT_FALSE(SMSUserCheckPassword(&now, "mixed-case9"));
  // A login with an older copy of the record (an SMPP session re-checking)
  // still matches but leaves the upgraded hash alone.
  EXPECT_TRUE(SMSUserCheckPassword(&old, "mixed-case9"));
  EXPECT_EQ(stored_hash(), upgraded);
  // Nor does it overwrite a password changed by the operator.
  SMSUserRecord changed = now;
  ASSERT_TRUE(SMSUserSetPassword(&changed, "brand-new"));
  // Adding under an existing name replaces the record, so this models an operator changing the
  // password.
  With(kReadWrite, [&](SMSUserHandle h) { ASSERT_TRUE(SMSAddUser(h, &changed)); });
  // The old copy still checks against its own folded hash, but the stored hash must stay the
  // operator's.
  EXPECT_TRUE(SMSUserCheckPassword(&old, "Mixed-Case9"));
  EXPECT_EQ(stored_hash(), std::string(changed.PasswordHash));
}

// Many accounts checking in turn are each answered from the cache after their
// first check; a wrong password, or a changed one, always pays the full hash.
TEST_F(AccountsTest, PasswordChecksOfManyAccountsAreRemembered) {
  // 2000 accounts hashed with one iteration each; three rounds of checks (6000 in all) must cost
  // exactly 2000 derivations and leave 2000 cache entries.
  constexpr int kAccounts = 2000;
  std::vector<SMSUserRecord> records;
  for (int i = 0; i < kAccounts; ++i) {
    std::string name = "user" + std::to_string(i);
    SMSUserRecord r = Record(name.c_str());
    // One iteration keeps the test fast; the cache does not care.
    std::string hash = password::Hash("pw" + std::to_string(i), 1);
    ASSERT_FALSE(hash.empty());
    strncpy(r.PasswordHash, hash.c_str(), sizeof r.PasswordHash - 1);
    records.push_back(r);
  }
  unsigned long start = internal::PasswordDerivations();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kAccounts; ++i)
      ASSERT_TRUE(SMSUserCheckPassword(&records[i], ("pw" + std::to_string(i)).c_str()));
  }
  EXPECT_EQ(internal::PasswordDerivations() - start, static_cast<unsigned long>(kAccounts));
  EXPECT_EQ(internal::PasswordCacheEntries(), static_cast<size_t>(kAccounts));

  struct Case {
    const char* what;
    std::function<void(SMSUserRecord&)> change;
    const char* password;
    bool match;
  } cases[] = {
      {"wrong password", [](SMSUserRecord&) {}, "pw1x", false},
      {"another account's password", [](SMSUserRecord&) {}, "pw2", false},
      {"changed password, old one given",
       [](SMSUserRecord& r) { ASSERT_TRUE(SMSUserSetPassword(&r, "new")); }, "pw1", false},
      {"changed password, new one given", [](SMSUserRecord&) {}, "new", true},
  };
  // The cases run in order on records[1]: the third changes its password, so the fourth's "new" is
  // checked against that changed hash, and each case costs one derivation.
  for (const Case& c : cases) {
    c.change(records[1]);
    unsigned long before = internal::PasswordDerivations();
    EXPECT_EQ(SMSUserCheckPassword(&records[1], c.password) != 0, c.match) << c.what;
    EXPECT_EQ(internal::PasswordDerivations() - before, 1u) << c.what;
  }
  // The changed password replaced the account's entry instead of adding one.
  EXPECT_EQ(internal::PasswordCacheEntries(), static_cast<size_t>(kAccounts));
  // "new" was derived and matched in the last case, so checking it again costs nothing.
  unsigned long before = internal::PasswordDerivations();
  EXPECT_TRUE(SMSUserCheckPassword(&records[1], "new"));
  EXPECT_EQ(internal::PasswordDerivations(), before);
}

// Accounts kept in a shared store (several gateways) are upgraded there.
std::map<std::string, SMSUserRecord>& SharedAccounts() {
  // Stands in for a shared store: records keyed by lower-cased name, with g_shared_generation
  // raised on each store and delete.
  static std::map<std::string, SMSUserRecord> accounts;
  return accounts;
}
int64_t g_shared_generation = 0;

TEST_F(AccountsTest, CaseFoldedHashInASharedStoreIsUpgradedThere) {
  // Four callbacks: report the generation, hand every record to a callback, store a record and
  // delete by name.
  static const USAccountBackend backend = {
      [](int64_t* generation) {
        *generation = g_shared_generation;
        return 1;
      },
      [](void (*each)(void*, const SMSUserRecord*), void* context, int64_t* generation) {
        for (const auto& [name, record] : SharedAccounts()) each(context, &record);
        *generation = g_shared_generation;
        return 1;
      },
      [](const SMSUserRecord* record, int replace) {
        std::string key = kel::ToLowerAscii(record->UserName);
        // With replace 0 an existing name is refused; with replace 1 the record is overwritten.
        if (!replace && SharedAccounts().count(key)) return 0;
        SharedAccounts()[key] = *record;
        ++g_shared_generation;
        return 1;
      },
      [](const char* name) {
        // Raises the generation even when no record was erased.
        ++g_shared_generation;
        return SharedAccounts().erase(kel::ToLowerAscii(name)) > 0 ? 1 : 0;
      },
  };
  UserStoreSetAccountBackend(&backend);
  SMSUserRecord old = Record("dave");
  std::string folded = FoldedHash("Shared-Pw1");
  strcpy(old.PasswordHash, folded.c_str());
  With(kReadWrite, [&](SMSUserHandle h) { ASSERT_TRUE(SMSAddUser(h, &old)); });
  EXPECT_TRUE(SMSUserCheckPassword(&old, "SHARED-pw1"));
  // Read straight from the map, so the upgraded hash proves the write went through the backend.
  std::string upgraded = SharedAccounts()["dave"].PasswordHash;
  UserStoreSetAccountBackend(nullptr);
  EXPECT_EQ(upgraded.rfind("pbkdf2-sha256-cs$", 0), 0u) << upgraded;
  SMSUserRecord now = SharedAccounts()["dave"];
  EXPECT_TRUE(SMSUserCheckPassword(&now, "SHARED-pw1"));
  EXPECT_FALSE(SMSUserCheckPassword(&now, "shared-pw1"));
}

TEST_F(AccountsTest, EmptyAndMalformedStoredPasswords) {
  SMSUserRecord r = Record("nopw");
  // An empty password stores an empty hash, which then matches only the empty password.
  ASSERT_TRUE(SMSUserSetPassword(&r, ""));
  EXPECT_STREQ(r.PasswordHash, "");
  EXPECT_TRUE(SMSUserCheckPassword(&r, ""));
  EXPECT_FALSE(SMSUserCheckPassword(&r, "x"));
  // Zero iterations, a very large iteration count, an unknown scheme and a salt that is not hex
  // must each refuse both "" and "x".
  const char* malformed[] = {
      "pbkdf2-sha256$0$00112233445566778899aabbccddeeff$"
      "00",
      "pbkdf2-sha256$99999999$00112233445566778899aabbccddeeff$"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
      "md5$1$ab$cd",
      "pbkdf2-sha256$1000$zz$00",
  };
  for (const char* stored : malformed) {
    strcpy(r.PasswordHash, stored);
    EXPECT_FALSE(SMSUserCheckPassword(&r, "")) << stored;
    EXPECT_FALSE(SMSUserCheckPassword(&r, "x")) << stored;
  }
  std::vector<std::string> lines = ErrorLines::Take();
  // Eight lines: two checks of each of the four malformed hashes, the first naming the account in
  // quotes.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[0].find("\"nopw\""), std::string::npos) << lines[0];
}

// Processes rewrite accounts over and over, every field derived from one
// counter, while another reads them: each record read must be whole.
TEST_F(AccountsTest, TwoProcessesNeverSeeATornRecord) {
  // Every field comes from i: the letter is 'a' + i % 26, the speed is i in decimal and WebOptions
  // is i % 256, so i = 27 gives 'b', "27" and 27.
  auto make = [](int i) {
    SMSUserRecord r{};
    strcpy(r.UserName, "torn");
    char letter = static_cast<char>('a' + i % 26);
    memset(r.FullName, letter, 100);
    memset(r.ForcedSenderAddress, letter, 20);
    memset(r.RestrictIPAddress, letter, 50);
    snprintf(r.ThrottleSpeed, sizeof r.ThrottleSpeed, "%d", i);
    r.MessageLimitPerDay = i;
    r.MessageLimitPerMonth = i;
    r.WebOptions = static_cast<uint8_t>(i % 256);
    return r;
  };
  // Recomputes every field from MessageLimitPerDay; a record mixing two writes fails at least one
  // comparison.
  auto whole = [](const SMSUserRecord& r) {
    int i = r.MessageLimitPerDay;
    char letter = static_cast<char>('a' + i % 26);
    return r.MessageLimitPerMonth == i && std::to_string(i) == r.ThrottleSpeed &&
           r.WebOptions == i % 256 && std::string(r.FullName) == std::string(100, letter) &&
           std::string(r.ForcedSenderAddress) == std::string(20, letter) &&
           std::string(r.RestrictIPAddress) == std::string(50, letter);
  };
  // Two writer processes, each rewriting its own account; this process reads.
  const char* kNames[] = {"torn", "other"};
  // Both accounts exist before the fork, so the reader's lookups can succeed from its first round.
  With(kReadWrite, [&](SMSUserHandle h) {
    for (const char* name : kNames) {
      SMSUserRecord r = make(0);
      strcpy(r.UserName, name);
      ASSERT_TRUE(SMSAddUser(h, &r));
    }
  });
  constexpr int kWrites = 300;
  std::vector<pid_t> writers;
  for (const char* name : kNames) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit and an exit code for the step that failed, skipping atexit
    // handlers and static destructors it inherited.
    if (pid == 0) {
      SMSUserHandle h = nullptr;
      if (!SMSOpenUserFile(&h, kReadWrite)) _exit(1);
      for (int i = 1; i <= kWrites; ++i) {
        SMSUserRecord r = make(i);
        strcpy(r.UserName, name);
        if (!SMSAddUser(h, &r)) _exit(2);
      }
      SMSCloseUserFile(h);
      _exit(0);
    }
    writers.push_back(pid);
  }
  std::set<int> seen[2];
  int torn = 0;
  // Reaps writers without blocking and zeroes each reaped pid; the round in which the last writer
  // is reaped still reads, so the final records are seen.
  for (size_t running = writers.size(); running > 0;) {
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid == 0 || waitpid(pid, &status, WNOHANG) != pid) continue;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      pid = 0;
      --running;
    }
    // A new handle each round, since a read handle keeps the snapshot it opened with.
    SMSUserHandle h = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&h, US_GENERIC_READ)) << UserStoreLastError();
    for (int n = 0; n < 2; ++n) {
      SMSUserRecord r;
      ASSERT_TRUE(SMSFindUserRecord(h, kNames[n], &r));
      if (!whole(r)) ++torn;
      seen[n].insert(r.MessageLimitPerDay);
    }
    SMSCloseUserFile(h);
  }
  EXPECT_EQ(torn, 0);
  // The final read came after both writers exited, so each account must show its last value, 300.
  for (int n = 0; n < 2; ++n) EXPECT_EQ(*seen[n].rbegin(), kWrites) << kNames[n];
  EXPECT_TRUE(ErrorLines::Take().empty());
}

TEST_F(AccountsTest, DamagedFileFailsCleanlyWithOneLine) {
  // A real file with enough accounts to span many pages, to cut short below.
  With(kReadWrite, [&](SMSUserHandle h) {
    // 300 accounts with 90-character full names push the file past 16384 bytes.
    for (int i = 0; i < 300; ++i) {
      SMSUserRecord r = Record(("user" + std::to_string(i)).c_str(), std::string(90, 'f').c_str());
      ASSERT_TRUE(SMSAddUser(h, &r));
    }
  });
  Restart();  // closes the file, folding the journal into it
  std::string good = Read(db_path());
  ASSERT_GT(good.size(), 16384u);

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", std::string(8192, '\x5a')},
      {"text file", "[RELAYCFG]\r\nthis is not a database\r\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 100)},
  };
  for (const Case& c : cases) {
    Restart();
    // Removes the journal and shared-memory files so the open sees only the content written below.
    unlink((db_path() + "-wal").c_str());
    unlink((db_path() + "-shm").c_str());
    Write(db_path(), c.content);
    // Drops earlier lines so exactly the open's own line is counted.
    ErrorLines::Take();
    SMSUserHandle h = nullptr;
    EXPECT_FALSE(SMSOpenUserFile(&h, US_GENERIC_READ)) << c.name;
    EXPECT_EQ(h, nullptr);
    std::vector<std::string> lines = ErrorLines::Take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(db_path()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("damaged or is not a database"), std::string::npos) << lines[0];
    // The same line is also kept as the last error.
    EXPECT_EQ(std::string(UserStoreLastError()), lines[0]);
  }
}

}  // namespace
}  // namespace userstore::testing
