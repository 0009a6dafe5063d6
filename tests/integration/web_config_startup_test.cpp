// Start-up with --web.config.file through the real binary: a file that cannot be read or
// decoded, or that names a certificate or key that cannot be loaded, ends start-up with status 1
// and a message naming the file and the cause; without the flag nothing changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "http/pki.h"
#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Runs the exporter with one web configuration file per case and checks the exit status and the
// end of standard error. Both test suites use the fixture's static certificate directory, where
// the case files are written too. Since gtest runs the suite hooks once for each suite, the
// parameterised suite derived from the fixture gets a directory of its own, made after the other's
// is deleted or before it is made.
class WebConfigStartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    pki_->MakeCa("ca");
    pki_->MakeCert("server", "ca", "DNS:localhost,IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Starts the exporter with a web configuration file holding text and waits for it to end.
  static ExitResult StartWith(const std::string& text, const std::string& name = "web.yml") {
    const std::string path = pki_->dir() + "/" + name;
    WriteFile(path, text);
    ExporterOptions options;
    options.args = {"--web.config.file", path};
    // A refused file ends the process before it listens, so the constructor must not wait for the
    // port.
    options.wait_until_listening = false;
    Exporter exporter(options);
    ExitResult result = exporter.Wait();
    // Any status but 1 is not the refusal expected here. Stop leaves result as Wait gave it, so
    // the caller's check reports that status.
    if (result.status != 1) exporter.Stop();
    return result;
  }

  static std::string Tls(const std::string& cert, const std::string& key) {
    return "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n";
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite.
  static TestPki* pki_;
};

TestPki* WebConfigStartupTest::pki_ = nullptr;

struct RefusedFile {
  // Both the gtest case name and the stem of the file written, so it must be unique and hold only
  // letters, digits and underscores.
  std::string name;
  std::string text;   // "{dir}" stands for the certificate directory
  std::string cause;  // what the message says after "web configuration file <path>: "
};

// gtest finds this by argument-dependent lookup; without it a failure would print the struct's raw
// bytes.
void PrintTo(const RefusedFile& c, std::ostream* os) { *os << c.name; }

class RefusedWebConfigTest : public WebConfigStartupTest,
                             public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedWebConfigTest, EndsStartUpNamingFileAndCause) {
  std::string text = GetParam().text;
  std::string cause = GetParam().cause;
  for (std::string* s : {&text, &cause}) {
    // Each pass replaces the first placeholder left, 5 being the length of "{dir}": MissingKeyFile
    // takes two passes over its text and one over its cause.
    for (std::size_t at = s->find("{dir}"); at != std::string::npos; at = s->find("{dir}")) {
      s->replace(at, 5, pki_->dir());
    }
  }
  // Must match the path StartWith builds, as the message is compared with it.
  const std::string path = pki_->dir() + "/" + GetParam().name + ".yml";
  const ExitResult result = StartWith(text, GetParam().name + ".yml");
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_THAT(result.err, EndsWith("web configuration file " + path + ": " + cause + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedWebConfigTest,
    ::testing::Values(
        RefusedFile{"UnknownKey", "tls_server_config:\n  certfile: x\n",
                    "line 2: unknown key \"certfile\" in tls_server_config"},
        RefusedFile{"WrongType", "basic_auth_users: [alice]\n",
                    "line 1: basic_auth_users must be a mapping, not a list"},
        RefusedFile{"SyntaxError", "basic_auth_users: {alice: x\n",
                    "yaml: line 1: end of map flow "
                    "not found"},
        RefusedFile{"MissingKeyFile",
                    "tls_server_config:\n  cert_file: {dir}/server.pem\n  key_file: "
                    "{dir}/missing.key\n",
                    "load key: open {dir}/missing.key: no such file or directory"},
        RefusedFile{"CertificateIsAKey",
                    "tls_server_config:\n  cert_file: {dir}/server.key\n  key_file: "
                    "{dir}/server.key\n",
                    "load certificate {dir}/server.key: no start line"},
        RefusedFile{"NotBcrypt", "basic_auth_users:\n  alice: hunter2\n",
                    "line 2: basic_auth_users.alice is not a bcrypt hash (one that starts with "
                    "$2a$, $2b$ or $2y$)"}),
    [](const ::testing::TestParamInfo<RefusedFile>& info) { return info.param.name; });

// Does not use StartWith, which would create the file.
TEST_F(WebConfigStartupTest, MissingFileEndsStartUp) {
  ExporterOptions options;
  options.args = {"--web.config.file", pki_->dir() + "/nowhere.yml"};
  options.wait_until_listening = false;
  Exporter exporter(options);
  const ExitResult result = exporter.Wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, EndsWith("web configuration file " + pki_->dir() + "/nowhere.yml: open " +
                                   pki_->dir() + "/nowhere.yml: no such file or directory\n"));
  EXPECT_THAT(exporter.ReadLog(), HasSubstr("Failed to load the web configuration: "));
}

TEST_F(WebConfigStartupTest, EmptyFlagServesPlainHttpAsBefore) {
  ExporterOptions options;
  // The flag is given with an empty value, not left out.
  options.args = {"--web.config.file="};
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  EXPECT_THAT(exporter.Stdout(), HasSubstr("[http://127.0.0.1:" + std::to_string(exporter.port())));
}

}  // namespace
}  // namespace qm::testing
