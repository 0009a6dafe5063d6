/*
 * Picks a field value's text by the type the variant holds; the zone matters to timestamps only.
 */
#include "log/field_text.h"

#include <fmt/format.h>

namespace qm::log {
namespace {

struct TextOf {
  ZoneLookup zone;
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(const Timestamp& time) const {
    return FormatTimestamp(ToCivil(time, zone));
  }
  std::string operator()(bool flag) const { return flag ? "true" : "false"; }
  std::string operator()(std::int64_t number) const { return fmt::format("{}", number); }
  std::string operator()(const OtherValue& other) const { return other.text; }
};

}  // namespace

std::string FieldText(const FieldValue& value, ZoneLookup zone) {
  return std::visit(TextOf{zone}, value);
}

// Tests by exclusion, so an alternative added to FieldValue would count as shown in the file form.
bool IsFileFormKind(const FieldValue& value) { return !std::holds_alternative<OtherValue>(value); }

}  // namespace qm::log
