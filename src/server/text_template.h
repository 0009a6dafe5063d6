// A tiny text template engine in plain-text mode: values are inserted verbatim, never escaped.
//
// The syntax is the small subset of the familiar "{{ }}" actions that the landing page needs:
//   {{.Field}}                    the text field of the current record
//   {{range .Field}}...{{end}}    the body once per record of a list field, each in turn current
// Spaces inside the braces are allowed. Anything else in braces is a parse error.
//
// Thread-safety: a parsed template is immutable; Execute may run on many threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::server {

// The data a template reads: named texts and named lists of records.
struct TemplateRecord {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::vector<TemplateRecord>, std::less<>> lists;
};

class TextTemplate {
 public:
  // Errors read "template: <name>:<line>: <what>".
  static Result<TextTemplate> Parse(std::string name, std::string_view text);

  // Errors read "template: <name>:<line>: executing \"<name>\" at <.Field>: <what>", as when a
  // field is missing or has the wrong kind.
  Result<std::string> Execute(const TemplateRecord& data) const;

  const std::string& name() const { return name_; }

  struct Node {
    enum class Kind { kText, kField, kRange };
    Kind kind;
    std::string text;  // the literal text, or the field name
    int line;          // where the node starts, for messages
    std::vector<Node> body;
  };

 private:
  TextTemplate(std::string name, std::vector<Node> nodes)
      : name_(std::move(name)), nodes_(std::move(nodes)) {}

  qm::Error execute(const std::vector<Node>& nodes, const TemplateRecord& data,
                    std::string& out) const;

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace qm::server
