// The first document of a YAML text as a small node tree with line numbers and tags, built from
// the reader's events. Aliases point at the anchored node itself, so the tree may share nodes and
// even contain cycles; whoever walks it must bound the walk.
//
// Thread-safety: pure function; a YamlDocument is a plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace qm {

enum class YamlKind {
  kEmpty,  // a node without content ("key:" with nothing after the colon)
  kScalar,
  kSequence,
  kMapping,
};

struct YamlNode {
  YamlKind kind = YamlKind::kEmpty;
  // "?" for a plain scalar or an untagged collection, "!" for a quoted scalar, otherwise the
  // full tag ("tag:yaml.org,2002:int", "!local").
  std::string tag;
  std::string value;          // a scalar's text
  int line = 0;               // zero-based line of the node's start
  std::vector<int> children;  // sequence items; mapping keys and values, alternating
};

struct YamlDocument {
  std::vector<YamlNode> nodes;
  int root = 0;
};

// Reads the first document. An empty result means the text holds no document at all (empty, or
// only comments). A syntax error, invalid UTF-8 or a control character is an error whose text
// starts with "yaml: " (and names the line where the reader knows it).
Result<std::optional<YamlDocument>> ReadFirstYamlDocument(std::string_view text);

// The short form of a tag in messages: "!!int" for "tag:yaml.org,2002:int".
std::string ShortTag(const std::string& tag);

inline constexpr char kYamlTagPrefix[] = "tag:yaml.org,2002:";

}  // namespace qm
