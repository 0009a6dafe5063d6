/*
 * Runs the two passes over the configuration, each reading the whole text first and then decoding
 * it into the caller's record. LoadConfig logs a failure and returns normally, while Unpack hands
 * most failures back, so its caller decides whether start-up goes on.
 */
#include "config/config.h"

#include <sys/stat.h>

#include "config/config_file.h"
#include "log/log.h"

namespace qm::config {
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
  // This test comes before Open because Open would turn an absent file into an error, whereas here
  // it ends the pass with success and untouched settings.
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
  // Empty after a good decode; after a type error, settings may already hold the other fields.
  return decoded.error;
}

}  // namespace qm::config
