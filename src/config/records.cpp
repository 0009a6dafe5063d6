/*
 * Ties the fields of the two settings records to their YAML keys and runs the decoder over that
 * binding. Each schema is built afresh for a call and holds pointers into the caller's record, so
 * the record must outlive the schema and is what the decoding fills.
 */
#include "config/config.h"
#include "gocompat/yaml_decoder.h"

namespace qm::config {
namespace {

// The names the records have in type errors.
constexpr char kConfigType[] = "exporter.Config";
constexpr char kLoggingType[] = "logger.Config";
constexpr char kSettingsType[] = "config.Settings";

YamlRecord configSchema(Config& config) {
  log::Config& logging = config.Logging;
  // Built first because it is moved whole into the outer record under "log".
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
  // Built once on the first call and shared, so callers copy it before decoding over it. The age
  // of 168 hours is seven days.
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

}  // namespace qm::config
