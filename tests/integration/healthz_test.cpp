// The health check through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

// The query string shows that routing looks at the path alone. The reply is not const because
// operator[] inserts an empty string for a missing header, which then fails the comparison.
TEST(Healthz, EveryMethodGetsTheCompactStatusObject) {
  Exporter exporter;
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    HttpReply reply = exporter.Request(method, "/healthz?verbose=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.body, "{\"status\":\"ok\",\"message\":\"quay_meter is running normally.\"}\n");
  }
}

// The content type must match the one GET sends, although no body follows.
TEST(Healthz, HeadGetsTheHeadersWithoutBody) {
  Exporter exporter;
  HttpReply reply = exporter.Request("HEAD", "/healthz");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(reply.body, "");
}

// The route matches the exact path, without redirecting or trimming the slash.
TEST(Healthz, TrailingSlashIsNotTheHealthRoute) {
  Exporter exporter;
  HttpReply reply = exporter.Get("/healthz/");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
}

}  // namespace
}  // namespace qm::testing
