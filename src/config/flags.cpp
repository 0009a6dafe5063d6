/*
 * Turns the process's arguments into one shared set of flag values through a table that also feeds
 * the help text and the manual page. Two function-local statics hold the state: the recorded
 * arguments and the parsed flags. Control runs in a fixed order: SetProcessArguments fills the
 * first, ParseCommandLine parses it and fills the second, and flags() then hands out a read-only
 * view. ParseFlags, in the middle, touches neither static, so it can be run on any argument list
 * with any widths.
 */
#include "config/flags.h"

#include <unistd.h>

#include "gocompat/flag_parser.h"
#include "log/writer.h"

namespace qm::config {
namespace {

Flags& mutableFlags() {
  // Function-local, so that a flag read during static initialisation sees its zero value.
  static Flags flags;
  return flags;
}

// The hand-over between SetProcessArguments and ParseCommandLine. It is empty until the former
// runs, and a parse before that would see neither a program name nor arguments.
std::vector<std::string>& processArguments() {
  static std::vector<std::string> args;
  return args;
}

// The flags in the order of the usage text.
std::vector<FlagSpec> flagTable() {
  // A row's name and kind are a contract with ParseFlags, which looks values up by that name and
  // takes them out by type: kText as std::string, kSwitch as bool, kInteger and kDuration as
  // std::int64_t. Defaults are written as text whatever the kind, so "100" for rate_limit_size
  // comes back as a number. A new flag needs a row here, a field in Flags and a copying line in
  // ParseFlags.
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
      {"strict_config", '\0', FlagKind::kSwitch, "",
       "Stop with status 1 on any problem with the configuration file (missing, unreadable, not "
       "decodable, a wrong type, an unknown key) instead of going on with built-in values."},
      {"check_config", '\0', FlagKind::kSwitch, "",
       "Check the configuration file as --strict_config does and exit without serving: status 0 "
       "when it is good, 1 otherwise."},
      {"transfer_log", '\0', FlagKind::kText, "",
       "Path of ProFTPD's transfer log (xferlog) to count transfers, bytes and durations from."},
      {"header_timeout", '\0', FlagKind::kDuration, "60s",
       "How long a client may take to send a request, body included; a connection's first "
       "request counts from its accept."},
      {"keepalive_timeout", '\0', FlagKind::kDuration, "75s",
       "How long a connection may stay idle between requests."},
      {"system_log", '\0', FlagKind::kText, "",
       "Path of ProFTPD's system log (its SystemLog, or the syslog file it goes to) to count "
       "logins, failed logins, refused connections and timeouts from."},
      {"scoreboard_file", '\0', FlagKind::kText, "",
       "Path of ProFTPD's scoreboard file (ScoreboardFile) to read sessions from directly instead "
       "of running ftpwho; adds sessions by server and protocol and the bytes of transfers in "
       "progress."},
      {"state_file", '\0', FlagKind::kText, "",
       "Path of a file in which to keep where each log was read to and its counts, so that a "
       "restart resumes them: no line lost or counted twice."},
  };
}

// The sections of the manual page after OPTIONS, in roff; --help does not show them.
std::string manPageSections() {
  // A raw string, so the roff escapes such as \- and \fB reach the page as typed; a closing
  // parenthesis directly followed by a double quote would end it early. The paths and defaults
  // named here are typed separately from flagTable, so a changed default of --config has to be
  // changed in both places.
  return R"(.PP
\fB\-\-telemetry.address\fR, \fB\-\-telemetry.endpoint\fR, \fB\-\-scrape_uri\fR,
\fB\-\-insecure\fR and \fB\-\-config.file\fR are accepted for compatibility with other
ProFTPD exporters and ignored: the listen address, port and metrics path come from the
configuration file.
.SH FILES
.TP
.I /etc/tidewatch/quay\-meter.yaml
The configuration file (\fB\-\-config\fR): listen address and port, metrics path, log level,
log file and its rotation.
.TP
.I /etc/default/quay\-meter
Command\-line flags for the systemd unit, in \fBARGS\fR.
.TP
.I /run/proftpd.scoreboard
ProFTPD's scoreboard, read directly instead of running \fBftpwho\fR when
\fB\-\-scoreboard_file\fR names it.
.TP
.I /var/log/tidewatch/quay\-meter.log
The log file, rotated by size and age into \fI.1\fR to \fI.4\fR.
.TP
.I /var/lib/quay\-meter/state
The state file the systemd unit passes (\fB\-\-state_file\fR): where each followed log was
read to, and its counts.
.SH SIGNALS
.TP
.B SIGINT, SIGTERM
Stop gracefully: no new connections, busy ones get one second to finish.
.PP
Other signals keep their default action; SIGHUP ends the process (the unit starts it again).
.SH EXIT STATUS
.TP
.B 0
Stopped by a signal, or a help text was printed, or \fB\-\-check_config\fR found the
configuration file good.
.TP
.B 1
The command line was refused, a start\-up step failed (with \fB\-\-strict_config\fR, any
problem with the configuration file), the listener failed, or \fB\-\-check_config\fR found a
problem.
.SH SEE ALSO
.BR ftpwho (1),
.BR proftpd (8),
.BR prometheus (1)
.PP
The operator's manual, one page per topic (operating, the transfer log, the system log, the
scoreboard, TLS and basic auth, limits), in \fI/usr/share/doc/quay\-meter/docs/\fR.
)";
}

// Standard output and error as the process was given them: nothing more to do when they fail.
void writeAll(int fd, const std::string& text) {
  int ignored = 0;
  log::WriteAll(fd, text, ignored);
}

}  // namespace

// Outside this file the flags can be reached only through this const reference. It stays valid for
// the whole run, and because ParseCommandLine assigns into the same object, a reference taken
// before the parse shows the new values after it.
const Flags& flags() { return mutableFlags(); }

void SetProcessArguments(int argc, char** argv) {
  std::vector<std::string>& args = processArguments();
  // Copies each argument into a string of its own and replaces whatever an earlier call recorded.
  // The range stops before argv[argc], the null pointer that ends the array, from which no string
  // may be built.
  args.assign(argv, argv + argc);
}

CommandLine ParseFlags(const std::vector<std::string>& argv, const OutputWidths& widths) {
  const std::string program = FlagParser::BaseName(argv.empty() ? "" : argv[0]);
  FlagParser parser(program, flagTable(), 'h', "Prometheus exporter for ProFTPD");
  parser.SetManPageExtras({QM_VERSION, QM_RELEASE_DATE, manPageSections()});
  // Drops the program name: {"prog", "-c", "x.yaml"} becomes {"-c", "x.yaml"}. An empty argv has
  // no first element to step over, and begin() + 1 would be undefined there, hence the test.
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  CommandLine line;
  line.result = parser.Parse(args, widths);
  // On an early exit the flags keep the initial values of the struct, not the defaults of the
  // table: header_timeout is 0 here, not 60s.
  if (line.result.exit) return line;
  const auto& v = line.result.values;
  Flags& f = line.flags;
  // From here on, at() throws for a name the parsed values lack and std::get throws for a type
  // other than the one stored, so a mismatch with flagTable surfaces on the first successful parse
  // instead of leaving a field unset.
  f.scrape_uri = std::get<std::string>(v.at("scrape_uri"));
  f.insecure = std::get<bool>(v.at("insecure"));
  f.config = std::get<std::string>(v.at("config"));
  f.telemetry_address = std::get<std::string>(v.at("telemetry.address"));
  f.telemetry_endpoint = std::get<std::string>(v.at("telemetry.endpoint"));
  // Not to be confused with `config` above: that one is the exporter's own YAML file, this one the
  // path of proftpd.conf.
  f.config_file = std::get<std::string>(v.at("config.file"));
  f.rate_limit_interval = std::get<std::int64_t>(v.at("rate_limit_interval"));
  f.rate_limit_size = std::get<std::int64_t>(v.at("rate_limit_size"));
  f.use_ratelimit = std::get<bool>(v.at("use_ratelimit"));
  f.web_config_file = std::get<std::string>(v.at("web.config.file"));
  f.scrape_traces = std::get<bool>(v.at("scrape_traces"));
  f.strict_config = std::get<bool>(v.at("strict_config"));
  f.check_config = std::get<bool>(v.at("check_config"));
  f.transfer_log = std::get<std::string>(v.at("transfer_log"));
  f.header_timeout = std::get<std::int64_t>(v.at("header_timeout"));
  f.keepalive_timeout = std::get<std::int64_t>(v.at("keepalive_timeout"));
  f.system_log = std::get<std::string>(v.at("system_log"));
  f.scoreboard_file = std::get<std::string>(v.at("scoreboard_file"));
  f.state_file = std::get<std::string>(v.at("state_file"));
  return line;
}

std::optional<EarlyExit> ParseCommandLine() {
  CommandLine line = ParseFlags(processArguments(), OutputWidths::FromProcess());
  if (line.result.exit) {
    // The status is returned whether or not these writes succeed, so a closed output does not
    // change how the process ends.
    writeAll(STDOUT_FILENO, line.result.out);
    writeAll(STDERR_FILENO, line.result.err);
    return EarlyExit{line.result.status};
  }
  // The shared flags are replaced in one assignment and only after a successful parse, so a
  // refused command line leaves them untouched.
  mutableFlags() = line.flags;
  return std::nullopt;
}

}  // namespace qm::config
