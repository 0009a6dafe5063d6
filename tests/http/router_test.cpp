/*
 * Checks how the router chooses a route, when it redirects instead, and what it answers when
 * nothing fits. MakeRouter registers patterns whose handlers write their own pattern into the
 * body, and Serve turns a target into a parsed Request and returns the filled Response, so a test
 * reads the choice from the status, body and headers. The requests go straight to the router, with
 * no socket involved.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace qm::http {
namespace {

// Each route answers with its own pattern, so a case shows which route took the request.
Router MakeRouter(const std::vector<std::string>& patterns) {
  Router router;
  for (const std::string& pattern : patterns) {
    // Registration is checked here, so a refused pattern shows up as such and not as a puzzling
    // 404 later. The handler captures the pattern by value because it runs after the loop variable
    // is gone.
    EXPECT_TRUE(
        router
            .Handle(pattern, [pattern](const Request&,
                                       Response& response) { response.body = "route " + pattern; })
            .ok());
  }
  return router;
}

// Parses the target first because the router is given path and query separately, besides the raw
// target. A target that fails to parse is reported, yet the request is still served, with path and
// query left as they were constructed.
Response Serve(const Router& router, const std::string& method, const std::string& target) {
  Request request;
  request.method = method;
  request.target = target;
  auto parsed = ParseRequestTarget(target);
  EXPECT_TRUE(parsed.ok()) << target;
  if (parsed.ok()) {
    request.path = parsed.value().path;
    request.query = parsed.value().query;
  }
  Response response;
  router.Serve(request, response);
  return response;
}

// The last two members have defaults so that a plain GET answered by a route needs only target,
// status and body.
struct RouteCase {
  std::string target;
  int status;
  std::string body;  // the route's answer, or the reply's body
  std::string location = "";
  std::string method = "GET";
};

// One router serves all the cases, so its patterns overlap on purpose: "/tree/deeper" must fall to
// "/tree/" because "/tree/deep/" does not match up to its slash. "//dir" shows that cleaning the
// path and adding the slash take one redirect, straight to "/dir/".
TEST(RouterTest, MatchesRedirectsAndRefuses) {
  const Router router =
      MakeRouter({"/healthz", "/metrics", "/", "/favicon.ico", "/tree/", "/tree/deep/", "/dir/"});
  // Shared by the cases that end at /healthz without a query. HEAD expects it too, so the router
  // fills in the body whether or not it is to be sent.
  const std::string moved_to_healthz = "<a href=\"/healthz\">Moved Permanently</a>.\n\n";
  const std::vector<RouteCase> cases = {
      {"/healthz", 200, "route /healthz"},
      {"/metrics?x=1", 200, "route /metrics"},
      {"/favicon.ico", 200, "route /favicon.ico"},
      // Exact patterns do not take their subtrees; the fallback does.
      {"/healthz/", 200, "route /"},
      {"/metrics/", 200, "route /"},
      {"/nothing/here", 200, "route /"},
      {"/", 200, "route /"},
      // The longest subtree pattern wins.
      {"/tree/", 200, "route /tree/"},
      {"/tree/leaf", 200, "route /tree/"},
      {"/tree/deep/leaf", 200, "route /tree/deep/"},
      {"/tree/deeper", 200, "route /tree/"},
      // Unclean paths are redirected to their clean form, query kept.
      {"//healthz", 301, moved_to_healthz, "/healthz"},
      {"/x/../healthz", 301, moved_to_healthz, "/healthz"},
      {"/./healthz", 301, moved_to_healthz, "/healthz"},
      {"/../../healthz", 301, moved_to_healthz, "/healthz"},
      {"/healthz/.", 301, moved_to_healthz, "/healthz"},
      {"/%2E%2E/healthz", 301, moved_to_healthz, "/healthz"},
      {"//healthz?a=b&c", 301, "<a href=\"/healthz?a=b&amp;c\">Moved Permanently</a>.\n\n",
       "/healthz?a=b&c"},
      {"/a//b/./c/", 301, "<a href=\"/a/b/c/\">Moved Permanently</a>.\n\n", "/a/b/c/"},
      {"/tree/..", 301, "<a href=\"/\">Moved Permanently</a>.\n\n", "/"},
      // The Location is escaped; the body escapes it once more for HTML.
      {"//a%20b?q=%22<", 301, "<a href=\"/a%20b?q=%22&lt;\">Moved Permanently</a>.\n\n",
       "/a%20b?q=%22<"},
      {"//x%3F", 301, "<a href=\"/x%3F\">Moved Permanently</a>.\n\n", "/x%3F"},
      // A subtree asked for without its slash.
      {"/dir", 301, "<a href=\"/dir/\">Moved Permanently</a>.\n\n", "/dir/"},
      {"/dir?x=1", 301, "<a href=\"/dir/?x=1\">Moved Permanently</a>.\n\n", "/dir/?x=1"},
      {"//dir", 301, "<a href=\"/dir/\">Moved Permanently</a>.\n\n", "/dir/"},
      {"/tree", 301, "<a href=\"/tree/\">Moved Permanently</a>.\n\n", "/tree/"},
      // Methods play no part in matching; only GET and HEAD get the HTML note.
      {"/healthz", 200, "route /healthz", "", "DELETE"},
      {"//healthz", 301, moved_to_healthz, "/healthz", "HEAD"},
      {"//healthz", 301, "", "/healthz", "POST"},
      // An absolute-form target without a path goes to the root.
      {"http://example.com", 301, "<a href=\"/\">Moved Permanently</a>.\n\n", "/"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response response = Serve(router, c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // A missing Location reads as an empty string, which is what the cases answered by a route
    // expect.
    EXPECT_EQ(response.headers.Get("Location").value_or(""), c.location);
    // The type goes with the HTML note: a redirected POST has an empty body and so must carry no
    // Content-Type.
    if (c.status == 301) {
      const bool html = c.method == "GET" || c.method == "HEAD";
      EXPECT_EQ(response.headers.Get("Content-Type").value_or(""),
                html ? "text/html; charset=utf-8" : "");
    }
  }
}

// The "/" route is registered to show that even the fallback does not take the target "*".
TEST(RouterTest, AnswersAsteriskWithBadRequestAndClose) {
  const Router router = MakeRouter({"/"});
  const Response response = Serve(router, "OPTIONS", "*");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers.Get("Connection").value_or(""), "close");
}

// Without "/" nothing catches the rest. "/tre" is only the beginning of "/tree/", so it must not
// get the redirect that "/tree" would.
TEST(RouterTest, AnswersNotFoundWithoutAFallbackRoute) {
  const Router router = MakeRouter({"/healthz", "/tree/"});
  for (const std::string target : {"/other", "/healthz/", "/tre"}) {
    SCOPED_TRACE(target);
    const Response response = Serve(router, "GET", target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
}

// Each refusal is told by its exact message: an empty pattern, a pattern already taken, and a
// handler that holds no function.
TEST(RouterTest, RefusesUnusablePatterns) {
  Router router = MakeRouter({"/healthz"});
  const Handler any = [](const Request&, Response&) {};
  EXPECT_EQ(router.Handle("", any).message(), "http: invalid pattern");
  EXPECT_EQ(router.Handle("/healthz", any).message(), "http: multiple registrations for /healthz");
  EXPECT_EQ(router.Handle("/other", Handler()).message(), "http: nil handler");
  // The refused registrations changed nothing.
  EXPECT_EQ(Serve(router, "GET", "/healthz").body, "route /healthz");
  // There is no fallback route here, so a 404 proves that the pattern refused for its empty
  // handler was not stored.
  EXPECT_EQ(Serve(router, "GET", "/other").status, 404);
}

}  // namespace
}  // namespace qm::http
