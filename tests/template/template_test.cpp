// The rendering API: parse once and execute many times, errors as values
// without partial output, and the limits that keep bad templates bounded.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/template/bus/bus.h"
#include "service/template/funcs/library.h"
#include "service/template/template.h"
#include "service/template/value.h"

namespace {

using svc::template_::FromDataMessage;
using svc::template_::LibraryFuncs;
using svc::template_::Prepared;
using svc::template_::Value;

// Builds a message that differs between calls only in uid and temperature. The mode "a&b" is there
// to make HTML escaping visible in the output.
svc::model::DataMessage Message(const std::string& uid, double temp) {
  svc::model::DataMessage m;
  m.ModelID = "boiler";
  m.NodeID = "b-7";
  m.Uid = uid;
  m.Time = 1718000000456;
  m.Fields = std::map<std::string, svc::model::Any>{{"temp", temp}, {"mode", "a&b"}};
  return m;
}

// Renders sixteen inputs one at a time first, then has eight threads execute one shared prepared
// template on the same inputs. Any state kept in the template between executions would show up as
// a mismatch.
TEST(Prepared, ConcurrentExecutionMatchesOneShotRendering) {
  const std::string text =
      R"({"uid":"{{.Uid}}","t":{{.Fields.temp}},"m":"{{.Fields.mode}}"}{{range $k, $v := .Fields}}|{{$k}}={{$v}}{{end}})";
  auto prepared = Prepared::Parse("gw", text, LibraryFuncs());
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  std::vector<svc::model::DataMessage> inputs;
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    inputs.push_back(Message("u" + std::to_string(i), 1500000.0 * i));
    auto one = svc::template_::TemplateRealData("gw", text, inputs.back());
    ASSERT_TRUE(one.ok());
    expected.push_back(*one);
  }
  // Pins one result as literal text; otherwise both ways of rendering could agree on the same
  // wrong output. For i = 1 the temperature is 1500000, printed as 1.5e+06 with the plus sign
  // escaped, and the range visits the map in key order, mode before temp.
  EXPECT_EQ(expected[1], R"({"uid":"u1","t":1.5e&#43;06,"m":"a&amp;b"}|mode=a&amp;b|temp=1.5e&#43;06)");
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so no lock is needed, and the counters are read after
  // the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The offset t starts the threads on different inputs, so different data tends to be in
        // flight at once. With 200 rounds each thread goes through all sixteen inputs.
        size_t i = static_cast<size_t>((t + round) % 16);
        auto r = (*prepared)->Execute(FromDataMessage(inputs[i]));
        if (!r.ok() || *r != expected[i]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Prepared, ErrorsNameTemplateAndPlaceAndRepeat) {
  auto parse_err = Prepared::Parse("boiler-gw", "ok\n{{.Uid", LibraryFuncs());
  ASSERT_FALSE(parse_err.ok());
  EXPECT_NE(parse_err.error().text().find("template: boiler-gw:2:"), std::string::npos) << parse_err.error().text();

  auto exec = Prepared::Parse("boiler-gw", "line1\nab{{.Nope}}cd", LibraryFuncs());
  ASSERT_TRUE(exec.ok());
  auto r = (*exec)->Execute(FromDataMessage(Message("u", 1)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("boiler-gw:2:4"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("<.Nope>"), std::string::npos) << r.error().text();

  // A template that ends inside a tag parses, then fails at every execution.
  auto esc = Prepared::Parse("gw", "<a href=\"{{.Uid}}", LibraryFuncs());
  ASSERT_TRUE(esc.ok());
  auto e1 = (*esc)->Execute(FromDataMessage(Message("u", 1)));
  auto e2 = (*esc)->Execute(FromDataMessage(Message("v", 2)));
  ASSERT_FALSE(e1.ok());
  // The two executions had different data, yet the texts must be equal: the error belongs to the
  // template, not to the message.
  EXPECT_EQ(e1.error().text(), e2.error().text());
  EXPECT_NE(e1.error().text().find("ends in a non-text context"), std::string::npos);
}

// The message record holds maps, so `eq` refuses it as Go refuses a struct
// with map fields; its plain fields compare as usual.
TEST(Prepared, MessageRecordIsNotComparable) {
  // Both operands are the same message, so a comparison by content would have said true; the
  // refusal comes from the type.
  auto t = Prepared::Parse("gw", "{{eq . .}}", LibraryFuncs());
  ASSERT_TRUE(t.ok());
  auto r = (*t)->Execute(FromDataMessage(Message("u", 1)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("non-comparable type"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("main.DataMessage"), std::string::npos) << r.error().text();
  auto fields = Prepared::Parse("gw", "{{eq .Uid \"u\"}} {{eq .Time 1718000000456}}", LibraryFuncs());
  ASSERT_TRUE(fields.ok());
  auto f = (*fields)->Execute(FromDataMessage(Message("u", 1)));
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(*f, "true true");
}

// Whether a template may change the data it is given decides whether its
// data may be shared with other renders: any call of an in-place mutator,
// wherever it stands, says yes; reading functions, names in text, comments
// and strings say no.
TEST(Prepared, KnowsWhetherItMayChangeItsData) {
  // The false rows put mutator names where they are not calls: as a key passed to hasKey, in a
  // comment, in plain text and in string literals. The true rows place real calls in an else
  // branch, in a template argument and inside an HTML attribute.
  const struct {
    const char* text;
    bool mutates;
  } rows[] = {
      {"{{.Uid}} {{.Fields.temp}} {{range $k, $v := .Fields}}{{$k}}{{end}}", false},
      {R"({{$d := dict "a" .Fields}}{{get $d "a"}}{{hasKey .Fields "set"}}{{keys .Fields}}{{pick .Fields "x"}})", false},
      {R"({{/* set .Fields "x" 1 */}}set unset merge {{"set"}} {{print "merge"}})", false},
      {R"({{omit .Fields "x"}}{{deepCopy .Fields}}{{append (list 1) 2}})", false},
      {R"({{$_ := set .Fields "x" 1}})", true},
      {R"({{unset .Fields "temp"}})", true},
      {R"({{merge (dict "f" .Fields) (dict "f" (dict "x" 1))}})", true},
      {R"({{mergeOverwrite (dict) .Fields}})", true},
      {R"({{if .Uid}}a{{else}}{{with .Fields}}{{range .}}{{(set $.Fields "x" 1).x}}{{end}}{{end}}{{end}})", true},
      {R"({{template "t" (set .Fields "x" 1)}}{{define "t"}}{{.}}{{end}})", true},
      // A defined template counts even if nothing calls it.
      {R"({{.Uid}}{{define "never"}}{{$_ := unset . "x"}}{{end}})", true},
      {R"(<a href="{{set .Fields "x" 1}}">)", true},
  };
  for (const auto& row : rows) {
    auto t = Prepared::Parse("gw", row.text, LibraryFuncs());
    ASSERT_TRUE(t.ok()) << row.text << ": " << t.error().text();
    // The answer is taken from the parsed template without executing it, so it cannot depend on
    // which branches some data would take.
    EXPECT_EQ((*t)->MutatesData(), row.mutates) << row.text;
  }
}

// A list of n small integers as template data.
Value Numbers(int n) {
  std::vector<Value> items;
  for (int i = 0; i < n; ++i) items.push_back(Value::Int(i));
  return Value::List(std::move(items), "int");
}

// Runs templates that would recurse, loop or grow without a useful end, and checks that the limit
// meant for each row is the one that stops it.
TEST(Limits, BadTemplatesFailInsteadOfRunningAway) {
  struct Row {
    const char* name;
    std::string text;
    Value data;
    const char* error_part;
  };
  // Nesting built by the thousand reaches the parser's own recursion; without a depth limit it
  // could exhaust the stack before any execution starts.
  const std::string deep_parens = std::string(5000, '(') + "1" + std::string(5000, ')');
  std::string deep_ifs;
  for (int i = 0; i < 3000; ++i) deep_ifs += "{{if 1}}";
  for (int i = 0; i < 3000; ++i) deep_ifs += "{{end}}";
  // Three nested ranges over 400 items make 64 million rounds. Writing ten bytes in each would
  // give 640 MB, far over 16 MiB; the steps row writes nothing, so only a count of steps can end
  // it. In the printf row a 16-byte string doubles 40 times, towards 2^44 bytes, while the
  // template prints just its length, so the limit must also cover values held in variables.
  const std::vector<Row> rows = {
      {"recursion", R"({{define "r"}}x{{template "r" .}}{{end}}{{template "r" .}})", Value::Nil(),
       "exceeded maximum template depth (1000)"},
      {"output", "{{range .}}{{range $}}{{range $}}0123456789{{end}}{{end}}{{end}}", Numbers(400),
       "output exceeds 16 MiB"},
      {"steps", "{{range .}}{{range $}}{{range $}}{{end}}{{end}}{{end}}", Numbers(400), "steps"},
      {"printf growth", R"({{$s := "xxxxxxxxxxxxxxxx"}}{{range .}}{{$s = printf "%s%s" $s $s}}{{end}}{{len $s}})",
       Numbers(40), "exceeds the output limit"},
      {"parens", "{{" + deep_parens + "}}", Value::Nil(), "nesting"},
      {"nested ifs", deep_ifs, Value::Nil(), "nesting"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = Prepared::Parse("gw", row.text, LibraryFuncs());
    std::string err;
    // Either stage may report the problem: a nesting error can come from Parse, while runaway
    // loops show only when executed. The row fixes the text, not the stage.
    if (!t.ok()) {
      err = t.error().text();
    } else {
      auto r = (*t)->Execute(row.data);
      ASSERT_FALSE(r.ok());
      err = r.error().text();
    }
    EXPECT_NE(err.find(row.error_part), std::string::npos) << err;
  }
}

TEST(Values, FloatsPrintLikeTheReference) {
  // One number with its two printed forms, which switch to exponents at different sizes.
  struct Row {
    double v;
    const char* text;  // %v
    const char* json;  // encoding/json
  };
  // The text form already uses an exponent for 1e6 and 0.00001, while JSON stays with plain digits
  // below 1e21 and down to 1e-6. Small exponents differ as well: 1e-07 in text, 1e-7 in JSON.
  const Row rows[] = {
      {1e6, "1e+06", "1000000"},          {1234567, "1.234567e+06", "1234567"},
      {123456, "123456", "123456"},       {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},           {68.25, "68.25", "68.25"},
      {-0.5, "-0.5", "-0.5"},             {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      // Above 2^53: the shortest digits, padded with zeros in the JSON form.
      {9007199254740993.0, "9.007199254740992e+15", "9007199254740992"},
      {123456789012345678.0, "1.2345678901234568e+17", "123456789012345680"},
      {999999900000000000000.0, "9.999999e+20", "999999900000000000000"},
      {-999999900000000000000.0, "-9.999999e+20", "-999999900000000000000"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e-6, "1e-06", "0.000001"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(svc::template_::ToText(Value::Float(r.v)), r.text);
    std::string j;
    // AppendJson gives a true value on failure, so EXPECT_FALSE here means that the number was
    // written.
    EXPECT_FALSE(svc::template_::AppendJson(j, Value::Float(r.v)));
    EXPECT_EQ(j, r.json);
  }
  std::string j;
  // JSON has no form for NaN, so the call has to report an error instead of writing something.
  EXPECT_TRUE(svc::template_::AppendJson(j, Value::Float(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace

namespace {

TEST(Values, DeeplyNestedAndSelfContainingValuesFailOrDieQuietly) {
  // 200000 levels of nesting: releasing the value must not recurse.
  Value v = Value::Nil();
  for (int i = 0; i < 200000; ++i) v = Value::List({v});
  v = Value();
  // Printing stops at the depth limit and reports it.
  Value deep = Value::Nil();
  for (int i = 0; i < 2000; ++i) deep = Value::List({deep});
  // The overflow mark must be clear beforehand, or the check after ToText would prove nothing
  // about that call.
  EXPECT_FALSE(svc::template_::TakePrintOverflow());
  (void)svc::template_::ToText(deep);
  EXPECT_TRUE(svc::template_::TakePrintOverflow());
  std::string j;
  // The JSON writer reports excessive depth through its own result.
  EXPECT_TRUE(svc::template_::AppendJson(j, deep));
  auto t = Prepared::Parse("gw", "{{.}}", LibraryFuncs());
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE((*t)->Execute(deep).ok());
  // Execute has just failed on the same deep value and must leave no mark behind, or a later,
  // harmless print could be taken for one that overflowed.
  EXPECT_FALSE(svc::template_::TakePrintOverflow());
}

}  // namespace
