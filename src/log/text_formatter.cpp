/*
 * Renders an entry as one key=value line, plain or coloured. Format chooses the form and appends
 * to the caller's string without clearing it. Both forms order fields with SortedFields and pass
 * values through FieldText and then QuoteValueIfNeeded.
 */
#include "log/text_formatter.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "log/field_text.h"
#include "log/level.h"
#include "text/text.h"

namespace qm::log {
namespace {

// A minimum column width; longer messages are not cut.
constexpr std::size_t kMessageWidth = 44;

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// The pointers refer to the entry's own fields, so the result must not outlive them. The stable
// sort keeps fields of the same name in the order they were given.
std::vector<const Field*> SortedFields(const Entry& entry) {
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields.size());
  for (const Field& field : entry.fields) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  return sorted;
}

}  // namespace

bool StderrIsTerminal() {
  struct termios attributes {};
  return ::tcgetattr(STDERR_FILENO, &attributes) == 0;
}

std::string QuoteValueIfNeeded(std::string_view value) {
  // all_of is true for an empty range, which is how an empty value stays unquoted.
  if (std::all_of(value.begin(), value.end(), IsBareChar)) return std::string(value);
  return Quote(value);
}

void TextFormatter::Format(const Entry& entry, std::string& out) {
  // The probe runs once per formatter and its answer is kept; a null probe selects the plain form.
  if (!terminal_.has_value()) terminal_ = probe_ != nullptr && probe_();
  if (*terminal_) {
    FormatColoured(entry, out);
  } else {
    FormatPlain(entry, out);
  }
}

void TextFormatter::FormatPlain(const Entry& entry, std::string& out) const {
  out += "level=";
  out += LevelText(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    out += QuoteValueIfNeeded(entry.message);
  }
  for (const Field* field : SortedFields(entry)) {
    out += ' ';
    out += field->name;
    out += '=';
    out += QuoteValueIfNeeded(FieldText(field->value, zone_));
  }
  out += '\n';
}

void TextFormatter::FormatColoured(const Entry& entry, std::string& out) const {
  const int colour = LevelColour(entry.level);
  std::string_view tag = LevelUpperText(entry.level);
  // Four characters keep the tags aligned: "WARNING" becomes "WARN" and "ERROR" becomes "ERRO".
  tag = tag.substr(0, 4);
  std::string_view message = entry.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m ", colour, tag);
  out += message;
  const std::size_t width = RuneCount(message);
  // A message counted as 10 gets 34 spaces. The test also keeps the unsigned subtraction from
  // wrapping on longer messages.
  if (width < kMessageWidth) out.append(kMessageWidth - width, ' ');
  out += ' ';
  for (const Field* field : SortedFields(entry)) {
    fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", colour, field->name);
    out += QuoteValueIfNeeded(FieldText(field->value, zone_));
  }
  out += '\n';
}

}  // namespace qm::log
