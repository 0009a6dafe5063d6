/*
 * Checks HTTP basic credentials against a fixed table of bcrypt hashes. A header value is first
 * split into name and password; Verify then looks for a remembered success or recent failure, and
 * runs bcrypt only when neither is found. Both memories are keyed by a digest that covers the
 * stored hash as well as the credentials. One mutex serialises bcrypt and another guards the two
 * memories; they are never held together, so a slow check does not hold up remembered answers.
 */
#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "error/os_error.h"
#include "text/ascii_case.h"

namespace qm::http {
namespace {

std::optional<std::string> DecodeBase64(std::string_view text) {
  // A non-empty multiple of four means at least four characters, which the look at the last two
  // below relies on. The upper bound also keeps the size within an int for OpenSSL.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 16 * 1024) return std::nullopt;
  // Checked here because EVP_DecodeBlock itself tolerates white space around the text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' may stand last, or second to last if another follows: "QQ==" passes, "QQ=A" does not.
    const bool padding =
        c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  // Four characters make three bytes: "QUI=" decodes to n = 3 with one pad, which leaves the two
  // bytes "AB".
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts padding as zero bytes.
  const std::size_t pad = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n) - pad);
}

// bcrypt of phrase with the settings of hash; empty when libcrypt refuses either.
std::optional<std::string> Bcrypt(const std::string& phrase, const std::string& hash) {
  // make_unique also zeroes the structure, which libcrypt requires before its first use.
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not on the stack
  const char* out = ::crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  // A result starting with '*' is libcrypt's failure token, never a hash.
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

// The two cost digits follow the four-character prefix: "$2b$12$..." gives 1 * 10 + 2 = 12. The
// hash must have at least six characters, which Create checks before calling.
int Cost(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be compared
// first. Its time does not depend on where the contents differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  const std::size_t space = v.find(' ');
  if (space == std::string_view::npos || !EqualsIgnoringAsciiCase(v.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  v.remove_prefix(space + 1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  std::optional<std::string> decoded = DecodeBase64(v);
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold colons but a user name cannot: "ann:a:b" gives
  // "ann" and "a:b". Either part may be empty.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Result<std::shared_ptr<BasicAuth>> BasicAuth::Create(std::map<std::string, std::string> users) {
  // The cost most users have (the higher one on a tie), as Go's exporter toolkit picks it.
  std::map<int, int> users_by_cost;
  for (const auto& [user, hash] : users) {
    if (hash.size() < 7) return Error("basic auth user " + user + ": not a bcrypt hash");
    ++users_by_cost[Cost(hash)];
  }
  // Stays 10 when there are no users at all.
  int cost = 10;
  int most = 0;
  for (const auto& [each, count] : users_by_cost) {
    // The map runs from low to high cost, so >= lets the later, higher cost win a tie: two users
    // at 10 and two at 12 give 12.
    if (count >= most) cost = each, most = count;
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // No random bytes given: libcrypt takes them from the system.
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt.data(),
                         static_cast<int>(salt.size())) == nullptr) {
    return Error(std::string("cannot make a bcrypt salt: ") + ErrnoMessage(errno));
  }
  // The salt string carries the prefix and cost, so the result is a full hash that Verify can use
  // just like a stored one.
  std::optional<std::string> dummy = Bcrypt("not a password anyone sends", salt.data());
  if (!dummy) return Error("libcrypt has no bcrypt");
  for (const auto& [user, hash] : users) {
    // A hash libcrypt refuses would refuse its user for ever: say so at start-up.
    if (::crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK) {
      return Error("basic auth user " + user + ": libcrypt does not accept its bcrypt hash");
    }
  }
  // The constructor is private, so make_shared could not reach it. The users are moved only now,
  // after the last loop over them.
  return std::shared_ptr<BasicAuth>(new BasicAuth(std::move(users), std::move(*dummy)));
}

// An unknown user gets a key too, built with the dummy hash, so failures for such names can be
// remembered as well.
std::string BasicAuth::CacheKey(const Credentials& credentials) const {
  auto it = users_.find(credentials.user);
  const std::string& hash = it == users_.end() ? dummy_hash_ : it->second;
  // Each part with its length first, so that no two different triples share an input.
  std::string input;
  for (const std::string* part : {&credentials.user, &credentials.password, &hash}) {
    // Without the sizes, user "ab" with password "c" and user "a" with password "bc" would give
    // the same input.
    const std::uint64_t size = part->size();
    input.append(reinterpret_cast<const char*>(&size), sizeof size);
    input += *part;
  }
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  // The buffer holds the password in clear; OPENSSL_cleanse is a wipe that the optimiser does not
  // drop.
  OPENSSL_cleanse(input.data(), input.size());
  return digest;
}

// True for a remembered success, false for a failure that has not yet expired, empty when bcrypt
// has to decide. An expired failure is ignored here but not erased, as this method only reads.
std::optional<bool> BasicAuth::Remembered(const Credentials& credentials) const {
  const std::string key = CacheKey(credentials);
  std::lock_guard lock(cache_mu_);
  if (cache_.count(key) != 0) return true;
  auto failed = failed_.find(key);
  if (failed != failed_.end() && Clock::now() < failed->second) return false;
  return std::nullopt;
}

void BasicAuth::RememberFailure(std::string key) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(cache_mu_);
  // Expired entries go first; if that frees nothing, all go, so the map cannot outgrow
  // kCacheLimit. A forgotten failure costs only another bcrypt run.
  if (failed_.size() >= kCacheLimit) {
    std::erase_if(failed_, [now](const auto& entry) { return entry.second <= now; });
    if (failed_.size() >= kCacheLimit) failed_.clear();
  }
  failed_[std::move(key)] = now + kFailureMemory;
}

bool BasicAuth::Verify(const Credentials& credentials) {
  if (std::optional<bool> known = Remembered(credentials)) return *known;
  auto it = users_.find(credentials.user);
  const bool known = it != users_.end();
  const std::string& hash = known ? it->second : dummy_hash_;
  // libcrypt reads the password up to its first NUL byte; such a password can never be right.
  const bool clean = credentials.password.find('\0') == std::string::npos;
  std::optional<std::string> computed;
  {
    // Held for the bcrypt run alone. Two threads with the same new credentials may both get here;
    // the second insert into the set then changes nothing.
    std::lock_guard lock(bcrypt_mu_);
    computed = Bcrypt(credentials.password, hash);
  }
  const bool match = computed && ConstantTimeEquals(*computed, hash);
  // A match alone is not enough: for an unknown user it would only mean that the password fits the
  // dummy hash. Both other tests wait until bcrypt has run, so those refusals cost the same time.
  if (!known || !clean || !match) {
    RememberFailure(CacheKey(credentials));
    return false;
  }
  std::string key = CacheKey(credentials);
  std::lock_guard lock(cache_mu_);
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.insert(std::move(key));
  return true;
}

}  // namespace qm::http
