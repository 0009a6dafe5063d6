// Non-strict decoding of a YAML document into records described by a small schema, with the
// rules of the configuration file: exact keys, a later duplicate wins, null gives the zero value,
// text fields take any scalar literally, integer fields take integers and truncated floats,
// duration fields take duration text or integer nanoseconds, booleans take the YAML 1.1 words.
// Type errors are collected with their line numbers while every other field is still set; any
// other error (syntax, a malformed merge) sets nothing.
//
// Thread-safety: pure function over the targets it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gocompat/duration.h"
#include "error/error.h"

namespace qm {

struct YamlField;

// A record: the name it has in type errors and its fields.
struct YamlRecord {
  std::string type_name;
  std::vector<YamlField> fields;
};

struct DurationTarget {
  Duration* value;
};

struct YamlField {
  std::string key;
  std::variant<std::string*, std::int64_t*, DurationTarget, bool*, YamlRecord> target;
};

struct YamlDecodeResult {
  bool no_document = false;  // the text holds no document at all
  Error error;               // empty on success
};

YamlDecodeResult DecodeYaml(std::string_view text, const YamlRecord& root);

struct YamlNode;

// A scalar node read as a YAML 1.1 boolean ("yes", "off", "true", a !!bool tag...); empty for
// anything else, a quoted "true" included.
std::optional<bool> YamlBoolean(const YamlNode& node);

// A scalar node that YAML reads as null: "~", "null", nothing at all.
bool YamlIsNull(const YamlNode& node);

}  // namespace qm
