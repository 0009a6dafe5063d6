/*
 * Checks the text of HTTP dates and response heads by exact string comparison. The date tests run
 * short sequences of instants through HttpDate. The head tests build a Response and a Framing,
 * have WriteResponseHead write them at one fixed instant, and compare the bytes with a literal
 * whose date is filled in afterwards. Two further tests go beyond the tables: one holds the status
 * line against Beast's own output for codes 0 to 999, the other expects an exception just outside
 * that range.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qm::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// One sequence of calls to HttpDate. The name becomes part of the gtest name, so it must be unique
// within the suite and use only letters, digits and underscores.
struct DateCase {
  std::string name;
  // Asked in this order on one thread; each text must be that instant's, whatever came before.
  std::vector<std::pair<system_clock::time_point, std::string>> steps;
};

// The sum is in milliseconds, so At(seconds(1766044800), milliseconds(999)) is the last
// millisecond before 08:00:01.
system_clock::time_point At(seconds since_epoch, milliseconds extra = milliseconds(0)) {
  return system_clock::time_point(since_epoch + extra);
}

class HttpDateTest : public testing::TestWithParam<DateCase> {};

// All steps of a case run inside one test body because the order is what is being tested: a text
// carried over from the step before would show up as a mismatch in the next one.
TEST_P(HttpDateTest, EachInstantGetsItsOwnSecond) {
  for (const auto& [when, text] : GetParam().steps) {
    EXPECT_EQ(HttpDate(when), text);
  }
}

// The cases cover what a formatter that remembers its last second could get wrong. 999 ms past
// 08:00:00 must still read 08:00:00, so fractions are dropped, not rounded. A step back from
// 1766044801 to 1766044800 must give the earlier text again, and -1 must fall in 1969. 1735689599
// and 1735689600 are one second apart but differ in weekday, day, month and year.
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

// 2025-12-18 08:00:00 UTC.
constexpr std::int64_t kNow = 1766044800;
// The same instant as kNow, spelled out by hand, not obtained from HttpDate, so an error in the
// formatter cannot appear on both sides of a comparison. Change the two together.
constexpr const char* kNowText = "Thu, 18 Dec 2025 08:00:00 GMT";

// One head to write and the exact bytes wanted. The order in expected is part of the check: status
// line, the handler's fields, Content-Length, Date, Connection, then the blank line.
struct HeadCase {
  std::string name;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;  // the handler's, in order
  // In the order version, body length, Connection value: {10, 0, "keep-alive"} gives HTTP/1.0,
  // "Content-Length: 0" and "Connection: keep-alive". A length of nullopt writes no
  // Content-Length, unlike 0, and an empty string writes no Connection field.
  Framing framing;
  std::string expected;  // with the Date text written as {date}
};

// The clock is pinned to kNow, which makes the Date field predictable. An exception from
// WriteResponseHead passes through to the caller, as the refusal test needs.
std::string Written(const Response& response, const Framing& framing) {
  std::string out;
  WriteResponseHead(response, framing, At(seconds(kNow)), out);
  return std::string(out);
}

// Text without the marker comes back unchanged, which suits the case where the handler supplies
// its own date. The loop ends because kNowText does not itself contain {date}; the 6 is the
// marker's length.
std::string WithDate(std::string text) {
  for (auto at = text.find("{date}"); at != std::string::npos; at = text.find("{date}")) {
    text.replace(at, 6, kNowText);
  }
  return text;
}

class WriteResponseHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(WriteResponseHeadTest, WritesTheStatusLineFieldsAndFraming) {
  const HeadCase& c = GetParam();
  Response response;
  response.status = c.status;
  for (const auto& [name, value] : c.fields) response.headers.Add(name, value);
  EXPECT_EQ(Written(response, c.framing), WithDate(c.expected));
}

// Parentheses select the constructor taking a count and a character: 65600 times 'v'. The case
// using it expects the whole field to be dropped, not shortened, and the field after it to be
// written still.
const std::string kLongValue(65600, 'v');

// Names match without regard to case: a handler's "date" suppresses the generated Date, and its
// "content-length" of 99 gives way to the framing's 2. Each CR or LF in a value turns into one
// space, so "/a\r\nSet-Cookie" becomes "/a", two spaces, "Set-Cookie", and stays within one field.
INSTANTIATE_TEST_SUITE_P(
    Heads, WriteResponseHeadTest,
    testing::Values(
        HeadCase{"KeepAliveOnHttp11",
                 200,
                 {{"Content-Type", "application/json"}},
                 {11, 15, ""},
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
                 "Date: {date}\r\n\r\n"},
        HeadCase{"KeepAliveOnHttp10",
                 200,
                 {},
                 {10, 0, "keep-alive"},
                 "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: {date}\r\n"
                 "Connection: keep-alive\r\n\r\n"},
        HeadCase{"Closing",
                 503,
                 {{"Retry-After", "1"}},
                 {11, 4, "close"},
                 "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 4\r\n"
                 "Date: {date}\r\nConnection: close\r\n\r\n"},
        HeadCase{"NoBodyNoLength",
                 304,
                 {},
                 {11, std::nullopt, ""},
                 "HTTP/1.1 304 Not Modified\r\nDate: {date}\r\n\r\n"},
        HeadCase{"StatusWithoutAReason",
                 299,
                 {},
                 {11, 0, ""},
                 "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\nDate: {date}\r\n\r\n"},
        HeadCase{
            "HandlersDateKept",
            200,
            {{"date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
            {11, 0, ""},
            "HTTP/1.1 200 OK\r\ndate: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"HandlersFramingLeftOut",
                 200,
                 {{"content-length", "99"},
                  {"Connection", "keep-alive"},
                  {"Transfer-Encoding", "chunked"},
                  {"X-Kept", "yes"}},
                 {11, 2, ""},
                 "HTTP/1.1 200 OK\r\nX-Kept: yes\r\nContent-Length: 2\r\nDate: {date}\r\n\r\n"},
        HeadCase{"LineBreaksInAValueBecomeSpaces",
                 200,
                 {{"Location", "/a\r\nSet-Cookie: x=1\n"}},
                 {11, 0, ""},
                 "HTTP/1.1 200 OK\r\nLocation: /a  Set-Cookie: x=1 \r\nContent-Length: 0\r\n"
                 "Date: {date}\r\n\r\n"},
        HeadCase{"NamesThatAreNotTokensLeftOut",
                 200,
                 {{"", "empty"}, {"Bad Name", "space"}, {"Bad:Name", "colon"}, {"Ok", "1"}},
                 {11, 0, ""},
                 "HTTP/1.1 200 OK\r\nOk: 1\r\nContent-Length: 0\r\nDate: {date}\r\n\r\n"},
        HeadCase{"FieldTooLongLeftOut",
                 200,
                 {{"X-Long", kLongValue}, {"X-Short", "s"}},
                 {11, 0, ""},
                 "HTTP/1.1 200 OK\r\nX-Short: s\r\nContent-Length: 0\r\nDate: {date}\r\n\r\n"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

// Every three-digit status gets the status line Beast's serializer writes for it, the reason of a
// status it does not know excepted, which is ours.
TEST(WriteResponseHeadTest, StatusLinesMatchBeastsForEveryCode) {
  for (int code = 0; code <= 999; ++code) {
    boost::beast::http::response<boost::beast::http::empty_body> beast;
    beast.result(static_cast<unsigned>(code));
    beast.version(11);
    // Both sides take the reason from ReasonPhrase, so this comparison covers the version, the
    // digits and the spacing, not the wording of the reason.
    beast.reason(ReasonPhrase(code));
    std::ostringstream expected;
    expected << beast.base();
    Response response;
    response.status = code;
    const std::string written = Written(response, {11, std::nullopt, ""});
    // The + 2 keeps the CRLF in the compared text, so the line ending is checked too. Whatever
    // follows the first line is cut off on both sides.
    const std::string line = expected.str().substr(0, expected.str().find("\r\n") + 2);
    EXPECT_EQ(written.substr(0, written.find("\r\n") + 2), line) << "status " << code;
  }
}

// -1 and 1000 are the nearest values on either side of the range the test above accepts. The
// default Framing is enough, as the status alone must cause the exception, and one of another type
// fails the test.
TEST(WriteResponseHeadTest, RefusesAStatusWithoutAThreeDigitForm) {
  for (const int code : {-1, 1000}) {
    Response response;
    response.status = code;
    EXPECT_THROW(Written(response, {}), std::invalid_argument) << "status " << code;
  }
}

}  // namespace
}  // namespace qm::http
