/*
 * FlagParser is exercised as a function from an argument list and output widths to a
 * FlagParseResult. A parse that succeeds leaves `exit` false and the flags in `values`. A fault,
 * or a request for help or a script, sets `exit` along with a status and text for one of the two
 * output streams. Most tests walk a table through the Parse helper, while those for help, man page
 * and completion compare the result with what the parser's own methods return. Argument files are
 * real files in a scratch directory.
 */
#include "gocompat/flag_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "text/text.h"

namespace qm {
namespace {

// A small flag set with every kind, short letters on a value flag and on a switch.
FlagParser TestParser() {
  // A row gives the name, short letter, kind, default and help text, with '\0' for no letter.
  // Defaults are written as text and read by kind, so "1s" arrives as kSecond in any test that
  // leaves out --wait. The closing 'h' is the short letter of the built-in help flag.
  return FlagParser("tool",
                    {
                        {"name", 'n', FlagKind::kText, "anon", "Who to greet"},
                        {"verbose", 'v', FlagKind::kSwitch, "", "Say more"},
                        {"wait", '\0', FlagKind::kDuration, "1s", "How long to wait"},
                        {"count", '\0', FlagKind::kInteger, "100", "How many"},
                        {"path", '\0', FlagKind::kText, "", "Where"},
                    },
                    'h');
}

// `columns` is text and outranks the terminal widths, so the expected usage does not depend on
// where the tests run.
OutputWidths Width80() {
  OutputWidths widths;
  widths.columns = "80";
  return widths;
}

// A new parser is built for each call, so nothing carries over from one table row to the next.
FlagParseResult Parse(const std::vector<std::string>& args) {
  return TestParser().Parse(args, Width80());
}

// A scratch directory for argument files, removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. The returned pointer leads into the array, and path_ copies the text
    // before the array goes away.
    char pattern[] = "/tmp/flag_parser_test.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // The `!` uses the result of system(), because some compilers still warn about an ignored result
  // after a plain cast to void. The quotes keep the path one word for the shell.
  ~ScratchDir() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Its text is therefore complete before a parser opens the returned path.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Besides the arguments, a row states the expected value of four flags, including those not given,
// so a flag that disturbs another is noticed. `path` is left out because no row sets it.
struct FormCase {
  std::vector<std::string> args;
  std::string name;
  bool verbose;
  Duration wait;
  std::int64_t count;
};

TEST(FlagParserTest, AcceptsEveryFormOfFlagAndValue) {
  // An empty value after "=" replaces the default, so "--name=" gives "" and not "anon". Values
  // with a leading minus use the "=" form, since a separate word that starts with a dash is not
  // taken as a value. 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, while
  // -2^63 is itself a double and so fits exactly.
  const std::vector<FormCase> cases = {
      {{}, "anon", false, kSecond, 100},
      {{"--name=ann"}, "ann", false, kSecond, 100},
      {{"--name", "ann"}, "ann", false, kSecond, 100},
      {{"--name="}, "", false, kSecond, 100},
      {{"--name", "a=b"}, "a=b", false, kSecond, 100},
      {{"-nann"}, "ann", false, kSecond, 100},
      {{"-n", "ann"}, "ann", false, kSecond, 100},
      // A switch letter may be followed by more letters, the last of them taking a value.
      {{"-vnann"}, "ann", true, kSecond, 100},
      {{"-vn", "ann"}, "ann", true, kSecond, 100},
      {{"--verbose"}, "anon", true, kSecond, 100},
      {{"--no-verbose"}, "anon", false, kSecond, 100},
      {{"-v"}, "anon", true, kSecond, 100},
      // "--" ends the flags; a value may still follow a flag that expects one.
      {{"--verbose", "--"}, "anon", true, kSecond, 100},
      {{"--wait", "1h30m"}, "anon", false, 90 * kMinute, 100},
      {{"--wait=0"}, "anon", false, 0, 100},
      {{"--wait=-1.5s"}, "anon", false, -1500 * kMillisecond, 100},
      // Integers are read as decimal floats and truncated toward zero.
      {{"--count", "2.9"}, "anon", false, kSecond, 2},
      {{"--count=-2.9"}, "anon", false, kSecond, -2},
      {{"--count", "1e2"}, "anon", false, kSecond, 100},
      {{"--count", "0.5"}, "anon", false, kSecond, 0},
      {{"--count", "1_000"}, "anon", false, kSecond, 1000},
      {{"--count", "9223372036854774784"}, "anon", false, kSecond, 9223372036854774784},
      {{"--count=-9223372036854775808"}, "anon", false, kSecond, INT64_MIN},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const FlagParseResult r = Parse(c.args);
    // A refused row must stop the test here, before the lookups below, because at() throws for a
    // missing name.
    ASSERT_FALSE(r.exit) << r.err;
    EXPECT_EQ(std::get<std::string>(r.values.at("name")), c.name);
    EXPECT_EQ(std::get<bool>(r.values.at("verbose")), c.verbose);
    // Durations and integers are stored as the same alternative of the variant. std::get throws
    // when asked for another type than the one held.
    EXPECT_EQ(std::get<std::int64_t>(r.values.at("wait")), c.wait);
    EXPECT_EQ(std::get<std::int64_t>(r.values.at("count")), c.count);
    // A flag with an empty default still has its entry, whereas the built-in help flag has none.
    EXPECT_EQ(std::get<std::string>(r.values.at("path")), "");
    EXPECT_EQ(r.values.count("help"), 0u);
  }
}

// `message` is the part between the fixed start and end of the error line. In the help test an
// empty message stands for the usage text with status 0.
struct FaultCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagParserTest, ReportsEachFaultOnOneLine) {
  // A switch takes no value, so the text after "=" in "--verbose=true" is treated as an argument
  // of its own and reported as unexpected. In "-vx" the v is accepted and the message names just
  // the x. Refused durations keep the wording of ParseDuration. 9223372036854775808 is 2^63, one
  // past the range, while 1e400 is beyond a double altogether; both get the same range message.
  const std::vector<FaultCase> cases = {
      {{"--version"}, "unknown long flag '--version'"},
      {{"--Name=x"}, "unknown long flag '--Name'"},
      {{"---name"}, "unknown long flag '---name'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"--no-name"}, "unknown long flag '--no-name'"},
      {{"--no-no-verbose"}, "unknown long flag '--no-no-verbose'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-vx"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"--name"}, "expected argument for flag '--name'"},
      {{"-n"}, "expected argument for flag '-n'"},
      {{"--name", "--verbose"}, "expected argument for flag '--name'"},
      {{"--name", "-v"}, "expected argument for flag '--name'"},
      {{"--count", "-5"}, "expected argument for flag '--count'"},
      {{"--name", "--"}, "expected argument for flag '--name'"},
      {{"plain"}, "unexpected plain"},
      {{"--verbose=true"}, "unexpected true"},
      {{"--no-verbose=false"}, "unexpected false"},
      {{"--", "--name"}, "unexpected --name"},
      {{"--name", "a", "b"}, "unexpected b"},
      {{"--name", "a", "--name", "b"}, "flag 'name' cannot be repeated"},
      {{"-na", "--name=b"}, "flag 'name' cannot be repeated"},
      {{"--verbose", "--no-verbose"}, "flag 'verbose' cannot be repeated"},
      {{"--wait", "10"}, "time: missing unit in duration \"10\""},
      {{"--wait", "1d"}, "time: unknown unit \"d\" in duration \"1d\""},
      {{"--count", "ten"}, "strconv.ParseFloat: parsing \"ten\": invalid syntax"},
      {{"--count", ""}, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {{"--count", "0x10"}, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      // No integer lies outside the 64-bit range, nor is NaN or infinity one.
      {{"--count", "1e19"}, "strconv.ParseFloat: parsing \"1e19\": value out of range"},
      {{"--count", "9223372036854775808"},
       "strconv.ParseFloat: parsing \"9223372036854775808\": value out of range"},
      {{"--count", "1e400"}, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {{"--count", "NaN"}, "strconv.ParseFloat: parsing \"NaN\": value out of range"},
      {{"--count=-Inf"}, "strconv.ParseFloat: parsing \"-Inf\": value out of range"},
      // The first fault in command-line order is the one reported.
      {{"--count", "x", "--name", "a", "--name", "b"},
       "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {{"--name", "a", "--name", "b", "--count", "x"}, "flag 'name' cannot be repeated"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@/nonexistent/args"},
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such "
       "file or directory"},
      {{"@/"}, "failed to read arguments from \"/\": read /: is a directory"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const FlagParseResult r = Parse(c.args);
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The frame is the same for all rows: "--name" alone gives "tool: error: expected argument for
    // flag '--name', try --help" and a newline.
    EXPECT_EQ(r.err, "tool: error: " + c.message + ", try --help\n");
  }
}

TEST(FlagParserTest, HelpWinsOverRepeatsAndRefusedValuesOnly) {
  const std::string usage = TestParser().Usage(80);
  // Help can't be answered as soon as it is seen: "--help --bogus" must still report the unknown
  // flag, so reading goes on to the end. A repeated flag or an unreadable value gives way to help
  // on either side of it. "--no-help" asks for help too.
  const std::vector<FaultCase> cases = {
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"-vh"}, ""},
      {{"--no-help"}, ""},
      {{"--name", "a", "--help"}, ""},
      {{"--help", "--name", "a", "--name", "b"}, ""},
      {{"--help", "--help"}, ""},
      {{"--count", "x", "--help"}, ""},
      {{"--help", "--wait", "10"}, ""},
      // Every other fault is reported, wherever the help flag stands.
      {{"--help", "--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus", "--help"}, "unknown long flag '--bogus'"},
      {{"-h", "-x"}, "unknown short flag '-x'"},
      {{"--help", "extra"}, "unexpected extra"},
      {{"--help", "--name"}, "expected argument for flag '--name'"},
      {{"--help", "@/nonexistent/args"},
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such "
       "file or directory"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const FlagParseResult r = Parse(c.args);
    // Both outcomes end the program, so `exit` is checked for every row before the two are told
    // apart.
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.out, "");
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0);
      // Help that was asked for goes to standard error, like a fault, but with status 0.
      EXPECT_EQ(r.err, usage);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "tool: error: " + c.message + ", try --help\n");
    }
  }
}

// The flags cover the ways a form is printed: a text default in quotes, a duration default bare,
// the name in capitals where a value has no default, and a switch by name alone. The trailing
// `true` hides "secret", which must not appear in the output.
TEST(FlagParserTest, UsageLaysOutTwoColumnsAtTheOutputWidth) {
  // Forms of 30 characters or more break the line; the help column follows the widest shorter
  // form; help texts wrap at word boundaries.
  const FlagParser parser("prog",
                          {
                              {"address", 'a', FlagKind::kText, ":8080", "Listen address."},
                              {"a_rather_long_flag_name", '\0', FlagKind::kText, "", "Long form."},
                              {"interval", '\0', FlagKind::kDuration, "30s",
                               "How often to look at the world outside and report on it."},
                              {"dry", '\0', FlagKind::kSwitch, "", ""},
                              {"secret", '\0', FlagKind::kText, "", "Hidden.", true},
                          },
                          'h');
  // The widest short form, that of --address, takes 23 characters, and two blanks put the help
  // column at 25. That leaves 55 characters for text at width 80. The help of --interval would
  // need 56, so its last word moves to the next line. A flag without help text keeps its padding
  // blanks.
  const std::string at80 =
      "usage: prog [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help             Show context-sensitive help (also try --help-long and\n"
      "                         --help-man).\n"
      "  -a, --address=\":8080\"  Listen address.\n"
      "      --a_rather_long_flag_name=A_RATHER_LONG_FLAG_NAME  \n"
      "                         Long form.\n"
      "      --interval=30s     How often to look at the world outside and report on\n"
      "                         it.\n"
      "      --dry              \n"
      "\n";
  EXPECT_EQ(parser.Usage(80), at80);
  // Here 15 characters remain beside the first column. "Listen address." fills them exactly, while
  // "context-sensitive" has 17 and stands whole on a line of its own, past the width.
  const std::string at40 =
      "usage: prog [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help             Show\n"
      "                         context-sensitive\n"
      "                         help (also try\n"
      "                         --help-long and\n"
      "                         --help-man).\n"
      "  -a, --address=\":8080\"  Listen address.\n"
      "      --a_rather_long_flag_name=A_RATHER_LONG_FLAG_NAME  \n"
      "                         Long form.\n"
      "      --interval=30s     How often to\n"
      "                         look at the\n"
      "                         world outside\n"
      "                         and report on\n"
      "                         it.\n"
      "      --dry              \n"
      "\n";
  EXPECT_EQ(parser.Usage(40), at40);
  // Narrower than the first column: one word per line, nothing lost.
  const std::string at10 = parser.Usage(10);
  EXPECT_NE(
      at10.find("  -h, --help             Show\n                         context-sensitive\n"),
      std::string::npos);
  // Without any short letter the usage forms lose their four-blank indent.
  const FlagParser plain("p", {{"x", '\0', FlagKind::kSwitch, "", "X."}});
  // At width 200 nothing wraps. The help letter is left out of the constructor, so --help has no
  // short form either.
  EXPECT_EQ(plain.Usage(200),
            "usage: p [<flags>]\n\nFlags:\n"
            "  --help  Show context-sensitive help (also try --help-long and --help-man).\n"
            "  --x     X.\n\n");
}

TEST(FlagParserTest, UsageWidthFollowsColumnsThenTheTerminal) {
  struct WidthCase {
    std::optional<std::string> columns;
    std::optional<int> terminal;
    int want;
  };
  // The columns text wins if it reads as a whole number, sign allowed; "1e2" does not, although
  // --count accepts it. Otherwise the terminal width is used, and 80 if that is absent or 0. A
  // negative number is kept, so -5 stays -5. The limits are 1048576 and its negative.
  const std::vector<WidthCase> cases = {
      {"100", std::nullopt, 100},
      {"100", 60, 100},
      {"+90", 60, 90},
      {"abc", 60, 60},
      {"", 60, 60},
      {"1e2", std::nullopt, 80},
      {std::nullopt, 132, 132},
      {std::nullopt, 0, 80},
      {std::nullopt, std::nullopt, 80},
      {"-5", 60, -5},
      {"99999999999999999999", 60, 60},  // beyond the 64-bit range: not a number
      // Numbers of 14 digits and more still are numbers; the width saturates.
      {"10000000000000", 60, 1 << 20},
      {"9223372036854775807", 60, 1 << 20},
      {"-9223372036854775808", 60, -(1 << 20)},
      {"9223372036854775808", 60, 60},
  };
  for (const WidthCase& c : cases) {
    EXPECT_EQ(UsageWidth(c.columns, c.terminal), c.want)
        << c.columns.value_or("<unset>") << " " << c.terminal.value_or(-1);
  }
  // The usage goes to standard error and takes that terminal's width; the long help goes to
  // standard output and takes the width of that one.
  OutputWidths widths;
  // `columns` stays unset, as it would override both widths. The two differ so that a mix-up of
  // the streams shows in the wrapping.
  widths.stderr_columns = 50;
  widths.stdout_columns = 200;
  const FlagParser parser = TestParser();
  EXPECT_EQ(parser.Parse({"--help"}, widths).err, parser.Usage(50));
  // The text comes from the same Usage method as for --help; the stream and its width are what
  // differ.
  const FlagParseResult long_help = parser.Parse({"--help-long"}, widths);
  EXPECT_EQ(long_help.out, parser.Usage(200));
  EXPECT_EQ(long_help.err, "");
  EXPECT_EQ(long_help.status, 0);
}

TEST(FlagParserTest, ExpandsArgumentFilesInPlace) {
  ScratchDir dir;
  // The inner file is written first because the outer one has to contain its path.
  const std::string inner = dir.Write("inner", "--count\n7\n");
  const std::string outer =
      dir.Write("outer", "# a comment line\n-v\r\n--name\nann marie\n#--wait=2s\n@" + inner + "\n");
  // The command line expands to --wait=3s -v --name "ann marie" --count 7 --path p. A line is one
  // argument with its blanks kept, and the carriage return after -v is dropped. If the line
  // "#--wait=2s" were not skipped as a comment, --wait would be repeated and the parse would fail.
  const FlagParseResult r = Parse({"--wait=3s", "@" + outer, "--path", "p"});
  ASSERT_FALSE(r.exit) << r.err;
  EXPECT_TRUE(std::get<bool>(r.values.at("verbose")));
  EXPECT_EQ(std::get<std::string>(r.values.at("name")), "ann marie");
  EXPECT_EQ(std::get<std::int64_t>(r.values.at("wait")), 3 * kSecond);
  EXPECT_EQ(std::get<std::int64_t>(r.values.at("count")), 7);
  EXPECT_EQ(std::get<std::string>(r.values.at("path")), "p");

  // A value may come from a file; after "--" an "@" is a plain argument.
  const std::string value = dir.Write("value", "from-file\n");
  // Expansion comes before the value is assigned, so the flag receives the line in the file and
  // not the "@" word.
  const FlagParseResult from_file = Parse({"--name", "@" + value});
  ASSERT_FALSE(from_file.exit) << from_file.err;
  EXPECT_EQ(std::get<std::string>(from_file.values.at("name")), "from-file");
  EXPECT_EQ(Parse({"--", "@" + value}).err, "tool: error: unexpected @" + value + ", try --help\n");
  // An "@" after "=" is part of the value, so no file is opened and the missing name does no harm.
  EXPECT_FALSE(Parse({"--name=@nonexistent"}).exit);

  // Every line is an argument: an empty line is an empty plain argument.
  const std::string blank = dir.Write("blank", "-v\n\n");
  EXPECT_EQ(Parse({"@" + blank}).err, "tool: error: unexpected , try --help\n");
}

TEST(FlagParserTest, RefusesArgumentFilesItCannotUse) {
  ScratchDir dir;
  // A file that names itself would expand for ever.
  const std::string self = dir.path() + "/self";
  dir.Write("self", "-v\n@" + self + "\n");
  // The parse has to end by itself with a nesting error; without a limit this call would not
  // return.
  const FlagParseResult looping = Parse({"@" + self});
  EXPECT_EQ(looping.status, 1);
  EXPECT_EQ(looping.err, "tool: error: failed to read arguments from " + Quote(self) +
                             ": too many nested argument files, try --help\n");
  // A line longer than the line buffer.
  const std::string huge = dir.Write("huge", std::string(70000, 'x') + "\n");
  EXPECT_EQ(Parse({"@" + huge}).err, "tool: error: failed to read arguments from " + Quote(huge) +
                                         ": bufio.Scanner: token too long, try --help\n");
}

TEST(FlagParserTest, OutputFlagsActOnWhatWasReadBeforeAnyFault) {
  // The same parser gives the expected texts and runs the parses, so the comparison holds whatever
  // the man page and scripts contain.
  const FlagParser parser = TestParser();
  struct OutputCase {
    std::vector<std::string> args;
    std::string out;
  };
  // These flags act as soon as they are read, whereas --help waits for the end. So --help-man wins
  // after --help, the first of two output flags wins, and an unknown or repeated flag behind one
  // goes unreported.
  const std::vector<OutputCase> cases = {
      {{"--help-man"}, parser.ManPage()},
      {{"--help-man", "--bogus"}, parser.ManPage()},
      {{"--help", "--help-man"}, parser.ManPage()},
      {{"--completion-script-bash"}, parser.BashCompletionScript()},
      {{"--completion-script-zsh", "--name", "a", "--name", "b"}, parser.ZshCompletionScript()},
      {{"--help-long", "--help-man"}, parser.Usage(80)},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const FlagParseResult r = parser.Parse(c.args, Width80());
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A fault before the output flag stops the parse before it.
  EXPECT_EQ(parser.Parse({"--bogus", "--help-man"}, Width80()).status, 1);
}

TEST(FlagParserTest, CompletesFlagNames) {
  const FlagParser parser = TestParser();
  // Names come in the order of declaration, with the built-in help flag first.
  const std::vector<std::string> all = {"--help", "--name",  "--verbose",
                                        "--wait", "--count", "--path"};
  struct CompletionCase {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // The last word is the one being completed and the word before it gives the context. After
  // --name an empty word is a value, so nothing is offered, but "--c" starts with a dash and can't
  // be a value, so it completes to --count as the parser would read it.
  const std::vector<CompletionCase> cases = {
      {{}, all},
      {{""}, all},
      {{"-"}, all},
      {{"--"}, all},
      {{"--w"}, {"--wait"}},
      {{"--verbose", "--n"}, {"--name"}},
      {{"--verbose", ""}, all},
      {{"--nothing"}, {}},
      // After a flag that takes a value comes the value: no flag names there.
      {{"--name", ""}, {}},
      {{"-n", "x"}, {}},
      {{"--name", "--c"}, {"--count"}},
      {{"word"}, {}},
  };
  for (const CompletionCase& c : cases) {
    EXPECT_EQ(parser.Completions(c.words), c.want) << ::testing::PrintToString(c.words);
  }
  // The words after --completion-bash are completed, not parsed, so the unfinished "--v" is no
  // fault. The matches go to standard output, one to a line.
  const FlagParseResult r = parser.Parse({"--completion-bash", "--v"}, Width80());
  EXPECT_EQ(r.out, "--verbose\n");
  EXPECT_EQ(r.status, 0);
}

TEST(FlagParserTest, ManPageIsValidRoff) {
  // The help text starts with a dot and holds a backslash and a hyphen, all of which roff treats
  // specially. Without the \& in front, groff would take the line for a request and leave it out
  // of the page.
  const FlagParser parser("tool", {{"path", 'p', FlagKind::kText, "/a-b", ".dot \\ back-slash"}},
                          'h', "Does things");
  const std::string page = parser.ManPage();
  EXPECT_NE(page.find(".SH OPTIONS\n"), std::string::npos);
  EXPECT_NE(page.find("\\fB\\-p\\fR, \\fB\\-\\-path\\fR=\\fI\"/a\\-b\"\\fR\n"
                      "\\&.dot \\e back\\-slash\n"),
            std::string::npos);
  // The string checks above have run by now, so a machine without groff skips just the rendering.
  if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
  const std::string dir = ::testing::TempDir();
  const std::string source = dir + "/tool.1";
  std::ofstream(source) << page;
  // -ww turns on all groff warnings. They need not change the exit status, so standard error is
  // kept in a file and must turn out empty. Plain ASCII output lets the rendered text be searched
  // directly.
  const std::string command =
      "groff -man -Tascii -ww '" + source + "' 2>'" + source + ".err' >'" + source + ".txt'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream err(source + ".err");
  // The empty braces make an end-of-stream iterator, so the whole file is read.
  const std::string warnings((std::istreambuf_iterator<char>(err)), {});
  EXPECT_EQ(warnings, "");
  std::ifstream txt(source + ".txt");
  const std::string rendered((std::istreambuf_iterator<char>(txt)), {});
  EXPECT_NE(rendered.find("tool - Does things"), std::string::npos) << rendered;
  // The rendered page must show the help text as it was given, with the escapes gone.
  EXPECT_NE(rendered.find(".dot \\ back-slash"), std::string::npos) << rendered;
}

TEST(FlagParserTest, ProgramNameIsTheBaseName) {
  // A trailing slash is removed before the last part is taken, so "dir/" gives "dir" and not an
  // empty name. A lone "/" stays, and an empty path becomes ".", which leaves no row with an empty
  // program name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/quay_meter", "quay_meter"},
      {"./quay_meter", "quay_meter"},
      {"quay_meter", "quay_meter"},
      {"dir/", "dir"},
      {"/", "/"},
      {"", "."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(FlagParser::BaseName(path), name) << path;
}

}  // namespace
}  // namespace qm
