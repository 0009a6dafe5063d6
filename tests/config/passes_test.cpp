// The two passes over the configuration file: what each logs, returns and leaves set for every
// state the file can be in, and the safe reading underneath them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "log/setup.h"

namespace qm::config {
namespace {

// Gives each test a directory of its own, so files left by one test cannot affect another.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/config_passes_test.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    log::InitDefaultLog();
  }
  // The "!" uses the result of system, which a cast to void alone does not do for compilers that
  // warn about ignored results.
  void TearDown() override { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }

  // Runs fn and returns what it wrote to standard error.
  static std::string Stderr(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  // Each of the messages appears in the log, in this order. A message of several lines is looked
  // for line by line, as the log may escape its line feeds.
  static void ExpectLines(const std::string& log, const std::vector<std::string>& messages) {
    std::size_t at = 0;
    for (const std::string& message : messages) {
      std::size_t start = 0;
      // The bound includes the size itself, so a message without a line feed, or the part after
      // its last one, is looked for too. At the last part end equals the size, start becomes size
      // + 1 and the loop stops.
      while (start <= message.size()) {
        const std::size_t end = std::min(message.find('\n', start), message.size());
        const std::string part = message.substr(start, end - start);
        const std::size_t found = log.find(part, at);
        // A failed assertion leaves only this helper; the calling test goes on with its other
        // checks.
        ASSERT_NE(found, std::string::npos) << "missing \"" << part << "\" in:\n" << log;
        // Moves past the match, so one log line cannot satisfy two expected parts.
        at = found + part.size();
        start = end + 1;
      }
    }
  }

  std::string dir_;
};

TEST_F(ConfigDir, ReadsFilesPipesAndDevicesOfBoundedSize) {
  const std::string regular = Write("regular.yaml", "port: 1\n");
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = Path("large.yaml");
  {
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file this way sets its size without writing the data. It ends one byte above
    // the limit and must be refused, while exact.yaml below sits right on the limit and must be
    // read.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxConfigFileSize) + 1), 0);
    ::close(fd);
  }
  const std::string exact = Path("exact.yaml");
  {
    const int fd = ::open(exact.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxConfigFileSize)), 0);
    ::close(fd);
  }
  struct ReadCase {
    std::string path;
    std::string error;  // empty: read succeeds
  };
  // The wording tells which step failed: a missing file or a path below a regular file fails in
  // "open", while a directory opens and fails only in "read".
  const std::vector<ReadCase> cases = {
      {regular, ""},
      {exact, ""},
      {Path("missing.yaml"), "open " + Path("missing.yaml") + ": no such file or directory"},
      {regular + "/child", "open " + regular + "/child: not a directory"},
      {dir_, "read " + dir_ + ": is a directory"},
      // A FIFO without a writer reads as empty at once, without waiting for one.
      {fifo, ""},
      {"/dev/null", ""},
      {large, "read " + large + ": file too large (more than 16777216 bytes)"},
      // A device that never ends stops at the same bound.
      {"/dev/zero", "read /dev/zero: file too large (more than 16777216 bytes)"},
  };
  for (const ReadCase& c : cases) {
    const Result<std::string> got = ReadConfigFile(c.path);
    EXPECT_EQ(got.error().message(), c.error) << c.path;
  }
  EXPECT_EQ(ReadConfigFile(regular).value(), "port: 1\n");
  EXPECT_EQ(ReadConfigFile(fifo).value(), "");
}

// A pipe (`-c <(...)`) is read once; start-up's later passes get the same text.
TEST_F(ConfigDir, APipeIsReadOnceAndKeptForTheLaterPasses) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "port: 9200\n";
  // The text is short enough for the pipe's buffer, so the write finishes before anyone reads.
  // Closing the write end afterwards lets the reader see the end of the data.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // Opening this path reaches the same pipe through its descriptor, as a shell's process
  // substitution does. The read end must stay open until the last pass is done.
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(ReadConfigFile(path).value(), text);
  EXPECT_EQ(ReadConfigFile(path).value(), text) << "the drained pipe's text is kept";
  Config config = defaultCommonConfig();
  // LoadConfig is the third reader of a pipe that the first call emptied, so port 9200 can come
  // only from the kept text.
  Stderr([&] { LoadConfig(path, config); });
  EXPECT_EQ(config.Port, 9200);
  ::close(fds[0]);
}

// A writer that holds its pipe open and sends nothing cannot hold start-up for ever.
TEST_F(ConfigDir, ASilentWriterEndsTheReadAfterABoundedWait) {
  int fds[2];
  // The test holds the write end open itself, so the pipe neither delivers data nor ends, and the
  // read can finish only through its time limit. A FIFO without a writer is different: it reads as
  // empty at once.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(ReadConfigFile(path).error().message(), "read " + path + ": no data within 5s");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ConfigDir, ConfigurationPassLogsAndKeepsWhatDecoded) {
  struct PassCase {
    std::string name;
    std::string file;  // empty name: no file at all
    std::string text;
    std::vector<std::string> lines;
    std::function<void(Config&)> change;
  };
  const std::string p = Path("c.yaml");
  // The two kinds of fault differ in what survives. After a type error the other keys are still
  // applied, so address is set although port is not. After a syntax error nothing is applied, not
  // even the valid port line before it. A bad value for insecure passes unnoticed, as that key
  // belongs to the settings pass.
  const std::vector<PassCase> cases = {
      {"missing",
       "",
       "",
       {"Failed to read config file: open " + p + ": no such file or directory",
        "Use default config"},
       [](Config&) {}},
      {"well-formed",
       "c.yaml",
       "port: 9200\n",
       {"Loaded config file from: " + p, "CommonConfig file loaded"},
       [](Config& c) { c.Port = 9200; }},
      {"empty",
       "c.yaml",
       "",
       {"Loaded config file from: " + p, "CommonConfig file loaded"},
       [](Config&) {}},
      {"type error beside a good key",
       "c.yaml",
       "port: abc\naddress: 127.0.0.1\n",
       {"Failed to parse config file: yaml: unmarshal errors:\n"
        "  line 1: cannot unmarshal !!str `abc` into int64",
        "Use default config"},
       [](Config& c) { c.Address = "127.0.0.1"; }},
      {"syntax error on the last line",
       "c.yaml",
       "port: 9200\naddress: [\n",
       {"Failed to parse config file: yaml: line", "Use default config"},
       [](Config&) {}},
      {"faulty settings key",
       "c.yaml",
       "insecure: maybe\nport: 1\n",
       {"Loaded config file from: " + p},
       [](Config& c) { c.Port = 1; }},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(p.c_str());
    // The path was removed just before, so a case without a file name really finds nothing there.
    if (!c.file.empty()) Write(c.file, c.text);
    Config got = defaultCommonConfig();
    Config want = defaultCommonConfig();
    c.change(want);
    ExpectLines(Stderr([&] { LoadConfig(p, got); }), c.lines);
    EXPECT_EQ(got.Port, want.Port);
    EXPECT_EQ(got.Address, want.Address);
    // A field that no case changes, to show that the nested logging defaults survive each outcome.
    EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  }
}

TEST_F(ConfigDir, SettingsPassReturnsWhatSetUpReports) {
  struct PassCase {
    std::string name;
    bool present;
    std::string text;
    std::string error;               // returned
    std::vector<std::string> lines;  // logged by the pass itself
    Settings want;
  };
  const std::string p = Path("s.yaml");
  // A missing file is logged but is no error, while a file without any document returns "EOF". A
  // type error is returned, yet scrape_uri on the next line is still stored. Here a bad port is
  // ignored, because it belongs to the configuration pass.
  const std::vector<PassCase> cases = {
      {"missing", false, "", "", {p + " file not found"}, {}},
      {"well-formed",
       true,
       "scrape_uri: http://x/\ninsecure: on\nport: 1\n",
       "",
       {},
       {"http://x/", true}},
      {"empty", true, "", "EOF", {}, {}},
      {"only comments", true, "# nothing here\n", "EOF", {}, {}},
      {"type error",
       true,
       "insecure: 2\nscrape_uri: u\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `2` into bool",
       {},
       {"u", false}},
      {"faulty config key", true, "port: abc\n", "", {}, {}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(p.c_str());
    if (c.present) Write("s.yaml", c.text);
    Settings got;
    Error err;
    // An empty list of lines demands nothing of the log; it does not claim that the log is empty.
    ExpectLines(Stderr([&] { err = Unpack(p, got); }), c.lines);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(got.ScrapeUri, c.want.ScrapeUri);
    EXPECT_EQ(got.Insecure, c.want.Insecure);
  }
  Settings got;
  Error err;
  // A directory can be opened, so the failure must not be logged as one of opening; it comes back
  // as a read error.
  EXPECT_EQ(Stderr([&] { err = Unpack(dir_, got); }).find("Failed to open"), std::string::npos);
  EXPECT_EQ(err.message(), "read " + dir_ + ": is a directory");
}

TEST_F(ConfigDir, UnreadableFileFailsBothPasses) {
  // Permission bits do not stop root, so the chmod below would have no effect.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string p = Write("secret.yaml", "port: 1\n");
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  Config config = defaultCommonConfig();
  ExpectLines(
      Stderr([&] { LoadConfig(p, config); }),
      {"Failed to read config file: open " + p + ": permission denied", "Use default config"});
  EXPECT_EQ(config.Port, 9108);
  Settings settings;
  Error err;
  // For the same failure the settings pass logs "open" where the configuration pass logs "read",
  // and it hands the error back instead of falling back to defaults.
  ExpectLines(Stderr([&] { err = Unpack(p, settings); }),
              {"Failed to open config file: open " + p + ": permission denied"});
  EXPECT_EQ(err.message(), "open " + p + ": permission denied");
}

TEST(DefaultCommonConfigTest, HoldsTheBuiltInValues) {
  // Written out as literals, since the pass tests take their expectations from defaultCommonConfig
  // itself and would follow any change to it.
  const Config& c = defaultCommonConfig();
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.Port, 9108);
  EXPECT_EQ(c.MetricsPath, "/metrics");
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.LogPath, "/var/log/tidewatch/quay-meter.log");
  EXPECT_EQ(c.Logging.MaxSize, "10MB");
  EXPECT_EQ(c.Logging.MaxAge, 604800000000000);
}

}  // namespace
}  // namespace qm::config
