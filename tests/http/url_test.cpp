/*
 * Runs a table of request targets through ParseRequestTarget and checks either the path and query
 * it returns or the exact text of its error. The error column picks the branch, so path and query
 * are not compared in rows that expect a failure.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace qm::http {
namespace {

struct TargetCase {
  std::string target;
  std::string path;
  // Stays percent-encoded, unlike path, and starts after the first question mark: "/p?a?b" gives
  // a?b.
  std::string query;
  std::string error = "";
};

TEST(RequestTargetTest, SplitsAndDecodes) {
  const std::vector<TargetCase> cases = {
      {"/metrics", "/metrics", ""},
      {"/metrics?x=1&y=%20", "/metrics", "x=1&y=%20"},
      {"/a%20b/%2F/c+d", "/a b///c+d", ""},
      {"/%e2%82%AC", "/\xe2\x82\xac", ""},
      {"//healthz", "//healthz", ""},  // no authority without a scheme
      {"/p?", "/p", ""},
      {"/p?a?b", "/p", "a?b"},
      {"/p#frag", "/p#frag", ""},
      {"*", "*", ""},
      {"http://example.com:80/p%21?q", "/p!", "q"},
      {"http://example.com", "", ""},
      {"http://example.com?q=1", "", "q=1"},
      {"mailto:someone", "", ""},
      {"/a%zz", "", "", "invalid URL escape \"%zz\""},
      {"/a%2", "", "", "invalid URL escape \"%2\""},
      {"/a%", "", "", "invalid URL escape \"%\""},
      {"metrics", "", "", "invalid URI for request"},
      {"", "", "", "invalid URI for request"},
      {"1http://x/p", "", "", "invalid URI for request"},
      {":x", "", "", "missing protocol scheme"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    const auto parsed = ParseRequestTarget(c.target);
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    // Ends the whole test on failure, since value() below needs a parsed target; the remaining
    // rows then do not run.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed.value().path, c.path);
    EXPECT_EQ(parsed.value().query, c.query);
  }
}

}  // namespace
}  // namespace qm::http
