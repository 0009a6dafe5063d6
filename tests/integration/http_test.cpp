// The HTTP layer through the real binary: path cleaning, the asterisk target, HEAD, and several
// requests on one connection.
#include <gtest/gtest.h>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

// Counts overlapping matches too, because each search resumes one character past the start of the
// last match: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Http, UncleanPathsAreRedirectedToTheirCleanForm) {
  Exporter exporter;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//healthz", "/healthz"},
      {"/x/../healthz", "/healthz"},
      {"/./metrics/", "/metrics/"},
      {"//healthz?verbose=1", "/healthz?verbose=1"},
  };
  // Cleaning touches the path alone: a trailing slash survives ("/./metrics/" gives "/metrics/")
  // and so does the query. The redirect itself has to be the reply seen here, not the page it
  // leads to.
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    HttpReply reply = exporter.Get(target);
    EXPECT_EQ(reply.status, 301);
    // Header names are looked up in lower case. A missing header reads as an empty string, which
    // matches none of the expected locations.
    EXPECT_EQ(reply.headers["location"], location);
  }
}

TEST(Http, MetricsPathWithAQueryIsServed) {
  Exporter exporter;
  HttpReply reply = exporter.Get("/metrics?x=1");
  EXPECT_EQ(reply.status, 200);
  // A search from the end limited to position 0 is a prefix test, so parameters after the version
  // may vary.
  EXPECT_EQ(reply.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u)
      << reply.headers["content-type"];
}

TEST(Http, AsteriskTargetIsABadRequest) {
  Exporter exporter;
  const std::string reply = RawExchange(exporter.port(), "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
  // The search stops at the blank line that ends the headers, and skipping its four characters
  // leaves the body, which must be empty.
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");
}

TEST(Http, HeadAnswersWithTheHeadersOfGet) {
  Exporter exporter;
  HttpReply get = exporter.Get("/healthz");
  HttpReply head = exporter.Request("HEAD", "/healthz");
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
  // A HEAD reply has no body, yet its length header must give the size of the body GET returned.
  EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST(Http, ConnectionServesSeveralRequests) {
  Exporter exporter;
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string last = "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  // All three requests go out at once on one connection. Only the last asks to close, so the first
  // two replies must leave the connection open and just one reply may carry the close header.
  const std::string replies = RawExchange(exporter.port(), request + request + last);
  EXPECT_EQ(Count(replies, "HTTP/1.1 200 OK\r\n"), 3u) << replies;
  EXPECT_EQ(Count(replies, "quay_meter is running normally."), 3u);
  EXPECT_EQ(Count(replies, "Connection: close\r\n"), 1u);
}

}  // namespace
}  // namespace qm::testing
