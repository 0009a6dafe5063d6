// Strict decoding of the web configuration file: what each key sets, and every refused file
// naming its key and line.
#include "config/web_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::config {
namespace {

// A well-formed bcrypt hash of 60 characters: the variant "$2y$", the cost "10", a "$" and 53
// characters of salt and digest. The shape tests at the end cut it at fixed positions, so a
// replacement must keep this layout.
const std::string kHash = "$2y$10$X0h1gDsPszWURQaxFh.zoubFi6DXncSjhoQNJgRrnGs7EsimhC7zG";

TEST(WebConfigTest, EmptyFileServesPlainHttpWithoutAuth) {
  // Four ways to say nothing: no bytes, only a comment, an explicit null document and a section
  // key without a value. The last must count as an absent section. Were it taken for an empty one,
  // it would be refused for lacking its certificate and key files.
  for (const char* text : {"", "# only a comment\n", "~\n", "tls_server_config:\n"}) {
    Result<WebConfig> got = DecodeWebConfig(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got.value().tls.has_value()) << text;
    EXPECT_TRUE(got.value().basic_auth_users.empty());
    EXPECT_TRUE(got.value().headers.empty());
  }
}

TEST(WebConfigTest, EveryKeyOfAFullFile) {
  const std::string yaml =
      "tls_server_config:\n"
      "  cert_file: /etc/q/cert.pem\n"
      "  key_file: /etc/q/key.pem\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: /etc/q/ca.pem\n"
      "  client_allowed_sans: [scraper.example, 10.0.0.7]\n"
      "  min_version: TLS13\n"
      "  max_version: TLS13\n"
      "  cipher_suites:\n"
      "    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
      "    - TLS_AES_128_GCM_SHA256\n"
      "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
      "  prefer_server_cipher_suites: no\n"
      "http_server_config:\n"
      "  http2: false\n"
      "  headers:\n"
      "    X-Frame-Options: SAMEORIGIN\n"
      "    Strict-Transport-Security: max-age=31536000\n"
      "    X-XSS-Protection: ''\n"
      "basic_auth_users:\n"
      "  prometheus: " +
      kHash +
      "\n"
      "  '123': \"" +
      kHash + "\"\n";
  Result<WebConfig> got = DecodeWebConfig(yaml);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const WebConfig& c = got.value();
  // Must hold before the checks below reach through the optional.
  ASSERT_TRUE(c.tls.has_value());
  EXPECT_EQ(c.tls->cert_file, "/etc/q/cert.pem");
  EXPECT_EQ(c.tls->key_file, "/etc/q/key.pem");
  EXPECT_EQ(c.tls->client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(c.tls->client_ca_file, "/etc/q/ca.pem");
  // The extra parentheses keep the commas of the braced list from being taken as separate macro
  // arguments.
  EXPECT_EQ(c.tls->client_allowed_sans, (std::vector<std::string>{"scraper.example", "10.0.0.7"}));
  EXPECT_EQ(c.tls->min_version, TlsVersion::kTls13);
  EXPECT_EQ(c.tls->max_version, TlsVersion::kTls13);
  // TLS 1.3 suites are always on and have no place in the TLS 1.2 list.
  EXPECT_EQ(c.tls->cipher_suites, (std::vector<std::string>{"ECDHE-RSA-AES256-GCM-SHA384",
                                                            "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  EXPECT_FALSE(c.tls->prefer_server_cipher_suites);
  // In the fixed order of the allowed headers; a blank value sends nothing.
  EXPECT_EQ(c.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Strict-Transport-Security", "max-age=31536000"},
                           {"X-Frame-Options", "SAMEORIGIN"}}));
  // The result is a map, so the order of the users in the file plays no part. Two users may share
  // one hash.
  EXPECT_EQ(c.basic_auth_users,
            (std::map<std::string, std::string>{{"prometheus", kHash}, {"123", kHash}}));
}

TEST(WebConfigTest, DefaultsOfTheTlsSection) {
  // The smallest section that is accepted: the two files are given and each other key is left to
  // its default.
  Result<WebConfig> got = DecodeWebConfig("tls_server_config:\n  cert_file: c\n  key_file: k\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const TlsServerConfig& tls = *got.value().tls;
  EXPECT_EQ(tls.min_version, TlsVersion::kTls12);
  EXPECT_EQ(tls.max_version, TlsVersion::kTls13);
  EXPECT_EQ(tls.client_auth, ClientAuth::kNoClientCert);
  EXPECT_TRUE(tls.prefer_server_cipher_suites);
  // An empty list means that the file named no suites, not that none is allowed to be used by
  // choice of the operator.
  EXPECT_TRUE(tls.cipher_suites.empty());
}

// One refused file. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores. The error is the complete expected message.
struct RefusedCase {
  std::string name;
  std::string yaml;
  std::string error;
};

// GoogleTest finds this overload through the type's namespace. Without it a failure would show the
// raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Names each instance after its case, where the default would be a running number that shifts when
// a case is inserted.
std::string CaseName(const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; }

class WebConfigRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// The whole message is compared, so a wrong line number fails the case just as a wrong key name
// does.
TEST_P(WebConfigRefusedTest, NamesTheKeyAndLine) {
  Result<WebConfig> got = DecodeWebConfig(GetParam().yaml);
  // The error is read only after this has shown that there is one.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), GetParam().error);
}

const std::string kTls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";

INSTANTIATE_TEST_SUITE_P(
    Files, WebConfigRefusedTest,
    ::testing::Values(
        RefusedCase{"UnknownTopLevelKey", "tls_config:\n  cert_file: c\n",
                    "line 1: unknown key \"tls_config\""},
        RefusedCase{"KeyInWrongLetterCase", "Basic_Auth_Users: {}\n",
                    "line 1: unknown key \"Basic_Auth_Users\""},
        RefusedCase{"UnknownTlsKey", kTls + "  cert: inline\n",
                    "line 4: unknown key \"cert\" in tls_server_config"},
        RefusedCase{"WrongBooleanType", kTls + "  prefer_server_cipher_suites: maybe\n",
                    "line 4: tls_server_config.prefer_server_cipher_suites must be true or false, "
                    "not \"maybe\""},
        RefusedCase{"QuotedBoolean", kTls + "  prefer_server_cipher_suites: 'true'\n",
                    "line 4: tls_server_config.prefer_server_cipher_suites must be true or false, "
                    "not \"true\""},
        RefusedCase{"TextGivenAMapping", "tls_server_config:\n  cert_file: {a: b}\n  key_file: k\n",
                    "line 2: tls_server_config.cert_file must be a text, not a mapping"},
        RefusedCase{"SectionGivenAList", "http_server_config: [a]\n",
                    "line 1: http_server_config must be a mapping, not a list"},
        RefusedCase{"TopLevelList", "- a\n", "line 1: the file must be a mapping, not a list"},
        RefusedCase{"CipherSuitesNotAList", kTls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
                    "line 4: tls_server_config.cipher_suites must be a list, not "
                    "\"TLS_AES_128_GCM_SHA256\""},
        RefusedCase{"UnknownCipherSuite",
                    kTls + "  cipher_suites:\n    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
                           "    - TLS_RSA_WITH_RC4_128_SHA\n",
                    "line 6: tls_server_config.cipher_suites names the unknown cipher suite "
                    "\"TLS_RSA_WITH_RC4_128_SHA\""},
        RefusedCase{"UnknownClientAuthType", kTls + "  client_auth_type: RequireClientCert\n",
                    "line 4: tls_server_config.client_auth_type has the unknown value "
                    "\"RequireClientCert\" (one of NoClientCert, RequestClientCert, "
                    "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
        RefusedCase{"UnknownVersion", kTls + "  min_version: TLS1.2\n",
                    "line 4: tls_server_config.min_version has the unknown value \"TLS1.2\" (one "
                    "of TLS10, TLS11, TLS12, TLS13)"},
        RefusedCase{"KeyGivenTwice", kTls + "  cert_file: d\n",
                    "line 4: key \"cert_file\" in tls_server_config is given twice"},
        RefusedCase{"CertificateWithoutKey", "tls_server_config:\n  cert_file: c\n",
                    "line 2: tls_server_config needs key_file"},
        RefusedCase{"ClientCaWithoutClientAuth", kTls + "  client_ca_file: ca\n",
                    "line 2: tls_server_config: client_ca_file is set but client_auth_type does "
                    "not ask for a client certificate"},
        RefusedCase{"VerificationWithoutClientCa",
                    kTls + "  client_auth_type: RequireAndVerifyClientCert\n",
                    "line 2: tls_server_config: client_auth_type RequireAndVerifyClientCert needs "
                    "client_ca_file to verify client certificates against"},
        RefusedCase{"AllowedSansWithoutRequiredCertificate",
                    kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca\n"
                           "  client_allowed_sans: [x]\n",
                    "line 2: tls_server_config: client_allowed_sans needs client_auth_type "
                    "RequireAnyClientCert or RequireAndVerifyClientCert, which require a "
                    "certificate to match"},
        RefusedCase{"MinimumAboveMaximum", kTls + "  min_version: TLS13\n  max_version: TLS12\n",
                    "line 2: tls_server_config: min_version is above max_version"},
        RefusedCase{"UnknownHeader", "http_server_config:\n  headers:\n    Server: x\n",
                    "line 3: unknown key \"Server\" in http_server_config.headers"},
        RefusedCase{"FrameOptionsValue",
                    "http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n",
                    "line 3: http_server_config.headers.X-Frame-Options can only be deny or "
                    "sameorigin, not \"allow-from x\""},
        RefusedCase{"ContentTypeOptionsValue",
                    "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
                    "line 3: http_server_config.headers.X-Content-Type-Options can only be "
                    "nosniff, not \"sniff\""},
        RefusedCase{
            "HeaderLineBreak",
            "http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nX: y\"\n",
            "line 3: http_server_config.headers.Content-Security-Policy holds a control "
            "character"},
        RefusedCase{"PlainPassword", "basic_auth_users:\n  alice: secret\n",
                    "line 2: basic_auth_users.alice is not a bcrypt hash (one that starts with "
                    "$2a$, $2b$ or $2y$)"},
        RefusedCase{"Md5CryptHash", "basic_auth_users:\n  alice: $1$abc$0123456789abcdef\n",
                    "line 2: basic_auth_users.alice is not a bcrypt hash (one that starts with "
                    "$2a$, $2b$ or $2y$)"},
        RefusedCase{"UserWithColon", "basic_auth_users:\n  'a:b': " + kHash + "\n",
                    "line 2: basic_auth_users.a:b: a user name cannot hold a colon, basic auth "
                    "could never send it"},
        RefusedCase{"EveryFaultAtOnce", "basic_auth_users:\n  alice: x\nrate_limit: {}\n",
                    "line 2: basic_auth_users.alice is not a bcrypt hash (one that starts with "
                    "$2a$, $2b$ or $2y$); line 3: unknown key \"rate_limit\""},
        RefusedCase{"SyntaxError", "tls_server_config:\n  cert_file: [c\n",
                    "yaml: line 2: end of sequence flow not found"}),
    CaseName);

// Starts from an accepted hash and changes one part at a time, so each refusal has a single cause.
TEST(BcryptShapeTest, AcceptsOnlyBcryptHashes) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  // The first six characters are the variant and the cost, "$2y$10", so the tail from position 6
  // begins with the "$" that follows them. Putting another six-character start in front keeps the
  // length at 60. Costs 04 and 31 are the two ends of the accepted range.
  EXPECT_TRUE(IsBcryptHash("$2b$04" + kHash.substr(6)));
  EXPECT_TRUE(IsBcryptHash("$2a$31" + kHash.substr(6)));
  EXPECT_FALSE(IsBcryptHash("$2x$10" + kHash.substr(6)));  // the flawed old variant
  EXPECT_FALSE(IsBcryptHash("$2b$03" + kHash.substr(6)));  // below the smallest cost
  // One above the largest cost, as 03 is one below the smallest.
  EXPECT_FALSE(IsBcryptHash("$2b$32" + kHash.substr(6)));
  // One character short; otherwise nothing is changed.
  EXPECT_FALSE(IsBcryptHash(kHash.substr(0, 59)));
  // The length is right again, but "!" is not in the alphabet of bcrypt's encoding, so the
  // characters must be checked as well as their number.
  EXPECT_FALSE(IsBcryptHash(kHash.substr(0, 59) + "!"));
}

}  // namespace
}  // namespace qm::config
