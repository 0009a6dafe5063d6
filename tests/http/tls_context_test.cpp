// The server's TLS context: building it from files, the client-certificate modes, allowed SANs,
// protocol versions, and reloading renewed files while keeping the last good context.
#include "http/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "http/pki.h"

namespace qm::http {
namespace {

using qm::testing::TestPki;

// The files of these tests are the test's own, small and regular: read as they are.
Result<std::string> ReadWhole(const std::string& path) {
  // Opened in binary mode so that the bytes arrive unchanged.
  std::ifstream in(path, std::ios::binary);
  // The wording is part of the tests: the missing-file cases expect this text after "load
  // certificate: " or "load key: ".
  if (!in) return Error("open " + path + ": no such file or directory");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ClientSide {
  std::string ca;    // the CA the client trusts; empty: trusts nothing, checks nothing
  std::string cert;  // a client certificate, empty for none
  std::string key;
  int max_version = 0;  // 0: the library's highest
};

// A client without a certificate of its own; a test that needs one fills in cert and key
// afterwards.
ClientSide Trusting(const std::string& ca, int max_version = 0) {
  ClientSide side;
  side.ca = ca;
  side.max_version = max_version;
  return side;
}

struct Handshake {
  bool ok = false;
  std::string server_cn;  // the common name of the certificate the server sent
};

// The buffer starts zeroed, so a certificate without a common name gives an empty string, and a
// name longer than 255 bytes is cut.
std::string CommonName(X509* cert) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
  return text;
}

// A whole handshake between the server context and a client, in memory through a BIO pair.
Handshake Shake(boost::asio::ssl::context& server_ctx, const ClientSide& side) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()),
                                                               SSL_CTX_free);
  if (!side.ca.empty()) {
    SSL_CTX_load_verify_locations(client_ctx.get(), side.ca.c_str(), nullptr);
    // An OpenSSL client does not reject an unverified server by default, so loading the CA alone
    // would not make a wrong issuer fail the handshake.
    SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!side.cert.empty()) {
    SSL_CTX_use_certificate_file(client_ctx.get(), side.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(client_ctx.get(), side.key.c_str(), SSL_FILETYPE_PEM);
  }
  if (side.max_version != 0) SSL_CTX_set_max_proto_version(client_ctx.get(), side.max_version);
  SSL* server = SSL_new(server_ctx.native_handle());
  SSL* client = SSL_new(client_ctx.get());
  BIO* server_bio = nullptr;
  BIO* client_bio = nullptr;
  BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
  // From here each SSL owns its BIO. One BIO serves for both reading and writing, and SSL_free
  // releases it, so the BIOs are not freed separately.
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  bool server_done = false;
  bool client_done = false;
  bool failed = false;
  // Each round gives each unfinished side one turn, the client first because it sends the first
  // message. The limit of 50 rounds ends a handshake in which both sides keep waiting; it then
  // counts as not ok because the done flags are not both set.
  for (int round = 0; round < 50 && !failed && !(server_done && client_done); ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else {
        const int e = SSL_get_error(ssl, r);
        // Wanting to read or write only means that the other side has to move first. Any other
        // error is final, though the remaining side still gets its turn in this round.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  // In TLS 1.3 the client finishes before the server has judged its certificate: a refusal
  // reaches the client with its first read.
  char byte = 0;
  if (!failed && server_done && client_done) {
    // One byte from server to client shows that the connection carries data; a client that reads
    // anything but that one byte makes the result a failure.
    SSL_write(server, "x", 1);
    failed = SSL_read(client, &byte, 1) != 1;
  }
  Handshake result;
  result.ok = !failed && server_done && client_done;
  // The get0 call lends the certificate without adding a reference, so it is not freed here and
  // must be read before the client is. It is null if the server's certificate never arrived, and
  // server_cn then stays empty.
  if (X509* peer = SSL_get0_peer_certificate(client)) result.server_cn = CommonName(peer);
  SSL_free(server);
  SSL_free(client);
  // OpenSSL keeps its errors in a queue per thread. Left behind, those of an expected failure
  // could be taken for the errors of the next handshake or context.
  ERR_clear_error();
  return result;
}

class TlsContextTest : public ::testing::Test {
 protected:
  // Made once per suite because each certificate takes several runs of the openssl command.
  // ClientAuthTest inherits this and is a suite of its own, so it gets its own set.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    pki_->MakeCa("ca");
    pki_->MakeCa("other-ca");
    // The two server certificates share issuer and alternative names but differ in key and common
    // name, so server_cn tells which of them was served.
    pki_->MakeCert("server1", "ca", "DNS:localhost,IP:127.0.0.1");
    pki_->MakeCert("server2", "ca", "DNS:localhost,IP:127.0.0.1");
    // One name of each kind, DNS, IP and email, for the allowed-name cases.
    pki_->MakeCert("client", "ca", "DNS:scraper.example,IP:10.1.2.3,email:ops@example.org");
    // Carries the same DNS name as the client certificate but comes from the other CA, so a case
    // can separate a matching name from a trusted issuer.
    pki_->MakeCert("stranger", "other-ca", "DNS:scraper.example");
  }
  static void TearDownTestSuite() {
    // The pointer is cleared as well, so that it does not dangle until the next suite sets it up.
    delete pki_;
    pki_ = nullptr;
  }

  // The smallest settings these tests build on: a matching certificate and key, with everything
  // else at its default.
  static TlsServerConfig Settings() {
    TlsServerConfig s;
    s.cert_file = pki_->Pem("server1");
    s.key_file = pki_->Key("server1");
    return s;
  }

  // Overwrites an existing target, which a renewal needs, and returns the target path so that a
  // setting can be assigned in the same statement.
  static std::string Copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }

  static TestPki* pki_;
};

TestPki* TlsContextTest::pki_ = nullptr;

TEST_F(TlsContextTest, ServesItsCertificateToATrustingClient) {
  auto ctx = BuildTlsContext(Settings(), ReadWhole);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  const Handshake h = Shake(*ctx.value(), Trusting(pki_->Pem("ca")));
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.server_cn, "server1");
  // The same context fails for a client that trusts another CA, which shows that Shake really
  // checks the issuer.
  EXPECT_FALSE(Shake(*ctx.value(), Trusting(pki_->Pem("other-ca"))).ok);
}

TEST_F(TlsContextTest, FilesThatCannotBeLoadedNameFileAndCause) {
  // This file exists and can be read, so the cases that use it fail on its content, unlike the
  // missing-file cases, which fail in ReadWhole.
  const std::string garbage = pki_->dir() + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    std::string name;
    std::function<void(TlsServerConfig&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing certificate", [](TlsServerConfig& s) { s.cert_file = "/nonexistent/c.pem"; },
       "load certificate: open /nonexistent/c.pem: no such file or directory"},
      {"missing key", [](TlsServerConfig& s) { s.key_file = "/nonexistent/k.pem"; },
       "load key: open /nonexistent/k.pem: no such file or directory"},
      {"garbage certificate", [&](TlsServerConfig& s) { s.cert_file = garbage; },
       "load certificate " + garbage + ": no start line"},
      {"garbage key", [&](TlsServerConfig& s) { s.key_file = garbage; },
       "load key " + garbage + ": no PEM private key in the file"},
      {"key of another certificate", [](TlsServerConfig& s) { s.key_file = pki_->Key("server2"); },
       "load key " + pki_->Key("server2") + ": it does not match the certificate " +
           pki_->Pem("server1")},
      {"client CA without certificates",
       [&](TlsServerConfig& s) {
         s.client_auth = ClientAuth::kRequireAndVerifyClientCert;
         s.client_ca_file = garbage;
       },
       "load client CA " + garbage + ": no PEM certificate in the file"},
  };
  for (const Case& c : cases) {
    // Fresh settings for each case, so that one case's change cannot cause the error of the next.
    TlsServerConfig s = Settings();
    c.change(s);
    auto ctx = BuildTlsContext(s, ReadWhole);
    ASSERT_FALSE(ctx.ok()) << c.name;
    // The whole message is compared because it has to name the file and the cause. In the mismatch
    // case each file is good in itself, so the message names both.
    EXPECT_EQ(ctx.error().message(), c.error) << c.name;
  }
}

struct ClientAuthCase {
  std::string name;
  ClientAuth mode;
  std::vector<std::string> allowed_sans;
  std::string client;  // "", "client" (from the CA) or "stranger" (from another CA)
  bool accepted;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name where
// it would otherwise dump the object's bytes.
void PrintTo(const ClientAuthCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ClientAuthTest : public TlsContextTest,
                       public ::testing::WithParamInterface<ClientAuthCase> {};

TEST_P(ClientAuthTest, AcceptsOnlyWhatTheModeAllows) {
  const ClientAuthCase& c = GetParam();
  TlsServerConfig s = Settings();
  s.client_auth = c.mode;
  s.client_allowed_sans = c.allowed_sans;
  // The CA is set for all modes that ask for a certificate, including those that do not verify it.
  // That a stranger passes with kRequestClientCert is therefore due to the mode and not to a
  // missing CA.
  if (c.mode != ClientAuth::kNoClientCert) s.client_ca_file = pki_->Pem("ca");
  auto ctx = BuildTlsContext(s, ReadWhole);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  // The client trusts the server's issuer, so a refused handshake comes from the client
  // certificate or the lack of one.
  ClientSide side = Trusting(pki_->Pem("ca"));
  if (!c.client.empty()) {
    side.cert = pki_->Pem(c.client);
    side.key = pki_->Key(c.client);
  }
  EXPECT_EQ(Shake(*ctx.value(), side).ok, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ClientAuthTest,
    ::testing::Values(
        ClientAuthCase{"NoClientCertWithout", ClientAuth::kNoClientCert, {}, "", true},
        ClientAuthCase{"RequestWithout", ClientAuth::kRequestClientCert, {}, "", true},
        ClientAuthCase{"RequestWithStranger", ClientAuth::kRequestClientCert, {}, "stranger", true},
        ClientAuthCase{"RequireAnyWithout", ClientAuth::kRequireAnyClientCert, {}, "", false},
        ClientAuthCase{
            "RequireAnyWithStranger", ClientAuth::kRequireAnyClientCert, {}, "stranger", true},
        ClientAuthCase{"VerifyIfGivenWithout", ClientAuth::kVerifyClientCertIfGiven, {}, "", true},
        ClientAuthCase{
            "VerifyIfGivenWithClient", ClientAuth::kVerifyClientCertIfGiven, {}, "client", true},
        ClientAuthCase{"VerifyIfGivenWithStranger",
                       ClientAuth::kVerifyClientCertIfGiven,
                       {},
                       "stranger",
                       false},
        ClientAuthCase{
            "RequireAndVerifyWithout", ClientAuth::kRequireAndVerifyClientCert, {}, "", false},
        ClientAuthCase{"RequireAndVerifyWithClient",
                       ClientAuth::kRequireAndVerifyClientCert,
                       {},
                       "client",
                       true},
        ClientAuthCase{"RequireAndVerifyWithStranger",
                       ClientAuth::kRequireAndVerifyClientCert,
                       {},
                       "stranger",
                       false},
        ClientAuthCase{"AllowedDnsName",
                       ClientAuth::kRequireAndVerifyClientCert,
                       {"other.example", "scraper.example"},
                       "client",
                       true},
        ClientAuthCase{"AllowedIpAddress",
                       ClientAuth::kRequireAndVerifyClientCert,
                       {"10.1.2.3"},
                       "client",
                       true},
        ClientAuthCase{"AllowedEmail",
                       ClientAuth::kRequireAndVerifyClientCert,
                       {"ops@example.org"},
                       "client",
                       true},
        ClientAuthCase{"NoAllowedName",
                       ClientAuth::kRequireAndVerifyClientCert,
                       {"scraper.example.org", "10.1.2.4"},
                       "client",
                       false},
        ClientAuthCase{"AllowedNameOnStranger",
                       ClientAuth::kRequireAnyClientCert,
                       {"scraper.example"},
                       "stranger",
                       true},
        ClientAuthCase{"AllowedNamesWithout",
                       ClientAuth::kRequireAnyClientCert,
                       {"scraper.example"},
                       "",
                       false}),
    [](const ::testing::TestParamInfo<ClientAuthCase>& info) { return info.param.name; });

// The client's highest version is lowered step by step while the server's range stays put. By
// default TLS 1.1 must fail and TLS 1.2 succeed; with a minimum of 1.3 the TLS 1.2 client must
// fail as well.
TEST_F(TlsContextTest, VersionLimits) {
  TlsServerConfig s = Settings();
  auto defaults = BuildTlsContext(s, ReadWhole);
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(Shake(*defaults.value(), Trusting(pki_->Pem("ca"), TLS1_1_VERSION)).ok);
  EXPECT_TRUE(Shake(*defaults.value(), Trusting(pki_->Pem("ca"), TLS1_2_VERSION)).ok);
  s.min_version = TlsVersion::kTls13;
  auto tls13 = BuildTlsContext(s, ReadWhole);
  ASSERT_TRUE(tls13.ok());
  EXPECT_FALSE(Shake(*tls13.value(), Trusting(pki_->Pem("ca"), TLS1_2_VERSION)).ok);
  // No limit on the client this time, which proves that the 1.3 context works and does not simply
  // refuse everyone.
  EXPECT_TRUE(Shake(*tls13.value(), Trusting(pki_->Pem("ca"))).ok);
}

TEST_F(TlsContextTest, CipherSuitesLimitTls12) {
  TlsServerConfig s = Settings();
  // OpenSSL configures TLS 1.3 suites separately and they do not depend on the key type, so
  // without this limit the handshake could settle on 1.3 and pass whatever the list says.
  s.max_version = TlsVersion::kTls12;
  s.cipher_suites = {"ECDHE-RSA-AES128-GCM-SHA256"};  // no suite for this EC key
  auto ctx = BuildTlsContext(s, ReadWhole);
  // Building succeeds although the suite cannot work with the key; the mismatch only shows when a
  // client connects.
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  EXPECT_FALSE(Shake(*ctx.value(), Trusting(pki_->Pem("ca"))).ok);
  s.cipher_suites = {"ECDHE-ECDSA-AES128-GCM-SHA256"};
  auto fitting = BuildTlsContext(s, ReadWhole);
  ASSERT_TRUE(fitting.ok()) << fitting.error().message();
  EXPECT_TRUE(Shake(*fitting.value(), Trusting(pki_->Pem("ca"))).ok);
}

// Follows one source through a life of file changes: unchanged, renewed, broken, deleted and
// restored. Each step calls Current() again and compares the returned pointers, since the same
// pointer means that no new context took over. The steps depend on each other, so their order
// matters.
TEST_F(TlsContextTest, RenewedFilesAreServedAndBrokenOnesKeepThePrevious) {
  // A directory of its own, because the test overwrites and deletes files that other tests would
  // otherwise share.
  TestPki files;
  TlsServerConfig s;
  s.cert_file = Copy(pki_->Pem("server1"), files.dir() + "/tls.crt");
  s.key_file = Copy(pki_->Key("server1"), files.dir() + "/tls.key");
  auto source = TlsContextSource::Create(s, ReadWhole);
  ASSERT_TRUE(source.ok()) << source.error().message();
  auto first = source.value()->Current();
  EXPECT_EQ(source.value()->Current(), first) << "unchanged files reuse the context";
  EXPECT_EQ(Shake(*first, Trusting(pki_->Pem("ca"))).server_cn, "server1");

  // A renewal: both files replaced.
  Copy(pki_->Pem("server2"), s.cert_file);
  // The files do not match between the two copies, with the new certificate beside the old key.
  // Current() is not called until both are in place.
  Copy(pki_->Key("server2"), s.key_file);
  auto renewed = source.value()->Current();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(Shake(*renewed, Trusting(pki_->Pem("ca"))).server_cn, "server2");
  // The context from before the renewal is still held here and must go on serving its own
  // certificate, as a connection that started with it would need.
  EXPECT_EQ(Shake(*first, Trusting(pki_->Pem("ca"))).server_cn, "server1")
      << "a context in use stays whole after a reload";

  // A certificate replaced by garbage: the last good context goes on serving.
  std::ofstream(s.cert_file, std::ios::trunc) << "garbage";
  auto kept = source.value()->Current();
  EXPECT_EQ(kept, renewed);
  // Asked a second time because the file is still broken: a repeated call must not lose the
  // context that the first one kept.
  EXPECT_EQ(source.value()->Current(), renewed);
  EXPECT_EQ(Shake(*kept, Trusting(pki_->Pem("ca"))).server_cn, "server2");

  // Deleted altogether: still the last good one.
  std::filesystem::remove(s.cert_file);
  // A file that cannot be opened takes a different path from one with bad content, since ReadWhole
  // itself returns the error, but the outcome must be the same.
  EXPECT_EQ(source.value()->Current(), renewed);

  // Put back: loaded again.
  Copy(pki_->Pem("server1"), s.cert_file);
  // The key has to be put back too: the key file still holds server2's key, which would not match
  // server1's certificate.
  Copy(pki_->Key("server1"), s.key_file);
  // The common name is checked and not the pointer, because a context built anew from server1's
  // files need not be the first one.
  EXPECT_EQ(Shake(*source.value()->Current(), Trusting(pki_->Pem("ca"))).server_cn, "server1");
}

}  // namespace
}  // namespace qm::http
