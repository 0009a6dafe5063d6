// Checks of the harness itself, so that a failing integration test points at the service.
#include <gtest/gtest.h>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

TEST(Harness, RunExporterReportsStatusAndOutput) {
  // An unknown flag is refused before anything else happens: a quick, self-contained run.
  const ExitResult result = RunExporter({"--no-such-flag-for-the-harness"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.signal, 0);
}

TEST(Harness, FreePortIsBindable) {
  const int port = FreePort();
  EXPECT_GT(port, 0);
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 0) << "nothing listens there";
}

}  // namespace
}  // namespace qm::testing
