#include "config/config.h"

#include <sys/stat.h>

#include "config/config_file.h"
#include "config/yaml_decoder.h"
#include "log/log.h"

namespace qm::config {
namespace {

// The names the records have in type errors.
constexpr char kConfigType[] = "exporter.Config";
constexpr char kLoggingType[] = "logger.Config";
constexpr char kSettingsType[] = "config.Settings";

YamlRecord configSchema(Config& config) {
  log::Config& logging = config.Logging;
  YamlRecord logging_record{kLoggingType,
                            {{"level", &logging.Level},
                             {"log_path", &logging.LogPath},
                             {"max_size", &logging.MaxSize},
                             {"max_age", DurationTarget{&logging.MaxAge}}}};
  return YamlRecord{kConfigType,
                    {{"log", std::move(logging_record)},
                     {"address", &config.Address},
                     {"port", &config.Port},
                     {"metricsPath", &config.MetricsPath}}};
}

YamlRecord settingsSchema(Settings& settings) {
  return YamlRecord{kSettingsType,
                    {{"scrape_uri", &settings.ScrapeUri}, {"insecure", &settings.Insecure}}};
}

}  // namespace

const Config& defaultCommonConfig() {
  static const Config config{{"debug", "/var/log/tidewatch/quay-meter.log", "10MB", 168 * kHour},
                             "0.0.0.0",
                             9108,
                             "/metrics"};
  return config;
}

YamlDecodeResult DecodeConfig(std::string_view yaml, Config& config) {
  return DecodeYaml(yaml, configSchema(config));
}

YamlDecodeResult DecodeSettings(std::string_view yaml, Settings& settings) {
  return DecodeYaml(yaml, settingsSchema(settings));
}

void LoadConfig(const std::string& path, Config& config) {
  Result<std::string> contents = ReadConfigFile(path);
  if (!contents.ok()) {
    log::Error("Failed to read config file: {}", contents.error().message());
    log::Info("Use default config");
    return;
  }
  // Fields that decoded stay set even when another field had a type error.
  const YamlDecodeResult decoded = DecodeConfig(contents.value(), config);
  if (decoded.error) {
    log::Error("Failed to parse config file: {}", decoded.error.message());
    log::Info("Use default config");
    return;
  }
  log::Info("Loaded config file from: {}", path);
  log::Info("CommonConfig file loaded");
}

qm::Error Unpack(const std::string& path, Settings& settings) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    log::Error("{} file not found", path);
    log::Debug("Use default config");
    return {};
  }
  Result<ConfigFile> file = ConfigFile::Open(path);
  if (!file.ok()) {
    log::Error("Failed to open config file: {}", file.error().message());
    return file.error();
  }
  Result<std::string> contents = file.value().ReadAll();
  if (!contents.ok()) return contents.error();
  const YamlDecodeResult decoded = DecodeSettings(contents.value(), settings);
  if (decoded.no_document) return Error("EOF");
  return decoded.error;
}

}  // namespace qm::config
