#include "config/flags.h"

#include <unistd.h>

#include <cstdlib>

#include "gocompat/flag_parser.h"

namespace qm::config {
namespace {

Flags& mutableFlags() {
  // Function-local, so that a flag read during static initialisation sees its zero value.
  static Flags flags;
  return flags;
}

std::vector<std::string>& processArguments() {
  static std::vector<std::string> args;
  return args;
}

// The flags in the order of the usage text.
std::vector<FlagSpec> flagTable() {
  return {
      {"scrape_uri", 's', FlagKind::kText, "", "Scrape URI"},
      {"insecure", '\0', FlagKind::kSwitch, "",
       "Ignore server certificate if using https, Default: false."},
      {"config", 'c', FlagKind::kText, "/etc/tidewatch/quay-meter.yaml", "Configuration file"},
      {"telemetry.address", '\0', FlagKind::kText, ":9064", "Address on which to expose metrics."},
      {"telemetry.endpoint", '\0', FlagKind::kText, "/metrics",
       "Path under which to expose metrics."},
      {"config.file", '\0', FlagKind::kText, "/etc/proftpd.conf",
       "Specify the full path to proftpd's configuration file."},
      {"rate_limit_interval", '\0', FlagKind::kDuration, "1s", "rate limit interval"},
      {"rate_limit_size", '\0', FlagKind::kInteger, "100", "rate limit size"},
      {"use_ratelimit", '\0', FlagKind::kSwitch, "", "use rate limit"},
      {"web.config.file", '\0', FlagKind::kText, "",
       "Path of a web configuration file that can enable TLS or authentication."},
      {"scrape_traces", '\0', FlagKind::kSwitch, "true",
       "Write how each scrape read ftpwho's report to standard error; "
       "--scrape_traces=false keeps only scrape errors.",
       false, true},
  };
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

const Flags& flags() { return mutableFlags(); }

void SetProcessArguments(int argc, char** argv) {
  std::vector<std::string>& args = processArguments();
  args.assign(argv, argv + argc);
}

CommandLine ParseFlags(const std::vector<std::string>& argv, const OutputWidths& widths) {
  const std::string program = FlagParser::BaseName(argv.empty() ? "" : argv[0]);
  const FlagParser parser(program, flagTable(), 'h', "Prometheus exporter for ProFTPD");
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  CommandLine line;
  line.result = parser.Parse(args, widths);
  if (line.result.exit) return line;
  const auto& v = line.result.values;
  Flags& f = line.flags;
  f.scrape_uri = std::get<std::string>(v.at("scrape_uri"));
  f.insecure = std::get<bool>(v.at("insecure"));
  f.config = std::get<std::string>(v.at("config"));
  f.telemetry_address = std::get<std::string>(v.at("telemetry.address"));
  f.telemetry_endpoint = std::get<std::string>(v.at("telemetry.endpoint"));
  f.config_file = std::get<std::string>(v.at("config.file"));
  f.rate_limit_interval = std::get<std::int64_t>(v.at("rate_limit_interval"));
  f.rate_limit_size = std::get<std::int64_t>(v.at("rate_limit_size"));
  f.use_ratelimit = std::get<bool>(v.at("use_ratelimit"));
  f.web_config_file = std::get<std::string>(v.at("web.config.file"));
  f.scrape_traces = std::get<bool>(v.at("scrape_traces"));
  return line;
}

void ParseCommandLine() {
  CommandLine line = ParseFlags(processArguments(), OutputWidths::FromProcess());
  if (line.result.exit) {
    writeAll(STDOUT_FILENO, line.result.out);
    writeAll(STDERR_FILENO, line.result.err);
    std::_Exit(line.result.status);
  }
  mutableFlags() = line.flags;
}

}  // namespace qm::config
