// The decoding rules of the configuration file, case by case from YAML snippets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"

namespace qm::config {
namespace {

// Most tests here are tables of YAML snippets, each with its expected change to the built-in
// values and its whole error text. RunCases decodes the snippet into one copy of the defaults,
// applies the change to a second copy and compares the two, so a setting touched by mistake shows
// as well. The cases separate two kinds of fault: a value of the wrong type is collected and
// leaves its own field alone while the rest is set, whereas any other fault leaves the record as
// it was. The last tests decode a second record, Settings, which reads its own keys from the same
// kind of text.
struct ConfigCase {
  std::string name;
  std::string yaml;
  std::function<void(Config&)> change;  // what the snippet changes in the built-in values
  std::string error;                    // the whole error text; empty for none
};

// For snippets that must leave every built-in value standing, whether they fail or hold nothing
// that the record reads.
void NoChange(Config&) {}

// A field added to Config has to be added here too, or a wrong value in it goes unnoticed by every
// table. EXPECT is used so that one run reports all the fields that differ.
void ExpectSame(const Config& got, const Config& want) {
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
}

std::string TypeErrors(const std::vector<std::string>& lines) {
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

void RunCases(const std::vector<ConfigCase>& cases) {
  for (const ConfigCase& c : cases) {
    // Cut to 200 bytes because some snippets are generated and run to many lines.
    SCOPED_TRACE(c.name + ":\n" + c.yaml.substr(0, 200));
    // Both records start from the defaults, so a case states just what differs from them.
    Config got = defaultCommonConfig();
    Config want = defaultCommonConfig();
    c.change(want);
    const YamlDecodeResult result = DecodeConfig(c.yaml, got);
    // Holds for every case in the tables, failing ones and a bare "---" included. Text without any
    // document therefore has a test of its own.
    EXPECT_FALSE(result.no_document);
    // An empty expected text stands for success. The fields are compared even after an error,
    // since type errors still let the other keys through.
    EXPECT_EQ(result.error.message(), c.error);
    ExpectSame(got, want);
  }
}

// A small document that stands for a huge one: each level merges the previous one ten times.
std::string MergeBomb(int levels, const std::string& leaf, const std::string& top) {
  // Level 0 is the leaf itself. Each level above multiplies the leaves reached by ten, so level n
  // stands for 10^n of them: 1,000 at three levels and 100,000,000 at eight, from one short line
  // per level.
  std::string yaml = "x0: &x0 " + leaf + "\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string prev = "*x" + std::to_string(level - 1);
    yaml += "x" + std::to_string(level) + ": &x" + std::to_string(level) + " {<<: [" + prev;
    // Starts at 1 because the first of the ten aliases is already written. Level 1 becomes "x1:
    // &x1 {<<: [*x0, *x0, ...]}".
    for (int i = 1; i < 10; ++i) yaml += ", " + prev;
    yaml += "]}\n";
  }
  // The x keys mean nothing to the record; the top line is what brings the highest level into a
  // mapping that is decoded.
  return yaml + top + "\n";
}

// Reuse well within the bound: one anchor merged into a hundred mappings.
std::string MergedManyTimes() {
  // The anchor has to come before the aliases that use it. The last line merges it into the
  // document itself, which gives the port 7 and the address "shared" that the case expects.
  std::string yaml = "shared: &s {address: shared, port: 7}\nlist:\n";
  for (int i = 0; i < 100; ++i) yaml += "  - {<<: *s, n: " + std::to_string(i) + "}\n";
  return yaml + "<<: *s\n";
}

// Keys that the record does not know are passed over without an error, also scrape_uri, which
// belongs to Settings. Matching is by exact case, so "Port: 1" changes nothing, and "LOG: ~" does
// not empty the logging section. Reading ends with the first document, so even text that is not
// valid YAML does no harm after the "..." marker.
TEST(DecodeConfigTest, SetsTheKeysOfTheFile) {
  RunCases({
      {"only the port", "port: 9200\n", [](Config& c) { c.Port = 9200; }, ""},
      {"every key",
       "log:\n  level: info\n  log_path: /tmp/q.log\n  max_size: 5MB\n  max_age: 1h\n"
       "address: 127.0.0.1\nport: 9200\nmetricsPath: /m\nscrape_uri: ignored\n",
       [](Config& c) {
         // The values stand in the order level, path, size, age. The size stays the text "5MB",
         // while the age "1h" becomes a number of nanoseconds.
         c.Logging = {"info", "/tmp/q.log", "5MB", kHour};
         c.Address = "127.0.0.1";
         c.Port = 9200;
         c.MetricsPath = "/m";
       },
       ""},
      {"a logging key alone keeps the others", "log:\n  level: warn\n",
       [](Config& c) { c.Logging.Level = "warn"; }, ""},
      {"flow style", "{port: 1, log: {max_size: 1KB}}",
       [](Config& c) {
         c.Port = 1;
         c.Logging.MaxSize = "1KB";
       },
       ""},
      {"keys match exactly", "Port: 1\nmetrics_path: /x\nLOG: ~\nunknown: [1, 2]\n", NoChange, ""},
      {"a later duplicate wins", "port: 1\nport: 2\n", [](Config& c) { c.Port = 2; }, ""},
      {"only the first document", "port: 1\n---\nport: 2\n", [](Config& c) { c.Port = 1; }, ""},
      {"text after a document end marker", "port: 1\n...\n}}} not: [yaml\n",
       [](Config& c) { c.Port = 1; }, ""},
      {"a document after a document end marker", "port: 1\n...\n---\nport: 2\n",
       [](Config& c) { c.Port = 1; }, ""},
      {"an anchor merged many times", MergedManyTimes(),
       [](Config& c) {
         c.Port = 7;
         c.Address = "shared";
       },
       ""},
      {"a byte-order mark and CR LF line ends", "\xEF\xBB\xBFport: 3\r\naddress: a\r\n",
       [](Config& c) {
         // The mark must not become part of the first key, nor the carriage return part of the
         // address, which would then be "a\r".
         c.Port = 3;
         c.Address = "a";
       },
       ""},
      {"anchors and aliases", "a: &p 7\nport: *p\n", [](Config& c) { c.Port = 7; }, ""},
      {"merge keys, later keys override", "base: &b {port: 7, address: a}\n<<: *b\naddress: c\n",
       [](Config& c) {
         // A key written in the mapping itself beats a merged one: the address is "c" and not the
         // "a" of the base, which still supplies the port.
         c.Port = 7;
         c.Address = "c";
       },
       ""},
      {"merge lists, the first mapping wins", "<<: [{port: 1}, {port: 2, address: x}]\n",
       [](Config& c) {
         // Among merged mappings the earlier one wins where both have the key, so the port is 1.
         // The second still fills in the address that the first lacks.
         c.Port = 1;
         c.Address = "x";
       },
       ""},
  });
}

// A key with a null value differs from an absent key: it replaces the default by an empty text or
// 0. A document that is null as a whole keeps all the defaults.
TEST(DecodeConfigTest, NullGivesTheZeroValue) {
  RunCases({
      {"null words and nothing", "address: ~\nport: null\nmetricsPath:\n",
       [](Config& c) {
         c.Address = "";
         c.Port = 0;
         c.MetricsPath = "";
       },
       ""},
      {"an empty log key empties the whole section", "log:\nport: 1\n",
       [](Config& c) {
         // All four logging fields lose their defaults here, since the null stands for the
         // section. A null for a single field, as in the next case, empties that field alone.
         c.Logging = {};
         c.Port = 1;
       },
       ""},
      {"a null logging field", "log:\n  max_age: Null\n  level: NULL\n",
       [](Config& c) {
         c.Logging.MaxAge = 0;
         c.Logging.Level = "";
       },
       ""},
      {"an explicit null tag", "address: !!null whatever\n", [](Config& c) { c.Address = ""; }, ""},
      {"a quoted null is text", "address: \"null\"\n", [](Config& c) { c.Address = "null"; }, ""},
      // A document that is only null, or empty after its marker, holds no settings.
      {"a null document", "~\n", NoChange, ""},
      {"an empty document after its marker", "---\n", NoChange, ""},
  });
}

TEST(DecodeConfigTest, ReadsEachKindOfField) {
  RunCases({
      // Text fields take the literal text of any scalar.
      {"scalars as text",
       "address: 10\nmetricsPath: true\nlog:\n  max_size: 10\n  level: 1.50\n  log_path: 0x1F\n",
       [](Config& c) {
         // The text is taken as written and not by way of a number: 1.50 keeps its last zero, and
         // 0x1F does not turn into 31.
         c.Address = "10";
         c.MetricsPath = "true";
         c.Logging.MaxSize = "10";
         c.Logging.Level = "1.50";
         c.Logging.LogPath = "0x1F";
       },
       ""},
      {"quoted and block text", "address: \"a b\"\nmetricsPath: |\n  /x\n",
       [](Config& c) {
         // Quotes are not part of the value. The block form "|" keeps its final line feed, so the
         // path is "/x\n".
         c.Address = "a b";
         c.MetricsPath = "/x\n";
       },
       ""},
      // Integer fields take integers in any base and floats truncated toward zero.
      {"float truncated", "port: 9200.9\n", [](Config& c) { c.Port = 9200; }, ""},
      {"negative float truncated", "port: -1.5\n", [](Config& c) { c.Port = -1; }, ""},
      {"exponent", "port: 1e3\n", [](Config& c) { c.Port = 1000; }, ""},
      {"hexadecimal", "port: 0x10\n", [](Config& c) { c.Port = 16; }, ""},
      {"octal", "port: 010\n", [](Config& c) { c.Port = 8; }, ""},
      {"binary", "port: 0b101\n", [](Config& c) { c.Port = 5; }, ""},
      {"underscores", "port: 9_200\n", [](Config& c) { c.Port = 9200; }, ""},
      {"largest", "port: 9223372036854775807\n", [](Config& c) { c.Port = 9223372036854775807; },
       ""},
      // Duration fields: duration text, integer nanoseconds, truncated float nanoseconds.
      {"duration text", "log:\n  max_age: 1h30m\n",
       [](Config& c) { c.Logging.MaxAge = 90 * kMinute; }, ""},
      {"quoted duration text", "log:\n  max_age: \"30m\"\n",
       [](Config& c) { c.Logging.MaxAge = 30 * kMinute; }, ""},
      {"integer nanoseconds", "log:\n  max_age: 3600\n", [](Config& c) { c.Logging.MaxAge = 3600; },
       ""},
      {"float nanoseconds", "log:\n  max_age: 1.9\n", [](Config& c) { c.Logging.MaxAge = 1; }, ""},
      {"negative duration", "log:\n  max_age: -1s\n",
       [](Config& c) { c.Logging.MaxAge = -kSecond; }, ""},
      {"zero duration", "log:\n  max_age: 0\n", [](Config& c) { c.Logging.MaxAge = 0; }, ""},
      {"an explicit text tag keeps text", "address: !!int 80\n",
       [](Config& c) { c.Address = "80"; }, ""},
      {"a local tag keeps text", "address: !host db\n", [](Config& c) { c.Address = "db"; }, ""},
  });
}

// Each error names the line of the faulty value, its YAML type and the type wanted, and the field
// keeps its default. Long values are shortened to seven characters and "...", while the ten
// characters of the date appear in full. The port given as 9223372036854775808 is one above the
// largest value that fits 64 bits with a sign, so it is refused and not wrapped round or clamped.
TEST(DecodeConfigTest, CollectsTypeErrorsAndSetsEverythingElse) {
  RunCases({
      {"a word for the port beside a good address", "port: abc\naddress: 127.0.0.1\n",
       [](Config& c) { c.Address = "127.0.0.1"; },
       TypeErrors({"line 1: cannot unmarshal !!str `abc` into int64"})},
      {"several faults, each with its line",
       "port: [1]\naddress: {a: b}\nlog:\n  level: info\n  max_size: [x]\n  max_age: 10\n"
       "metricsPath: /m\n",
       [](Config& c) {
         c.Logging.Level = "info";
         c.Logging.MaxAge = 10;
         c.MetricsPath = "/m";
       },
       TypeErrors({"line 1: cannot unmarshal !!seq into int64",
                   "line 2: cannot unmarshal !!map into string",
                   "line 5: cannot unmarshal !!seq into string"})},
      {"a long value is shortened", "port: abcdefghijklmnop\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!str `abcdefg...` into int64"})},
      {"a quoted number is text", "port: \"80\"\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!str `80` into int64"})},
      {"a boolean for the port", "port: yes\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!bool `yes` into int64"})},
      {"a date for the port", "port: 2001-12-14\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!timestamp `2001-12-14` into int64"})},
      {"beyond the 64-bit range", "port: 9223372036854775808\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!int `9223372...` into int64"})},
      {"a float beyond the range", "port: 1e19\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!float `1e19` into int64"})},
      {"infinity", "port: .inf\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!float `.inf` into int64"})},
      {"not a number", "port: .nan\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!float `.nan` into int64"})},
      {"a number without a unit as duration text", "log:\n  max_age: \"10\"\n", NoChange,
       TypeErrors({"line 2: cannot unmarshal !!str `10` into time.Duration"})},
      {"an unknown unit", "log:\n  max_age: 1d\n", NoChange,
       TypeErrors({"line 2: cannot unmarshal !!str `1d` into time.Duration"})},
      {"a scalar for the logging section", "log: abc\nport: 1\n", [](Config& c) { c.Port = 1; },
       TypeErrors({"line 1: cannot unmarshal !!str `abc` into logger.Config"})},
      {"a list for the logging section", "log:\n  - a\n", NoChange,
       TypeErrors({"line 2: cannot unmarshal !!seq into logger.Config"})},
      {"a scalar document", "hello\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!str `hello` into exporter.Config"})},
      {"a list document", "- port: 1\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!seq into exporter.Config"})},
      {"a collection as a key", "? [a]\n: 1\nport: 2\n", [](Config& c) { c.Port = 2; },
       TypeErrors({"line 1: cannot unmarshal !!seq into string"})},
      {"an explicit tag names the value", "port: !!str 80\n", NoChange,
       TypeErrors({"line 1: cannot unmarshal !!str `80` into int64"})},
  });
}

// Several snippets open with valid settings, such as the port 9200 before the unclosed bracket,
// and these must not reach the record either. A caller can thus rely on the defaults being whole
// after such an error. Some of the messages carry a line number and some do not, and the
// comparison is exact.
TEST(DecodeConfigTest, OtherFaultsSetNothing) {
  RunCases({
      {"a syntax error on the last line", "port: 9200\naddress: 127.0.0.1\nmetricsPath: [\n",
       NoChange, "yaml: line 3: end of sequence flow not found"},
      {"bad indentation", "log:\n  level: info\n max_size: 1\nport: 1\n", NoChange,
       "yaml: line 3: end of map not found"},
      {"an unknown alias", "port: *nope\n", NoChange,
       "yaml: line 1: the referenced anchor is not defined"},
      {"a tag that contradicts its value", "address: x\nport: !!int abc\n", NoChange,
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"a merge of a scalar", "address: x\n<<: 5\n", NoChange,
       "yaml: map merge requires map or sequence of maps as the value"},
      {"a merge list with a scalar", "address: x\n<<: [{port: 1}, 5]\n", NoChange,
       "yaml: map merge requires map or sequence of maps as the value"},
      {"a mapping that contains itself", "&a {address: x, log: *a}\n", NoChange,
       "yaml: anchor value contains itself"},
      {"a control character", "address: a\x01z\n", NoChange,
       "yaml: control characters are not allowed"},
      {"invalid UTF-8", "address: \xff\xfe\xfd\n", NoChange, "yaml: invalid UTF-8 sequence"},
  });
}

TEST(DecodeConfigTest, MergeBombsAreRefusedAsADecodingError) {
  // The whole message for every refused case. Even when the leaves hold type errors, this text
  // replaces their list, which would otherwise grow with each leaf reached.
  const std::string refused = "yaml: document contains excessive aliasing";
  RunCases({
      {"eight levels merged at the top", MergeBomb(8, "{port: 1}", "<<: *x8"), NoChange, refused},
      {"eight levels in the logging section", MergeBomb(8, "{level: info}", "log: {<<: *x8}"),
       NoChange, refused},
      {"leaves full of type errors", MergeBomb(8, "{port: abc, address: [1]}", "<<: *x8"), NoChange,
       refused},
      {"three levels stay within the bound", MergeBomb(3, "{port: 1}", "<<: *x3"),
       [](Config& c) { c.Port = 1; }, ""},
  });
}

TEST(DecodeConfigTest, ATypeErrorReachedTwiceIsNamedOnce) {
  // The key "a" is unknown to the record, so the error arises through the merge, which reaches the
  // same line twice. One line is expected, not two.
  RunCases({{"one faulty anchor merged twice", "a: &a {port: abc}\n<<: [*a, *a]\n", NoChange,
             TypeErrors({"line 1: cannot unmarshal !!str `abc` into int64"})}});
}

TEST(DecodeConfigTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // A flow list, a flow mapping and a block list, as each kind of nesting has to be bounded.
  for (const std::string& open : {std::string("["), std::string("{a: "), std::string("- ")}) {
    std::string yaml;
    // None of the 100,000 levels is closed, so the depth has to be refused while reading, before
    // the end of the text could be reported as the fault.
    for (int i = 0; i < 100000; ++i) yaml += open;
    Config got = defaultCommonConfig();
    const YamlDecodeResult result = DecodeConfig(yaml, got);
    // Looks for the part of the message that matters here, unlike the tables, which compare the
    // whole text.
    EXPECT_NE(result.error.message().find("exceeded max depth of 500"), std::string::npos)
        << result.error.message().substr(0, 200);
    ExpectSame(got, defaultCommonConfig());
  }
}

// Empty text, blank lines and comments give no_document together with a successful result, so a
// caller has to look at the flag to tell them from a file that was decoded. The record keeps its
// defaults. A bare "---" or "~" does count as a document, as the tables check.
TEST(DecodeConfigTest, AnEmptyTextHoldsNoDocument) {
  for (const std::string yaml : {"", "\n\n", "# only a comment\n", "  # indented\n# two\n"}) {
    Config got = defaultCommonConfig();
    const YamlDecodeResult result = DecodeConfig(yaml, got);
    EXPECT_TRUE(result.no_document) << yaml;
    EXPECT_TRUE(result.error.ok()) << yaml;
    ExpectSame(got, defaultCommonConfig());
  }
}

TEST(DecodeSettingsTest, ReadsTheSettingsKeysOnly) {
  struct SettingsCase {
    std::string yaml;
    Settings want;
    std::string error;
  };
  // The expected values start from an empty address and false. A faulty "insecure" leaves false in
  // place and does not keep scrape_uri from being set, as the case with "x" shows. Quotes make
  // "yes" a text, and the number 1 is not taken as a boolean.
  const std::vector<SettingsCase> cases = {
      {"scrape_uri: http://localhost/\ninsecure: yes\n", {"http://localhost/", true}, ""},
      // The keys of the other record are no concern here, even when faulty.
      {"port: abc\nlog: 5\naddress: [\n]\n", {"", false}, ""},
      {"insecure: ~\n", {"", false}, ""},
      {"scrape_uri: 10\n", {"10", false}, ""},
      {"insecure: 1\nscrape_uri: x\n",
       {"x", false},
       TypeErrors({"line 1: cannot unmarshal !!int `1` into bool"})},
      {"insecure: \"yes\"\n",
       {"", false},
       TypeErrors({"line 1: cannot unmarshal !!str `yes` into bool"})},
      {"insecure: yess\n",
       {"", false},
       TypeErrors({"line 1: cannot unmarshal !!str `yess` into bool"})},
      {"[1]\n", {"", false}, TypeErrors({"line 1: cannot unmarshal !!seq into config.Settings"})},
  };
  for (const SettingsCase& c : cases) {
    // A new record for each case, so that no value from the case before can pass for a decoded
    // one.
    Settings got;
    const YamlDecodeResult result = DecodeSettings(c.yaml, got);
    EXPECT_EQ(result.error.message(), c.error) << c.yaml;
    EXPECT_EQ(got.ScrapeUri, c.want.ScrapeUri) << c.yaml;
    EXPECT_EQ(got.Insecure, c.want.Insecure) << c.yaml;
  }
}

// Each word is accepted in lower case, with a first capital, and in capitals throughout; the
// single letters y and n have two forms.
TEST(DecodeSettingsTest, TakesTheYaml11Booleans) {
  const std::vector<std::string> yes = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                        "True", "TRUE", "on",  "On",  "ON"};
  const std::vector<std::string> no = {"n",     "N",     "no",  "No",  "NO", "false",
                                       "False", "FALSE", "off", "Off", "OFF"};
  for (const auto& [words, want] : {std::pair{yes, true}, std::pair{no, false}}) {
    for (const std::string& word : words) {
      Settings got;
      // Starting from the opposite value proves that the word was really stored. Without it the
      // words for false would pass even if the key were ignored, since false is the default.
      got.Insecure = !want;
      const YamlDecodeResult result = DecodeSettings("insecure: " + word + "\n", got);
      EXPECT_TRUE(result.error.ok()) << word << ": " << result.error.message();
      EXPECT_EQ(got.Insecure, want) << word;
    }
  }
  // Mixed capitals such as "tRUE" and "oN" are plain text, and 0 and 1 are integers, so each of
  // these is a type error and not a silent false.
  for (const std::string word : {"tRUE", "oN", "1", "0", "enabled"}) {
    Settings got;
    EXPECT_FALSE(DecodeSettings("insecure: " + word + "\n", got).error.ok()) << word;
  }
}

}  // namespace
}  // namespace qm::config
