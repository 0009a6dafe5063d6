// HTTP basic authentication against bcrypt hashes, checked through the system's libcrypt.
//
// bcrypt is slow on purpose (tens of milliseconds at the usual cost), so the outcome of a check is
// remembered: a scraper that sends the same credentials every few seconds pays for bcrypt once,
// and so does a client that repeats a wrong password (for kFailureMemory). The caches hold
// digests, never passwords. An unknown user runs bcrypt against a dummy hash of the cost most of
// the configured hashes have, so the answer time does not tell which user names exist; with
// hashes of mixed costs it does, for the users whose cost differs.
//
// Thread-safety: every member may be called from any thread; bcrypt runs one check at a time,
// so a flood of wrong passwords burns one core, not all of them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  // Quick: true when these exact credentials passed before (for the same stored hash), false
  // when they failed within kFailureMemory, empty when only a bcrypt run can tell.
  std::optional<bool> Remembered(const Credentials& credentials) const;
  // Slow: runs bcrypt (unless remembered) and remembers the outcome.
  bool Verify(const Credentials& credentials);

  // The most checks of each outcome remembered; a cache starts afresh when full.
  static constexpr std::size_t kCacheLimit = 1024;
  // How long a failed check is remembered.
  static constexpr std::chrono::seconds kFailureMemory{60};

 private:
  BasicAuth(std::map<std::string, std::string> users, std::string dummy_hash)
      : users_(std::move(users)), dummy_hash_(std::move(dummy_hash)) {}

  using Clock = std::chrono::steady_clock;

  // The digest of the user, the password and the stored hash (the dummy one for an unknown user).
  std::string CacheKey(const Credentials& credentials) const;
  void RememberFailure(std::string key);

  const std::map<std::string, std::string> users_;
  const std::string dummy_hash_;
  std::mutex bcrypt_mu_;  // one bcrypt run at a time
  mutable std::mutex cache_mu_;
  std::unordered_set<std::string> cache_;  // digests of credentials that passed
  std::unordered_map<std::string, Clock::time_point> failed_;  // digest -> forgotten at
};

}  // namespace qm::http
