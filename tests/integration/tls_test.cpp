// TLS, client certificates, basic auth and security headers through the real binary, with
// certificates made by openssl for each run: every route behind the same checks, a plain request
// on the TLS port, a renewed certificate served without a restart, and hostile clients that
// must never stop the service.
#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/pki.h"
#include "integration/support/harness.h"
#include "integration/support/tls_client.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kReport[] =
    "standalone FTP daemon [6731], up for 41 days, 16 hrs 00 min\n"
    " 7823 labuser  [1000h0m] 1000h0m idle\n"
    "Service class                      -   1 user\n";

std::string Bcrypt(const std::string& password, unsigned long cost = 4) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  ::crypt_gensalt_rn("$2y$", cost, nullptr, 0, salt.data(), static_cast<int>(salt.size()));
  auto data = std::make_unique<crypt_data>();
  return ::crypt_rn(password.c_str(), salt.data(), data.get(), sizeof(crypt_data));
}

std::string Basic(const std::string& user_password) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < user_password.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(user_password[i]) << 16) |
                       (static_cast<unsigned char>(user_password[i + 1]) << 8) |
                       static_cast<unsigned char>(user_password[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  const std::size_t rest = user_password.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(user_password[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(user_password[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

// Sends bytes, ends the sending side as a client that gives up would, and reads until the server
// closes (bounded by the harness's socket time-outs).
std::string SendAndHangUp(int port, const std::string& bytes) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return data;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    pki_->MakeCa("ca");
    pki_->MakeCa("other-ca");
    pki_->MakeCert("server1", "ca", "IP:127.0.0.1");
    pki_->MakeCert("server2", "ca", "IP:127.0.0.1");
    pki_->MakeCert("client", "ca", "DNS:scraper.example");
    pki_->MakeCert("stranger", "other-ca", "DNS:scraper.example");
    hash_ = new std::string(Bcrypt("s3cret"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete hash_;
  }

  // The exporter with a web configuration file of the given text ("{pki}" is the certificate
  // directory, "{hash}" the bcrypt hash of "s3cret"); certificate files are copied into the
  // exporter's own directory as tls.crt and tls.key so a test can replace them.
  std::unique_ptr<Exporter> Start(std::string web, std::vector<std::string> args = {},
                                  std::vector<std::string> launcher = {}) {
    web_dir_ = std::make_unique<TestPki>();
    std::filesystem::copy_file(pki_->Pem("server1"), web_dir_->dir() + "/tls.crt");
    std::filesystem::copy_file(pki_->Key("server1"), web_dir_->dir() + "/tls.key");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{pki}", pki_->dir()},
                                   {"{dir}", web_dir_->dir()},
                                   {"{hash}", *hash_}}) {
      for (std::size_t at = web.find(from); at != std::string::npos; at = web.find(from)) {
        web.replace(at, from.size(), to);
      }
    }
    WriteFile(web_dir_->dir() + "/web.yml", web);
    ExporterOptions options;
    options.args = {"--web.config.file", web_dir_->dir() + "/web.yml"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.ftpwho_output = kReport;
    options.launcher = std::move(launcher);
    auto exporter = std::make_unique<Exporter>(options);
    EXPECT_TRUE(exporter->Running()) << exporter->Stderr();
    return exporter;
  }

  static TlsClientOptions Trusting() { return {pki_->Pem("ca"), "", ""}; }
  static TlsClientOptions WithCert(const std::string& name) {
    return {pki_->Pem("ca"), pki_->Pem(name), pki_->Key(name)};
  }

  static constexpr char kTls[] =
      "tls_server_config:\n  cert_file: {dir}/tls.crt\n  key_file: {dir}/tls.key\n";

  static TestPki* pki_;
  static std::string* hash_;
  std::unique_ptr<TestPki> web_dir_;
};

TestPki* TlsTest::pki_ = nullptr;
std::string* TlsTest::hash_ = nullptr;

TEST_F(TlsTest, EveryRouteOverTlsWithSecurityHeaders) {
  auto exporter = Start(std::string(kTls) +
                        "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                        "    Strict-Transport-Security: max-age=300\n");
  EXPECT_THAT(exporter->Stdout(),
              HasSubstr("[https://127.0.0.1:" + std::to_string(exporter->port()) + "]"));
  struct Route {
    std::string target;
    int status;
    std::string content_type;
  };
  for (const Route& r :
       {Route{"/healthz", 200, "application/json"}, Route{"/", 200, "text/html; charset=UTF-8"},
        Route{"/metrics", 200,
              "text/plain; version=0.0.4; charset=utf-8; "
              "escaping=underscores"},
        Route{"/favicon.ico", 200, "image/x-icon"},
        Route{"/nowhere", 404, "text/plain; charset=utf-8"}}) {
    SCOPED_TRACE(r.target);
    TlsReply got = HttpsRequest(exporter->port(), "GET", r.target, Trusting());
    ASSERT_TRUE(got.handshake);
    EXPECT_EQ(got.server_cn, "server1");
    EXPECT_EQ(got.reply.status, r.status);
    EXPECT_EQ(got.reply.headers["content-type"], r.content_type);
    EXPECT_EQ(got.reply.headers["x-frame-options"], "deny");
    EXPECT_EQ(got.reply.headers["strict-transport-security"], "max-age=300");
  }
  EXPECT_THAT(HttpsRequest(exporter->port(), "GET", "/metrics", Trusting()).reply.body,
              HasSubstr("\nproftpd_up 1\n"));
}

TEST_F(TlsTest, BasicAuthGuardsEveryRoute) {
  auto exporter =
      Start(std::string(kTls) + "basic_auth_users:\n  prometheus: '{hash}'\n  other: '{hash}'\n");
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, 401},
      {"wrong password", {{"Authorization", Basic("prometheus:S3cret")}}, 401},
      {"unknown user", {{"Authorization", Basic("nobody:s3cret")}}, 401},
      {"other scheme", {{"Authorization", "Bearer s3cret"}}, 401},
      {"right", {{"Authorization", Basic("prometheus:s3cret")}}, 200},
      {"right again, from the cache", {{"Authorization", Basic("prometheus:s3cret")}}, 200},
      {"second user", {{"Authorization", Basic("other:s3cret")}}, 200},
  };
  for (const std::string target : {"/healthz", "/", "/metrics", "/favicon.ico"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(target + ", " + c.name);
      TlsReply got = HttpsRequest(exporter->port(), "GET", target, Trusting(), c.headers);
      ASSERT_TRUE(got.handshake);
      EXPECT_EQ(got.reply.status, c.status);
      if (c.status == 401) {
        EXPECT_EQ(got.reply.headers["www-authenticate"], "Basic");
        EXPECT_EQ(got.reply.body, "Unauthorized\n");
      }
    }
  }
}

TEST_F(TlsTest, RefusedRequestsTakeNoRateLimitToken) {
  auto exporter =
      Start("basic_auth_users:\n  prometheus: '{hash}'\n",
            {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1h"});
  // Basic auth without TLS: plain HTTP on the same checks.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(exporter->Get("/metrics", {{"Authorization", Basic("prometheus:wrong")}}).status,
              401);
  }
  const HeaderList right = {{"Authorization", Basic("prometheus:s3cret")}};
  EXPECT_EQ(exporter->Get("/metrics", right).status, 200) << "the one token is still there";
  EXPECT_EQ(exporter->Get("/metrics", right).status, 429);
}

// Wrong passwords from many connections at once, at the usual bcrypt cost, while a scraper whose
// credentials passed before keeps scraping with a 2 s timeout: the checks run beside the scrapes,
// so every scrape gets its full answer within its timeout, and every attacker an answer (401, or
// 503 once too many checks wait).
TEST_F(TlsTest, WrongPasswordsNeverHoldUpScrapes) {
  const std::string hash = Bcrypt("s3cret", 10);
  auto exporter = Start("basic_auth_users:\n  prometheus: '" + hash + "'\n");
  const std::string scrape =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Basic("prometheus:s3cret") +
      "\r\nX-Prometheus-Scrape-Timeout-Seconds: 2\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(ParseHttpReply(RawExchange(exporter->port(), scrape)).status, 200);

  constexpr int kAttackers = 200;
  std::vector<int> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    const int fd = ConnectLoopback(exporter->port(), 30);
    ASSERT_GE(fd, 0) << "attacker " << i;
    const std::string wrong = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                              Basic("prometheus:wrong" + std::to_string(i)) +
                              "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
    attackers.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    // The client gives up after 2 s, as Prometheus does: an answer counts only if it came by then.
    const HttpReply reply = ParseHttpReply(RawExchange(exporter->port(), scrape, 2));
    EXPECT_EQ(reply.status, 200) << "scrape " << i;
    EXPECT_THAT(reply.body, HasSubstr("\nproftpd_up 1\n")) << "scrape " << i;
  }
  std::map<int, int> answers;  // status -> attackers
  for (int fd : attackers) {
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ++answers[ParseHttpReply(raw).status];
  }
  EXPECT_EQ(answers[401] + answers[503], kAttackers) << answers[0] << " attackers got no answer";
  EXPECT_GT(answers[503], 0) << "the checks' queue had no bound";
  EXPECT_TRUE(exporter->Running());
}

// One address floods with wrong passwords, from many connections, for as long as it takes;
// scrapers from another address whose credentials are not remembered yet still get their first
// check within Prometheus' 2 s: the checks are taken in turn from each address.
TEST_F(TlsTest, AFloodFromOneAddressLeavesOthersTheirTurn) {
  const std::string hash = Bcrypt("s3cret", 10);
  auto exporter =
      Start("basic_auth_users:\n  prometheus: '" + hash + "'\n  other: '" + hash + "'\n");
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 20; ++t) {
    flood.emplace_back([&, t] {
      // Bounded in count and in time, whatever the exporter does.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int i = 0; i < 2000 && !stop && std::chrono::steady_clock::now() < until; ++i) {
        const int fd = ConnectLoopback(exporter->port(), 5, "127.0.0.2");
        if (fd < 0) return;
        const std::string wrong =
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
            Basic("prometheus:wrong-" + std::to_string(t) + "-" + std::to_string(i)) +
            "\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
        ++sent;
        std::string raw;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          raw.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (ParseHttpReply(raw).status == 503) ++refused;
      }
    });
  }
  // The flood is at full strength once the exporter refuses some of its checks.
  const bool saturated = WaitFor([&] { return refused > 0; }, 20000);
  std::vector<int> statuses;
  for (const std::string user : {"prometheus", "other"}) {
    const std::string scrape =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Basic(user + ":s3cret") +
        "\r\nX-Prometheus-Scrape-Timeout-Seconds: 2\r\n"
        "Connection: close\r\n\r\n";
    statuses.push_back(ParseHttpReply(RawExchange(exporter->port(), scrape, 2)).status);
  }
  stop = true;
  for (std::thread& thread : flood) thread.join();
  ASSERT_TRUE(saturated) << "the flood never filled its share of the queue (" << sent
                         << " wrong passwords sent)";
  EXPECT_THAT(statuses, ::testing::ElementsAre(200, 200));
  EXPECT_TRUE(exporter->Running());
}

// A client's first flight as OpenSSL sends it: a whole ClientHello record.
std::string ClientHello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by ssl from here
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());  // wants the server's answer
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Clients that send their hello and then stall hold a handshake's memory; past the bound on
// handshakes in flight (256) the oldest are ended, and a new client's handshake and scrape go
// through. Clients that stall inside their first record hold no handshake at all.
TEST_F(TlsTest, StalledHandshakesAreBoundedOldestEndedFirst) {
  auto exporter = Start(kTls);
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 5u);
  const std::string half_hello = hello.substr(0, 11);
  constexpr int kHeld = 400;
  constexpr int kBound = 256;
  std::vector<int> half;  // inside their first record: cheap, never ended for room
  std::vector<int> held;  // whole hello sent, then silent
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2 * kHeld; ++i) {
    const int fd = ConnectLoopback(exporter->port(), 5);
    ASSERT_GE(fd, 0) << "client " << i;
    const std::string& bytes = i % 2 == 0 ? half_hello : hello;
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    (i % 2 == 0 ? half : held).push_back(fd);
  }
  auto ended = [](const std::vector<int>& fds, std::size_t from = 0) {
    int count = 0;
    for (std::size_t i = from; i < fds.size(); ++i) {
      char buffer[4096];
      ssize_t n;
      // The server's answer to a whole hello is read and dropped; end of file means ended.
      while ((n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++count;
    }
    return count;
  };
  int ended_count = 0;
  EXPECT_TRUE(WaitFor([&] { return (ended_count = ended(held)) >= kHeld - kBound; }, 30000))
      << ended_count << " of " << kHeld << " stalled handshakes ended";
  const TlsReply scrape = HttpsRequest(exporter->port(), "GET", "/metrics", Trusting());
  EXPECT_TRUE(scrape.handshake);
  EXPECT_EQ(scrape.reply.status, 200);
  // Every client is ended anyway 10 s after its accept; on a machine so slow that this much has
  // passed (a sanitizer build under load), which were ended for room can no longer be told.
  if (std::chrono::steady_clock::now() - start < std::chrono::seconds(9)) {
    EXPECT_EQ(ended(held, kHeld - 10), 0) << "the newest were ended, not the oldest";
    EXPECT_EQ(ended(half), 0) << "clients inside their first record took handshake slots";
  } else {
    std::cout << "too slow to tell which clients were ended for room\n";
  }
  for (int fd : half) ::close(fd);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(exporter->Running());
}

TEST_F(TlsTest, RequiredClientCertificate) {
  auto exporter = Start(std::string(kTls) +
                        "  client_auth_type: RequireAndVerifyClientCert\n"
                        "  client_ca_file: {pki}/ca.pem\n"
                        "  client_allowed_sans: [scraper.example]\n");
  const TlsReply without = HttpsRequest(exporter->port(), "GET", "/healthz", Trusting());
  EXPECT_FALSE(without.handshake);
  EXPECT_EQ(without.reply.status, 0);
  const TlsReply stranger = HttpsRequest(exporter->port(), "GET", "/healthz", WithCert("stranger"));
  EXPECT_FALSE(stranger.handshake);
  EXPECT_EQ(stranger.reply.status, 0);
  const TlsReply with = HttpsRequest(exporter->port(), "GET", "/healthz", WithCert("client"));
  EXPECT_TRUE(with.handshake);
  EXPECT_EQ(with.reply.status, 200);
  EXPECT_TRUE(exporter->Running());
}

TEST_F(TlsTest, PlainHttpOnTheTlsPortGets400AndClose) {
  auto exporter = Start(kTls);
  const std::string raw =
      RawExchange(exporter->port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const HttpReply reply = ParseHttpReply(raw);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Client sent an HTTP request to an HTTPS server.\n");
  // RawExchange returned: the server closed the connection although the client asked for none.
  EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/healthz", Trusting()).reply.status, 200);
}

TEST_F(TlsTest, RenewedCertificateIsServedWithoutRestart) {
  auto exporter = Start(kTls);
  EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/healthz", Trusting()).server_cn, "server1");
  const std::string dir = web_dir_->dir();
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  // Renewed the way tools do it: new files renamed over the old ones.
  std::filesystem::copy_file(pki_->Pem("server2"), dir + "/new.crt", overwrite);
  std::filesystem::copy_file(pki_->Key("server2"), dir + "/new.key", overwrite);
  std::filesystem::rename(dir + "/new.key", dir + "/tls.key");
  std::filesystem::rename(dir + "/new.crt", dir + "/tls.crt");
  TlsReply renewed = HttpsRequest(exporter->port(), "GET", "/healthz", Trusting());
  EXPECT_EQ(renewed.server_cn, "server2");
  EXPECT_EQ(renewed.reply.status, 200);

  // Replaced by garbage: the last good certificate goes on serving, and the failure is logged.
  WriteFile(dir + "/tls.crt", "-----BEGIN CERTIFICATE-----\ngarbage\n");
  for (int i = 0; i < 3; ++i) {
    TlsReply kept = HttpsRequest(exporter->port(), "GET", "/healthz", Trusting());
    EXPECT_EQ(kept.server_cn, "server2");
    EXPECT_EQ(kept.reply.status, 200);
  }
  const std::string log = exporter->ReadLog();
  const std::string failure =
      "Failed to reload the TLS certificate, still serving the previous one";
  ASSERT_THAT(log, HasSubstr(failure));
  EXPECT_EQ(log.find(failure), log.rfind(failure)) << "reported once for one state of the files";
  EXPECT_TRUE(exporter->Running());
}

TEST_F(TlsTest, HostileClientsNeverStopTheService) {
  auto exporter = Start(kTls);
  std::mt19937 random(14);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  noise[0] = '\x16';  // looks like a handshake record at first
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const Case& c :
       {Case{"random bytes", noise},
        Case{"truncated handshake", std::string("\x16\x03\x01\x02\x00\x01\x00", 7)},
        Case{"lower-case request", "get / http/1.1\r\n\r\n"}, Case{"one byte", "\x16"}}) {
    SCOPED_TRACE(c.name);
    SendAndHangUp(exporter->port(), c.bytes);
    EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/healthz", Trusting()).reply.status, 200);
  }

  // A client that stops in the middle of its handshake and holds the connection open.
  const int stalled = ConnectLoopback(exporter->port());
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/metrics", Trusting()).reply.status, 200);
  // And a graceful stop does not wait for it.
  const ExitResult stopped = exporter->Stop(SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  ::close(stalled);
}

TEST_F(TlsTest, OversizedTrailerBeforeAuthenticationEndsOnlyItsConnection) {
  // Once this single request without credentials ended the process.
  auto exporter = Start(std::string(kTls) + "basic_auth_users:\n  prometheus: '{hash}'\n");
  const std::string request =
      "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
      std::string(65534, 'a') + "\r\n\r\n";
  const TlsReply refused = TlsExchange(exporter->port(), request, Trusting());
  ASSERT_TRUE(refused.handshake);
  EXPECT_EQ(refused.reply.status, 431);
  EXPECT_TRUE(exporter->Running()) << exporter->Stderr();
  const HeaderList credentials = {{"Authorization", Basic("prometheus:s3cret")}};
  EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/healthz", Trusting(), credentials).reply.status,
            200);
}

TEST_F(TlsTest, ClientSilentAfterItsHandshakeIsClosedOnceItsTimeIsUp) {
  auto exporter = Start(kTls, {"--header_timeout=1s"});
  EXPECT_TRUE(TlsHandshakeThenSilence(exporter->port(), Trusting(), 15));
  EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/healthz", Trusting()).reply.status, 200);
}

// Seconds until the server closes a connection that sent `bytes` and then waits; -1 when it is
// still open after `bound` seconds.
double SecondsUntilClosed(int fd, int bound) {
  timeval timeout{bound, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const auto start = std::chrono::steady_clock::now();
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(TlsTest, HandshakesThatDoNotEndAreClosedAndTracedOnce) {
  auto exporter = Start(kTls);
  const int silent = ConnectLoopback(exporter->port(), 60);
  const int half_sent = ConnectLoopback(exporter->port(), 60);
  ASSERT_GE(silent, 0);
  ASSERT_GE(half_sent, 0);
  ASSERT_EQ(::send(half_sent, "\x16\x03\x01\x02\x00\x01\x00", 7, MSG_NOSIGNAL), 7);
  // Both are closed at the handshake's time limit, not on exact timing.
  const double silent_closed = SecondsUntilClosed(silent, 40);
  const double half_sent_closed = SecondsUntilClosed(half_sent, 40);
  ::close(silent);
  ::close(half_sent);
  EXPECT_GE(silent_closed, 0) << "still open after 40 s";
  EXPECT_LT(silent_closed, 30);
  EXPECT_GE(half_sent_closed, 0) << "still open after 40 s";
  EXPECT_LT(half_sent_closed, 30);
  EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/healthz", Trusting()).reply.status, 200);
  const std::string err = exporter->Stderr();
  std::size_t traces = 0;
  for (std::size_t at = err.find("TLS handshake error from 127.0.0.1:"); at != std::string::npos;
       at = err.find("TLS handshake error from 127.0.0.1:", at + 1)) {
    ++traces;
  }
  EXPECT_EQ(traces, 2u) << err;
}

TEST_F(TlsTest, ThousandsOfHalfSentHandshakesUnderAnAddressSpaceLimit) {
  constexpr int kClients = 4500;
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room";
  HeavyTestLock lock;
  ASSERT_TRUE(lock.held());
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kClients + 200) GTEST_SKIP() << "this test itself needs more descriptors";
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  auto exporter = Start(kTls, {}, {"/usr/bin/prlimit", "--as=402653184", "--nofile=8192:8192"});
  std::vector<int> stalled;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectLoopback(exporter->port());
    if (fd < 0) break;
    // A ClientHello record that announces 512 bytes and stops after its first two.
    (void)!::send(fd, "\x16\x03\x01\x02\x00\x01\x00", 7, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  EXPECT_EQ(stalled.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(HttpsRequest(exporter->port(), "GET", "/healthz", Trusting()).reply.status, 200);
  EXPECT_TRUE(exporter->Running()) << exporter->Stderr();
  for (const int fd : stalled) ::close(fd);
  EXPECT_EQ(exporter->Stop(SIGTERM).status, 0);
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace qm::testing
