// The configuration file that the Debian package installs: every key commented out at exactly
// its built-in value, so that the file as shipped changes nothing, an operator who uncomments one
// key changes only that key, and a later change of a built-in value leaves the file alone.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/expect_config.h"

namespace qm::config {
namespace {

std::string ReadShipped() {
  std::ifstream in(QM_SOURCE_DIR "/ops/quay-meter.yaml");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file with every commented-out key ("#port: 9108", "#  level: debug") uncommented; the
// prose comments ("# TCP port ...") stay.
std::string Uncommented(const std::string& yaml) {
  static const std::regex kCommentedKey(R"(#( *[A-Za-z_]+:.*))");
  std::istringstream in(yaml);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    out += (std::regex_match(line, match, kCommentedKey) ? match[1].str() : line) + "\n";
  }
  return out;
}

TEST(ShippedConfig, AsShippedHoldsNoSetting) {
  Config got = defaultCommonConfig();
  const YamlDecodeResult result = DecodeConfig(ReadShipped(), got);
  EXPECT_TRUE(result.no_document) << "every key stays commented out";
  EXPECT_TRUE(result.error.ok()) << result.error.message();
}

TEST(ShippedConfig, ListsEveryKeyAtItsBuiltInValue) {
  const std::string yaml = Uncommented(ReadShipped());
  ASSERT_NE(yaml, ReadShipped());
  // Decoded over an empty record, a key missing from the file would show as a zero value.
  Config got;
  const YamlDecodeResult result = DecodeConfig(yaml, got);
  ASSERT_TRUE(result.error.ok()) << result.error.message() << "\n" << yaml;
  ExpectSameConfig(got, defaultCommonConfig());
  Settings settings{"not the file's", true};
  const YamlDecodeResult settings_result = DecodeSettings(yaml, settings);
  EXPECT_TRUE(settings_result.error.ok()) << settings_result.error.message();
  EXPECT_EQ(settings.ScrapeUri, "");
  EXPECT_FALSE(settings.Insecure);
}

}  // namespace
}  // namespace qm::config
