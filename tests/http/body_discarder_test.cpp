/*
 * Checks how BodyDiscarder reads past a request body and where it stops. One table of bodies,
 * chunked or of declared length, feeds three tests: the body in one piece, the body byte by byte,
 * and a further call after the verdict. The tests append kNext to the body, so a finished body
 * must leave exactly that text untaken. Bodies that break the framing or exceed a bound must end
 * in the matching error state instead.
 */
#include "http/body_discarder.h"

#include <gtest/gtest.h>

#include <string>

#include "http/wire.h"

namespace qm::http {
namespace {

using State = BodyDiscarder::State;

// What follows every body below: the next request on the connection, which must be left alone.
constexpr std::string_view kNext = "GET /next HTTP/1.1\r\n\r\n";

// A row that sets only the first three members is a chunked body; length matters only when chunked
// is false.
struct BodyCase {
  std::string name;
  std::string body;  // for kDone the whole body, otherwise what is sent before the verdict
  State state;
  bool chunked = true;
  std::uint64_t length = 0;  // of a body that is not chunked
};

std::string Repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// The rows sit close to each bound. "X:" + (kHeaderLimit - 6) + two line ends is 2 - 6 + 4,
// exactly kHeaderLimit, and passes; one more letter gives kFieldsTooLarge. Repeated units use
// limit / unit size + 1 copies to get just past: ";ext=0123456789" is 15 bytes, a tiny chunk with
// its framing 6. The 17-digit size is 16^16 = 2^64, one more than 64 bits hold, and counts as
// malformed, not as too long.
std::vector<BodyCase> Cases() {
  // The line end of the last field and the empty line after it count towards the limit, hence 6
  // and not 2.
  const std::string trailer_at_limit = "X:" + std::string(kHeaderLimit - 6, 'a') + "\r\n\r\n";
  return {
      {"EmptyChunkedBody", "0\r\n\r\n", State::kDone},
      {"ChunksWithData", "5\r\nhello\r\n1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n",
       State::kDone},
      {"LeadingZerosInSizes", "0005\r\nhello\r\n000\r\n\r\n", State::kDone},
      {"ExtensionsAndTrailers",
       "5 ; a=b;c=\"q s\"\r\nhello\r\n0;last\r\nX-Sum: 1\r\nY:\t2 \r\n\r\n", State::kDone},
      {"TrailersUpToTheHeaderLimit", "0\r\n" + trailer_at_limit, State::kDone},
      {"ChunkDataAtTheDiscardLimit",
       "3FFF0\r\n" + std::string(kDiscardLimit - 16, 'x') + "\r\n0\r\n\r\n", State::kDone},
      {"DeclaredLength", "hello", State::kDone, false, 5},
      {"NoBody", "", State::kDone, false, 0},
      // Extensions and trailers are bounded together, like a header block.
      {"TrailerValueOfSixtyFourKiB", "0\r\nX: " + std::string(65534, 'a'), State::kFieldsTooLarge},
      {"TrailerNameOfSixtyFourKiB", "0\r\n" + std::string(65534, 'n'), State::kFieldsTooLarge},
      {"ManySmallTrailerFields", "0\r\n" + Repeat("a: b\r\n", kHeaderLimit / 6 + 1),
       State::kFieldsTooLarge},
      {"TrailersOneByteOverTheLimit", "0\r\nX:" + std::string(kHeaderLimit - 5, 'a') + "\r\n\r\n",
       State::kFieldsTooLarge},
      {"LongExtension", "1;" + std::string(kHeaderLimit, 'e'), State::kFieldsTooLarge},
      {"ExtensionsSpreadOverChunks", Repeat("1;ext=0123456789\r\nx\r\n", kHeaderLimit / 15 + 1),
       State::kFieldsTooLarge},
      {"ExtensionsAndTrailersTogether",
       "1;" + std::string(kHeaderLimit / 2, 'e') +
           "\r\nx\r\n0\r\nX:" + std::string(kHeaderLimit / 2, 'a'),
       State::kFieldsTooLarge},
      // Framing alone counts against the body's bound.
      {"ChunkLargerThanTheDiscardLimit", "40001\r\n", State::kTooLong},
      {"EndlessLeadingZeros", std::string(kDiscardLimit + 1, '0'), State::kTooLong},
      {"TinyChunksPastTheDiscardLimit", Repeat("1\r\nx\r\n", kDiscardLimit / 6 + 1),
       State::kTooLong},
      {"SizeOfSeventeenDigits", "10000000000000000\r\n", State::kMalformed},
      {"NoSize", "\r\n", State::kMalformed},
      {"SizeNotHex", "g\r\n", State::kMalformed},
      {"TextAfterSizeWithoutSemicolon", "5x\r\n", State::kMalformed},
      {"BareLfAfterSize", "5\nhello\r\n", State::kMalformed},
      {"DataLongerThanItsSize", "1\r\nxy\r\n", State::kMalformed},
      {"BareLfAfterData", "1\r\nx\n", State::kMalformed},
      {"ControlCharacterInExtension", "1;a\x01\r\n", State::kMalformed},
      {"FoldedTrailerLine", "0\r\nX: a\r\n b\r\n\r\n", State::kMalformed},
      {"TrailerWithoutName", "0\r\n: a\r\n\r\n", State::kMalformed},
      {"TrailerNameWithSpace", "0\r\nX Y: a\r\n\r\n", State::kMalformed},
      {"BareLfInTrailer", "0\r\nX: a\n\r\n", State::kMalformed},
      {"BareLfEndingTheBody", "0\r\n\n", State::kMalformed},
  };
}

class BodyDiscarderTest : public ::testing::TestWithParam<BodyCase> {
 protected:
  // Builds a new discarder on each call, as one that has reached a verdict cannot be used for
  // another body.
  BodyDiscarder Make() const {
    return GetParam().chunked ? BodyDiscarder::Chunked() : BodyDiscarder(GetParam().length);
  }
};

TEST_P(BodyDiscarderTest, VerdictInOnePiece) {
  const BodyCase& c = GetParam();
  const std::string sent = c.body + std::string(kNext);
  BodyDiscarder body = Make();
  const std::size_t taken = body.Take(sent);
  EXPECT_EQ(body.state(), c.state);
  // Only kDone promises a position where the next request starts; after an error the count taken
  // is left unchecked.
  if (c.state == State::kDone) EXPECT_EQ(sent.substr(taken), kNext);
}

// A connection hands over what each read brings: the verdict must not depend on where reads
// split the body, and nothing past its end may be taken.
TEST_P(BodyDiscarderTest, VerdictByteByByte) {
  const BodyCase& c = GetParam();
  const std::string sent = c.body + std::string(kNext);
  BodyDiscarder body = Make();
  std::size_t at = 0;
  // Stops at the verdict, so at is then the number of bytes the body used. With the NoBody row it
  // must still be 0, leaving all of kNext.
  while (at < sent.size() && body.state() == State::kReading) {
    // Advances by what Take reports and not by 1, so a byte offered but refused still counts as
    // part of the next request.
    at += body.Take(std::string_view(sent).substr(at, 1));
  }
  EXPECT_EQ(body.state(), c.state);
  if (c.state == State::kDone) EXPECT_EQ(sent.substr(at), kNext);
}

TEST_P(BodyDiscarderTest, TakesNothingOnceDecided) {
  BodyDiscarder body = Make();
  const std::string sent = GetParam().body + std::string(kNext);
  body.Take(sent);
  // No row expects kReading, so a skip here goes with a failure in the two verdict tests.
  if (body.state() == State::kReading) GTEST_SKIP() << "undecided";
  // Holds for errors as well as for kDone: a connection may call again without losing bytes of the
  // next request.
  EXPECT_EQ(body.Take(kNext), 0u);
}

// The row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Bodies, BodyDiscarderTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::http
