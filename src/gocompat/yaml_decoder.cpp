/*
 * Decodes the first YAML document of a text into variables that the caller describes as a tree of
 * records and fields. The decoder walks the node list from the root, matches mapping keys to
 * fields, resolves each scalar by its tag and checks it against the type of the target. The walk
 * itself stores nothing: accepted values become deferred writes, which run only if no fatal fault
 * was thrown. Type mismatches are collected instead of thrown, so the valid fields are still set
 * when others are reported. The two free functions at the end apply the same scalar rules to a
 * single node.
 */
#include "gocompat/yaml_decoder.h"

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "gocompat/number.h"
#include "gocompat/yaml_tree.h"
#include "text/ascii.h"

namespace qm {
namespace {

const std::string kStrTag = std::string(kYamlTagPrefix) + "str";
const std::string kNullTag = std::string(kYamlTagPrefix) + "null";
const std::string kBoolTag = std::string(kYamlTagPrefix) + "bool";
const std::string kIntTag = std::string(kYamlTagPrefix) + "int";
const std::string kFloatTag = std::string(kYamlTagPrefix) + "float";
const std::string kTimestampTag = std::string(kYamlTagPrefix) + "timestamp";
const std::string kMergeTag = std::string(kYamlTagPrefix) + "merge";

// ---------------------------------------------------------------------------------------------
// What a scalar means: YAML 1.1 resolution of plain scalars.

enum class ScalarKind { kNull, kBool, kInt, kUint, kFloat, kString, kTimestamp };

// Only the member that belongs to kind has a meaning; the others may hold leftovers of failed
// parse attempts. Text is not kept here, so string values are read from the node itself.
struct Scalar {
  ScalarKind kind = ScalarKind::kString;
  std::string tag;  // full tag of the resolved kind (or the node's own unresolvable tag)
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
};

// Reads 1 or 2 digits at s[i]; false when there are none.
bool ShortNumber(std::string_view s, std::size_t& i, int& value) {
  // Advances i past what it reads. A third digit stays in place, and the caller rejects it when it
  // expects a separator.
  if (i >= s.size() || !IsDigit(s[i])) return false;
  value = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) value = value * 10 + (s[i++] - '0');
  return true;
}

bool ValidDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes the table.
  if (month < 1 || month > 12 || day < 1) return false;
  // February 29 is valid in 2000, which is divisible by 400, but not in 1900.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The timestamp forms a plain scalar may take: a date ("2001-12-14"), a date and time with "T"
// and a zone ("2001-12-14T21:59:43.10Z"), or a date and time with a blank and no zone.
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Exactly four digits are required, which also means that stoi below can neither fail nor
  // overflow.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  const int year = std::stoi(std::string(s.substr(0, 4)));
  ++i;
  int month = 0;
  int day = 0;
  // Month and day may have one digit, so "2001-1-2" is a date. Each bounds check stands before the
  // read that depends on it, so the order of the conditions matters.
  if (!ShortNumber(s, i, month) || i >= s.size() || s[i++] != '-' || !ShortNumber(s, i, day)) {
    return false;
  }
  if (!ValidDate(year, month, day)) return false;
  if (i == s.size()) return true;
  const char separator = s[i++];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!ShortNumber(s, i, hour) || i >= s.size() || s[i++] != ':' || !ShortNumber(s, i, minute) ||
      i >= s.size() || s[i++] != ':' || !ShortNumber(s, i, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  // The form with a blank must end here, while the form with "T" must go on with "Z" or a numeric
  // offset.
  if (separator == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  // The length is compared first, which keeps the five indexed reads within the text.
  return s.size() == i + 5 && IsDigit(s[i]) && IsDigit(s[i + 1]) && s[i + 2] == ':' &&
         IsDigit(s[i + 3]) && IsDigit(s[i + 4]);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYamlStyleFloat(std::string_view s) {
  // Narrower than ParseFloat, which also takes "inf" and hexadecimal floats. This check keeps
  // plain scalars such as "+inf" and "0x1p4" strings.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Only the listed spellings count: "yes" and "YES" are booleans, "yEs" has no entry and ends up as
// a string.
std::optional<Scalar> FromWordTable(const std::string& in) {
  static const std::set<std::string> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                              "True", "TRUE", "on",  "On",  "ON"};
  static const std::set<std::string> kFalse = {"n",     "N",     "no",  "No",  "NO", "false",
                                               "False", "FALSE", "off", "Off", "OFF"};
  static const std::set<std::string> kNull = {"~", "null", "Null", "NULL"};
  Scalar s;
  if (kTrue.count(in) != 0 || kFalse.count(in) != 0) {
    s.kind = ScalarKind::kBool;
    s.tag = kBoolTag;
    s.boolean = kTrue.count(in) != 0;
    return s;
  }
  if (kNull.count(in) != 0) {
    s.kind = ScalarKind::kNull;
    s.tag = kNullTag;
    return s;
  }
  // Set in advance for the float words below; when none of them matches, s is dropped and the
  // result is empty.
  s.kind = ScalarKind::kFloat;
  s.tag = kFloatTag;
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    s.real = std::nan("");
    return s;
  }
  for (const char* sign : {"", "+", "-"}) {
    for (const char* word : {".inf", ".Inf", ".INF"}) {
      if (in == std::string(sign) + word) {
        s.real = sign[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return s;
      }
    }
  }
  return std::nullopt;
}

Scalar ResolvePlain(const std::string& in, bool allow_timestamp) {
  Scalar s;
  s.tag = kStrTag;
  if (in.empty()) {
    s.kind = ScalarKind::kNull;
    s.tag = kNullTag;
    return s;
  }
  const char c = in[0];
  // A filter on the first character that spares ordinary text the table lookup. Each table word
  // starts with one of these letters, a sign or a dot, so a new word with another initial must be
  // added here too.
  const bool in_table = std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  const bool numeric = IsDigit(c) || c == '+' || c == '-';
  if (!in_table && !numeric && c != '.') return s;
  if (std::optional<Scalar> word = FromWordTable(in)) return *word;
  if (c == '.') {
    double real = 0;
    // Here the underscores are still in the text and ParseFloat judges their position. A lone "."
    // has no digits and stays a string.
    if (ParseFloat(in, real) == NumberStatus::kOk) {
      s.kind = ScalarKind::kFloat;
      s.tag = kFloatTag;
      s.real = real;
    }
    return s;
  }
  if (!numeric) return s;
  if (allow_timestamp && IsTimestamp(in)) {
    s.kind = ScalarKind::kTimestamp;
    s.tag = kTimestampTag;
    return s;
  }
  // Underscores are dropped wherever they stand, because ParseInt refuses them: "1__000" becomes
  // 1000.
  std::string plain;
  for (char ch : in) {
    if (ch != '_') plain += ch;
  }
  // Integers come first, so "010" is octal 8. "08" fails both integer readers but passes as the
  // float 8, which an integer field still accepts after truncation.
  if (ParseInt(plain, s.integer) == NumberStatus::kOk) {
    s.kind = ScalarKind::kInt;
    s.tag = kIntTag;
    return s;
  }
  // Reached with success only above the int64 maximum, for example by 9223372036854775808.
  if (ParseUint(plain, s.unsigned_integer) == NumberStatus::kOk) {
    s.kind = ScalarKind::kUint;
    s.tag = kIntTag;
    return s;
  }
  double real = 0;
  if (IsYamlStyleFloat(plain) && ParseFloat(plain, real) == NumberStatus::kOk) {
    s.kind = ScalarKind::kFloat;
    s.tag = kFloatTag;
    s.real = real;
  }
  return s;
}

std::string Excerpt(const std::string& value) {
  // Cuts to at most ten bytes: "abcdefghijk" becomes "abcdefg...".
  return value.size() > 10 ? value.substr(0, 7) + "..." : value;
}

// A fault that ends the decoding with nothing set.
struct Fatal {
  std::string message;
};

// ---------------------------------------------------------------------------------------------

// Aliases and merges let a small document stand for an enormous one (each level of a "billion
// laughs" multiplies the work). Decoding visits a node once per path that reaches it, so the
// visits are bounded in proportion to the document: a document without aliases needs at most one
// visit per node, and this leaves room to reuse anchors many times over.
constexpr std::size_t kVisitsPerNode = 10;
// Added to the proportional share, not compared with it: a document of 100 nodes gets 11,000
// visits.
constexpr std::size_t kMinVisits = 10'000;
constexpr char kExcessiveAliasing[] = "yaml: document contains excessive aliasing";

// Serves one walk over one document. It keeps a reference to the node list, so the document must
// outlive it, and after a Fatal its state is not restored.
class Decoder {
 public:
  explicit Decoder(const YamlDocument& document)
      : nodes_(document.nodes), visits_left_(kMinVisits + kVisitsPerNode * document.nodes.size()) {}

  void Record(int id, const YamlRecord& record) {
    Visit();
    const YamlNode& node = nodes_[static_cast<std::size_t>(id)];
    if (IsNull(node)) {
      Zero(record);
    } else if (node.kind == YamlKind::kMapping) {
      Mapping(id, record);
    } else {
      TypeError(node, record.type_name);
    }
  }

  // In the order found; an entry reached again through an alias is named once.
  std::vector<std::string> type_errors;
  // The last write to each target, applied only when the whole document decoded. Keyed by
  // target, so that repeated merges cannot grow it beyond the record's fields.
  std::map<const void*, std::function<void()>> writes;

 private:
  void Visit() {
    // Checked before the decrement, since the unsigned counter would wrap at zero.
    if (visits_left_ == 0) throw Fatal{kExcessiveAliasing};
    --visits_left_;
  }

  template <typename T>
  void Write(T* target, T value) {
    // Assigning replaces an earlier write to the same target, so for duplicate keys the last one
    // wins. The value is held in the closure because the walk goes on before it is stored.
    writes[target] = [target, v = std::move(value)] { *target = v; };
  }

  static bool IsNull(const YamlNode& node) {
    if (node.kind == YamlKind::kEmpty) return true;
    if (node.kind != YamlKind::kScalar) return false;
    if (node.tag == kNullTag) return true;
    // An empty plain scalar resolves to null too, whereas a quoted "null" is text and does not.
    return node.tag == "?" && ResolvePlain(node.value, false).kind == ScalarKind::kNull;
  }

  static bool IsMergeKey(const YamlNode& node) {
    // A quoted "<<" is an ordinary key, because its tag is neither of these two.
    return node.kind == YamlKind::kScalar && node.value == "<<" &&
           (node.tag == "?" || node.tag == kMergeTag);
  }

  // What a scalar node holds, by its tag: untagged plain scalars are resolved, quoted ones are
  // text, a standard tag must agree with the value, other tags leave the text as it is.
  static Scalar Resolve(const YamlNode& node) {
    if (node.tag == "?") return ResolvePlain(node.value, true);
    Scalar text;
    text.tag = kStrTag;
    if (node.tag == "!" || node.tag == kStrTag) return text;
    if (node.tag == kBoolTag || node.tag == kIntTag || node.tag == kFloatTag ||
        node.tag == kTimestampTag) {
      // Dates are tried only for the timestamp tag, so a date tagged as an integer resolves to a
      // string and fails below.
      Scalar s = ResolvePlain(node.value, node.tag == kTimestampTag);
      if (s.tag == node.tag) return s;
      // An integer literal is acceptable where a float is asked for: a float tag on "3" gives 3.0.
      if (node.tag == kFloatTag && s.kind == ScalarKind::kInt) {
        s.kind = ScalarKind::kFloat;
        s.tag = kFloatTag;
        s.real = static_cast<double>(s.integer);
        return s;
      }
      if (node.tag == kFloatTag && s.kind == ScalarKind::kUint) {
        s.kind = ScalarKind::kFloat;
        s.tag = kFloatTag;
        s.real = static_cast<double>(s.unsigned_integer);
        return s;
      }
      // An explicit tag that contradicts its value ends the whole decoding, unlike a value that
      // merely does not fit its field.
      throw Fatal{"yaml: cannot decode " + ShortTag(s.tag) + " `" + node.value + "` as a " +
                  ShortTag(node.tag)};
    }
    text.tag = node.tag;  // a tag without a standard meaning: its text stands
    return text;
  }

  void TypeError(const YamlNode& node, const std::string& type_name) {
    std::string tag;
    if (node.tag != "?" && node.tag != "!") {
      tag = ShortTag(node.tag);
    } else if (node.kind == YamlKind::kMapping) {
      tag = "!!map";
    } else if (node.kind == YamlKind::kSequence) {
      tag = "!!seq";
    } else {
      // Resolve cannot throw here, as only the "?" and "!" tags reach this branch.
      tag = ShortTag(Resolve(node).tag);
    }
    std::string value;
    if (tag != "!!map" && tag != "!!seq") value = " `" + Excerpt(node.value) + "`";
    std::string text = "line " + std::to_string(node.line + 1) + ": cannot unmarshal " + tag +
                       value + " into " + type_name;
    if (reported_.insert(text).second) type_errors.push_back(std::move(text));
  }

  void Zero(const YamlRecord& record) {
    // A null in place of a record resets its fields at all depths. The resets go through Write, so
    // they are deferred like other values and a later key can still replace them.
    for (const YamlField& field : record.fields) {
      std::visit(
          [this](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, YamlRecord>) {
              Zero(target);
            } else if constexpr (std::is_same_v<T, DurationTarget>) {
              Write<Duration>(target.value, 0);
            } else {
              Write(target, std::remove_pointer_t<T>{});
            }
          },
          field.target);
    }
  }

  void Mapping(int id, const YamlRecord& record) {
    // The set holds the mappings on the current path, not all those seen. An alias to an enclosing
    // mapping is caught here before it can recurse without end.
    if (!active_.insert(id).second) throw Fatal{"yaml: anchor value contains itself"};
    const std::vector<int>& children = nodes_[static_cast<std::size_t>(id)].children;
    // Children alternate between key and value.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      Visit();
      const YamlNode& key = nodes_[static_cast<std::size_t>(children[i])];
      const int value = children[i + 1];
      if (IsMergeKey(key)) {
        // Merged values are written at the point where the merge key stands: keys further down
        // replace them, and they replace the same keys further up.
        Merge(value, record);
        continue;
      }
      std::string name;
      if (key.kind == YamlKind::kMapping || key.kind == YamlKind::kSequence) {
        // The entry is skipped along with its value, and the remaining keys are still decoded.
        TypeError(key, "string");
        continue;
      }
      // A null key is looked up under the empty name, not under its spelling such as "~".
      if (!IsNull(key)) name = key.value;
      // A key without a matching field is ignored silently. The loop does not stop at the first
      // match, so fields that share a key all receive the value.
      for (const YamlField& field : record.fields) {
        if (field.key == name) Field(value, field);
      }
    }
    // Released on the way out so that a sibling may use the same anchor again. A Fatal skips this,
    // which does no harm because the decoder is then abandoned.
    active_.erase(id);
  }

  void Merge(int id, const YamlRecord& record) {
    static const char kShape[] = "yaml: map merge requires map or sequence of maps as the value";
    const YamlNode& node = nodes_[static_cast<std::size_t>(id)];
    if (node.kind == YamlKind::kMapping) {
      Mapping(id, record);
      return;
    }
    // A null merge value is refused as well. A Fatal is thrown rather than a type error recorded,
    // so nothing of the document is applied.
    if (node.kind != YamlKind::kSequence) throw Fatal{kShape};
    // The first mapping of the list wins, so the list is applied from its end.
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      Visit();
      if (nodes_[static_cast<std::size_t>(*it)].kind != YamlKind::kMapping) throw Fatal{kShape};
      Mapping(*it, record);
    }
  }

  void Field(int id, const YamlField& field) {
    Visit();
    const YamlNode& node = nodes_[static_cast<std::size_t>(id)];
    // Records are handed over before the null check, because Record deals with null itself by
    // zeroing the nested fields.
    if (const auto* record = std::get_if<YamlRecord>(&field.target)) {
      Record(id, *record);
      return;
    }
    // A key with a null value sets its field to zero, while a key that is absent leaves the
    // field's present value alone.
    if (IsNull(node)) {
      std::visit(
          [this](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, DurationTarget>) {
              Write<Duration>(target.value, 0);
            } else if constexpr (!std::is_same_v<T, YamlRecord>) {
              Write(target, std::remove_pointer_t<T>{});
            }
          },
          field.target);
      return;
    }
    if (node.kind != YamlKind::kScalar) {
      TypeError(node, TypeName(field));
      return;
    }
    // Resolved even for string fields, so a standard tag that contradicts its value is fatal there
    // too.
    const Scalar scalar = Resolve(node);
    if (auto* const* text = std::get_if<std::string*>(&field.target)) {
      // Takes the text as it stands in the node: 010 gives "010" and true gives "true", without
      // passing through a number or boolean.
      Write(*text, node.value);
    } else if (auto* const* integer = std::get_if<std::int64_t*>(&field.target)) {
      std::optional<std::int64_t> v = Integer(scalar);
      if (v) {
        Write(*integer, *v);
      } else {
        TypeError(node, "int64");
      }
    } else if (const auto* duration = std::get_if<DurationTarget>(&field.target)) {
      // A number is taken directly as the Duration value. Only text such as "15s" goes to
      // ParseDuration, so a number that does not fit is reported and not tried again as text.
      std::optional<std::int64_t> v = Integer(scalar);
      if (!v && (scalar.kind == ScalarKind::kString)) {
        Result<Duration> parsed = ParseDuration(node.value);
        if (parsed.ok()) v = parsed.value();
      }
      if (v) {
        Write<Duration>(duration->value, *v);
      } else {
        TypeError(node, "time.Duration");
      }
    } else if (auto* const* boolean = std::get_if<bool*>(&field.target)) {
      // A quoted "true" is a string and is reported as a type error.
      if (scalar.kind == ScalarKind::kBool) {
        Write(*boolean, scalar.boolean);
      } else {
        TypeError(node, "bool");
      }
    }
  }

  // An integer, or a finite float truncated toward zero, that fits the 64-bit range.
  static std::optional<std::int64_t> Integer(const Scalar& scalar) {
    switch (scalar.kind) {
      case ScalarKind::kInt:
        return scalar.integer;
      case ScalarKind::kUint:
        if (scalar.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
          return static_cast<std::int64_t>(scalar.unsigned_integer);
        }
        return std::nullopt;
      case ScalarKind::kFloat: {
        const double whole = std::trunc(scalar.real);
        // The upper bound is exclusive because 2^63 is exact as a double while the int64 maximum
        // is not. NaN fails both comparisons and infinity fails one. 1.9 gives 1 and -1.9 gives
        // -1.
        if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
          return static_cast<std::int64_t>(whole);
        }
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  static std::string TypeName(const YamlField& field) {
    // The cases follow the order of the alternatives in the target variant and must change
    // together with it.
    switch (field.target.index()) {
      case 0:
        return "string";
      case 1:
        return "int64";
      case 2:
        return "time.Duration";
      case 3:
        return "bool";
      default:
        return std::get<YamlRecord>(field.target).type_name;
    }
  }

  const std::vector<YamlNode>& nodes_;
  std::set<int> active_;  // mappings being decoded, to stop one that includes itself
  std::size_t visits_left_;
  // Texts already in type_errors, kept as a set for the duplicate check while the vector preserves
  // the order.
  std::set<std::string> reported_;
};

}  // namespace

YamlDecodeResult DecodeYaml(std::string_view text, const YamlRecord& root) {
  YamlDecodeResult result;
  Result<std::optional<YamlDocument>> document = ReadFirstYamlDocument(text);
  if (!document.ok()) {
    result.error = document.error();
    return result;
  }
  if (!document.value().has_value()) {
    // A text without a document is flagged separately and is not an error, so the caller can tell
    // the two apart.
    result.no_document = true;
    return result;
  }
  const YamlDocument& doc = *document.value();
  const YamlNode& top = doc.nodes[static_cast<std::size_t>(doc.root)];
  // A document that is nothing but null holds no settings: it changes nothing.
  if (top.kind == YamlKind::kEmpty || (top.kind == YamlKind::kScalar && top.tag == "?" &&
                                       ResolvePlain(top.value, false).kind == ScalarKind::kNull)) {
    // Must return before the decoder runs, because Record would take the null as a request to zero
    // the fields.
    return result;
  }
  Decoder decoder(doc);
  try {
    decoder.Record(doc.root, root);
  } catch (const Fatal& fatal) {
    // The pending writes and any collected type errors are dropped, so the targets keep their
    // values and only the fatal message is reported.
    result.error = Error(fatal.message);
    return result;
  }
  // Runs before the type errors are looked at, so a result with such an error can still have
  // changed targets. The map orders by address, which is harmless with a single write per target.
  for (const auto& [target, write] : decoder.writes) write();
  if (!decoder.type_errors.empty()) {
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& e : decoder.type_errors) message += "\n  " + e;
    result.error = Error(message);
  }
  return result;
}

std::optional<bool> YamlBoolean(const YamlNode& node) {
  if (node.kind != YamlKind::kScalar) return std::nullopt;
  // Quoted text is not a boolean here, while plain words such as "yes" and "off" are.
  if (node.tag != "?" && node.tag != kBoolTag) return std::nullopt;
  const Scalar scalar = ResolvePlain(node.value, false);
  if (scalar.kind != ScalarKind::kBool) return std::nullopt;
  return scalar.boolean;
}

bool YamlIsNull(const YamlNode& node) {
  // Applies the same rule as the decoder's own null check; the two must stay in step, or callers
  // and decoding would disagree on what null is.
  if (node.kind == YamlKind::kEmpty) return true;
  if (node.kind != YamlKind::kScalar) return false;
  if (node.tag == kNullTag) return true;
  return node.tag == "?" && ResolvePlain(node.value, false).kind == ScalarKind::kNull;
}

}  // namespace qm
