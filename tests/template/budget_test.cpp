// Hostile templates against the render budget: each ends in its error within
// the budget's time and memory, and leaves no memory behind; the functions
// that reach outside the render (environment, name lookups) are contained.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/template/budget.h"
#include "service/template/funcs/library.h"
#include "service/template/template.h"
#include "service/template/value.h"

#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN 1
#endif
#endif

namespace {

using svc::template_::Limits;
using svc::template_::Prepared;
using svc::template_::Value;

// Sets the engine's limits for one test and puts the previous ones back.
class WithLimits {
 public:
  explicit WithLimits(Limits l) : saved_(*svc::template_::CurrentLimits()) { svc::template_::Configure(std::move(l)); }
  ~WithLimits() { svc::template_::Configure(saved_); }

 private:
  Limits saved_;
};

Limits TightLimits() {
  Limits l;
  l.render_timeout = std::chrono::milliseconds(300);
  l.render_memory = size_t{16} << 20;
  return l;
}

svc::Result<std::string> Render(const std::string& text, const Value& data = Value::Nil()) {
  auto t = Prepared::Parse("gw", text, svc::template_::LibraryFuncs());
  if (!t) return t.error();
  return (*t)->Execute(data);
}

// Heap bytes in use (not RSS: freed memory the allocator keeps for reuse
// is not a leak).
[[maybe_unused]] size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

TEST(Budget, HostileTemplatesEndInTheirErrorWithinBudget) {
  WithLimits limits(TightLimits());
  struct Row {
    const char* name;
    std::string text;
    const char* error_part;
  };
  const std::vector<Row> rows = {
      {"busy loop", "{{$l := until 1000}}{{range $l}}{{range $l}}{{range $l}}{{$x := add 1 2}}{{end}}{{end}}{{end}}",
       "time limit of 300 ms"},
      {"rsa keys", R"({{range until 150}}{{genPrivateKey "rsa"}}{{end}})", "time limit of 300 ms"},
      {"dsa parameters", R"({{range until 20}}{{genPrivateKey "dsa"}}{{end}})", "time limit of 300 ms"},
      {"certificates", R"({{range until 150}}{{genCA "x" 1}}{{end}})", "time limit of 300 ms"},
      {"key derivation", R"({{range until 150}}{{derivePassword 1 "long" "pw" "user" "site"}}{{end}})",
       "time limit of 300 ms"},
      {"long pattern", R"({{regexFind (repeat 30000 "(a*)*") "aaaa"}})", "pattern longer than 4096 bytes"},
      {"large program", R"({{regexFind (repeat 100 "[a-z]{1000}") "abc"}})", "pattern too large"},
      {"concat doubling", "{{$l := list 1 2 3 4}}{{range until 40}}{{$l = concat $l $l}}{{end}}",
       "memory limit of 16 MiB"},
      {"string doubling", R"({{$s := "0123456789abcdef"}}{{range until 40}}{{$s = cat $s $s}}{{end}})",
       "memory limit of 16 MiB"},
      {"repeat", R"({{$s := ""}}{{range until 100}}{{$s = repeat 1000000 "x"}}{{end}})", "memory limit of 16 MiB"},
      {"until", "{{range until 100}}{{$l := until 900000}}{{end}}", "memory limit of 16 MiB"},
      {"random strings", "{{range until 100}}{{$s := randAlphaNum 8000000}}{{end}}", "execution exceeds the"},
      {"recursion carrying 4 MB", R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" (repeat 4000000 "x")}})",
       "memory limit of 16 MiB"},
      {"shared list copied", "{{$l := list 1}}{{range until 40}}{{$l = list $l $l}}{{end}}{{$c := deepCopy $l}}",
       "memory limit of 16 MiB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
#ifndef TW_ASAN
    const size_t before = HeapInUse();
#endif
    const auto start = std::chrono::steady_clock::now();
    auto r = Render(row.text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(row.error_part), std::string::npos) << r.error().text();
    // Unbounded, these take minutes or gigabytes; bounded, about the 300 ms
    // (a key search is stopped as soon as the time is up).
    EXPECT_LT(took, std::chrono::seconds(3));
#ifndef TW_ASAN
    EXPECT_LT(HeapInUse(), before + (size_t{1} << 20));
#endif
  }
}

TEST(Budget, TypicalTemplatesStayWellInside) {
  WithLimits limits(TightLimits());
  auto r = Render(
      R"({{$d := dict}}{{range $i := until 1000}}{{$_ := set $d (printf "k%d" $i) (regexReplaceAll "[0-9]" (toString $i) "n")}}{{end}})"
      R"({{len $d}} {{index $d "k42"}} {{genPrivateKey "ed25519" | len | lt 0}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "1000 nn true");
}

TEST(Budget, MapStoredIntoItselfIsFreedAfterTheRender) {
  // Directly and through a cycle of two maps; the stored map is a copy, so
  // the map the template keeps using is still the one it made.
  const std::string text =
      R"({{$d := dict "a" 1}}{{$_ := set $d "self" $d}}{{$e := dict "d" $d}}{{$_ := merge $d (dict "e" $e)}})"
      R"({{$_ := set $e "back" $d}}{{$d.self.a}} {{hasKey $d.self "self"}} {{$d.e.d.a}} {{$e.back.a}})";
  auto first = Render(text);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, "1 false 1 1");
#ifndef TW_ASAN
  const std::string big = R"({{$d := dict "pad" (repeat 2000 "x")}}{{$_ := set $d "self" $d}})";
  auto t = Prepared::Parse("gw", big, svc::template_::LibraryFuncs());
  ASSERT_TRUE(t.ok());
  const size_t before = HeapInUse();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE((*t)->Execute(Value::Nil()).ok());
  // 10,000 leaked maps would hold over 20 MB.
  EXPECT_LT(HeapInUse(), before + (size_t{1} << 20));
#endif
}

TEST(Budget, EnvironmentOnlyThroughTheAllowList) {
  setenv("TW_BUDGET_ALLOWED", "visible", 1);
  setenv("TW_BUDGET_SECRET", "hidden", 1);
  setenv("TRAEFIK.APPSECRET", "app-secret", 1);
  const std::string text =
      R"({{env "TW_BUDGET_ALLOWED"}}|{{env "TW_BUDGET_SECRET"}}|{{env "TRAEFIK.APPSECRET"}}|)"
      R"({{expandenv "a=$TW_BUDGET_ALLOWED b=${TW_BUDGET_SECRET} c=${TRAEFIK.APPSECRET}"}})";
  {
    WithLimits none(Limits{});
    auto r = Render(text);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "|||a= b= c=");
  }
  Limits l;
  l.env_allow = {"TW_BUDGET_ALLOWED", "TRAEFIK.APPSECRET"};  // a settings name never reads
  WithLimits some(l);
  auto r = Render(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "visible|||a=visible b= c=");
}

TEST(Budget, HostLookupsAreBoundedOrSwitchedOff) {
  Limits off;
  off.host_lookup = false;
  {
    WithLimits l(off);
    auto r = Render(R"({{getHostByName "localhost"}})");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("switched off"), std::string::npos) << r.error().text();
  }
  // A name the resolver has to ask for: either an answer or an error, but
  // never longer than the time-out (with some slack for a loaded machine).
  Limits quick;
  quick.host_lookup_timeout = std::chrono::milliseconds(50);
  WithLimits l(quick);
  const auto start = std::chrono::steady_clock::now();
  (void)Render(R"({{getHostByName "tarnwick-budget-test.invalid"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
