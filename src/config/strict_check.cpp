#include "config/strict_check.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "config/config.h"
#include "config/config_file.h"
#include "config/flags.h"
#include "gocompat/yaml_tree.h"
#include "log/byte_size.h"
#include "log/writer.h"

namespace qm::config {
namespace {

// The keys of both records, at the top level and in the logging section. A merge key ("<<") is
// the decoder's business, not a setting, so it is let through here.
const std::set<std::string>& topLevelKeys() {
  static const std::set<std::string> keys = {"log",         "address",    "port",
                                             "metricsPath", "scrape_uri", "insecure"};
  return keys;
}

const std::set<std::string>& loggingKeys() {
  static const std::set<std::string> keys = {"level", "log_path", "max_size", "max_age"};
  return keys;
}

constexpr char kMergeKey[] = "<<";

// Walks the mappings of the document for unknown keys and remembers on which line each known
// key's value starts, so that a type error (which the decoder reports by line) can name its key.
class KeyWalk {
 public:
  KeyWalk(const YamlDocument& document, const std::string& path)
      : nodes_(document.nodes), path_(path) {
    mapping(document.root, topLevelKeys(), "");
  }

  std::vector<std::string> problems;
  std::map<int, std::string> key_at_line;  // one-based line of a value -> its key

 private:
  void mapping(int id, const std::set<std::string>& known, const std::string& prefix) {
    const YamlNode& node = nodes_[static_cast<std::size_t>(id)];
    if (node.kind != YamlKind::kMapping) return;  // the decoder reports a wrong shape
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const YamlNode& key = nodes_[static_cast<std::size_t>(node.children[i])];
      const int value = node.children[i + 1];
      if (key.kind != YamlKind::kScalar || key.value == kMergeKey) continue;
      const std::string name = prefix + key.value;
      if (known.count(key.value) == 0) {
        problems.push_back(path_ + ":" + std::to_string(key.line + 1) + ": unknown key \"" + name +
                           "\"");
        continue;
      }
      // A key of the log section wins over "log" on the line they share.
      key_at_line[nodes_[static_cast<std::size_t>(value)].line + 1] = name;
      if (prefix.empty() && key.value == "log") mapping(value, loggingKeys(), "log.");
    }
  }

  const std::vector<YamlNode>& nodes_;
  const std::string& path_;
};

// The "line N: <text>" entries of a decoding error, each with the key whose value is on line N.
void addTypeErrors(const Error& error, const KeyWalk& walk, const std::string& path,
                   std::vector<std::string>& problems) {
  static const std::string kHeading = "yaml: unmarshal errors:\n  ";
  const std::string& text = error.message();
  if (text.rfind(kHeading, 0) != 0) {
    problems.push_back(path + ": " + text);  // not a type error: nothing was decoded
    return;
  }
  std::size_t start = kHeading.size();
  while (start < text.size()) {
    std::size_t end = text.find("\n  ", start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);  // "line 3: cannot unmarshal ..."
    const std::size_t colon = entry.find(": ");
    const int line = std::atoi(entry.c_str() + 5);
    std::string problem = path + ":" + std::to_string(line) + ": ";
    if (auto it = walk.key_at_line.find(line); it != walk.key_at_line.end()) {
      problem += "key \"" + it->second + "\": ";
    }
    problems.push_back(problem + entry.substr(colon == std::string::npos ? 0 : colon + 2));
    start = end + 3;
  }
}

// Standard output and error as the process was given them: nothing more to do when they fail.
void writeAll(int fd, const std::string& text) {
  int ignored = 0;
  log::WriteAll(fd, text, ignored);
}

}  // namespace

std::vector<std::string> ConfigFileProblems(const std::string& path) {
  Result<std::string> contents = ReadConfigFile(path);
  if (!contents.ok()) return {contents.error().message()};
  Result<std::optional<YamlDocument>> document = ReadFirstYamlDocument(contents.value());
  if (!document.ok()) return {path + ": " + document.error().message()};
  if (!document.value().has_value()) return {};

  const KeyWalk walk(*document.value(), path);
  std::vector<std::string> problems = walk.problems;
  Config config = defaultCommonConfig();
  if (const YamlDecodeResult decoded = DecodeConfig(contents.value(), config); decoded.error) {
    addTypeErrors(decoded.error, walk, path, problems);
  }
  Settings settings;
  if (const YamlDecodeResult decoded = DecodeSettings(contents.value(), settings); decoded.error) {
    addTypeErrors(decoded.error, walk, path, problems);
  }
  // The one value that would stop start-up later, in log set-up, with no line to point at.
  if (Result<std::uint64_t> size = log::parseByteSize(config.Logging.MaxSize); !size.ok()) {
    std::string where = path;
    for (const auto& [line, key] : walk.key_at_line) {
      if (key == "log.max_size" || key == "log") where = path + ":" + std::to_string(line);
    }
    problems.push_back(where + ": key \"log.max_size\": " + size.error().message());
  }
  return problems;
}

std::optional<EarlyExit> RunConfigCheck() {
  const Flags& f = flags();
  if (!f.check_config) return std::nullopt;
  const std::vector<std::string> problems = ConfigFileProblems(f.config);
  if (problems.empty()) {
    writeAll(STDOUT_FILENO, f.config + ": the configuration file is valid\n");
    return EarlyExit{0};
  }
  for (const std::string& problem : problems) writeAll(STDERR_FILENO, problem + "\n");
  return EarlyExit{1};
}

qm::Error StrictConfigError() {
  const Flags& f = flags();
  if (!f.strict_config) return {};
  const std::vector<std::string> problems = ConfigFileProblems(f.config);
  if (problems.empty()) return {};
  // Each problem names the file already.
  std::string text;
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return Error(text);
}

}  // namespace qm::config
