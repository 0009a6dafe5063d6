// HTTP basic authentication against bcrypt hashes, checked through the system's libcrypt.
//
// bcrypt is slow on purpose (tens of milliseconds at the usual cost), so a check that succeeded
// is remembered: a scraper that sends the same credentials every few seconds pays for bcrypt
// once. The cache holds digests, never passwords. An unknown user runs bcrypt against a dummy
// hash of the same cost, so the answer time does not tell which user names exist.
//
// Thread-safety: every member may be called from any thread; bcrypt runs one check at a time,
// so a flood of wrong passwords burns one core, not all of them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error/error.h"

namespace qm::http {

struct Credentials {
  std::string user;
  std::string password;
};

// The user and password of an Authorization header value "Basic <base64 of user:password>";
// empty for a missing header, another scheme or a malformed value.
std::optional<Credentials> ParseBasicAuthorization(std::optional<std::string_view> value);

class BasicAuth {
 public:
  // users maps each user name to its bcrypt hash. Runs bcrypt once to make the dummy hash.
  static Result<std::shared_ptr<BasicAuth>> Create(std::map<std::string, std::string> users);

  // Quick: these exact credentials passed before (for the same stored hash).
  bool Cached(const Credentials& credentials) const;
  // Slow: runs bcrypt (unless cached) and remembers a success.
  bool Verify(const Credentials& credentials);

  // The most successful checks remembered; the cache starts afresh when full.
  static constexpr std::size_t kCacheLimit = 1024;

 private:
  BasicAuth(std::map<std::string, std::string> users, std::string dummy_hash)
      : users_(std::move(users)), dummy_hash_(std::move(dummy_hash)) {}

  std::optional<std::string> CacheKey(const Credentials& credentials) const;

  const std::map<std::string, std::string> users_;
  const std::string dummy_hash_;
  std::mutex bcrypt_mu_;  // one bcrypt run at a time
  mutable std::mutex cache_mu_;
  std::unordered_set<std::string> cache_;  // SHA-256 digests of user, password and stored hash
};

}  // namespace qm::http
