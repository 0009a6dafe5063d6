// The configuration file: its two records, their built-in values and the two passes that read it.
//
// Thread-safety: both passes run on the main thread during start-up; the records are read-only
// afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gocompat/yaml_decoder.h"
#include "log/config.h"
#include "error/error.h"

namespace qm::config {

// Listen address, port, metrics path and the logging section.
struct Config {
  log::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
};

// Exporter-specific settings; nothing reads them after start-up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The built-in values of Config.
const Config& defaultCommonConfig();

// Decode YAML text by the decoding rules, without any file or log: the core of the two passes.
// Type errors leave the faulty field as it was and set every other one; any other error sets
// nothing.
YamlDecodeResult DecodeConfig(std::string_view yaml, Config& config);
YamlDecodeResult DecodeSettings(std::string_view yaml, Settings& settings);

// The configuration pass: reads the file at path into config by the decoding rules. Every problem
// is logged and start-up goes on: an unreadable file or a syntax error changes nothing, a type
// error keeps the fields that decoded. It never fails.
void LoadConfig(const std::string& path, Config& config);

// The settings pass: reads the file at path into settings. A missing file is logged and is no
// error; an unopenable or undecodable file is returned as an error ("EOF" for no document).
qm::Error Unpack(const std::string& path, Settings& settings);

}  // namespace qm::config
