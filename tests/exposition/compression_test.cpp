/*
 * Bodies are compressed through Compress and read back with the separate decoders of the test
 * helpers, which return nothing for an incomplete stream, so truncated output fails as well as
 * wrong output. The parameterized tests run once for gzip and once for zstd, covering body sizes,
 * reuse of compressor state and parallel calls. A last test looks at the gzip header bytes and the
 * identity coding directly.
 */
#include "exposition/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exposition/codecs.h"

namespace qm::exposition {
namespace {

std::string Exposition(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "proftpd_connections{state=\"state-" + std::to_string(i) + "\"} " +
            std::to_string(i % 7) + "\n";
  }
  return text;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(std::size_t size) {
  std::mt19937 rng(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

struct CodecCase {
  std::string name;
  ContentCoding coding;
  std::optional<std::string> (*decode)(std::string_view);
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class CompressionTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CompressionTest, RoundTripsBodiesOfEverySize) {
  // Empty, tiny, a real-sized exposition, and incompressible data that grows when compressed.
  for (const std::string& body :
       {std::string(), std::string("x"), Exposition(20000), RandomBytes(300000)}) {
    auto compressed = Compress(GetParam().coding, body);
    ASSERT_TRUE(compressed.ok()) << compressed.error().message();
    const auto decoded = GetParam().decode(compressed.value());
    ASSERT_TRUE(decoded.has_value()) << "not a complete stream for a body of " << body.size();
    EXPECT_EQ(*decoded, body);
  }
}

TEST_P(CompressionTest, ReusedCompressorCarriesNothingOver) {
  // A pooled state that were not reset would prefix or back-reference the earlier body.
  const std::string first = Exposition(3000);
  const std::string second = Exposition(50);
  // The first body is compressed again after a different one; equal output shows that the result
  // depends on the body alone.
  const auto a = Compress(GetParam().coding, first);
  const auto b = Compress(GetParam().coding, second);
  const auto c = Compress(GetParam().coding, first);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value(), c.value());
  EXPECT_EQ(GetParam().decode(b.value()), second);
}

TEST_P(CompressionTest, ConcurrentCallsEachGetTheirOwnState) {
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Lengths differ per thread, from 200 to 685 lines, so output mixed up between threads
      // decodes to the wrong body. Each thread counts in its own element of a vector that never
      // grows, so no lock is needed.
      const std::string body = Exposition(200 + t * 97);
      for (int i = 0; i < 40; ++i) {
        const auto compressed = Compress(GetParam().coding, body);
        if (!compressed.ok() || GetParam().decode(compressed.value()) != body) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CompressionTest,
    ::testing::Values(CodecCase{"Gzip", ContentCoding::kGzip, &qm::testing::Gunzip},
                      CodecCase{"Zstd", ContentCoding::kZstd, &qm::testing::Unzstd}),
    [](const auto& info) { return info.param.name; });

TEST(Compression, GzipHasTheGzipWrapperAndIdentityIsUnchanged) {
  const auto gz = GzipCompress("abc");
  ASSERT_TRUE(gz.ok());
  // A gzip member has at least a 10-byte header and an 8-byte trailer.
  ASSERT_GE(gz.value().size(), 18u);
  EXPECT_EQ(gz.value().substr(0, 3), std::string("\x1f\x8b\x08"));
  const auto plain = Compress(ContentCoding::kIdentity, "abc");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), "abc");
}

}  // namespace
}  // namespace qm::exposition
