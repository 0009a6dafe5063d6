/*
 * Parses a template text into a tree of nodes once and then renders that tree against a record of
 * named texts and lists. Parser walks the text with a single position, and ParseList calls itself
 * for a range's body, so nesting in the text becomes nesting in the tree. execute follows the same
 * shape, recursing into a range's body for each record of its list. Both stop at the first error,
 * which carries the template's name and a line number.
 */
#include "server/text_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qm::server {
namespace {

using Node = TextTemplate::Node;

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Digits are allowed except in front, so "Field2" passes and "2Field" does not. Only ASCII counts,
// whatever the locale.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// ".Name" -> "Name"; empty when the text is not a field reference.
std::string_view FieldName(std::string_view s) {
  // The size test rejects a lone "." and keeps s[0] from being read on an empty view.
  if (s.size() < 2 || s[0] != '.' || !IsIdentifier(s.substr(1))) return {};
  return s.substr(1);
}

// Turns the template text into a tree by recursive descent: a range's body is parsed up to its
// {{end}}.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  // The null range marks the top level, where an {{end}} has nothing to close.
  qm::Error Run(std::vector<Node>& out) { return ParseList(out, nullptr); }

 private:
  // Parses nodes up to the end of the text or, inside a range, up to that range's {{end}}.
  qm::Error ParseList(std::vector<Node>& out, const Node* range) {
    while (pos_ < text_.size()) {
      const size_t start = text_.find("{{", pos_);
      if (start == std::string_view::npos) {
        AddText(out, text_.substr(pos_));
        pos_ = text_.size();
        break;
      }
      // With two actions side by side this piece is empty, and AddText drops it.
      AddText(out, text_.substr(pos_, start - pos_));
      const int line = LineAt(start);
      // The search starts behind the opening braces. "{{}}" therefore yields an empty action,
      // which is refused below as unexpected.
      const size_t end = text_.find("}}", start + 2);
      if (end == std::string_view::npos) return Fail(line, "unclosed action");
      const std::string_view action = Trim(text_.substr(start + 2, end - start - 2));
      pos_ = end + 2;
      if (action == "end") {
        if (range == nullptr) return Fail(line, "unexpected {{end}}");
        return {};
      }
      // The blank is part of the match. A bare "{{range}}" falls through to the field case and is
      // reported as an unexpected action, not as a bad operand.
      if (action.substr(0, 6) == "range ") {
        const std::string_view field = FieldName(Trim(action.substr(6)));
        if (field.empty())
          return Fail(line, fmt::format("bad range operand in {{{{{}}}}}", action));
        Node node{Node::Kind::kRange, std::string(field), line, {}};
        // The recursive call moves the shared pos_ past the matching {{end}}, so this loop resumes
        // right behind the range. It fills node.body while reading only node.line through the
        // range pointer.
        if (qm::Error err = ParseList(node.body, &node)) return err;
        out.push_back(std::move(node));
        continue;
      }
      const std::string_view field = FieldName(action);
      if (field.empty()) return Fail(line, fmt::format("unexpected action {{{{{}}}}}", action));
      out.push_back(Node{Node::Kind::kField, std::string(field), line, {}});
    }
    // Reports the line of the opening {{range}}, as the end of the text would not show which range
    // is open.
    if (range != nullptr) return Fail(range->line, "unexpected EOF: {{range}} without {{end}}");
    return {};
  }

  void AddText(std::vector<Node>& nodes, std::string_view text) {
    if (!text.empty()) nodes.push_back(Node{Node::Kind::kText, std::string(text), 0, {}});
  }

  int LineAt(size_t offset) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + offset, '\n'));
  }

  qm::Error Fail(int line, std::string_view what) const {
    return qm::Error(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  std::string_view name_;
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// The parser only views name and text and is gone before name is moved. The nodes own their
// strings, so text need not outlive this call.
Result<TextTemplate> TextTemplate::Parse(std::string name, std::string_view text) {
  std::vector<Node> nodes;
  if (qm::Error err = Parser(name, text).Run(nodes)) return err;
  return TextTemplate(std::move(name), std::move(nodes));
}

// On an error the part already rendered is dropped, so a caller never receives half a page.
Result<std::string> TextTemplate::Execute(const TemplateRecord& data) const {
  std::string out;
  if (qm::Error err = execute(nodes_, data, out)) return err;
  return out;
}

qm::Error TextTemplate::execute(const std::vector<Node>& nodes, const TemplateRecord& data,
                                std::string& out) const {
  const auto fail = [this](const Node& node, std::string_view what) {
    return qm::Error(fmt::format("template: {}:{}: executing \"{}\" at <.{}>: {}", name_, node.line,
                                 name_, node.text, what));
  };
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::Kind::kText:
        out += node.text;
        break;
      case Node::Kind::kField: {
        const auto it = data.texts.find(node.text);
        if (it == data.texts.end()) {
          return fail(node, data.lists.contains(node.text) ? "a list cannot be printed"
                                                           : "can't evaluate field " + node.text);
        }
        out += it->second;
        break;
      }
      case Node::Kind::kRange: {
        const auto it = data.lists.find(node.text);
        if (it == data.lists.end()) {
          return fail(node, data.texts.contains(node.text) ? "range can't iterate over text"
                                                           : "can't evaluate field " + node.text);
        }
        // The item replaces data inside the body, so fields of the outer record cannot be reached
        // there. An empty list writes nothing.
        for (const TemplateRecord& item : it->second) {
          if (qm::Error err = execute(node.body, item, out)) return err;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace qm::server
