/*
 * Renders landing pages through NewLandingPage and compares the text, then drives the handler with
 * requests. Render builds a page from its four settings, and Squeeze strips the indentation where
 * a test cares about structure. The built-in stylesheet is checked on its own as text, and the
 * last test covers which paths get the page and what the others receive.
 */
#include "server/landing_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace qm::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Render(std::string css, std::string name, std::vector<LandingPageLinks> links,
                   std::string version) {
  // A failure is recorded without leaving the function, since ASSERT macros cannot be used where a
  // value is returned. The empty string returned then makes the caller's own checks fail too,
  // instead of reading a page that does not exist.
  auto page = NewLandingPage(std::move(css), std::move(name), std::move(links), std::move(version));
  EXPECT_TRUE(page.ok()) << page.error().message();
  return page.ok() ? page.value().page() : "";
}

// The page with white space between tags removed and runs of white space made single spaces,
// so that structure can be compared without caring for the indentation.
std::string Squeeze(const std::string& page) {
  // This step must come first: it turns newlines and runs of blanks into one space, so the two
  // steps after it need to remove just a single space beside a tag.
  std::string out = std::regex_replace(page, std::regex(R"(\s+)"), " ");
  out = std::regex_replace(out, std::regex(R"(> )"), ">");
  return std::regex_replace(out, std::regex(R"( <)"), "<");
}

TEST(LandingPage, HasTheDocumentStructure) {
  const std::string page =
      Render("", "quay_meter", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  EXPECT_THAT(page, StartsWith("\n<!DOCTYPE html>"));
  const std::string css(defaultLandingPageCSS());
  // Title and stylesheet sit directly inside their elements.
  EXPECT_THAT(page, HasSubstr("<title>quay_meter</title>"));
  EXPECT_THAT(page, HasSubstr("<style>" + css + "</style>"));
  // The stylesheet is cut out before squeezing, so the expected text does not depend on it. The
  // class [^] matches newlines as well, which a dot would not, and the stylesheet may span lines.
  const std::string squeezed =
      Squeeze(std::regex_replace(page, std::regex("<style>[^]*</style>"), "<style/>"));
  EXPECT_THAT(squeezed,
              HasSubstr("<html lang=\"en\"><head>"
                        "<meta charset=\"UTF-8\">"
                        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
                        "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"
                        "<title>quay_meter</title><style/></head>"
                        "<body><h1>quay_meter</h1>"
                        "<ul><li><a href=\"/metrics\">Metrics</a></li>"
                        "<li><a href=\"/healthz\">Health Check</a></li></ul>"
                        "<p class=\"version\">Version: 1.0.0</p>"
                        "</body></html>"));
}

TEST(LandingPage, ListsTheLinksInOrder) {
  struct Case {
    std::vector<LandingPageLinks> links;
    std::string want_list;
  };
  // The three links are deliberately out of alphabetical order, so sorting them by address or by
  // text would fail. The empty list still has to produce its ul element.
  const Case cases[] = {
      {{}, "<ul></ul>"},
      {{{"/m", "M"}}, "<ul><li><a href=\"/m\">M</a></li></ul>"},
      {{{"/c", "C"}, {"/a", "A"}, {"/b", "B"}},
       "<ul><li><a href=\"/c\">C</a></li><li><a href=\"/a\">A</a></li>"
       "<li><a href=\"/b\">B</a></li></ul>"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Squeeze(Render("x{}", "n", c.links, "v")), HasSubstr(c.want_list));
  }
}

// The page is rendered in plain-text mode: what the operator configured is what the page holds.
TEST(LandingPage, InsertsMarkupUnescaped) {
  const std::string name = "<b>q&m</b>";
  const std::string address = "/m\"><script>alert(1)</script>";
  const std::string text = "a < b & 'c'";
  const std::string version = "1.0 \"beta\" <rc>";
  const std::string css = "</style><i>";
  const std::string page = Render(css, name, {{address, text}}, version);
  EXPECT_THAT(page, HasSubstr("<title>" + name + "</title>"));
  EXPECT_THAT(page, HasSubstr("<style>" + css + "</style>"));
  EXPECT_THAT(page, HasSubstr("href=\"" + address + "\""));
  EXPECT_THAT(page, HasSubstr(text));
  EXPECT_THAT(page, HasSubstr("Version: " + version));
  EXPECT_THAT(page, Not(HasSubstr("&lt;")));
}

TEST(LandingPage, EmptyStylesheetSelectsTheBuiltInOneAndAnyOtherReplacesIt) {
  const std::string builtin(defaultLandingPageCSS());
  EXPECT_THAT(Render("", "n", {}, "v"), HasSubstr("<style>" + builtin + "</style>"));
  const std::string own = Render("body { color: red; }", "n", {}, "v");
  EXPECT_THAT(own, HasSubstr("<style>body { color: red; }</style>"));
  // gradientShift is an animation of the built-in stylesheet. Its absence shows that the custom
  // text replaces the built-in one and is not added to it.
  EXPECT_THAT(own, Not(HasSubstr("gradientShift")));
}

// A stray brace or a misspelt animation name silently breaks the look in every browser.
TEST(DefaultLandingPageCSS, IsBalancedAndDefinesEveryAnimationItUses) {
  const std::string css(defaultLandingPageCSS());
  int depth = 0;
  for (char c : css) {
    depth += (c == '{') - (c == '}');
    // Checked at each character, because a total of zero is not enough: "} {" also ends at zero
    // but dips to -1 on the way.
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
  std::set<std::string> used, defined;
  // The first pattern takes the word right after "animation:", so it relies on the name being
  // written first, as in "animation: pulse 2s".
  const std::regex use(R"(animation:\s*([A-Za-z]+)\s)"), define(R"(@keyframes\s+([A-Za-z]+))");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), use); it != std::sregex_iterator();
       ++it)
    used.insert((*it)[1]);
  for (auto it = std::sregex_iterator(css.begin(), css.end(), define); it != std::sregex_iterator();
       ++it)
    defined.insert((*it)[1]);
  // The names are spelled out so that the comparison below cannot succeed with two empty sets, as
  // it would if the patterns stopped matching.
  EXPECT_EQ(used, (std::set<std::string>{"bounce", "float", "gradientShift", "pulse"}));
  // Equality works both ways: a used name without keyframes fails, and so do keyframes that
  // nothing uses.
  EXPECT_EQ(defined, used);
}

TEST(LandingPageHandler, ServesThePageAtTheRootOnlyWhateverTheMethod) {
  auto handler = NewLandingPage("", "quay_meter", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_TRUE(handler.ok());
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    bool page;
  };
  // The query does not affect the choice, and neither does the method. An empty path is not taken
  // for the root.
  const Case cases[] = {
      {"GET", "/", "", true},
      {"GET", "/", "x=1", true},
      {"POST", "/", "", true},
      {"HEAD", "/", "", true},
      {"GET", "/index.html", "", false},
      {"GET", "/metrics/", "", false},
      {"POST", "/healthz/", "", false},
      {"GET", "", "", false},
  };
  for (const Case& c : cases) {
    // Joins path and query into the request target, with a question mark only when there is a
    // query: "/" and "x=1" give "/?x=1". Path and query are also passed separately.
    http::Request request{c.method, std::string(c.path) + (*c.query ? "?" : "") + c.query, c.path,
                          c.query, {}};
    http::Response response;
    handler.value().ServeHTTP(request, response);
    const std::string label = std::string(c.method) + " " + c.path;
    if (c.page) {
      EXPECT_EQ(response.status, 200) << label;
      EXPECT_EQ(response.headers.Get("Content-Type"), "text/html; charset=UTF-8") << label;
      // Compared with the handler's own page, so HEAD is expected to carry the full body here as
      // well.
      EXPECT_EQ(response.body, handler.value().page()) << label;
    } else {
      EXPECT_EQ(response.status, 404) << label;
      EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(response.headers.Get("X-Content-Type-Options"), "nosniff") << label;
      EXPECT_EQ(response.body, "404 page not found\n") << label;
    }
  }
}

}  // namespace
}  // namespace qm::server
