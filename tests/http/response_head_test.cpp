#include "http/response_head.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qm::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

struct DateCase {
  std::string name;
  // Asked in this order on one thread; each text must be that instant's, whatever came before.
  std::vector<std::pair<system_clock::time_point, std::string>> steps;
};

system_clock::time_point At(seconds since_epoch, milliseconds extra = milliseconds(0)) {
  return system_clock::time_point(since_epoch + extra);
}

class HttpDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDateTest, EachInstantGetsItsOwnSecond) {
  for (const auto& [when, text] : GetParam().steps) {
    EXPECT_EQ(HttpDate(when), text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HttpDateTest,
    testing::Values(DateCase{"SameSecondTwice",
                             {{At(seconds(1766044800)), "Thu, 18 Dec 2025 08:00:00 GMT"},
                              {At(seconds(1766044800), milliseconds(999)),
                               "Thu, 18 Dec 2025 08:00:00 GMT"}}},
                    DateCase{"NextSecondAfterOneSeen",
                             {{At(seconds(1766044800)), "Thu, 18 Dec 2025 08:00:00 GMT"},
                              {At(seconds(1766044801)), "Thu, 18 Dec 2025 08:00:01 GMT"}}},
                    DateCase{"ClockStepsBack",
                             {{At(seconds(1766044801)), "Thu, 18 Dec 2025 08:00:01 GMT"},
                              {At(seconds(1766044800)), "Thu, 18 Dec 2025 08:00:00 GMT"}}},
                    DateCase{"AroundTheEpoch",
                             {{At(seconds(-1)), "Wed, 31 Dec 1969 23:59:59 GMT"},
                              {At(seconds(0)), "Thu, 01 Jan 1970 00:00:00 GMT"},
                              {At(seconds(-1)), "Wed, 31 Dec 1969 23:59:59 GMT"}}},
                    DateCase{"LeapDayThenNewYear",
                             {{At(seconds(1709164800)), "Thu, 29 Feb 2024 00:00:00 GMT"},
                              {At(seconds(1735689599)), "Tue, 31 Dec 2024 23:59:59 GMT"},
                              {At(seconds(1735689600)), "Wed, 01 Jan 2025 00:00:00 GMT"}}}),
    [](const testing::TestParamInfo<DateCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qm::http
