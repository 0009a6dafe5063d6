/*
 * Turns command-line arguments into typed flag values or into a text and exit status for the
 * caller. A lexer hands out tokens on demand, expanding argument files as it meets them, and asks
 * the parser through a callback whether a short letter is a switch. Parse first collects flag and
 * text pairs, then converts them, and keeps a fault from either step instead of returning at once.
 * Only then does it decide the outcome: output flags and completion come before syntax faults,
 * those before the help flag, that before value faults, and defaults are filled in last.
 */
#include "gocompat/flag_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>

#include "gocompat/number.h"
#include "error/os_error.h"
#include "text/text.h"

namespace qm {
namespace {

constexpr char kHelpText[] = "Show context-sensitive help (also try --help-long and --help-man).";
constexpr char kHelp[] = "help";
constexpr char kHelpLong[] = "help-long";
constexpr char kHelpMan[] = "help-man";
constexpr char kCompletionBash[] = "completion-bash";
constexpr char kCompletionScriptBash[] = "completion-script-bash";
constexpr char kCompletionScriptZsh[] = "completion-script-zsh";

// An argument file line may not be longer than this, as with a line scanner's default buffer.
constexpr std::size_t kMaxArgumentLine = 64 * 1024;
// Argument files may name further argument files; this bounds the expansions so that a file
// naming itself cannot keep the parser busy for ever.
constexpr int kMaxArgumentFiles = 256;

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------------------------------------
// Argument files.

// Reads the lines of an argument file, skipping those that begin with "#". An empty line is an
// (empty) argument; a carriage return before a line feed is dropped.
Result<std::vector<std::string>> ReadArgumentFile(const std::string& name) {
  if (name.empty()) return Error("expected @ file to expand arguments from");
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The system's reason carries the operation and path again, as in: failed to open arguments
    // file "x": open x: no such file or directory.
    return Error("failed to open arguments file " + Quote(name) + ": " +
                 PathErrorText("open", name, errno));
  }
  std::vector<std::string> lines;
  std::string pending;
  auto read_error = [&](const std::string& reason) {
    return Error("failed to read arguments from " + Quote(name) + ": " + reason);
  };
  auto take_line = [&](std::string line) {
    // The carriage return goes before the test for "#", and also from a last line that has no line
    // feed. Other white space stays part of the argument.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!StartsWith(line, "#")) lines.push_back(std::move(line));
  };
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the value is kept for the message.
      const int saved = errno;
      ::close(fd);
      return read_error(PathErrorText("read", name, saved));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        take_line(std::move(pending));
        pending.clear();
      } else {
        pending.push_back(buffer[i]);
        if (pending.size() >= kMaxArgumentLine) {
          ::close(fd);
          return read_error("bufio.Scanner: token too long");
        }
      }
    }
  }
  ::close(fd);
  // A last line without a line feed still counts, while a file that ends in a line feed gains no
  // extra empty argument.
  if (!pending.empty()) take_line(std::move(pending));
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Tokens.

enum class TokenType { kLong, kShort, kArgument, kError, kEnd };

struct Token {
  TokenType type = TokenType::kEnd;
  std::string value;
  bool attached = false;  // a value written after "=" in the flag's own argument
};

std::string TokenText(const Token& token) {
  switch (token.type) {
    case TokenType::kLong:
      return "--" + token.value;
    case TokenType::kShort:
      return "-" + token.value;
    default:
      return token.value;
  }
}

// Splits the arguments into tokens lazily, so that an argument file is read only when the parse
// gets to it. A token can be pushed back; a value attached to a flag ("--a=b", "-cfile") is
// pushed as the token that follows the flag.
class Lexer {
 public:
  using ShortIsSwitch = std::function<std::optional<bool>(char32_t)>;  // nullopt: unknown letter

  Lexer(const std::vector<std::string>& args, ShortIsSwitch short_is_switch)
      : args_(args.begin(), args.end()), short_is_switch_(std::move(short_is_switch)) {}

  const Token& Peek() {
    // Next runs before the push. For "--a=b" it first pushes the value "b", then the flag token
    // lands on top, so the stack hands out the flag first and its value second. The returned
    // reference ends with the next call that changes pushed_.
    if (pushed_.empty()) pushed_.push_back(Next());
    return pushed_.back();
  }

  Token Next() {
    if (!pushed_.empty()) {
      Token token = std::move(pushed_.back());
      pushed_.pop_back();
      return token;
    }
    while (!args_.empty()) {
      std::string arg = std::move(args_.front());
      args_.pop_front();
      // After "--" even "-x" or "@file" is a plain argument. Parse accepts such a token just as
      // the value of a flag before it: "--name -- -x" gives name the value "-x".
      if (args_only_) return {TokenType::kArgument, std::move(arg)};
      if (arg == "--") {
        args_only_ = true;
        continue;
      }
      if (StartsWith(arg, "--")) return LongToken(arg);
      if (StartsWith(arg, "-")) return ShortToken(arg);
      if (StartsWith(arg, "@")) {
        // The expanded lines wait at the front of args_, so the loop goes on with the first of
        // them. A flag's separate value may come from there too, whereas in "--name=@file" the
        // text after "=" is taken as it stands.
        if (std::optional<Token> error = Expand(arg.substr(1))) return *error;
        continue;
      }
      return {TokenType::kArgument, std::move(arg)};
    }
    return {TokenType::kEnd, ""};
  }

 private:
  Token LongToken(const std::string& arg) {
    // The first "=" splits, so "--a=b=c" gives a the value "b=c", and "--a=" gives it an empty
    // value.
    const std::size_t eq = arg.find('=', 2);
    if (eq == std::string::npos) return {TokenType::kLong, arg.substr(2)};
    pushed_.push_back({TokenType::kArgument, arg.substr(eq + 1), true});
    return {TokenType::kLong, arg.substr(2, eq - 2)};
  }

  Token ShortToken(const std::string& arg) {
    // A lone "-" becomes a short flag without a letter, which Parse reports as unknown.
    if (arg.size() == 1) return {TokenType::kShort, ""};
    std::size_t size = 0;
    const char32_t letter = DecodeRune(std::string_view(arg).substr(1), size);
    std::string name;
    AppendRune(name, letter);
    const std::string rest = arg.substr(1 + size);
    const std::optional<bool> is_switch = short_is_switch_(letter);
    if (is_switch.has_value() && !*is_switch) {
      // All that follows the letter is the value, an equals sign included: "-c=x" yields "=x". It
      // is not marked attached, since that mark matters just to switches.
      if (!rest.empty()) pushed_.push_back({TokenType::kArgument, rest});
      return {TokenType::kShort, name};
    }
    // A switch or an unknown letter: the letters that follow are further short flags.
    if (!rest.empty()) args_.push_front("-" + rest);
    return {TokenType::kShort, name};
  }

  std::optional<Token> Expand(const std::string& file) {
    // The count covers all expansions of one lexer, nested or side by side, so the 257th is
    // refused whatever its depth.
    if (++expansions_ > kMaxArgumentFiles) {
      return Token{TokenType::kError, "failed to read arguments from " + Quote(file) +
                                          ": too many nested argument files"};
    }
    Result<std::vector<std::string>> lines = ReadArgumentFile(file);
    if (!lines.ok()) return Token{TokenType::kError, lines.error().message()};
    // Inserting at the front puts the lines where the "@" argument stood, in file order and ahead
    // of the remaining arguments. They are lexed like typed ones, so they may hold flags, "--" or
    // further "@" names.
    args_.insert(args_.begin(), lines.value().begin(), lines.value().end());
    return std::nullopt;
  }

  std::deque<std::string> args_;
  std::vector<Token> pushed_;
  bool args_only_ = false;
  int expansions_ = 0;
  ShortIsSwitch short_is_switch_;
};

// ---------------------------------------------------------------------------------------------
// Values.

// Go's strconv.ParseBool; on failure `error` receives its message.
std::optional<bool> ParseGoBool(const std::string& text, std::string& error) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  error = "strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax";
  return std::nullopt;
}

Result<FlagValue> ReadValue(const FlagSpec& flag, const std::string& text) {
  switch (flag.kind) {
    case FlagKind::kSwitch:
      // Parse passes "true" or "false" here for a switch on the command line. A default comes as
      // written in the FlagSpec, so any spelling but "true" leaves the switch off.
      return FlagValue(text == "true");
    case FlagKind::kText:
      return FlagValue(text);
    case FlagKind::kDuration: {
      Result<Duration> d = ParseDuration(text);
      if (!d.ok()) return d.error();
      return FlagValue(std::int64_t{d.value()});
    }
    case FlagKind::kInteger: {
      Result<std::int64_t> i = ParseIntegerFlag(text);
      if (!i.ok()) return i.error();
      return FlagValue(i.value());
    }
  }
  return Error("unknown flag kind");
}

// The alternative stored must match the one ReadValue yields for the same kind, since callers pick
// the variant's type by the kind of flag.
FlagValue ZeroValue(FlagKind kind) {
  switch (kind) {
    case FlagKind::kSwitch:
      return false;
    case FlagKind::kText:
      return std::string();
    case FlagKind::kDuration:
    case FlagKind::kInteger:
      return std::int64_t{0};
  }
  return false;
}

bool IsOwnFlag(const std::string& name) {
  return name == kHelp || name == kHelpLong || name == kHelpMan || name == kCompletionBash ||
         name == kCompletionScriptBash || name == kCompletionScriptZsh;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

Result<std::int64_t> ParseIntegerFlag(const std::string& text) {
  const std::string prefix = "strconv.ParseFloat: parsing " + Quote(text) + ": ";
  double value = 0;
  const NumberStatus status = ParseFloat(text, value);
  if (status == NumberStatus::kSyntax) return Error(prefix + "invalid syntax");
  // Truncating first lets "1.9" become 1 and "-1.9" become -1.
  const double whole = std::trunc(value);
  // Only values inside the 64-bit range have an integer; the upper bound 2^63 itself is outside,
  // and so are the infinities and NaN.
  if (status == NumberStatus::kRange ||
      !(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
    return Error(prefix + "value out of range");
  }
  return static_cast<std::int64_t>(whole);
}

std::string FlagParser::BaseName(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes go first, so "/usr/bin/" gives "bin" and "//" gives "/".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

FlagParser::FlagParser(std::string program, std::vector<FlagSpec> flags, char help_short,
                       std::string description)
    : program_(std::move(program)), description_(std::move(description)) {
  // The parser's own flags come first and the lookups return the first match, so a given flag of
  // the same name cannot replace one. They leave attached_bool off: in "--help=false" the "false"
  // stays behind as an unexpected argument.
  flags_.push_back({kHelp, help_short, FlagKind::kSwitch, "", kHelpText, false});
  flags_.push_back({kHelpLong, '\0', FlagKind::kSwitch, "", "Generate long help.", true});
  flags_.push_back({kHelpMan, '\0', FlagKind::kSwitch, "", "Generate a man page.", true});
  flags_.push_back({kCompletionBash, '\0', FlagKind::kSwitch, "",
                    "Output possible completions for the given args.", true});
  flags_.push_back({kCompletionScriptBash, '\0', FlagKind::kSwitch, "",
                    "Generate completion script for bash.", true});
  flags_.push_back({kCompletionScriptZsh, '\0', FlagKind::kSwitch, "",
                    "Generate completion script for ZSH.", true});
  for (FlagSpec& flag : flags) flags_.push_back(std::move(flag));
}

const FlagSpec* FlagParser::FindLong(const std::string& name) const {
  for (const FlagSpec& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const FlagSpec* FlagParser::FindShort(char32_t letter) const {
  for (const FlagSpec& flag : flags_) {
    // Flags without a letter are skipped so that letter 0 cannot match them. The cast avoids sign
    // extension when a char is compared with a code point.
    if (flag.short_name != '\0' && static_cast<unsigned char>(flag.short_name) == letter) {
      return &flag;
    }
  }
  return nullptr;
}

std::string FlagParser::ErrorLine(const std::string& message) const {
  return program_ + ": error: " + message + ", try --help\n";
}

FlagParseResult FlagParser::Parse(const std::vector<std::string>& args,
                                  const OutputWidths& widths) const {
  struct Element {
    // Points into flags_, which does not change while Parse runs.
    const FlagSpec* flag;
    std::string value;
  };
  // Tells the lexer whether the rest of a short argument is a value (false) or more letters (true
  // or nullopt).
  Lexer lexer(args, [this](char32_t letter) -> std::optional<bool> {
    const FlagSpec* flag = FindShort(letter);
    if (flag == nullptr) return std::nullopt;
    return flag->kind == FlagKind::kSwitch;
  });

  // First pass: the syntax. It stops at the first fault; the flags before it still count for
  // the actions below, as the parser's own flags act on what was read.
  std::vector<Element> elements;
  std::optional<std::string> parse_error;
  while (!parse_error) {
    const Token& next = lexer.Peek();
    if (next.type == TokenType::kEnd) break;
    if (next.type == TokenType::kError) {
      parse_error = next.value;
      break;
    }
    if (next.type == TokenType::kArgument) {
      // The flag parser takes no plain arguments, so one at this place is a fault; a flag's value
      // is consumed further down.
      parse_error = "unexpected " + next.value;
      break;
    }
    // A copy, not a reference, because later calls to Peek and Next change the lexer's stack while
    // the token is still needed for messages.
    const Token token = lexer.Next();
    const FlagSpec* flag = nullptr;
    bool invert = false;
    if (token.type == TokenType::kLong) {
      flag = FindLong(token.value);
      // The full name is tried first, so a flag itself named "no-color" is found as such and not
      // read as clearing "color".
      if (flag == nullptr && StartsWith(token.value, "no-")) {
        flag = FindLong(token.value.substr(3));
        invert = true;
      }
      if (flag == nullptr) {
        parse_error = "unknown long flag '" + TokenText(token) + "'";
        break;
      }
    } else {
      std::size_t size = 0;
      const char32_t letter = token.value.empty() ? 0 : DecodeRune(token.value, size);
      flag = token.value.empty() ? nullptr : FindShort(letter);
      if (flag == nullptr) {
        parse_error = "unknown short flag '" + TokenText(token) + "'";
        break;
      }
    }
    if (flag->kind == FlagKind::kSwitch) {
      std::string value = invert ? "false" : "true";
      // The lexer marks a value after "=" as attached, so "--name=false" is read here but in
      // "--name false" the second word is left to fail as unexpected. The same happens to
      // "--name=false" when the flag does not set attached_bool.
      if (flag->attached_bool && !invert && lexer.Peek().attached) {
        // On failure value holds the error message instead of a boolean text.
        const std::optional<bool> parsed = ParseGoBool(lexer.Next().value, value);
        if (!parsed) {
          parse_error = value;
          break;
        }
        value = *parsed ? "true" : "false";
      }
      elements.push_back({flag, value});
      continue;
    }
    // A flag with a value has no "--no-" form, so the name is reported as unknown.
    if (invert) {
      parse_error = "unknown long flag '" + TokenText(token) + "'";
      break;
    }
    const Token& value = lexer.Peek();
    if (value.type == TokenType::kError) {
      parse_error = value.value;
      break;
    }
    // A value that begins with "-" must be attached: "--n -5" fails here as 5 is lexed as a short
    // flag, while "--n=-5" works.
    if (value.type != TokenType::kArgument) {
      parse_error = "expected argument for flag '" + TokenText(token) + "'";
      break;
    }
    elements.push_back({flag, lexer.Next().value});
  }

  // Second pass: the values, in command-line order; the first refusal ends it.
  FlagParseResult result;
  std::set<std::string> seen;
  std::optional<std::string> value_error;
  bool completion = false;
  for (const Element& element : elements) {
    const std::string& name = element.flag->name;
    // Names are compared in their long form, so "-c x --config y" is a repeat when c is the letter
    // of config, and so is "--v --no-v".
    if (seen.count(name) != 0) {
      value_error = "flag '" + name + "' cannot be repeated";
      break;
    }
    Result<FlagValue> value = ReadValue(*element.flag, element.value);
    if (!value.ok()) {
      value_error = value.error().message();
      break;
    }
    seen.insert(name);
    // This is set only if no earlier value was refused, which holds for the completion scripts
    // because they pass this flag first.
    if (name == kCompletionBash) completion = std::get<bool>(value.value());
    result.values[name] = std::move(value).value();
  }

  auto finish = [&result](int status, std::string out, std::string err) {
    result.exit = true;
    result.status = status;
    result.out = std::move(out);
    result.err = std::move(err);
    // An outcome that ends the process carries no values.
    result.values.clear();
    return result;
  };

  // The output flags act even on a faulty command line, as long as the parse reached them.
  if (!completion) {
    for (const Element& element : elements) {
      // The first of these flags on the command line wins. The usage goes to standard output here
      // and so takes that stream's width.
      const std::string& name = element.flag->name;
      if (name == kHelpLong)
        return finish(0, Usage(UsageWidth(widths.columns, widths.stdout_columns)), "");
      if (name == kHelpMan) return finish(0, ManPage(), "");
      if (name == kCompletionScriptBash) return finish(0, BashCompletionScript(), "");
      if (name == kCompletionScriptZsh) return finish(0, ZshCompletionScript(), "");
    }
  }
  // Completion comes before the syntax fault because a half-typed line usually has one: "--sc" is
  // an unknown flag but still has completions.
  if (completion) {
    std::vector<std::string> words;
    // Drops the first argument, where the completion scripts put "--completion-bash" itself.
    if (args.size() > 1) words.assign(args.begin() + 1, args.end());
    std::string out;
    for (const std::string& option : Completions(words)) out += option + "\n";
    return finish(0, out, "");
  }
  if (parse_error) return finish(1, "", ErrorLine(*parse_error));
  // A refused value does not stop "--help", but a syntax fault does. This text goes to standard
  // error, with status 0.
  for (const Element& element : elements) {
    if (element.flag->name == kHelp) {
      return finish(0, "", Usage(UsageWidth(widths.columns, widths.stderr_columns)));
    }
  }
  if (value_error) return finish(1, "", ErrorLine(*value_error));

  for (const FlagSpec& flag : flags_) {
    if (IsOwnFlag(flag.name)) {
      // Removes what "--no-completion-bash" may have left, so the caller gets none of the parser's
      // own flags.
      result.values.erase(flag.name);
      continue;
    }
    // A value from the command line takes precedence, even an empty text.
    if (result.values.count(flag.name) != 0) continue;
    if (flag.default_value.empty()) {
      result.values[flag.name] = ZeroValue(flag.kind);
      continue;
    }
    // Defaults go through the same conversion as typed values, so a malformed one ends the run
    // with status 1 whenever the flag is not given.
    Result<FlagValue> value = ReadValue(flag, flag.default_value);
    if (!value.ok()) return finish(1, "", ErrorLine(value.error().message()));
    result.values[flag.name] = std::move(value).value();
  }
  return result;
}

}  // namespace qm
