// The landing page and the icon, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Header(const HttpReply& reply, const std::string& name) {
  const auto it = reply.headers.find(name);
  return it == reply.headers.end() ? "<none>" : it->second;
}

// The page without its stylesheet, white space between tags dropped and other runs made single.
std::string Squeeze(const std::string& page) {
  // "[^]" matches newlines as well, which "." would not. The match is greedy and runs to the last
  // closing style tag, so a page with two stylesheets would lose everything between them.
  std::string out = std::regex_replace(page, std::regex("<style>[^]*</style>"), "<style/>");
  // Runs must shrink to one space first, since the next two steps remove a single space each:
  // "<ul>\n  <li>" becomes "<ul> <li>" and then "<ul><li>".
  out = std::regex_replace(out, std::regex(R"(\s+)"), " ");
  out = std::regex_replace(out, std::regex("> "), ">");
  return std::regex_replace(out, std::regex(" <"), "<");
}

class LandingPage : public ::testing::Test {
 protected:
  // One exporter serves the whole suite, which saves a process start for each test. The tests only
  // send requests, so they do not depend on their order.
  static void SetUpTestSuite() { exporter_ = new Exporter(); }
  static void TearDownTestSuite() {
    delete exporter_;
    exporter_ = nullptr;
  }
  static Exporter* exporter_;
};
Exporter* LandingPage::exporter_ = nullptr;

TEST_F(LandingPage, ShowsNameLinksAndVersion) {
  const HttpReply reply = exporter_->Get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Header(reply, "content-type"), "text/html; charset=UTF-8");
  const std::string page = Squeeze(reply.body);
  EXPECT_THAT(page, HasSubstr("<title>quay_meter</title>"));
  EXPECT_THAT(page, HasSubstr("<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"));
  // The expected text is one unbroken run from the heading to the closing body tag, so an element
  // added anywhere between them fails the test.
  EXPECT_THAT(page, HasSubstr("<h1>quay_meter</h1>"
                              "<ul><li><a href=\"/metrics\">Metrics</a></li>"
                              "<li><a href=\"/healthz\">Health Check</a></li></ul>"
                              "<p class=\"version\">Version: 1.0.0</p></body>"));
}

TEST_F(LandingPage, RootIsServedWhateverQueryOrMethodAndOtherPathsAre404) {
  const std::string page = exporter_->Get("/").body;
  // An empty page would let the body comparisons below pass without proving anything, so the test
  // stops here.
  ASSERT_FALSE(page.empty());
  struct Case {
    const char* method;
    const char* target;
    // True where the landing page is expected, false where the plain 404 is.
    bool page;
  };
  // The slash-ended targets show that a known route matches exactly: "/metrics/" is not served as
  // "/metrics", nor does an unknown path fall back to the root page.
  const Case cases[] = {
      {"GET", "/?x=1", true},
      {"POST", "/", true},
      {"DELETE", "/", true},
      {"GET", "/index.html", false},
      {"GET", "/metrics/", false},
      {"GET", "/healthz/", false},
      {"POST", "/favicon.ico/", false},
      {"GET", "/no/such/page", false},
  };
  for (const Case& c : cases) {
    const HttpReply reply = exporter_->Request(c.method, c.target);
    const std::string label = std::string(c.method) + " " + c.target;
    if (c.page) {
      EXPECT_EQ(reply.status, 200) << label;
      EXPECT_EQ(Header(reply, "content-type"), "text/html; charset=UTF-8") << label;
      EXPECT_EQ(reply.body, page) << label;
    } else {
      EXPECT_EQ(reply.status, 404) << label;
      EXPECT_EQ(Header(reply, "content-type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(reply.body, "404 page not found\n") << label;
    }
  }
}

TEST_F(LandingPage, IconIsA32PixelIco) {
  for (const char* method : {"GET", "POST"}) {
    const HttpReply reply = exporter_->Request(method, "/favicon.ico");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(Header(reply, "content-type"), "image/x-icon") << method;
    // Stops the test on a wrong size, so the prefix is taken only from a body of the expected
    // length.
    ASSERT_EQ(reply.body.size(), 4286u) << method;
    // The explicit length 8 is needed because the literal begins with a zero byte; built without
    // it, the string would be empty.
    EXPECT_EQ(reply.body.substr(0, 8), std::string("\0\0\1\0\1\0\x20\x20", 8)) << method;
  }
}

// What the operator configured lands in the page as it is.
TEST(LandingPageConfigured, MetricsPathWithMarkupLandsUnescaped) {
  // Needs an exporter of its own, as the shared one runs with the default options. Single quotes
  // in the YAML keep the double quote and the angle brackets literal.
  ExporterOptions options;
  options.config_yaml =
      "address: 127.0.0.1\n"
      "port: {port}\n"
      "metricsPath: '/m\"<x>'\n"
      "log:\n"
      "  level: debug\n"
      "  log_path: {dir}/log/quay-meter.log\n";
  Exporter exporter(options);
  const HttpReply reply = exporter.Get("/");
  EXPECT_EQ(reply.status, 200);
  // The path's own quote closes the attribute early in this markup; the test pins the exact
  // characters, so escaping the path would fail it.
  EXPECT_THAT(reply.body, HasSubstr("<a href=\"/m\"<x>\">"));
}

}  // namespace
}  // namespace qm::testing
