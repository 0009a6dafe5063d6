// Basic auth: reading the Authorization header, bcrypt checks through libcrypt, the cache of
// successful checks.
#include "http/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace qm::http {
namespace {

// A bcrypt hash with the given prefix at the smallest cost, so tests stay quick.
std::string Hash(const std::string& password, const std::string& prefix = "$2b$") {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return a
  // string. With no random bytes passed in, libcrypt draws the salt itself, so hashing one
  // password twice gives different hashes.
  EXPECT_NE(::crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt.data(), salt.size()), nullptr);
  // The salt is generated as $2b$ whatever the caller wants, then its first four characters are
  // swapped for the prefix: "$2b$04$..." with "$2y$" becomes "$2y$04$...".
  const std::string setting = prefix + std::string(salt.data()).substr(4);
  // make_unique zeroes the structure, which crypt_rn expects before its first use. The result
  // points into it, and the conversion to std::string copies the text before the structure is
  // freed.
  auto data = std::make_unique<crypt_data>();
  return ::crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
}

// A header of nullopt means the request had none; a want of nullopt means the header must be
// refused. A pair of empty strings is still a success.
struct ParseCase {
  std::string name;
  std::optional<std::string> header;
  std::optional<std::pair<std::string, std::string>> want;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseBasicAuthorizationTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBasicAuthorizationTest, ReadsUserAndPassword) {
  const ParseCase& c = GetParam();
  std::optional<std::string_view> header;
  // The view borrows from the test parameter, which outlives the call.
  if (c.header) header = *c.header;
  const std::optional<Credentials> got = ParseBasicAuthorization(header);
  // Must be fatal: the comparisons below dereference c.want on the strength of got having a value.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_EQ(got->user, c.want->first);
    EXPECT_EQ(got->password, c.want->second);
  }
}

// The first colon ends the user name and later ones belong to the password, so ColonInPassword
// yields "u" and "p:w:". CutShort has 11 characters, which is not a whole number of base64 groups
// of four.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseBasicAuthorizationTest,
    ::testing::Values(ParseCase{"Plain", "Basic dXNlcjpwYXNz", std::pair{"user", "pass"}},
                      ParseCase{"SchemeInAnyCase", "bAsIc dXNlcjpwYXNz", std::pair{"user", "pass"}},
                      ParseCase{"ExtraBlanks", "Basic   dXNlcjpwYXNz  ", std::pair{"user", "pass"}},
                      ParseCase{"ColonInPassword", "Basic dTpwOnc6", std::pair{"u", "p:w:"}},
                      ParseCase{"EmptyUserAndPassword", "Basic Og==", std::pair{"", ""}},
                      ParseCase{"OnePaddingCharacter", "Basic YWI6Y2Q=", std::pair{"ab", "cd"}},
                      ParseCase{"Missing", std::nullopt, std::nullopt},
                      ParseCase{"OtherScheme", "Bearer dXNlcjpwYXNz", std::nullopt},
                      ParseCase{"SchemeAlone", "Basic", std::nullopt},
                      ParseCase{"NoColon", "Basic dXNlcg==", std::nullopt},
                      ParseCase{"NotBase64", "Basic dXN!cjpwYXNz", std::nullopt},
                      ParseCase{"CutShort", "Basic dXNlcjpwYXN", std::nullopt},
                      ParseCase{"PaddingInTheMiddle", "Basic dX==cjpwYXNz", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

class BasicAuthTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts with a new BasicAuth that remembers no checks. alice
  // and carol share a password but have different hashes, which the test of remembered results
  // relies on.
  void SetUp() override {
    auto auth = BasicAuth::Create({{"alice", Hash("wonderland")},
                                   {"bob", Hash("builder", "$2y$")},
                                   {"carol", Hash("wonderland", "$2a$")}});
    ASSERT_TRUE(auth.ok()) << auth.error().message();
    auth_ = auth.value();
  }
  std::shared_ptr<BasicAuth> auth_;
};

TEST_F(BasicAuthTest, RightPasswordsPassAndEverythingElseFails) {
  struct Case {
    Credentials credentials;
    bool ok;
  };
  // One instance serves the rows in order, so alice's pass in the first row must not leak into her
  // later failures. The NUL row passes its length, 10 letters + NUL + x = 12, because a plain C
  // string would end at the NUL and become the right password.
  const std::vector<Case> cases = {
      {{"alice", "wonderland"}, true},
      {{"bob", "builder"}, true},
      {{"carol", "wonderland"}, true},
      {{"alice", "builder"}, false},
      {{"alice", "Wonderland"}, false},
      {{"alice", ""}, false},
      {{"Alice", "wonderland"}, false},
      {{"mallory", "wonderland"}, false},
      {{"", ""}, false},
      // libcrypt stops at a NUL byte: what follows it must not be ignored.
      {{"alice", std::string("wonderland\0x", 12)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth_->Verify(c.credentials), c.ok)
        << c.credentials.user << ":" << c.credentials.password;
  }
}

// Both outcomes are remembered under the same key: user, password and the stored hash.
TEST_F(BasicAuthTest, RemembersPassesAndRecentFailures) {
  const Credentials right{"alice", "wonderland"};
  const Credentials wrong{"alice", "nope"};
  const Credentials stranger{"mallory", "wonderland"};
  // Remembered has three answers: true or false for a known outcome, nullopt when there is none.
  // Asking must not run or store a check, or the second nullopt for the right password would not
  // hold.
  EXPECT_EQ(auth_->Remembered(right), std::nullopt);
  EXPECT_FALSE(auth_->Verify(wrong));
  EXPECT_EQ(auth_->Remembered(wrong), false);
  EXPECT_EQ(auth_->Remembered(right), std::nullopt) << "a failure covered another password";
  EXPECT_TRUE(auth_->Verify(right));
  EXPECT_EQ(auth_->Remembered(right), true);
  EXPECT_FALSE(auth_->Verify(stranger));
  EXPECT_EQ(auth_->Remembered(stranger), false);
  // Same password, another user whose hash differs: not covered by alice's entry.
  EXPECT_EQ(auth_->Remembered({"carol", "wonderland"}), std::nullopt);
}

TEST(BasicAuthCreateTest, HashesLibcryptRefusesStopCreation) {
  // The 53 characters have the length of a bcrypt salt and digest, 22 + 31, so it is the
  // characters that are wrong and not the size: '!' is outside bcrypt's alphabet.
  auto auth = BasicAuth::Create({{"alice", "$2b$04$" + std::string(53, '!')}});
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().message(),
            "basic auth user alice: libcrypt does not accept its bcrypt hash");
}

}  // namespace
}  // namespace qm::http
