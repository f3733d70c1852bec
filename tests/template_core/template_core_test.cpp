// The engine without the function library: the language and its builtins
// work, and the library's names are unknown functions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/template/funcs.h"
#include "service/template/template.h"
#include "service/template/value.h"

namespace {

using svc::template_::BuiltinsOnly;
using svc::template_::Prepared;
using svc::template_::Value;

// The name contains < so that each case shows which escaping was applied to it.
Value Data() {
  return Value::Map({{"name", Value::String("a<b")},
                     {"n", Value::Int(3)},
                     {"xs", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)})}});
}

TEST(TemplateCore, BuiltinsRenderWithoutTheLibrary) {
  // The same name is escaped by where it stands: a&lt;b in text, but a%3cb in the query of a link.
  // In the range row index 0 counts as false, so no comma comes before the first item. The slice
  // from 1 to 2 leaves out its end and gives [2].
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.name}}", "a&lt;b"},
      {"{{printf \"%03d|%q\" .n .name}}", "003|&#34;a&lt;b&#34;"},
      {"{{range $i, $x := .xs}}{{if $i}},{{end}}{{$x}}{{end}}", "1,2,3"},
      {"{{len .xs}} {{index .xs 1}} {{slice .xs 1 2}}", "3 2 [2]"},
      {"{{if and (eq .n 3) (lt 1 2) (not false)}}yes{{end}}", "yes"},
      {"{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" .n}}", "[3]"},
      {"<a href=\"/x?q={{.name}}\">", "<a href=\"/x?q=a%3cb\">"},
  };
  for (const auto& c : cases) {
    auto t = Prepared::Parse("core", c.text, BuiltinsOnly());
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    // The data is built anew for each case, so no case can affect the next one.
    auto out = (*t)->Execute(Data());
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().text();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(TemplateCore, LibraryFunctionsAreNotDefined) {
  // Function names are resolved while parsing, so an unknown one fails here, before there is any
  // data.
  for (const char* text : {"{{upper .name}}", "{{toJson .}}", "{{regexMatch \"a\" .name}}", "{{sha256sum \"x\"}}"}) {
    auto t = Prepared::Parse("core", text, BuiltinsOnly());
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_NE(t.error().text().find("not defined"), std::string::npos) << t.error().text();
  }
}

// `eq` compares records by value when their type allows it, and refuses
// the others whatever they hold.
TEST(TemplateCore, RecordsCompareOnlyWhenComparable) {
  // Builds a record with one field; names, json_keys and values are parallel lists and need the
  // same length. Each call creates a separate object, so two records can be equal only by their
  // contents.
  auto record = [](bool comparable, const char* name) {
    auto r = std::make_shared<svc::template_::RecordData>();
    r->type_name = "main.Point";
    r->names = {"Name"};
    r->json_keys = {"name"};
    r->values = {Value::String(name)};
    r->comparable = comparable;
    return Value::Record(std::move(r));
  };
  // One prepared template serves both executions, and the data differ only in the comparable flag.
  auto t = Prepared::Parse("core", "{{eq .a .b}} {{eq .a .c}}", BuiltinsOnly());
  ASSERT_TRUE(t.ok());
  auto same = (*t)->Execute(Value::Map({{"a", record(true, "x")}, {"b", record(true, "x")}, {"c", record(true, "y")}}));
  ASSERT_TRUE(same.ok()) << same.error().text();
  EXPECT_EQ(*same, "true false");
  // The records a and b hold the same values as before, so the flag alone causes the refusal. The
  // error shows the operand's value, {x}, and its type name.
  auto refused = (*t)->Execute(Value::Map({{"a", record(false, "x")}, {"b", record(false, "x")}, {"c", record(false, "y")}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("non-comparable type {x}: main.Point"), std::string::npos)
      << refused.error().text();
}

}  // namespace
