// Temporary implementation with the built-in values; replaced by the real parser and decoder.
#include "config/config.h"
#include "config/flags.h"

namespace qm::config {
namespace {
// The single instance behind both flags() and ParseCommandLine, so a reference taken from flags()
// before the parse sees the values set later.
Flags& mutable_flags() {
  static Flags f;
  return f;
}
}  // namespace

const Config& defaultCommonConfig() {
  static const Config c{{"debug", "/var/log/tidewatch/quay-meter.log", "10MB", 168 * kHour},
                        "0.0.0.0", 9108, "/metrics"};
  return c;
}
// Leaves the Config as the caller filled it.
void LoadConfig(const std::string&, Config&) {}
qm::Error Unpack(const std::string&, Settings&) { return {}; }

const Flags& flags() { return mutable_flags(); }
void SetProcessArguments(int, char**) {}
void ParseCommandLine() {
  // Flags not assigned here keep their initialisers, so scrape_traces stays true.
  Flags& f = mutable_flags();
  f.config = "/etc/tidewatch/quay-meter.yaml";
  f.telemetry_address = ":9064";
  f.telemetry_endpoint = "/metrics";
  f.config_file = "/etc/proftpd.conf";
  f.rate_limit_interval = kSecond;
  f.rate_limit_size = 100;
}
}  // namespace qm::config
