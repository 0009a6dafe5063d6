/*
 * Feeds scrape timeout headers to ScrapeBudget and compares the time it grants. Each case adds one
 * header field per value, so absent and repeated fields go through the same test as single ones.
 */
#include "server/scrape_deadline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::server {
namespace {

struct BudgetCase {
  std::string name;
  std::vector<std::string> values;  // one header field each
  Duration budget;
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.values);
}

class ScrapeBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ScrapeBudgetTest, LeavesTheMarginAndNeverPassesTheBound) {
  http::Headers headers;
  // An unrelated field, so that even the case without a timeout has a header to look past.
  headers.Add("Accept", "text/plain");
  for (const std::string& value : GetParam().values) {
    // The name is in lower case, so the lookup must find it in this spelling.
    headers.Add("x-prometheus-scrape-timeout-seconds", value);
  }
  EXPECT_EQ(ScrapeBudget(headers), GetParam().budget);
}

const Duration kMs = kMillisecond;

// The expected margin is 250 ms or a quarter of the timeout, whichever is smaller: 10 s gives 9750
// ms, 0.5 s gives 375 ms and 4 ns gives 3. Digits past the ninth decimal are dropped, which is why
// 1.0000000009 counts as 1 s. Zero, malformed and repeated values, even equal ones, fall back to
// kScrapeBound.
INSTANTIATE_TEST_SUITE_P(
    Headers, ScrapeBudgetTest,
    ::testing::Values(
        BudgetCase{"Absent", {}, kScrapeBound}, BudgetCase{"Ten", {"10"}, 9750 * kMs},
        BudgetCase{"Two", {"2"}, 1750 * kMs}, BudgetCase{"TwoAndAHalf", {"2.5"}, 2250 * kMs},
        BudgetCase{"Half", {"0.5"}, 375 * kMs}, BudgetCase{"LeadingPoint", {".5"}, 375 * kMs},
        BudgetCase{"TrailingPoint", {"3."}, 2750 * kMs}, BudgetCase{"Spaces", {" 2 "}, 1750 * kMs},
        BudgetCase{"Nanosecond", {"0.000000004"}, 3},
        BudgetCase{"BeyondNanoseconds", {"1.0000000009"}, 750 * kMs},
        BudgetCase{"Twelve", {"12"}, kScrapeBound},
        BudgetCase{"Huge", {"99999999999999999999999999"}, kScrapeBound},
        BudgetCase{"LeadingZeros", {"0000000000000002"}, 1750 * kMs},
        BudgetCase{"Zero", {"0"}, kScrapeBound},
        BudgetCase{"ZeroFraction", {"0.0000000001"}, kScrapeBound},
        BudgetCase{"Negative", {"-2"}, kScrapeBound}, BudgetCase{"Plus", {"+2"}, kScrapeBound},
        BudgetCase{"Empty", {""}, kScrapeBound}, BudgetCase{"Point", {"."}, kScrapeBound},
        BudgetCase{"Letters", {"abc"}, kScrapeBound}, BudgetCase{"Unit", {"2s"}, kScrapeBound},
        BudgetCase{"Exponent", {"2e0"}, kScrapeBound}, BudgetCase{"Inf", {"inf"}, kScrapeBound},
        BudgetCase{"NaN", {"nan"}, kScrapeBound}, BudgetCase{"TwoPoints", {"1.2.3"}, kScrapeBound},
        BudgetCase{"List", {"2, 3"}, kScrapeBound},
        BudgetCase{"Repeated", {"2", "2"}, kScrapeBound},
        BudgetCase{"RepeatedOneBad", {"2", "x"}, kScrapeBound}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::server
