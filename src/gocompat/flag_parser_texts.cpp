// The texts the flag parser writes: the usage text, the manual page and the shell completions.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "gocompat/flag_parser.h"
#include "text/ascii.h"
#include "text/text.h"

namespace qm {
namespace {

// A text shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  while (!text.empty()) {
    std::size_t size = 0;
    // DecodeRune reports the bytes used in size; the loop relies on that to move forward.
    const char32_t rune = DecodeRune(text, size);
    if (IsUnicodeSpace(rune)) {
      // Empty words are not stored, so runs of spaces and spaces at either end leave no trace.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Greedy wrapping at word boundaries; a word longer than the width stands on a line of its own.
std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_runes = 0;
  for (const std::string& word : Words(text)) {
    const std::size_t runes = RuneCount(word);
    // The 1 is the joining space. At width 10, "one two three" breaks after "two", as 7 + 1 + 5 is
    // 13. The cast keeps the comparison signed: with a negative width each word gets its own line
    // instead of none being wrapped.
    if (line_runes > 0 && static_cast<long>(line_runes + 1 + runes) > width) {
      lines.push_back(std::move(line));
      line.clear();
      line_runes = 0;
    }
    if (line_runes > 0) {
      line += ' ';
      ++line_runes;
    }
    line += word;
    line_runes += runes;
  }
  // Even empty text yields one empty line, which lets Usage read lines[0] unconditionally.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// The usage form of a flag: "-s, --scrape_uri=SCRAPE_URI", "    --insecure".
std::string UsageForm(const FlagSpec& flag, bool have_short) {
  std::string form;
  if (flag.short_name != '\0') {
    form = std::string("-") + flag.short_name + ", --" + flag.name;
  } else {
    // The four spaces take the room of "-s, ", so the long names line up when some flag has a
    // letter.
    form = (have_short ? "    --" : "--") + flag.name;
  }
  if (flag.kind == FlagKind::kSwitch) return form;
  form += '=';
  // After "=" stands the upper-cased name when there is no default, a quoted default for text, and
  // the bare default for durations and integers: "--timeout=5s".
  if (flag.default_value.empty()) {
    for (char c : flag.name) form += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  } else if (flag.kind == FlagKind::kText) {
    form += Quote(flag.default_value);
  } else {
    form += flag.default_value;
  }
  return form;
}

// Escapes text for roff: backslashes, minus signs and a leading control character.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // roff takes a line that starts with a point or an apostrophe as a request; the zero-width \& in
  // front makes it plain text. Just the start of the whole text is examined.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A name usable in a shell function name.
std::string ShellIdentifier(const std::string& name) {
  std::string out;
  for (char c : name) {
    // "my-app" becomes "my_app". A leading digit may stay because both callers put "_" in front.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// A word quoted for the shell.
std::string ShellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int UsageWidth(const std::optional<std::string>& columns, std::optional<int> terminal) {
  // An empty or malformed COLUMNS, such as "80x" or a lone sign, falls through to the terminal
  // width.
  if (columns.has_value() && !columns->empty()) {
    // A decimal integer with an optional sign, as a strict integer reader takes it.
    std::string_view s = *columns;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    bool ok = !s.empty();
    long long value = 0;
    // Any value in the 64-bit range is a number (a width of 10^13 included); past the cap below
    // it only saturates. Beyond the range the reader refuses it, as Go's strconv.Atoi does.
    unsigned long long magnitude = 0;
    // The negative side reaches one further, as in two's complement.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (char c : s) {
      const unsigned digit = static_cast<unsigned>(c - '0');
      // Equivalent to asking whether magnitude * 10 + digit exceeds limit, but without computing a
      // product that could wrap.
      if (!IsDigit(c) || magnitude > (limit - digit) / 10) {
        ok = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    // Capping at 2^40 makes the conversion and the negation below fit; the result is then held
    // within 2^20 either way so that it fits an int. Zero and negative widths are passed on.
    value = magnitude > (1ULL << 40) ? (1LL << 40) : static_cast<long long>(magnitude);
    if (ok) {
      value = negative ? -value : value;
      if (value > (1 << 20)) value = 1 << 20;
      if (value < -(1 << 20)) value = -(1 << 20);
      return static_cast<int>(value);
    }
  }
  // A terminal that reports zero columns does not know its size and is treated like no terminal.
  if (terminal.has_value()) return *terminal == 0 ? 80 : *terminal;
  return 80;
}

OutputWidths OutputWidths::FromProcess() {
  OutputWidths widths;
  if (const char* columns = std::getenv("COLUMNS")) widths.columns = columns;
  struct winsize size {};
  // The call fails when the descriptor is no terminal, and the field then stays empty.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) widths.stderr_columns = size.ws_col;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) widths.stdout_columns = size.ws_col;
  return widths;
}

std::string FlagParser::Usage(int width) const {
  bool have_short = false;
  // Hidden flags count here too, so a letter on one of them also indents the rows.
  for (const FlagSpec& flag : flags_) have_short = have_short || flag.short_name != '\0';
  std::vector<std::pair<std::string, std::string>> rows;
  for (const FlagSpec& flag : flags_) {
    if (!flag.hidden) rows.emplace_back(UsageForm(flag, have_short), flag.help);
  }
  constexpr int kIndent = 2;
  constexpr int kPadding = 2;
  constexpr std::size_t kLongForm = 30;
  std::size_t column = 0;
  for (const auto& row : rows) {
    // The column is as wide as the longest form under 30 bytes, so one long form does not push all
    // help texts to the right. Forms of 14 and 35 bytes give a column of 14.
    if (row.first.size() > column && row.first.size() < kLongForm) column = row.first.size();
  }
  const std::string indent(kIndent, ' ');
  const std::string offset(column + kPadding, ' ');

  std::string out = "usage: " + program_ + " [<flags>]\n\nFlags:\n";
  for (const auto& [form, help] : rows) {
    const std::vector<std::string> lines =
        Wrap(help, width - static_cast<int>(column) - kPadding - kIndent);
    out += indent + form;
    const std::size_t runes = RuneCount(form);
    if (runes < column) out += std::string(column - runes, ' ');
    out += std::string(kPadding, ' ');
    // A long form has overrun the column, so its help starts on the next line, at the same offset
    // as continuation lines.
    if (form.size() >= kLongForm) out += "\n" + indent + offset;
    out += lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += indent + offset + lines[i] + "\n";
  }
  out += "\n";
  return out;
}

std::string FlagParser::ManPage() const {
  std::string upper;
  // Just ASCII letters are raised, whatever the locale.
  for (char c : program_) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::string out;
  std::string source = program_;
  if (!man_extras_.version.empty()) source += " " + man_extras_.version;
  out += ".TH \"" + Roff(upper) + "\" \"1\" \"" + Roff(man_extras_.date) + "\" \"" + Roff(source) +
         "\" \"User Commands\"\n";
  out += ".SH NAME\n";
  out += Roff(program_);
  if (!description_.empty()) out += " \\- " + Roff(description_);
  out += "\n.SH SYNOPSIS\n.B " + Roff(program_) + "\n[\\fIflags\\fR]\n";
  if (!description_.empty()) out += ".SH DESCRIPTION\n" + Roff(description_) + "\n";
  out += ".SH OPTIONS\n";
  for (const FlagSpec& flag : flags_) {
    if (flag.hidden) continue;
    out += ".TP\n";
    if (flag.short_name != '\0')
      out += "\\fB\\-" + Roff(std::string(1, flag.short_name)) + "\\fR, ";
    out += "\\fB\\-\\-" + Roff(flag.name) + "\\fR";
    if (flag.kind != FlagKind::kSwitch) {
      // Reuses the usage form and keeps what follows "=", so the page and the usage text show the
      // same placeholder or default.
      const std::string placeholder = UsageForm(flag, false);
      out += "=\\fI" + Roff(placeholder.substr(placeholder.find('=') + 1)) + "\\fR";
    }
    // A flag without help still gets a body line of one space, so that no empty line ends its
    // entry.
    out += "\n" + Roff(flag.help.empty() ? " " : flag.help) + "\n";
  }
  // The sections are already roff and are added without escaping.
  return out + man_extras_.sections;
}

std::string FlagParser::BashCompletionScript() const {
  const std::string function = "_" + ShellIdentifier(program_) + "_bash_autocomplete";
  // The slice passes the words from the first argument up to the cursor word, which Completions
  // expects last. When nothing is offered, "-o default" makes bash complete file names, which
  // suits flags whose value is a path.
  return function +
         "() {\n"
         "    local cur opts\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    opts=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD}\" "
         "2>/dev/null)\n"
         "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
         "    return 0\n"
         "}\n"
         "complete -F " +
         function + " -o default " + ShellWord(program_) + "\n";
}

std::string FlagParser::ZshCompletionScript() const {
  const std::string function = "_" + ShellIdentifier(program_);
  const std::string program = ShellWord(program_);
  // The (@) flag inside quotes keeps an empty cursor word as an argument, and (f) splits the
  // output at line feeds. The closing test serves two uses: autoloaded as the completion function,
  // the script calls the function it has just defined; sourced, it registers that function with
  // compdef, loading compinit first if needed.
  return "#compdef " + program_ +
         "\n"
         "\n" +
         function +
         "() {\n"
         "    local -a opts\n"
         "    opts=(${(f)\"$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT]}\" "
         "2>/dev/null)\"})\n"
         "    if (( ${#opts} )); then\n"
         "        compadd -- \"${opts[@]}\"\n"
         "    else\n"
         "        _files\n"
         "    fi\n"
         "}\n"
         "\n"
         "if [[ \"${funcstack[1]}\" = \"" +
         function +
         "\" ]]; then\n"
         "    " +
         function +
         " \"$@\"\n"
         "else\n"
         "    (( $+functions[compdef] )) || { autoload -Uz compinit && compinit; }\n"
         "    compdef " +
         function + " " + program +
         "\n"
         "fi\n";
}

std::vector<std::string> FlagParser::Completions(const std::vector<std::string>& words) const {
  const std::string current = words.empty() ? "" : words.back();
  const std::string previous = words.size() >= 2 ? words[words.size() - 2] : "";
  // After a flag that takes a value the word is that value: nothing to offer (files, say).
  const FlagSpec* before = nullptr;
  // A word with "=" already carries its value, so the current word is not taken as that value.
  if (StartsWith(previous, "--") && previous.find('=') == std::string::npos) {
    before = FindLong(previous.substr(2));
  } else if (previous.size() == 2 && previous[0] == '-') {
    before = FindShort(static_cast<unsigned char>(previous[1]));
  }
  // A current word that begins with "-" is still completed as a flag, even where a value is due.
  if (before != nullptr && before->kind != FlagKind::kSwitch && !StartsWith(current, "-")) {
    return {};
  }
  if (!current.empty() && current[0] != '-') return {};
  std::vector<std::string> options;
  for (const FlagSpec& flag : flags_) {
    const std::string option = "--" + flag.name;
    // An empty word or a lone "-" matches each visible flag, "--sc" those that begin so, and "-s"
    // none, since just long forms are offered.
    if (!flag.hidden && StartsWith(option, current)) options.push_back(option);
  }
  return options;
}

}  // namespace qm
