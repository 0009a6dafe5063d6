// The leveled log through the real binary: the start-up form on standard error, the file form in
// the rotating log file, a refused max_size, unknown levels and an unwritable log path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "integration/support/harness.h"
#include "support/case_name.h"

namespace qm::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kVersionLine = "level=info msg=\"quay_meter version: 1.0.0\\n\"";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A start-up value with blanks, in double quotes (these texts need no other escapes).
std::string Quoted(const std::string& text) {
  return "\"" + std::regex_replace(text, std::regex("\""), "\\\"") + "\"";
}

std::string Config(const std::string& log_section) {
  return "address: 127.0.0.1\nport: {port}\nlog:\n" + log_section;
}

// The message of a file-form line, after the caller group; "" when the line has another shape.
std::string FileFormMessage(const std::string& line) {
  static const std::regex kFileForm(
      R"(\[(ERROR|WARNING|INFO|DEBUG)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[-+]\d\d:\d\d))"
      R"(  \[(/[^\]]+):(\d+)\]: (.*))");
  std::smatch match;
  if (!std::regex_match(line, match, kFileForm)) return "";
  EXPECT_THAT(match[4].str(), StartsWith(std::string(QM_SOURCE_DIR) + "/src/")) << line;
  return match[6].str();
}

TEST(LogThroughBinary, StartsOnStderrAndMovesToTheFileInOrder) {
  Exporter exporter;
  ASSERT_TRUE(exporter.Running());
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_EQ(result.status, 0);

  const std::vector<std::string> err = Lines(result.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0], kVersionLine);
  for (const std::string& line : err) EXPECT_THAT(line, StartsWith("level=")) << result.err;
  EXPECT_THAT(result.out, ::testing::EndsWith("Shutting down server..."));

  // Every line of the file is in the file form (a message ending in a newline adds an empty
  // line), and the shutdown appears in this order at its end.
  std::vector<std::string> messages;
  for (const std::string& line : Lines(exporter.ReadLog())) {
    if (line.empty()) continue;
    const std::string message = FileFormMessage(line);
    EXPECT_NE(message, "") << "not in the file form: " << line;
    messages.push_back(message);
  }
  ASSERT_GE(messages.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(messages.end() - 5, messages.end()),
              ElementsAre(" service received signal: terminated", " Stopping Server",
                          " Shutting down server...", " Server gracefully stopped",
                          " Exit exporter server completed"));
  EXPECT_THAT(exporter.ReadLog(),
              HasSubstr("/src/log/output.cpp:"));  // the console notice's caller
}

struct RefusedSize {
  std::string max_size;
  std::string error;
};

void PrintTo(const RefusedSize& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.max_size);
}

class LogRefusedSize : public ::testing::TestWithParam<RefusedSize> {};

TEST_P(LogRefusedSize, EndsStartUpWithTheThreeErrorLinesAndNoLogDirectory) {
  ExporterOptions options;
  options.config_yaml = Config(
      "  level: debug\n  log_path: {dir}/log/quay-meter.log\n  max_size: " + GetParam().max_size +
      "\n");
  options.wait_until_listening = false;
  Exporter exporter(options);
  const ExitResult result = exporter.Wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");

  const std::string& error = GetParam().error;
  std::vector<std::string> err = Lines(result.err);
  ASSERT_GE(err.size(), 5u) << result.err;
  EXPECT_EQ(err.front(), kVersionLine);
  EXPECT_THAT(std::vector<std::string>(err.end() - 4, err.end()),
              ElementsAre("level=error msg=" + Quoted("Parsing log size failed: " + error),
                          "level=error msg=" + Quoted("SetUp error: " + error),
                          "level=error msg=" + Quoted("SetUp error: " + error), error));
  for (auto line = err.begin(); line != err.end() - 4; ++line) {
    EXPECT_THAT(*line, StartsWith("level=info ")) << result.err;
  }
  EXPECT_FALSE(Exists(exporter.dir() + "/log"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogRefusedSize,
    ::testing::Values(RefusedSize{"10 XB", "unhandled size name: xb"},
                      RefusedSize{"16EiB", "too large: 16EiB"},
                      RefusedSize{"1.2.3k",
                                  "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"}),
    [](const auto& info) { return qm::test_support::CaseName(info.param.max_size); });

TEST(LogThroughBinary, UnknownLevelWarnsFirstInTheFile) {
  ExporterOptions options;
  options.config_yaml = Config("  level: Verbose\n  log_path: {dir}/log/quay-meter.log\n");
  Exporter exporter(options);
  ASSERT_TRUE(exporter.Running());
  exporter.Stop(SIGTERM);
  const std::vector<std::string> lines = Lines(exporter.ReadLog());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(FileFormMessage(lines[0]), " unknown log level: verbose, use default level: warn");
  EXPECT_EQ(FileFormMessage(lines[1]), " support level is [debug,info,warn]");
  EXPECT_THAT(lines[0], StartsWith("[WARNING] "));
  // Threshold warn: the info lines of start-up and shutdown are not written.
  EXPECT_EQ(lines.size(), 2u) << exporter.ReadLog();
}

struct RotationCase {
  std::string name;
  std::string max_size;
  bool rotates_every_line;
};

void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.max_size);
}

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, KeepsFourNumberedFilesAndLeavesTheFifthAlone) {
  ExporterOptions options;
  options.config_yaml = Config(
      "  level: debug\n  log_path: {dir}/log/quay-meter.log\n  max_size: " + GetParam().max_size +
      "\n");
  options.wait_until_listening = false;
  Exporter exporter(options);
  // A file with index 5 from an earlier run: never touched.
  ::mkdir((exporter.dir() + "/log").c_str(), 0755);
  WriteFile(exporter.log_path() + ".5", "from before\n");
  ASSERT_TRUE(WaitFor([&] { return exporter.Get("/healthz").status == 200; }));
  EXPECT_EQ(exporter.Stop(SIGTERM).status, 0);

  const std::string base = exporter.log_path();
  EXPECT_EQ(ReadFile(base + ".5"), "from before\n");
  if (!GetParam().rotates_every_line) {
    EXPECT_FALSE(Exists(base + ".1"));
    EXPECT_THAT(ReadFile(base), HasSubstr("Exit exporter server completed"));
    return;
  }
  // Each file holds one line: the last five lines of the run, newest in the current file.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {base, " Exit exporter server completed"},
      {base + ".1", " Server gracefully stopped"},
      {base + ".2", " Shutting down server..."},
      {base + ".3", " Stopping Server"},
      {base + ".4", " service received signal: terminated"}};
  for (const auto& [path, message] : expected) {
    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_EQ(FileFormMessage(lines[0]), message) << path;
  }
  EXPECT_FALSE(Exists(base + ".6"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogRotation,
    ::testing::Values(RotationCase{"ZeroBytes", "0", true},
                      // Beyond the signed 64-bit range: taken as the largest limit.
                      RotationCase{"FifteenExbibytes", "15EiB", false}),
    [](const auto& info) { return info.param.name; });

struct UnwritableCase {
  std::string name;
  std::string log_path;  // under {dir}; the harness makes bin/ and config.yaml before start
  std::string error;     // with {path} for the absolute log path
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.log_path);
}

class LogUnwritable : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(LogUnwritable, ReportsEveryLineOnStderrAndKeepsServing) {
  ExporterOptions options;
  options.config_yaml = Config("  level: debug\n  log_path: {dir}/" + GetParam().log_path + "\n");
  Exporter exporter(options);
  ASSERT_TRUE(exporter.Running());
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  EXPECT_EQ(exporter.Get("/metrics").status, 200);
  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_EQ(result.status, 0);

  std::string error = GetParam().error;
  error.replace(error.find("{path}"), 6, exporter.dir() + "/" + GetParam().log_path);
  int failures = 0;
  for (const std::string& line : Lines(result.err)) {
    if (line.rfind("level=", 0) == 0) continue;  // start-up form, before log setup
    if (std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"))) continue;
    EXPECT_EQ(line, "Failed to write to log, " + error);
    ++failures;
  }
  // At least the lines of serving and of the shutdown sequence.
  EXPECT_GE(failures, 7) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogUnwritable,
    ::testing::Values(UnwritableCase{"PathIsADirectory", "bin", "open {path}: is a directory"},
                      UnwritableCase{"PathUnderARegularFile", "config.yaml/quay.log",
                                     "stat {path}: not a directory"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::testing
