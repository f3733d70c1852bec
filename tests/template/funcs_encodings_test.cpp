#include "tests/template/funcs_fixture.h"

namespace {

using funcs_test::Case;

TEST(FuncsEncodings, MatchReference) {
  const Case cases[] = {
    {"base64_base32", "{{b64enc \"hello\"}}|{{b64dec \"aGVsbG8=\"}}|{{b64dec \"YWJj\\r\\nZGVm\"}}|{{b32enc \"hello\"}}|{{b32enc \"a\"}}|{{b32dec \"NBSWY3DP\"}}|{{b64enc \"\"}}", "aGVsbG8=|hello|abcdef|NBSWY3DP|ME======|hello|"},
    {"bad_base64_prints_the_error", "{{b64dec \"aGk\"}}|{{b64dec \"aGk=x\"}}|{{b64dec \"a$\"}}|{{b32dec \"NB=Q====\"}}|{{b32dec \"NBUQ\"}}", "illegal base64 data at input byte 0|illegal base64 data at input byte 4|illegal base64 data at input byte 1|illegal base32 data at input byte 2|illegal base32 data at input byte 0"},
    {"digests", "{{sha1sum \"a\"}}|{{sha256sum \"\"}}|{{adler32sum \"hello\"}}|{{adler32sum \"\"}}", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|103547413|1"},
    {"paths", "{{base \"/a/b/\"}}|{{base \"\"}}|{{base \"///\"}}|{{dir \"a/b/../c/d\"}}|{{dir \"x\"}}|{{clean \"a//b/./../c/\"}}|{{clean \"/../a\"}}|{{clean \"../../a\"}}|{{ext \"x.tar.gz\"}}|{{ext \"a.b/c\"}}|{{isAbs \"/x\"}}|{{isAbs \"x\"}}", "b|.|/|a/c|.|a/c|/a|../../a|.gz||true|false"},
    {"url_parse", "{{urlParse \"https://user:p%40ss@example.com:8080/a%20b/c\?x=1&y=2#frag%20x\"}}|{{urlParse \"mailto:joe@x.org\"}}|{{urlParse \"/rel\?q\"}}|{{urlParse \"http://[::1]:80/\"}}|{{(urlParse \"HTTP://X.com\").scheme}}", "map[fragment:frag x host:example.com:8080 hostname:example.com opaque: path:/a b/c query:x=1&amp;y=2 scheme:https userinfo:user:p%40ss]|map[fragment: host: hostname: opaque:joe@x.org path: query: scheme:mailto userinfo:]|map[fragment: host: hostname: opaque: path:/rel query:q scheme: userinfo:]|map[fragment: host:[::1]:80 hostname:::1 opaque: path:/ query: scheme:http userinfo:]|http"},
    {"url_parse_bad_scheme", "{{urlParse \":foo\"}}", std::nullopt},
    {"url_parse_bad_port", "{{urlParse \"http://x:port/\"}}", std::nullopt},
    {"url_join", "{{urlJoin (dict \"scheme\" \"https\" \"host\" \"ex.com\" \"path\" \"a b/c\" \"query\" \"x=1\" \"fragment\" \"f g\" \"userinfo\" \"u:p@x\")}}|{{urlJoin (dict \"path\" \"a:b\")}}|{{urlJoin (dict \"scheme\" \"file\" \"path\" \"/x\")}}|{{urlJoin (dict \"scheme\" \"mailto\" \"opaque\" \"x@y\")}}|{{urlJoin (dict)}}", "https://u:p%40x@ex.com/a%20b/c\?x=1#f%20g|./a:b|file:///x|mailto:x@y|"},
    {"url_join_needs_strings", "{{urlJoin (dict \"host\" 1)}}", std::nullopt},
    {"regex_match_find", "{{regexMatch \"^[a-z]+$\" \"abc\"}}|{{regexMatch \"(\" \"x\"}}|{{regexMatch \"\\\\bfoo\\\\b\" \"a foo b\"}}|{{regexFind \"[0-9]+\" \"ab12cd34\"}}|{{regexFind \"x\" \"abc\"}}|{{regexFindAll \"a*\" \"baaab\" -1}}|{{regexFindAll \"[0-9]\" \"a1b2c3\" 2}}|{{regexFindAll \"^a\" \"aaa\" -1}}|{{regexFindAll \".\" \"abc\" 0}}", "true|false|true|12||[ aaa ]|[1 2]|[a]|[]"},
    {"regex_replace", "{{regexReplaceAll \"a*\" \"baaab\" \"X\"}}|{{regexReplaceAll \"(\?P<w>a+)(b)\" \"xaab\" \"[${w}|$2|$1x|$$|${9}]\"}}|{{regexReplaceAllLiteral \"a\" \"aa\" \"$1\"}}|{{regexReplaceAll \"(\?i)HELLO\" \"hello Hello\" \"bye\"}}|{{regexReplaceAll \"\" \"h\xc3\xa9y\" \"-\"}}", "XbXbX|x[aa|b||$|]|$1$1|bye bye|-h-\xc3\xa9-y-"},
    {"regex_split", "{{regexSplit \",\" \"a,b,,c\" -1}}|{{regexSplit \"\" \"abc\" -1}}|{{regexSplit \"x*\" \"axbc\" 2}}|{{regexSplit \",\" \"a,b\" 0}}|{{regexSplit \",\" \"\" -1}}|{{regexSplit \",\" \"a,b,c\" 1}}", "[a b  c]|[a b c]|[a bc]|[]|[]|[a,b,c]"},
    {"regex_does_not_compile", "{{regexFind \"(\" \"x\"}}", std::nullopt},
    {"regex_replace_does_not_compile", "{{regexReplaceAll \"[\" \"x\" \"y\"}}", std::nullopt},
    {"environment", "{{env \"TW_FUNCS_TEST\"}}|{{env \"TW_FUNCS_UNSET\"}}|{{expandenv \"a ${TW_FUNCS_TEST} $TW_FUNCS_TEST ${} ${ $\"}}", "set-by-test||a set-by-test set-by-test   $"},
  };
  funcs_test::RunTable(cases);
}

TEST(FuncsEncodings, HostByNameResolvesLocally) {
  auto r = funcs_test::Render("{{getHostByName \"localhost\"}}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r == "127.0.0.1" || *r == "::1") << *r;
}

}  // namespace
