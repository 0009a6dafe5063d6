/*
 * Checks a small template language in two stages: parsing text into a template, then executing
 * that template against a record of text fields and lists. The tests follow this split, so
 * malformed text has to fail in Parse, while a field that is missing or of the wrong type is found
 * only by Execute. One shared record feeds the rendering and the execution-error cases, and the
 * expected strings depend on its exact contents.
 */
#include "server/text_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A record holds its text fields first and its named lists of records second. The first item has
// one record in Sub and the second has none, so nested ranges meet both a filled and an empty
// list: a1(c)a2().
TemplateRecord Data() {
  TemplateRecord item1{{{"A", "a1"}, {"B", "b1"}}, {{"Sub", {TemplateRecord{{{"C", "c"}}, {}}}}}};
  TemplateRecord item2{{{"A", "a2"}, {"B", "b2"}}, {{"Sub", {}}}};
  return TemplateRecord{{{"Name", "N"}, {"Markup", "<a href=\"x\">&amp;'</a>"}, {"Empty", ""}},
                        {{"Items", {item1, item2}}, {"None", {}}}};
}

TEST(TextTemplate, Renders) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Braces that open no action are plain text, even a closing pair: after the two names, " } { }}"
  // comes out unchanged.
  const Case cases[] = {
      {"no actions", "plain {text} only\n", "plain {text} only\n"},
      {"empty template", "", ""},
      {"field", "[{{.Name}}]", "[N]"},
      {"spaces inside the braces", "[{{ .Name }}] [{{  range  .Items }}{{ .A }}{{ end }}]",
       "[N] [a1a2]"},
      {"empty field", "[{{.Empty}}]", "[]"},
      {"markup is inserted verbatim", "{{.Markup}}", "<a href=\"x\">&amp;'</a>"},
      {"range in order", "{{range .Items}}<{{.A}}:{{.B}}>{{end}}!", "<a1:b1><a2:b2>!"},
      {"empty list", "<ul>{{range .None}}x{{end}}</ul>", "<ul></ul>"},
      {"nested ranges", "{{range .Items}}{{.A}}({{range .Sub}}{{.C}}{{end}}){{end}}", "a1(c)a2()"},
      {"adjacent actions and lone braces", "{{.Name}}{{.Name}} } { }}", "NN } { }}"},
  };
  for (const Case& c : cases) {
    auto parsed = TextTemplate::Parse("t", c.text);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message();
    auto out = parsed.value().Execute(Data());
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out.value(), c.want) << c.name;
  }
}

// Each message carries the template's name and the line of the fault, counted from 1, so
// "x\n{{end}}" fails at t:2. Only the start is compared, which leaves the rest of the message free
// to change.
TEST(TextTemplate, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* want;  // the start of the message
  };
  const Case cases[] = {
      {"a {{.Name", "template: t:1: unclosed action"},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"\n\n{{range .Items}}{{.A}}", "template: t:3: unexpected EOF"},
      {"{{range .Items}}{{range .Sub}}{{end}}", "template: t:1: unexpected EOF"},
      {"{{if .Name}}{{end}}", "template: t:1: unexpected action {{if .Name}}"},
      {"{{.}}", "template: t:1: unexpected action {{.}}"},
      {"{{Name}}", "template: t:1: unexpected action"},
      {"{{.Na-me}}", "template: t:1: unexpected action"},
      {"{{}}", "template: t:1: unexpected action"},
      {"{{range Items}}{{end}}", "template: t:1: bad range operand"},
      {"{{range}}{{end}}", "template: t:1: unexpected action"},
  };
  for (const Case& c : cases) {
    auto parsed = TextTemplate::Parse("t", c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_THAT(parsed.error().message(), StartsWith(c.want)) << c.text;
  }
}

// Each text here must parse, since the fault lies in the data. In the first case "ok " precedes
// the bad field, yet the caller gets an error and no partial text.
TEST(TextTemplate, ExecutionErrorsNameTheFieldAndDiscardOutput) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Inside a range, fields are looked up in the current item only. Name exists in the outer
  // record, but {{.Name}} within Items still fails.
  const Case cases[] = {
      {"ok {{.Missing}}", "template: t:1: executing \"t\" at <.Missing>: can't evaluate field"},
      {"\n{{.Items}}", "template: t:2: executing \"t\" at <.Items>: a list cannot be printed"},
      {"{{range .Name}}{{end}}", "at <.Name>: range can't iterate over text"},
      {"{{range .Items}}{{.Name}}{{end}}", "at <.Name>: can't evaluate field Name"},
  };
  for (const Case& c : cases) {
    auto parsed = TextTemplate::Parse("t", c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    auto out = parsed.value().Execute(Data());
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_THAT(out.error().message(), HasSubstr(c.want)) << c.text;
  }
}

}  // namespace
}  // namespace qm::server
