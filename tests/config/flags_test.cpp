// The system's own flags: their defaults, usage text and the command lines users type.
#include "config/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace qm::config {
namespace {

// The usage text at 80 columns, shared with the integration test of the real binary.
std::string Usage80() {
  // A file that can't be opened reads as an empty string, so a wrong fixture path shows up as a
  // failed comparison with the usage text.
  std::ifstream in(QM_FIXTURES_DIR "/usage-80.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The width is given as text, and the other members of the record keep their defaults, so the
// wrapping asked for here is the one the test names.
OutputWidths Columns(const std::string& columns) {
  OutputWidths widths;
  widths.columns = columns;
  return widths;
}

// Puts a full program path in front as the program's own argument, since the parser takes the
// whole argument vector. The vector is taken by value, so the caller's list stays as it was. Error
// texts are expected to begin with "quay_meter", the last part of this path.
CommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/quay_meter");
  return ParseFlags(args, Columns("80"));
}

// These values are also the starting point of the table test below, which takes them from an empty
// command line and applies one change per case. A default that is changed on purpose is therefore
// edited here and not in each case.
TEST(FlagsTest, DefaultsWhenNothingIsGiven) {
  const CommandLine line = Parse({});
  ASSERT_FALSE(line.result.exit) << line.result.err;
  const Flags& f = line.flags;
  EXPECT_EQ(f.scrape_uri, "");
  EXPECT_FALSE(f.insecure);
  EXPECT_EQ(f.config, "/etc/tidewatch/quay-meter.yaml");
  EXPECT_EQ(f.telemetry_address, ":9064");
  EXPECT_EQ(f.telemetry_endpoint, "/metrics");
  EXPECT_EQ(f.config_file, "/etc/proftpd.conf");
  EXPECT_EQ(f.rate_limit_interval, kSecond);
  EXPECT_EQ(f.rate_limit_size, 100);
  EXPECT_FALSE(f.use_ratelimit);
  EXPECT_EQ(f.web_config_file, "");
  EXPECT_TRUE(f.scrape_traces);
  EXPECT_EQ(f.transfer_log, "");
  EXPECT_EQ(f.header_timeout, 60 * kSecond);
  EXPECT_EQ(f.keepalive_timeout, 75 * kSecond);
  EXPECT_EQ(f.system_log, "");
}

// Each case gives a command line and only what it changes from the defaults. Every field listed in
// the loop is then compared, so a flag that also disturbs one of those fields fails. An empty
// change means that the command line must give the defaults again. A new flag needs its own
// comparison in the loop, or its cases pass without checking it.
TEST(FlagsTest, CommandLinesThatSetFlags) {
  struct SetCase {
    std::vector<std::string> args;
    std::function<void(Flags&)> change;
  };
  // Numbers for the size are read as floating point and cut to a whole number: "2.9" gives 2 and
  // "1e2" gives 100. Durations may join units, so "2m30s" is 2 * 60 + 30 = 150 seconds.
  const std::vector<SetCase> cases = {
      {{"-cmy.yaml"}, [](Flags& f) { f.config = "my.yaml"; }},
      {{"-c", "my.yaml"}, [](Flags& f) { f.config = "my.yaml"; }},
      {{"--config=my.yaml"}, [](Flags& f) { f.config = "my.yaml"; }},
      {{"--config", "my.yaml"}, [](Flags& f) { f.config = "my.yaml"; }},
      {{"-s", "http://127.0.0.1/status"},
       [](Flags& f) { f.scrape_uri = "http://127.0.0.1/status"; }},
      {{"--use_ratelimit"}, [](Flags& f) { f.use_ratelimit = true; }},
      {{"--no-use_ratelimit"}, [](Flags&) {}},
      {{"--insecure"}, [](Flags& f) { f.insecure = true; }},
      {{"--rate_limit_size", "2.9"}, [](Flags& f) { f.rate_limit_size = 2; }},
      {{"--rate_limit_size=1e2"}, [](Flags& f) { f.rate_limit_size = 100; }},
      {{"--rate_limit_interval", "500ms"},
       [](Flags& f) { f.rate_limit_interval = 500 * kMillisecond; }},
      {{"--telemetry.address", ":1234"}, [](Flags& f) { f.telemetry_address = ":1234"; }},
      {{"--telemetry.endpoint=/m", "--config.file", "/x.conf"},
       [](Flags& f) {
         // One line mixes the "=" form with the separate-argument form. The flag "config.file"
         // fills config_file, a different field from the one that "config" fills.
         f.telemetry_endpoint = "/m";
         f.config_file = "/x.conf";
       }},
      {{"--web.config.file", "/etc/web.yml"}, [](Flags& f) { f.web_config_file = "/etc/web.yml"; }},
      {{"--web.config.file="}, [](Flags&) {}},
      // The trace switch is on by default and also takes a Go boolean after "=".
      {{"--scrape_traces"}, [](Flags&) {}},
      {{"--no-scrape_traces"}, [](Flags& f) { f.scrape_traces = false; }},
      {{"--scrape_traces=false"}, [](Flags& f) { f.scrape_traces = false; }},
      {{"--scrape_traces=0"}, [](Flags& f) { f.scrape_traces = false; }},
      {{"--scrape_traces=true"}, [](Flags&) {}},
      {{"--scrape_traces=True", "--use_ratelimit"}, [](Flags& f) { f.use_ratelimit = true; }},
      {{"--transfer_log", "/var/log/proftpd/xferlog"},
       [](Flags& f) { f.transfer_log = "/var/log/proftpd/xferlog"; }},
      {{"--header_timeout=2m30s"}, [](Flags& f) { f.header_timeout = 150 * kSecond; }},
      {{"--keepalive_timeout", "500ms"},
       [](Flags& f) { f.keepalive_timeout = 500 * kMillisecond; }},
      {{"--system_log=/var/log/proftpd/proftpd.log"},
       [](Flags& f) { f.system_log = "/var/log/proftpd/proftpd.log"; }},
      {{"--scoreboard_file=/run/proftpd.scoreboard"},
       [](Flags& f) { f.scoreboard_file = "/run/proftpd.scoreboard"; }},
  };
  for (const SetCase& c : cases) {
    // The table has no case names, so the arguments themselves identify the case in a failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine got = Parse(c.args);
    ASSERT_FALSE(got.result.exit) << got.result.err;
    // The expected record is parsed afresh for each case, so no change carries over to the next
    // one.
    Flags want = Parse({}).flags;
    c.change(want);
    EXPECT_EQ(got.flags.config, want.config);
    EXPECT_EQ(got.flags.scrape_uri, want.scrape_uri);
    EXPECT_EQ(got.flags.use_ratelimit, want.use_ratelimit);
    EXPECT_EQ(got.flags.insecure, want.insecure);
    EXPECT_EQ(got.flags.rate_limit_size, want.rate_limit_size);
    EXPECT_EQ(got.flags.rate_limit_interval, want.rate_limit_interval);
    EXPECT_EQ(got.flags.telemetry_address, want.telemetry_address);
    EXPECT_EQ(got.flags.telemetry_endpoint, want.telemetry_endpoint);
    EXPECT_EQ(got.flags.config_file, want.config_file);
    EXPECT_EQ(got.flags.web_config_file, want.web_config_file);
    EXPECT_EQ(got.flags.scrape_traces, want.scrape_traces);
    EXPECT_EQ(got.flags.transfer_log, want.transfer_log);
    EXPECT_EQ(got.flags.header_timeout, want.header_timeout);
    EXPECT_EQ(got.flags.keepalive_timeout, want.keepalive_timeout);
    EXPECT_EQ(got.flags.system_log, want.system_log);
    EXPECT_EQ(got.flags.scoreboard_file, want.scoreboard_file);
  }
}

// Some refusals depend on how the value is attached. Only the trace switch takes a value after
// "=", so "--use_ratelimit=true" is refused, and "--scrape_traces false" leaves "false" as a stray
// argument. The size "1e19" fits a double but not a signed 64-bit integer, whose largest value is
// about 9.2e18, and is reported as out of range.
TEST(FlagsTest, RefusedCommandLinesNameTheProgram) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--version"}, "unknown long flag '--version'"},
      {{"-v"}, "unknown short flag '-v'"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--config", "a", "--config", "b"}, "flag 'config' cannot be repeated"},
      {{"--rate_limit_interval", "10"}, "time: missing unit in duration \"10\""},
      {{"--rate_limit_size", "1e19"}, "strconv.ParseFloat: parsing \"1e19\": value out of range"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"extra"}, "unexpected extra"},
      {{"--scrape_traces=maybe"}, "strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"--scrape_traces", "false"}, "unexpected false"},
      {{"--no-scrape_traces=true"}, "unexpected true"},
      {{"--scrape_traces=false", "--scrape_traces"}, "flag 'scrape_traces' cannot be repeated"},
  };
  for (const auto& [args, message] : cases) {
    const CommandLine got = Parse(args);
    EXPECT_EQ(got.result.status, 1) << message;
    // The whole error text is compared, including the hint and the final newline, so extra output
    // on that stream fails too.
    EXPECT_EQ(got.result.err, "quay_meter: error: " + message + ", try --help\n");
  }
}

// The third command line repeats -c, which is an error by itself, yet help must still win with
// status 0. The usage text belongs on the error stream and the output stream stays empty.
TEST(FlagsTest, UsageTextAtEightyColumns) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--help", "-c", "a", "-c", "b"}}) {
    const CommandLine got = Parse(args);
    EXPECT_TRUE(got.result.exit);
    EXPECT_EQ(got.result.status, 0);
    EXPECT_EQ(got.result.out, "");
    EXPECT_EQ(got.result.err, Usage80());
  }
}

// Help texts start at column 32. At width 50 that leaves 18 characters: "rate limit size" (15)
// fits, but "Show context-sensitive" (22) doesn't, so the line breaks after "Show". At width 120
// there are 88 characters left and the 66 of the -h text stay on one line.
TEST(FlagsTest, UsageTextFollowsColumns) {
  const CommandLine wide = ParseFlags({"quay_meter", "--help"}, Columns("120"));
  EXPECT_NE(
      wide.result.err.find("  -h, --help                    Show context-sensitive help (also try "
                           "--help-long and --help-man).\n"),
      std::string::npos)
      << wide.result.err;
  const CommandLine narrow = ParseFlags({"quay_meter", "--help"}, Columns("50"));
  EXPECT_NE(narrow.result.err.find("      --rate_limit_size=100     rate limit size\n"),
            std::string::npos)
      << narrow.result.err;
  EXPECT_NE(narrow.result.err.find("  -h, --help                    Show\n"
                                   "                                context-sensitive\n"),
            std::string::npos)
      << narrow.result.err;
}

TEST(FlagsTest, HelpFlagsWriteTheirOwnTexts) {
  const CommandLine man = Parse({"--help-man"});
  EXPECT_EQ(man.result.status, 0);
  // Searching backwards from position 0 can match only at the very start, so nothing may come
  // before the title line.
  EXPECT_EQ(man.result.out.rfind(".TH \"QUAY_METER\" \"1\"", 0), 0u) << man.result.out;
  EXPECT_NE(man.result.out.find("\\fB\\-c\\fR, \\fB\\-\\-config\\fR"), std::string::npos);
  const CommandLine bash = Parse({"--completion-script-bash"});
  EXPECT_NE(
      bash.result.out.find("complete -F _quay_meter_bash_autocomplete -o default 'quay_meter'"),
      std::string::npos)
      << bash.result.out;
  // The last word is completed as a prefix: "--rate" must list both matching flags, one per line,
  // in this order.
  EXPECT_EQ(Parse({"--completion-bash", "--rate"}).result.out,
            "--rate_limit_interval\n--rate_limit_size\n");
}

TEST(FlagsTest, ManPageHasTheOperatorSectionsThatHelpLeavesOut) {
  const std::string man = Parse({"--help-man"}).result.out;
  const std::string th = man.substr(0, man.find('\n'));
  // The pattern must match the whole title line. Date and version are given by shape only, so a
  // new release doesn't break the test; the hyphens of the date are escaped as in the rest of the
  // page.
  EXPECT_THAT(th, ::testing::MatchesRegex(
                      R"re(\.TH "QUAY_METER" "1" "[0-9]{4}\\-[0-9]{2}\\-[0-9]{2}" "quay_meter )re"
                      R"re([0-9]+\.[0-9]+\.[0-9]+" "User Commands")re"));
  // In this order, after the flags.
  std::size_t at = man.find(".SH OPTIONS");
  // Each search starts where the previous part was found, which is what enforces the order. After
  // a missing part the position is npos, and the assertion ends the test there instead of
  // reporting every later part as well.
  for (const std::string& part :
       {std::string("accepted for compatibility"), std::string(".SH FILES"),
        std::string("/etc/tidewatch/quay\\-meter.yaml"), std::string(".SH SIGNALS"),
        std::string(".SH EXIT STATUS"), std::string(".SH SEE ALSO"), std::string(".BR ftpwho (1)"),
        std::string(".BR proftpd (8)"), std::string("/usr/share/doc/quay\\-meter/docs/")}) {
    ASSERT_NE(at, std::string::npos);
    at = man.find(part, at);
    EXPECT_NE(at, std::string::npos) << part << "\n" << man;
  }
  // The paragraph that says which flags are accepted and ignored names each of them.
  const std::size_t accepted = man.find("accepted for compatibility");
  ASSERT_NE(accepted, std::string::npos);
  // The nearest paragraph mark before the phrase bounds the text to search. A flag named only in
  // another paragraph, or after the phrase, therefore doesn't count.
  const std::size_t paragraph = man.rfind(".PP", accepted);
  ASSERT_NE(paragraph, std::string::npos);
  const std::string compat = man.substr(paragraph, accepted - paragraph);
  for (const char* flag :
       {"telemetry.address", "telemetry.endpoint", "scrape_uri", "insecure", "config.file"}) {
    EXPECT_NE(compat.find("\\fB\\-\\-" + std::string(flag) + "\\fR"), std::string::npos) << flag;
  }
  // The added sections must stay out of the ordinary help, which still has to equal the shared
  // fixture.
  const std::string help = Parse({"--help"}).result.err;
  EXPECT_EQ(help.find("SIGNALS"), std::string::npos);
  EXPECT_EQ(help, Usage80());
}

}  // namespace
}  // namespace qm::config
