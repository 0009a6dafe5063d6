// --strict_config and --check_config through the real binary: every problem with the
// configuration file named with the file, its line and its key; a configuration on a pipe or a
// character device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// What the test puts at the path it passes to --config: a file with the case's YAML, nothing, or a
// directory.
enum class Place { kFile, kMissing, kDirectory };

struct FaultyConfig {
  std::string name;
  Place place;
  std::string yaml;
  std::string problem;  // "{path}" stands for the file's path
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of a dump of the struct's bytes.
void PrintTo(const FaultyConfig& c, std::ostream* os) { *os << c.name; }

// The file of the case in a fresh directory; returns its path.
std::string PlaceConfig(const FaultyConfig& c) {
  const std::string path = MakeTempDir() + "/quay-meter.yaml";
  // kMissing takes neither branch: the directory was made just now, so the path in it is sure to
  // name nothing.
  if (c.place == Place::kFile) WriteFile(path, c.yaml);
  if (c.place == Place::kDirectory) ::mkdir(path.c_str(), 0755);
  return path;
}

const std::vector<FaultyConfig> kFaults = {
    {"TypoInTheYaml", Place::kFile, "address: 127.0.0.1\nport: [9108\n", "{path}: yaml: line "},
    {"WordForThePort", Place::kFile, "address: 127.0.0.1\nport: ninety\n",
     "{path}:2: key \"port\": cannot unmarshal !!str `ninety` into int64"},
    {"MappingForAText", Place::kFile, "metricsPath:\n  a: b\n",
     "{path}:2: key \"metricsPath\": cannot unmarshal !!map into string"},
    {"NoDurationInTheLogSection", Place::kFile, "log:\n  level: info\n  max_age: soon\n",
     "{path}:3: key \"log.max_age\": cannot unmarshal !!str `soon` into time.Duration"},
    {"SettingsKeyOfTheWrongType", Place::kFile, "insecure: 2\n",
     "{path}:1: key \"insecure\": cannot unmarshal !!int `2` into bool"},
    {"MisspeltKey", Place::kFile, "adress: 127.0.0.1\nport: 9108\n",
     "{path}:1: unknown key \"adress\""},
    {"KeyInTheWrongCase", Place::kFile, "port: 9108\nPort: 9200\n",
     "{path}:2: unknown key \"Port\""},
    {"UnknownKeyInTheLogSection", Place::kFile, "log:\n  level: info\n  max_sizes: 1MB\n",
     "{path}:3: unknown key \"log.max_sizes\""},
    {"SizeThatLogSetUpRefuses", Place::kFile, "log:\n  max_size: 10 XB\n",
     "{path}:2: key \"log.max_size\": unhandled size name: xb"},
    {"MissingFile", Place::kMissing, "", "open {path}: no such file or directory"},
    {"DirectoryInItsPlace", Place::kDirectory, "", "read {path}: is a directory"},
};

class FaultyConfigTest : public ::testing::TestWithParam<FaultyConfig> {};

// An empty standard output shows that --check_config ends after the verdict, without going on to
// serve.
TEST_P(FaultyConfigTest, CheckConfigNamesTheProblemAndExitsOne) {
  const std::string path = PlaceConfig(GetParam());
  const ExitResult r = RunExporter({"--check_config", "--config", path});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "") << "nothing serves";
  EXPECT_THAT(r.err, HasSubstr(Replace(GetParam().problem, "{path}", path)))
      << "the file, the line and the key";
}

TEST_P(FaultyConfigTest, StrictConfigEndsStartUpWithTheProblem) {
  const std::string path = PlaceConfig(GetParam());
  const ExitResult r = RunExporter({"--strict_config", "--config", path});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Listening and serving")));
  const std::string problem = Replace(GetParam().problem, "{path}", path);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"SetUp error: "));
  // The bare error text closes standard error, as for every failed start.
  const std::size_t last_line = r.err.rfind('\n', r.err.size() - 2);
  // The search for last_line starts at the second to last character, which skips the newline that
  // ends the output. For "a\nb\n" it starts at index 2, finds the newline at 1, and the text from
  // 2 on is "b\n". With a single line the search gives npos, and npos + 1 wraps to 0, the whole
  // text.
  EXPECT_THAT(r.err.substr(last_line + 1), HasSubstr(problem)) << r.err;
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(EveryKindOfProblem, FaultyConfigTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

TEST(GoodConfigTest, CheckConfigSaysValidAndExitsZero) {
  const std::string dir = MakeTempDir();
  struct Good {
    std::string path;
    std::string yaml;
  };
  // Valid covers more than a full file: a file of comments, an empty one and a character device
  // that reads as empty all pass, since no key is required. The full file also pins that the word
  // yes is taken for a boolean key.
  const std::vector<Good> goods = {
      {dir + "/full.yaml",
       "address: 127.0.0.1\nport: 9200\nmetricsPath: /m\nscrape_uri: x\ninsecure: yes\n"
       "log:\n  level: info\n  log_path: /tmp/q.log\n  max_size: 1MB\n  max_age: 1h\n"},
      {dir + "/comments-only.yaml", "# every key at its built-in value\n#port: 9108\n"},
      {dir + "/empty.yaml", ""},
      {"/dev/null", ""},
  };
  for (const Good& g : goods) {
    // The device exists already and has nothing to be written to it.
    if (g.path != "/dev/null") WriteFile(g.path, g.yaml);
    const ExitResult r = RunExporter({"--check_config", "-c", g.path});
    EXPECT_EQ(r.status, 0) << g.path << "\n" << r.err;
    // The path is echoed as it was given on the command line, and the comparison is exact, so any
    // further line on standard output fails the test.
    EXPECT_EQ(r.out, g.path + ": the configuration file is valid\n");
  }
}

TEST(GoodConfigTest, StrictConfigServesAGoodFile) {
  ExporterOptions options;
  options.args = {"--strict_config"};
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/healthz").status, 200) << exporter.Stderr();
  EXPECT_EQ(exporter.Stop().status, 0);
}

// `-c <(...)`: the pipe can be read only once, yet every pass of start-up sees its text.
TEST(PipedConfigTest, EveryPassReadsTheTextOfAProcessSubstitution) {
  ExporterOptions options;
  // Otherwise the harness would put its own --config with the regular file in front of the
  // arguments.
  options.add_config_flag = false;
  options.args = {"--strict_config"};
  // The harness appends the binary and its arguments to the launcher, so bash sees the binary as
  // $0 and the rest as $@. The exec keeps the process ID, so the signal sent by Stop reaches the
  // binary and not a shell. cat needs its full path because PATH holds only the fake bin
  // directory, while config.yaml is found because the child starts in the exporter's directory.
  options.launcher = {"/bin/bash", "-c", "exec \"$0\" \"$@\" --config <(/bin/cat config.yaml)"};
  options.config_yaml =
      "address: 127.0.0.1\nport: {port}\nscrape_uri: from-the-pipe\nlog:\n  level: debug\n"
      "  log_path: {dir}/log/quay-meter.log\n  max_size: 10MB\n  max_age: 168h\n";
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/healthz").status, 200) << exporter.Stderr();
  const ExitResult r = exporter.Stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("CommonConfig file loaded"));
  EXPECT_THAT(r.err, Not(HasSubstr("not a regular file")));
  // The settings pass, after log set-up, read the same text rather than a drained pipe.
  EXPECT_THAT(exporter.ReadLog(), Not(HasSubstr("Failed to unpack config")));
}

// A plain blocking open of a FIFO for reading waits until a writer comes. Here none does, so such
// an open would last until the harness kills the process at its bound; the expected outcome is
// that the FIFO counts as an empty, valid file.
TEST(PipedConfigTest, AFifoWithoutAWriterDoesNotHoldStartUp) {
  const std::string fifo = MakeTempDir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ExitResult r = RunExporter({"--check_config", "-c", fifo});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fifo + ": the configuration file is valid\n");
}

}  // namespace
}  // namespace qm::testing
