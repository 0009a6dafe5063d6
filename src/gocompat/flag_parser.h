// A command-line flag parser in the manner of the usual Go flag libraries: long flags with "=" or
// the next argument as value, short letters with the value attached or separate, switches that
// "--no-" clears, "--" to end the flags, "@file" to read further arguments from a file, and no
// plain arguments. It writes nothing itself: Parse returns what the caller must write and whether
// the process must end, so that every outcome can be tested without a process.
//
// Besides the flags it is given, the parser owns "--help" and five hidden flags: "--help-long",
// "--help-man", "--completion-bash", "--completion-script-bash" and "--completion-script-zsh".
//
// Thread-safety: a FlagParser is immutable after construction; Parse may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gocompat/duration.h"

namespace qm {

enum class FlagKind {
  kSwitch,    // no value; present sets it, "--no-<name>" clears it
  kText,      // the value unchanged
  kDuration,  // duration syntax ("1s", "1h30m")
  kInteger,   // a decimal floating-point number truncated toward zero
};

struct FlagSpec {
  std::string name;        // long name, without dashes
  char short_name = '\0';  // '\0' when the flag has no short letter
  FlagKind kind = FlagKind::kText;
  std::string default_value;  // in the flag's text form; empty when there is none
  std::string help;
  bool hidden = false;  // left out of the usage text and the completions
  // A switch that also takes a boolean attached to it ("--name=false"), as Go's own flags do.
  bool attached_bool = false;
};

// A switch holds a bool, a text flag a string, a duration or an integer flag an int64 (durations
// in nanoseconds).
using FlagValue = std::variant<bool, std::string, std::int64_t>;

// What decides the width of the usage text: COLUMNS when it is a number, else the width of the
// terminal the text goes to, else 80.
struct OutputWidths {
  std::optional<std::string> columns;  // the COLUMNS variable, when set
  std::optional<int> stderr_columns;   // terminal width of standard error, when it is a terminal
  std::optional<int> stdout_columns;   // terminal width of standard output, when it is a terminal

  // The widths of the running process: COLUMNS and the terminals of file descriptors 1 and 2.
  static OutputWidths FromProcess();
};

struct FlagParseResult {
  bool exit = false;  // true: write out and err, then end the process with `status`
  int status = 0;
  std::string out;  // text for standard output
  std::string err;  // text for standard error
  // Every flag's value by long name when exit is false: the command line's or the default.
  std::map<std::string, FlagValue> values;
};

// What the manual page holds beyond the flags: the version and date of its .TH line, and
// sections in roff (man macros) after OPTIONS.
struct ManPageExtras {
  std::string version;
  std::string date;
  std::string sections;
};

class FlagParser {
 public:
  // `flags` in the order of the usage text; `help_short` gives "--help" a short letter.
  FlagParser(std::string program, std::vector<FlagSpec> flags, char help_short = '\0',
             std::string description = "");

  // Parses the arguments that follow the program name.
  FlagParseResult Parse(const std::vector<std::string>& args, const OutputWidths& widths) const;

  // The usage text at an output width.
  std::string Usage(int width) const;
  // A manual page in roff (man macros).
  std::string ManPage() const;
  void SetManPageExtras(ManPageExtras extras) { man_extras_ = std::move(extras); }
  std::string BashCompletionScript() const;
  std::string ZshCompletionScript() const;
  // The completions offered for the words after the program name, the last being the word under
  // the cursor (possibly empty).
  std::vector<std::string> Completions(const std::vector<std::string>& words) const;

  // The base name of a path as the program's name: the last element, "." for the empty text.
  static std::string BaseName(const std::string& path);

 private:
  const FlagSpec* FindLong(const std::string& name) const;
  const FlagSpec* FindShort(char32_t letter) const;
  std::string ErrorLine(const std::string& message) const;

  std::string program_;
  std::string description_;
  std::vector<FlagSpec> flags_;  // the parser's own flags first, then the given ones
  ManPageExtras man_extras_;
};

// Reads an integer flag's value: a decimal floating-point number truncated toward zero. Values
// that are no number or lie outside the 64-bit range are refused.
Result<std::int64_t> ParseIntegerFlag(const std::string& text);

// The output width by the COLUMNS rule for a text going to a terminal of `terminal` columns.
int UsageWidth(const std::optional<std::string>& columns, std::optional<int> terminal);

}  // namespace qm
