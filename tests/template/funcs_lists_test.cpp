#include "tests/template/funcs_fixture.h"

namespace {

using funcs_test::Case;

TEST(FuncsLists, MatchReference) {
  const Case cases[] = {
    {"access", "{{list 1 \"a\" nil}}|{{tuple 1 2}}|{{first .Fields.strs}}|{{rest .Fields.strs}}|{{last .Fields.strs}}|{{initial .Fields.strs}}", "[1 a &lt;nil&gt;]|[1 2]|b|[a c]|c|[b a]"},
    {"empty_lists", "{{first (list)}}|{{last (list)}}|{{rest (list)}}|{{initial (list)}}|{{typeOf (rest (list))}}|{{slice (list)}}|{{concat}}|{{typeOf concat}}|{{reverse (list)}}", "||[]|[]|[]interface {}||[]|[]interface {}|[]"},
    {"build", "{{append .Fields.strs \"d\"}}|{{push (list) 1}}|{{prepend .Fields.strs \"z\"}}|{{reverse .Fields.strs}}|{{uniq (list 1 1.0 \"1\" 1)}}|{{without .Fields.list nil 1}}|{{compact (list 0 1 \"\" nil \"a\" false (list))}}", "[b a c d]|[1]|[z b a c]|[c a b]|[1 1 1]|[1 two 3.5]|[1 a]"},
    {"has_by_kind", "{{has 1.0 .Fields.list}}|{{has 1 .Fields.list}}|{{has 3 (until 5)}}|{{has 3.0 (until 5)}}|{{has nil .Fields.list}}|{{has 1 nil}}|{{has \"b\" .Fields.strs}}", "true|false|true|false|true|false|true"},
    {"slice_concat", "{{slice .Fields.strs 1}}|{{slice .Fields.strs 0 2}}|{{slice .Fields.strs}}|{{typeOf (slice (until 3) 1)}}|{{slice (until 5) 1 3}}|{{concat .Fields.strs (until 2) (list nil)}}", "[a c]|[b a]|[b a c]|[]int|[1 2]|[b a c 0 1 &lt;nil&gt;]"},
    {"first_of_string", "{{first \"abc\"}}", std::nullopt},
    {"first_of_nil", "{{first nil}}", std::nullopt},
    {"slice_out_of_range", "{{slice .Fields.strs 2 1}}", std::nullopt},
    {"concat_non_list", "{{concat (list 1) \"a\"}}", std::nullopt},
    {"dict_access", "{{dict \"a\" 1 \"b\"}}|{{dict 1 2 nil 3}}|{{get .Fields.meta \"site\"}}|{{get .Fields.meta \"nope\"}}|{{hasKey (dict \"a\" nil) \"a\"}}|{{hasKey .Fields.em \"a\"}}|{{pluck \"a\" (dict \"a\" 1) (dict \"b\" 2) (dict \"a\" 3)}}", "map[a:1 b:]|map[1:2 &lt;nil&gt;:3]|north||true|false|[1 3]"},
    {"dict_views", "{{keys .Fields.meta | sortAlpha}}|{{keys (dict \"b\" 1) (dict \"a\" 2) | sortAlpha}}|{{values (dict \"a\" 1)}}|{{pick .Fields.meta \"k\" \"x\"}}|{{omit .Fields.meta \"k\"}}|{{typeOf (keys .Fields.meta)}}", "[k site]|[a b]|[1]|map[k:2]|map[site:north]|[]string"},
    {"set_unset_share", "{{$d := dict \"a\" 1}}{{$_ := set $d \"b\" 2}}{{$_ := unset $d \"a\"}}{{$d}}|{{$_ := set .Fields.meta \"site\" \"south\"}}{{.Fields.meta.site}}|{{set (dict) \"x\" 1}}", "map[b:2]|south|map[x:1]"},
    {"set_on_string_map", "{{set (split \",\" \"a\") \"x\" \"y\"}}", std::nullopt},
    {"merge", "{{merge (dict \"a\" 1 \"c\" \"\" \"n\" (dict \"x\" 1)) (dict \"a\" 2 \"b\" 3 \"c\" \"cv\" \"n\" (dict \"x\" 2 \"y\" 3) \"z\" nil)}}|{{$d := dict \"a\" 1}}{{$_ := merge $d (dict \"b\" 2)}}{{$d}}", "map[a:1 b:3 c:cv n:map[x:1 y:3]]|map[a:1 b:2]"},
    {"merge_overwrite", "{{mergeOverwrite (dict \"a\" 1 \"s\" \"keep\" \"l\" (list 1) \"n\" (dict \"x\" 1 \"y\" 1)) (dict \"a\" 2 \"s\" (dict \"z\" 1) \"l\" (list 2) \"n\" (dict \"x\" 2) \"z\" nil)}}|{{mergeOverwrite (dict \"a\" \"x\") (dict \"a\" \"\")}}", "map[a:2 l:[2] n:map[x:2 y:1] s:keep z:&lt;nil&gt;]|map[a:]"},
  };
  funcs_test::RunTable(cases);
}

// `set` changes the message's own map, so a render must not leak into the
// next one: each render starts from the message as received.
TEST(FuncsLists, ChangesStayInsideOneRender) {
  const char* tpl = "{{$_ := set .Fields.meta \"site\" \"south\"}}{{.Fields.meta.site}}";
  ASSERT_EQ(*funcs_test::Render(tpl), "south");
  EXPECT_EQ(*funcs_test::Render("{{.Fields.meta.site}}"), "north");
}

}  // namespace
