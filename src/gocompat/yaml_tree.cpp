#include "gocompat/yaml_tree.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <new>
#include <sstream>

#include "text/text.h"

namespace qm {
namespace {

// The reader recurses once per nesting level and guards itself far below any stack limit; this
// second guard keeps the tree builder's own stack bounded should that ever change.
constexpr std::size_t kMaxDepth = 1000;

class TooDeep : public std::exception {};

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(YamlDocument& document) : document_(document) {}

  // Whether the first document is complete. The reader looks at the next token after a "..."
  // marker before it returns, so a fault it reports after this point lies past the document.
  bool ended() const { return ended_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { ended_ = true; }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(YamlKind::kEmpty, mark, "?", "", anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // The reader refuses an alias to an unknown anchor before it gets here.
    Attach(anchor < anchors_.size() ? anchors_[anchor] : 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Add(YamlKind::kScalar, mark, tag, value, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Add(YamlKind::kSequence, mark, tag, "", anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Add(YamlKind::kMapping, mark, tag, "", anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  int Add(YamlKind kind, const YAML::Mark& mark, const std::string& tag, const std::string& value,
          YAML::anchor_t anchor) {
    const int id = static_cast<int>(document_.nodes.size());
    YamlNode node;
    node.kind = kind;
    node.tag = tag.empty() ? "?" : tag;
    node.value = value;
    node.line = mark.line;
    document_.nodes.push_back(std::move(node));
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, 0);
      anchors_[anchor] = id;
    }
    Attach(id);
    return id;
  }
  void Attach(int id) {
    if (open_.empty()) {
      document_.root = id;
    } else {
      document_.nodes[static_cast<std::size_t>(open_.back())].children.push_back(id);
    }
  }
  void Open(int id) {
    if (open_.size() >= kMaxDepth) throw TooDeep();
    open_.push_back(id);
  }

  YamlDocument& document_;
  std::vector<int> open_;
  std::vector<int> anchors_;
  bool ended_ = false;
};

// The characters a YAML stream may hold, checked up front so that the reader never sees a
// control character or a broken UTF-8 sequence.
std::optional<std::string> CheckCharacters(std::string_view text) {
  if (text.size() >= 2 &&
      ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
    return std::nullopt;  // UTF-16 with a byte-order mark: the reader decodes it itself
  }
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t rune = DecodeRune(text, size);
    if (rune == kInvalidRune && !(size == 3 && text.substr(0, 3) == "\xEF\xBF\xBD")) {
      return std::string("yaml: invalid UTF-8 sequence");
    }
    const bool printable = rune == 0x09 || rune == 0x0A || rune == 0x0D ||
                           (rune >= 0x20 && rune <= 0x7E) || rune == 0x85 ||
                           (rune >= 0xA0 && rune <= 0xD7FF) || (rune >= 0xE000 && rune <= 0xFFFD) ||
                           (rune >= 0x10000 && rune <= 0x10FFFF);
    if (!printable) return std::string("yaml: control characters are not allowed");
    text.remove_prefix(size);
  }
  return std::nullopt;
}

// The reader gives up at the end of the input for a construct left open, which lies past the
// last line when the text ends with a line feed; the message names the last line instead.
std::string SyntaxError(std::string_view text, const YAML::Mark& mark, const std::string& message) {
  if (mark.is_null()) return "yaml: " + message;
  int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  const int line = std::max(1, std::min(mark.line + 1, lines));
  return "yaml: line " + std::to_string(line) + ": " + message;
}

}  // namespace

std::string ShortTag(const std::string& tag) {
  const std::string_view prefix = kYamlTagPrefix;
  if (tag.compare(0, prefix.size(), prefix) == 0) return "!!" + tag.substr(prefix.size());
  return tag;
}

Result<std::optional<YamlDocument>> ReadFirstYamlDocument(std::string_view text) {
  if (std::optional<std::string> problem = CheckCharacters(text)) return Error(*problem);
  YamlDocument document;
  TreeBuilder builder(document);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return std::optional<YamlDocument>();
  } catch (const YAML::DeepRecursion& e) {
    if (!builder.ended()) {
      return Error(SyntaxError(text, e.mark, "exceeded max depth of " + std::to_string(e.depth())));
    }
  } catch (const YAML::Exception& e) {
    if (!builder.ended()) return Error(SyntaxError(text, e.mark, e.msg));
  } catch (const TooDeep&) {
    return Error("yaml: exceeded max depth of " + std::to_string(kMaxDepth));
  } catch (const std::bad_alloc&) {
    return Error("yaml: out of memory");
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  if (document.nodes.empty()) return std::optional<YamlDocument>();
  return std::optional<YamlDocument>(std::move(document));
}

}  // namespace qm
