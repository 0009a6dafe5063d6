// The configuration file that the Debian package installs: it must spell out exactly the
// built-in values, so that an operator who edits one key changes only that key.
#include <gtest/gtest.h>

#include <fstream>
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

TEST(ShippedConfig, SetsEveryKeyToItsBuiltInValue) {
  const std::string yaml = ReadShipped();
  ASSERT_FALSE(yaml.empty());
  // Decoded over an empty record, a key missing from the file would show as a zero value.
  Config got;
  const YamlDecodeResult result = DecodeConfig(yaml, got);
  ASSERT_TRUE(result.error.ok()) << result.error.message();
  ExpectSameConfig(got, defaultCommonConfig());
}

TEST(ShippedConfig, IsAcceptedBySettingsPass) {
  Settings settings;
  const YamlDecodeResult result = DecodeSettings(ReadShipped(), settings);
  EXPECT_FALSE(result.no_document);
  EXPECT_TRUE(result.error.ok()) << result.error.message();
  EXPECT_EQ(settings.ScrapeUri, "");
  EXPECT_FALSE(settings.Insecure);
}

}  // namespace
}  // namespace qm::config
