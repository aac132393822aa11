// PBKDF2 password hashes and the cache of successful checks; see password.h.

#include "userstore/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text.h"
#include "userstore/internal.h"
#include "userstore/testing.h"

namespace userstore::password {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Memory the check cache may take: about 100,000 accounts of usual name length.
constexpr size_t kCacheBytes = 24u << 20;

struct Parsed {
  bool folded = false;  // the earlier scheme: a hash of the lower-cased password
  long iterations = 0;
  std::string salt;
  std::string hash;
};

std::optional<Parsed> Parse(std::string_view stored) {
  std::vector<std::string_view> parts = kel::Split(stored, "$");
  if (parts.size() != 4 || (parts[0] != kScheme && parts[0] != kFoldedScheme)) return std::nullopt;
  if (parts[1].empty() || parts[1].size() > 9) return std::nullopt;
  Parsed p;
  p.folded = parts[0] == kFoldedScheme;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return std::nullopt;
    p.iterations = p.iterations * 10 + (c - '0');
  }
  if (p.iterations < 1 || p.iterations > kMaxIterations) return std::nullopt;
  std::optional<std::string> salt = kel::HexDecode(parts[2]);
  std::optional<std::string> hash = kel::HexDecode(parts[3]);
  if (!salt || salt->size() < 8 || salt->size() > 64 || !hash || hash->size() != kHashBytes)
    return std::nullopt;
  p.salt = std::move(*salt);
  p.hash = std::move(*hash);
  return p;
}

// The text a scheme hashes: the password as given, or its lower-cased copy
// for the earlier scheme; wiped when it goes.
class SchemeText {
 public:
  SchemeText(std::string_view password, bool fold)
      : text_(fold ? kel::ToLowerAscii(password) : std::string(password)) {}
  ~SchemeText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  SchemeText(const SchemeText&) = delete;
  SchemeText& operator=(const SchemeText&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

bool Derive(const SchemeText& password, std::string_view salt, long iterations,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.text().data(), static_cast<int>(password.text().size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), kHashBytes, out) == 1;
}

// Remembers the last successful check of each account, least recently used
// first out, within a memory budget (see password.h). An entry holds two keyed
// digests: one of the stored form alone, which tells that the password was
// changed since, and one of (stored form, hashed text), which a later
// check must reproduce.
class CheckCache {
 public:
  bool Contains(std::string_view account, std::string_view stored, const SchemeText& password) {
    std::lock_guard lock(mu_);
    auto it = index_.find(std::string(account));
    if (it == index_.end()) return false;
    std::string stored_tag, digest;
    if (!DigestLocked(stored, nullptr, &stored_tag)) return false;
    if (it->second->stored_tag != stored_tag) {  // password changed: forget the old check
      EraseLocked(it);
      return false;
    }
    if (!DigestLocked(stored, &password, &digest) ||
        CRYPTO_memcmp(digest.data(), it->second->digest.data(), digest.size()) != 0)
      return false;
    lru_.splice(lru_.begin(), lru_, it->second);
    return true;
  }

  void Add(std::string_view account, std::string_view stored, const SchemeText& password) {
    std::lock_guard lock(mu_);
    Entry e{std::string(account), {}, {}};
    if (!DigestLocked(stored, nullptr, &e.stored_tag) ||
        !DigestLocked(stored, &password, &e.digest))
      return;
    if (auto it = index_.find(e.account); it != index_.end()) EraseLocked(it);
    bytes_ += Cost(e);
    lru_.push_front(std::move(e));
    index_.emplace(lru_.front().account, lru_.begin());
    while (bytes_ > kCacheBytes && !lru_.empty()) EraseLocked(index_.find(lru_.back().account));
  }

  void Clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    lru_.clear();
    bytes_ = 0;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return lru_.size();
  }

 private:
  struct Entry {
    std::string account;
    std::string stored_tag;
    std::string digest;
  };
  using Lru = std::list<Entry>;

  // Heap bytes an entry takes, counted generously (the name twice, list and
  // hash nodes, string headers).
  static size_t Cost(const Entry& e) { return 2 * e.account.size() + 2 * kHashBytes + 192; }

  void EraseLocked(std::unordered_map<std::string, Lru::iterator>::iterator it) {
    bytes_ -= Cost(*it->second);
    lru_.erase(it->second);
    index_.erase(it);
  }

  // HMAC under the process key of the stored form, followed by a NUL and the
  // hashed text when one is given.
  bool DigestLocked(std::string_view stored, const SchemeText* password, std::string* out) {
    if (!keyed_) {
      if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) return false;
      keyed_ = true;
    }
    std::string message(stored);
    if (password != nullptr) {
      message.push_back('\0');
      message += password->text();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    bool ok = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), md,
                   &md_len) != nullptr;
    OPENSSL_cleanse(message.data(), message.size());
    if (ok) out->assign(reinterpret_cast<const char*>(md), md_len);
    return ok;
  }

  std::mutex mu_;
  std::array<unsigned char, 32> key_{};  // guarded by mu_
  bool keyed_ = false;                   // guarded by mu_
  Lru lru_;                              // guarded by mu_; most recently used first
  std::unordered_map<std::string, Lru::iterator> index_;  // guarded by mu_; by account
  size_t bytes_ = 0;                                      // guarded by mu_; sum of Cost()
};

std::atomic<unsigned long> derivations{0};

CheckCache& Cache() {
  static auto* cache = new CheckCache;  // lives as long as the process
  return *cache;
}

}  // namespace

std::string Hash(std::string_view password, int iterations) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    internal::ReportError("user store: the random source failed; password not set");
    return std::string();
  }
  SchemeText text(password, false);
  unsigned char hash[kHashBytes];
  std::string_view salt_view(reinterpret_cast<const char*>(salt), sizeof salt);
  if (!Derive(text, salt_view, iterations, hash)) {
    internal::ReportError("user store: password hashing failed; password not set");
    return std::string();
  }
  std::string out(kScheme);
  out.append(1, '$').append(std::to_string(iterations)).append(1, '$');
  out.append(kel::HexEncode(salt_view)).append(1, '$');
  out.append(kel::HexEncode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash)));
  OPENSSL_cleanse(hash, sizeof hash);
  return out;
}

Verdict Check(std::string_view account, std::string_view stored, std::string_view password) {
  if (stored.empty()) return password.empty() ? Verdict::kMatch : Verdict::kMismatch;
  std::optional<Parsed> parsed = Parse(stored);
  if (!parsed) return Verdict::kMalformed;
  SchemeText text(password, parsed->folded);
  if (Cache().Contains(account, stored, text)) return Verdict::kMatch;
  derivations.fetch_add(1, std::memory_order_relaxed);
  unsigned char hash[kHashBytes];
  if (!Derive(text, parsed->salt, parsed->iterations, hash)) return Verdict::kMismatch;
  bool match = CRYPTO_memcmp(hash, parsed->hash.data(), kHashBytes) == 0;
  OPENSSL_cleanse(hash, sizeof hash);
  if (!match) return Verdict::kMismatch;
  Cache().Add(account, stored, text);
  return Verdict::kMatch;
}

bool LooksLikeHash(std::string_view stored) { return stored.empty() || Parse(stored).has_value(); }

bool NeedsUpgrade(std::string_view stored) {
  std::optional<Parsed> parsed = Parse(stored);
  return parsed && parsed->folded;
}

}  // namespace userstore::password

namespace userstore::internal {
void ResetPasswordCache() { password::Cache().Clear(); }
unsigned long PasswordDerivations() { return password::derivations.load(); }
size_t PasswordCacheEntries() { return password::Cache().Size(); }
}  // namespace userstore::internal
