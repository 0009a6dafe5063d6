// The command line and the configuration file through the real binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

// Given to RunExporter with a command line, so that the usage text wraps at the width of the
// stored fixture and not at that of the terminal running the tests.
const std::map<std::string, std::string> kColumns80 = {{"COLUMNS", "80"}};

// The usage text at 80 columns, shared with the parser's unit test.
const std::string kUsage = ReadFile(QM_FIXTURES_DIR "/usage-80.txt");

// The size check must come first: with a shorter text the unsigned subtraction would wrap round
// and compare() would throw. For a text of 10 bytes and an ending of 3, the comparison starts at
// offset 7. An empty ending matches every text.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The harness's configuration with extra text in front of it, as a file of the private directory.
std::string ConfigWith(const std::string& extra) {
  return extra +
         "address: 127.0.0.1\nport: {port}\nlog:\n  level: debug\n"
         "  log_path: {dir}/log/quay-meter.log\n  max_size: 10MB\n  max_age: 168h\n";
}

// The third command line repeats --config, which is an error without -h (see the next test), so it
// also shows that help wins over that error.
TEST(CommandLineTest, HelpPrintsTheUsageAndReadsNoConfiguration) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "--config", "a", "--config", "b"}}) {
    const ExitResult r = RunExporter(args, kColumns80);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(EndsWith(r.err, kUsage)) << r.err;
    // The search covers both the "Loaded config file" and the "Failed to read config file" lines,
    // so neither a good nor a failed read goes unnoticed.
    EXPECT_EQ(r.err.find("config file"), std::string::npos) << r.err;
  }
}

TEST(CommandLineTest, RefusedCommandLinesEndWithOneErrorLine) {
  // The directory serves two of the cases: "none" inside it does not exist, so opening fails,
  // while the directory itself opens but cannot be read as a file.
  const std::string dir = MakeTempDir();
  // Each message stands without the program prefix and the "try --help" suffix, which the loop
  // adds. Two cases turn on where a flag ends: a switch takes no value, so the "true" of
  // --use_ratelimit=true is left over as a stray argument, and after "--" even -h is a plain
  // argument.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--version"}, "unknown long flag '--version'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c", "--insecure"}, "expected argument for flag '-c'"},
      {{"extra"}, "unexpected extra"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--", "-h"}, "unexpected -h"},
      {{"--config", "a", "--config", "b"}, "flag 'config' cannot be repeated"},
      {{"--rate_limit_interval", "10"}, "time: missing unit in duration \"10\""},
      {{"--rate_limit_size", "many"}, "strconv.ParseFloat: parsing \"many\": invalid syntax"},
      {{"--rate_limit_size", "1e19"}, "strconv.ParseFloat: parsing \"1e19\": value out of range"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@" + dir + "/none"},
       "failed to open arguments file \"" + dir + "/none\": open " + dir +
           "/none: no such file or directory"},
      {{"@" + dir},
       "failed to read arguments from \"" + dir + "\": read " + dir + ": is a directory"},
  };
  for (const auto& [args, message] : cases) {
    const ExitResult r = RunExporter(args, kColumns80);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "");
    // The line feed in front ties the message to the start of the last line, so a longer message
    // that merely ends in the same words does not pass.
    EXPECT_TRUE(EndsWith(r.err, "\nquay_meter: error: " + message + ", try --help\n")) << r.err;
    EXPECT_EQ(r.err.find("config file"), std::string::npos) << r.err;
  }
}

TEST(CommandLineTest, EveryFormOfTheConfigFlagNamesTheFile) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-cconfig.yaml"},
                                               {"-c", "config.yaml"},
                                               {"--config=config.yaml"}}) {
    ExporterOptions options;
    // With the harness's own flag left out, the arguments under test are what names the file; a
    // second --config would be refused as repeated.
    options.add_config_flag = false;
    options.args = args;
    Exporter exporter(options);
    EXPECT_EQ(exporter.Get("/healthz").status, 200) << exporter.Stderr();
    // The log repeats the name as it was given. The relative name here therefore tells this run
    // from one started with the harness's flag, which logs the full path.
    EXPECT_NE(exporter.Stderr().find("Loaded config file from: config.yaml"), std::string::npos)
        << exporter.Stderr();
  }
}

// The "#" line of the file is skipped and each other line becomes one argument, so the flag and
// its value stand on separate lines. The relative config.yaml is found in the exporter's
// directory, not beside the argument file.
TEST(CommandLineTest, ArgumentsComeFromAnArgumentFile) {
  const std::string dir = MakeTempDir();
  ExporterOptions options;
  options.add_config_flag = false;
  options.args = {"@" + dir + "/args"};
  // The file must exist before the exporter starts; its own directory is made by the harness.
  WriteFile(dir + "/args", "# the configuration of the private directory\n--config\nconfig.yaml\n");
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/healthz").status, 200) << exporter.Stderr();
  EXPECT_NE(exporter.Stderr().find("Loaded config file from: config.yaml"), std::string::npos);
}

TEST(CommandLineTest, RateLimitFlags) {
  // The switch cleared: every scrape passes.
  {
    ExporterOptions options;
    // A size of 1 would refuse the second scrape if the limiter were still on, so three passing
    // scrapes prove that the switch was obeyed.
    options.args = {"--no-use_ratelimit", "--rate_limit_size", "1"};
    Exporter exporter(options);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exporter.Get("/metrics").status, 200);
  }
  // A size of 2.9 is a bucket of two: the third scrape in a row finds it empty.
  {
    ExporterOptions options;
    // The long interval keeps the bucket from refilling between the scrapes, however slow the
    // machine is.
    options.args = {"--use_ratelimit", "--rate_limit_size", "2.9", "--rate_limit_interval", "1h"};
    Exporter exporter(options);
    EXPECT_EQ(exporter.Get("/metrics").status, 200);
    EXPECT_EQ(exporter.Get("/metrics").status, 200);
    const HttpReply third = exporter.Get("/metrics");
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, "rate limited");
  }
}

TEST(ConfigFileTest, AFileWithOnlyThePortKeepsEveryOtherBuiltInValue) {
  ExporterOptions options;
  options.config_yaml = "port: {port}\n";
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/healthz").status, 200) << exporter.Stderr();
  EXPECT_NE(exporter.Stdout().find("0.0.0.0:" + std::to_string(exporter.port())), std::string::npos)
      << exporter.Stdout();
  const std::string err = exporter.Stderr();
  EXPECT_NE(err.find("Loaded config file from: " + exporter.dir() + "/config.yaml"),
            std::string::npos);
  EXPECT_NE(err.find("CommonConfig file loaded"), std::string::npos);
}

TEST(ConfigFileTest, ATypeErrorKeepsTheOtherKeys) {
  ExporterOptions options;
  options.config_yaml = ConfigWith("metricsPath: [1, 2]\n");
  Exporter exporter(options);
  // The listen address and port decoded; the faulty path kept its built-in value.
  EXPECT_EQ(exporter.Get("/metrics").status, 200) << exporter.Stderr();
  const std::string err = exporter.Stderr();
  const std::size_t at = err.find("Failed to parse config file: yaml: unmarshal errors:");
  ASSERT_NE(at, std::string::npos) << err;
  // Searching from the headline's position makes sure that the detail follows it and is not some
  // earlier line.
  EXPECT_NE(err.find("line 1: cannot unmarshal !!seq into string", at), std::string::npos) << err;
  // This line is logged although the address and port from the file are in force, so it does not
  // by itself mean that the whole file was dropped.
  EXPECT_NE(err.find("Use default config"), std::string::npos);
}

// Faults that leave the built-in configuration: the exporter then listens on 0.0.0.0:9108, which
// this test does not rely on; it stops the process as soon as the start-up lines are out.
ExitResult StartWithBuiltIns(const std::string& config_text, bool write_file,
                             std::string* path = nullptr) {
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/c.yaml";
  if (write_file) WriteFile(file, config_text);
  // Each call makes a new directory, so the caller learns the file's name here and can look for it
  // in the log.
  if (path != nullptr) *path = file;
  ExporterOptions options;
  options.add_config_flag = false;
  options.args = {"--config", file};
  options.wait_until_listening = false;
  Exporter exporter(options);
  // Either line ends the wait, as a syntax or read fault logs the first and an empty file the
  // second. The result is ignored: if neither comes, the checks in the caller fail and print the
  // output.
  WaitFor([&] {
    return exporter.Stderr().find("Use default config") != std::string::npos ||
           exporter.Stderr().find("CommonConfig file loaded") != std::string::npos;
  });
  return exporter.Stop();
}

TEST(ConfigFileTest, FaultsThatLeaveTheBuiltInValues) {
  std::string path;
  const ExitResult syntax = StartWithBuiltIns("port: 1\naddress: [\n", true, &path);
  EXPECT_NE(syntax.err.find("Failed to parse config file: yaml: line"), std::string::npos)
      << syntax.err;
  EXPECT_NE(syntax.err.find("Use default config"), std::string::npos);

  // The file is not written this time, which gives the read fault; the path now holds the name
  // from this call, not from the one before.
  const ExitResult missing = StartWithBuiltIns("", false, &path);
  EXPECT_NE(
      missing.err.find("Failed to read config file: open " + path + ": no such file or directory"),
      std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("Use default config"), std::string::npos);

  // An empty file is no fault: it counts as loaded, and the built-in values stand because no key
  // replaces them.
  const ExitResult empty = StartWithBuiltIns("", true, &path);
  EXPECT_NE(empty.err.find("Loaded config file from: " + path), std::string::npos) << empty.err;
  EXPECT_NE(empty.err.find("CommonConfig file loaded"), std::string::npos);
}

TEST(ConfigFileTest, SyntaxErrorOnTheLastLineSetsNothing) {
  // Even the well-formed keys before the fault do not apply: the port stays the built-in one.
  ExporterOptions options;
  options.config_yaml = ConfigWith("") + "metricsPath: [\n";
  options.wait_until_listening = false;
  Exporter exporter(options);
  // Waiting for this line makes sure the file has been read before the probe below; otherwise a
  // failed connection could just mean a process that is still starting.
  WaitFor([&] { return exporter.Stderr().find("Use default config") != std::string::npos; });
  EXPECT_NE(exporter.Stderr().find("Failed to parse config file: yaml: line"), std::string::npos);
  EXPECT_EQ(exporter.Get("/healthz").status, 0) << "nothing listens on the file's port";
}

TEST(ConfigFileTest, AnEmptyLogKeyEndsStartUp) {
  // The logging section emptied leaves no max_size, which log setup refuses.
  ExporterOptions options;
  // A log key without a value differs from no log key at all: the test with just a port in its
  // file starts up normally.
  options.config_yaml = "log:\nport: {port}\n";
  options.wait_until_listening = false;
  Exporter exporter(options);
  // The process is left to end by itself, since its own exit status is what is checked; stopping
  // it would hide that.
  const ExitResult r = exporter.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("SetUp error: "), std::string::npos) << r.err;
}

// A directory holding a "quay_meter" link to the binary, for the shells to find on PATH.
std::string ProgramDir() {
  const std::string dir = MakeTempDir();
  // The link gives the binary the name that the completion scripts register and call. The check is
  // an EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::symlink(QM_BINARY, (dir + "/quay_meter").c_str()), 0);
  return dir;
}

// Runs a shell script (bounded) and returns what it printed on standard output. (The program's
// start-up log lines go to standard error.)
std::string RunShell(const std::string& shell, const std::string& script) {
  const std::string dir = ProgramDir();
  WriteFile(dir + "/script", script);
  // The shell stands unquoted so that "zsh -f" splits into a program and its option. If the script
  // outlasts the 30 seconds, timeout ends it with a non-zero status, which the check below reports
  // along with both outputs.
  const std::string command = "cd '" + dir + "' && PATH='" + dir + ":/usr/bin:/bin' timeout 30 " +
                              shell + " script > out 2> err";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << ReadFile(dir + "/out") << ReadFile(dir + "/err");
  return ReadFile(dir + "/out");
}

TEST(ShellCompletionTest, BashCompletesTheFlags) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  // Bash fills COMP_WORDS and COMP_CWORD during interactive completion, so try() sets them by
  // hand. The index is that of the last word: "quay_meter --con" is two words, so COMP_CWORD is 1.
  // After --config the word is a value, so the function offers nothing and "-o default" leaves it
  // to file names.
  const std::string out =
      RunShell("bash",
               "source <(quay_meter --completion-script-bash)\n"
               "complete -p quay_meter\n"
               "try() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1));\n"
               "  _quay_meter_bash_autocomplete; echo \"[${COMPREPLY[*]}]\"; }\n"
               "try quay_meter --con\n"
               "try quay_meter --use\n"
               "try quay_meter --insecure --rate_limit_s\n"
               "try quay_meter --config ''\n"
               "try quay_meter -\n");
  EXPECT_EQ(out,
            "complete -o default -F _quay_meter_bash_autocomplete quay_meter\n"
            "[--config --config.file]\n"
            "[--use_ratelimit]\n"
            "[--rate_limit_size]\n"
            "[]\n"
            "[--help --scrape_uri --insecure --config --telemetry.address --telemetry.endpoint "
            "--config.file --rate_limit_interval --rate_limit_size --use_ratelimit "
            "--web.config.file --scrape_traces --strict_config --check_config --transfer_log "
            "--header_timeout --keepalive_timeout --system_log --scoreboard_file --state_file]\n");
}

TEST(ShellCompletionTest, ZshCompletesTheFlags) {
  if (::access("/usr/bin/zsh", X_OK) != 0 && ::access("/bin/zsh", X_OK) != 0) {
    GTEST_SKIP() << "no zsh";
  }
  // Outside an interactive line editor compadd cannot run, so it is replaced by a recorder; the
  // registration and the words handed to the program are the real ones.
  const std::string out = RunShell("zsh -f",
                                   "autoload -Uz compinit && compinit -u -D\n"
                                   "source <(quay_meter --completion-script-zsh)\n"
                                   "print -r -- \"${_comps[quay_meter]}\"\n"
                                   "compadd() { print -r -- \"[$*]\" }\n"
                                   "_files() { print -r -- files }\n"
                                   "words=(quay_meter --telemetry.); CURRENT=2; _quay_meter\n"
                                   "words=(quay_meter -c ''); CURRENT=3; _quay_meter\n");
  EXPECT_EQ(out,
            "_quay_meter\n"
            "[-- --telemetry.address --telemetry.endpoint]\n"
            "files\n");
}

TEST(ManPageTest, RendersWithMan) {
  if (::access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "no man";
  // Errors are merged into the output so that the last check can find formatter warnings. The
  // fixed width keeps line breaks the same everywhere, and col -b removes the overstriking that
  // would split the searched words. The pipeline's status is that of col, so a failure of man
  // shows in the text checks.
  const std::string out =
      RunShell("sh", "quay_meter --help-man | MANWIDTH=80 MANPAGER=cat man -l - 2>&1 | col -b\n");
  EXPECT_NE(out.find("quay_meter - Prometheus exporter for ProFTPD"), std::string::npos) << out;
  EXPECT_NE(out.find("-c, --config=\"/etc/tidewatch/quay-meter.yaml\""), std::string::npos) << out;
  EXPECT_NE(out.find("--use_ratelimit"), std::string::npos) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::testing
