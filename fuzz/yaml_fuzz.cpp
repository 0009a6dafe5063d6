// Feeds arbitrary text to both configuration decoders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::config::Config config = qm::config::defaultCommonConfig();
  const qm::config::YamlDecodeResult result = qm::config::DecodeConfig(text, config);
  // A fault other than a type error must leave everything as it was.
  if (result.error && result.error.message().rfind("yaml: unmarshal errors:", 0) != 0) {
    const qm::config::Config& d = qm::config::defaultCommonConfig();
    if (config.Address != d.Address || config.Port != d.Port ||
        config.MetricsPath != d.MetricsPath || config.Logging.Level != d.Logging.Level ||
        config.Logging.LogPath != d.Logging.LogPath ||
        config.Logging.MaxSize != d.Logging.MaxSize || config.Logging.MaxAge != d.Logging.MaxAge) {
      __builtin_trap();
    }
  }
  qm::config::Settings settings;
  qm::config::DecodeSettings(text, settings);
  return 0;
}
