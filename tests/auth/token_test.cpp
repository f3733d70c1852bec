// Token checks, public paths and the permission tables: no server needed.
#include <gtest/gtest.h>

#include <chrono>

#include "service/middleware/auth.h"
#include "service/token/token.h"
#include "tests/auth/sign.h"

namespace {

using authtest::B64Url;
using authtest::HS256;
using authtest::Sign;
namespace mw = svc::middleware;

// Checks the parts of the authorization that need no server: parsing and verifying tokens,
// recognising public paths, and naming the permission a request needs. Tokens are made by the
// signing helpers with this key and handed to Parse, which either fails with a text or gives an id
// and a valid flag. The path and permission tests are tables of inputs and expected results, so a
// change to a rule shows up as a named row. Time claims are set relative to the current clock.
const std::string kKey = "0123456789abcdef";

// Gives the time as decimal text, ready to be pasted into claims: Now(60) is one minute ahead,
// Now(-10) ten seconds ago.
std::string Now(long delta_seconds) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(now.count() + delta_seconds);
}

}  // namespace

TEST(Token, AcceptsEachHMACVariant) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    // Skips the first two letters: "HS384" leaves "384", which gives the digest name "SHA384".
    std::string digest = std::string("SHA") + (alg + 2);
    std::string tok = Sign(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})",
                           R"({"id":"u1","exp":)" + Now(60) + R"(,"iat":)" + Now(-5) + "}", kKey, digest.c_str());
    auto r = svc::token::Parse(tok, kKey);
    ASSERT_TRUE(r) << alg << ": " << r.error().text();
    // Success and valid are separate: Parse can succeed and still report a token that is not
    // valid, as the test of wrong time claims shows.
    EXPECT_TRUE(r->valid) << alg;
    EXPECT_EQ(r->id, "u1") << alg;
  }
}

TEST(Token, RefusesWhatIsNotAValidHMACToken) {
  const std::string claims = R"({"id":"u1"})";
  // Header and claims without a signature. It serves as the two-segment case and as the base of
  // the altered one, where new claims are joined to the signature of the old ones.
  const std::string body = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims);
  const std::string good = HS256(claims, kKey);
  // An empty want accepts any error text. The RS256 and ES256 rows carry an HMAC made with the
  // right key, so their refusal must come from the algorithm name, which is compared by case:
  // "hs256" is refused too. The length 7 in the NUL row keeps the bytes after the NUL, which a
  // plain C string would cut off.
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"empty", "", "token contains an invalid number of segments"},
      {"two segments", body, "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"header not base64", "!!!." + B64Url(claims) + ".c2ln", "token is malformed"},
      {"header not JSON", B64Url("{alg:") + "." + B64Url(claims) + ".c2ln", "token is malformed"},
      {"header without alg", B64Url("{}") + "." + B64Url(claims) + ".c2ln", "token is malformed"},
      {"alg none", B64Url(R"({"alg":"none"})") + "." + B64Url(claims) + ".", "token method error:none"},
      {"RS256", Sign(R"({"alg":"RS256","typ":"JWT"})", claims, kKey), "token method error:RS256"},
      {"ES256", Sign(R"({"alg":"ES256"})", claims, kKey), "token method error:ES256"},
      {"lower-case hs256", Sign(R"({"alg":"hs256"})", claims, kKey), "token method error:hs256"},
      {"wrong key", HS256(claims, "another key 1234"), "signature is invalid"},
      {"signature of another algorithm", Sign(R"({"alg":"HS512"})", claims, kKey, "SHA256"), "signature is invalid"},
      {"altered claims", body.substr(0, body.find('.') + 1) + B64Url(R"({"id":"root"})") +
                             good.substr(good.rfind('.')),
       "signature is invalid"},
      {"NUL byte", std::string("a\0b.c.d", 7), "token is malformed"},
      {"expired", HS256(R"({"id":"u1","exp":)" + Now(-10) + "}", kKey), "Token is expired"},
      {"issued in the future", HS256(R"({"id":"u1","iat":)" + Now(600) + "}", kKey), "Token used before issued"},
      {"not valid yet", HS256(R"({"id":"u1","nbf":)" + Now(600) + "}", kKey), "Token is not valid yet"},
      {"claims a list", HS256("[1,2]", kKey), ""},
  };
  for (const auto& c : cases) {
    auto r = svc::token::Parse(c.token, kKey);
    // Must be an ASSERT, since the lines below read the error, which exists just on failure.
    ASSERT_FALSE(r) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
    // Error texts go back to clients, so the key must not be part of them.
    EXPECT_EQ(r.error().text().find(kKey), std::string::npos) << c.name;
  }
}

TEST(Token, TimeClaimsOfTheWrongKindMakeItInvalid) {
  for (const char* claim : {"exp", "iat", "nbf"}) {
    auto r = svc::token::Parse(HS256(std::string(R"({"id":"u1",")") + claim + R"(":"tomorrow"})", kKey), kKey);
    ASSERT_TRUE(r) << claim << ": " << r.error().text();
    // A time claim given as text is no parse error, unlike an expired token: the result is there,
    // but marked not valid, and the caller has to check the flag.
    EXPECT_FALSE(r->valid) << claim;
  }
  // null counts as absent; a number id is no id.
  auto r = svc::token::Parse(HS256(R"({"id":7,"exp":null})", kKey), kKey);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->valid);
  // The number 7 is not turned into "7"; the id stays empty and the token is still valid.
  EXPECT_EQ(r->id, "");
}

TEST(Token, HugeTokensFailCleanly) {
  std::string big(1 << 20, 'A');
  // Three segments of 1,048,576 characters each, so the segment count is right and the size itself
  // is put to the test.
  EXPECT_FALSE(svc::token::Parse(big + "." + big + "." + big, kKey));
  // A huge token with a good signature, spoiled by one more character: a 32-byte HMAC takes 43
  // characters, and with the "x" the 44 characters stand for 33 bytes.
  EXPECT_FALSE(svc::token::Parse(HS256(R"({"id":")" + std::string(1 << 20, 'x') + R"("})", "k") + "x", "k"));
}

// The rows show three kinds of match. /core/setting must match whole, /core/wsx matches by its
// beginning, and the driver pattern and the file endings match by form. The driver pattern may
// stand anywhere in the path, but /core/catalog must be at the start. Endings ignore case and must
// close the path, so "/a/b.mp4/" is not public.
TEST(PublicPath, ListAndPatterns) {
  struct Case {
    const char* path;
    bool pub;
  } cases[] = {
      {"/core/auth/login", true},
      {"/core/auth/login/", false},
      {"/core/file/js", true},
      {"/core/setting", true},
      {"/core/setting/x", false},
      {"/core/wsx", true},
      {"/core/catalog/x", true},
      {"/core/auth/captcha123", true},
      {"/x/core/catalog", false},
      {"/driver/driver/a/b/config", true},
      {"/api/driver/driver/a/config/more", true},
      {"/driver/driver//config", false},
      {"/driver/ws", true},
      {"/driver/wx", true},  // the optional "s" then any character
      {"/driver/w", false},
      {"/gateway/mqttclient/swagger/index.html", true},
      {"/gateway/mqttclient/reload", false},
      {"/a/b.JSON", true},
      {"/a/bhtml", true},  // no full stop needed
      {"/a/b.jsx", false},
      {"/a/b.mp4/", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mw::IsPublicPath(c.path), c.pub) << c.path;
}

// The name is the second path segment and an action taken from the method: GET view, POST add, PUT
// and PATCH edit, DELETE delete. PUT /gateway/mqttclient/reload gives "mqttclient.edit". Some
// segments have tables of their own; /core/svg, for one, counts as dashboard. An empty name is a
// result, different from no result: "/core/" has an empty second segment and gives ".view", while
// "/core" has too few segments and gives none.
TEST(Permission, RequiredByMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // nullptr: fewer than two segments
  } cases[] = {
      {"PUT", "/gateway/mqttclient/reload", "mqttclient.edit"},
      {"POST", "/gateway/mqttclient/debug", "mqttclient.add"},
      {"GET", "/gateway/mqttclient/status", "mqttclient.view"},
      {"DELETE", "/core/node/1", "node.delete"},
      {"PATCH", "/core/node", "node.edit"},
      {"HEAD", "/core/node", ""},
      {"get", "/core/node", ""},
      {"GET", "/core/svg", "dashboard.view"},
      {"DELETE", "/core/dashboardDraft/1", "dashboard.delete"},
      {"POST", "/core/catalog", "dashboard.add"},
      {"GET", "/core/auth/changeToken", "dashboard.edit"},
      {"DELETE", "/core/auth/changeToken", ""},
      {"GET", "/core/auth/other", "auth.view"},
      {"GET", "/core/report/all", ""},
      {"GET", "/core/report/data", "report.view"},
      {"POST", "/core/report/x", "report.add"},
      {"GET", "/core/report", "report.view"},
      {"PUT", "/core/warning/batch", "warning.edit"},
      {"GET", "/core/warning/stats", "warning.view"},
      {"GET", "/core/warning/query", ""},
      {"GET", "/core/status", "status.view"},
      {"GET", "/core/status/x", "node.view"},
      {"DELETE", "/core/driver/x", ""},
      {"DELETE", "/core/driver", "driver.delete"},
      {"DELETE", "/core/data", "data.delete"},
      {"PUT", "/core/data/x", "data.edit"},
      {"GET", "/core/media", "model.edit"},
      {"GET", "/core/record", "record.view"},
      {"GET", "/core/record/1", "node.view"},
      {"GET", "/core/", ".view"},
      {"GET", "/core", nullptr},
      {"GET", "/", nullptr},
  };
  for (const auto& c : cases) {
    auto got = mw::RequiredPermission(c.method, c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.method << " " << c.path;
    } else {
      // Stops here when there is no result, because the next line dereferences it.
      ASSERT_TRUE(got) << c.method << " " << c.path;
      EXPECT_EQ(*got, c.want) << c.method << " " << c.path;
    }
  }
}

TEST(Permission, SpecialTables) {
  using M = std::map<std::string, std::string>;
  // Keys join the segment with a method or with the third path segment. In the data table POST
  // maps to view, not to add as the general rule would have it.
  EXPECT_EQ(mw::generateSpecialPermissionMap("data"),
            (M{{"data+DELETE", "data.delete"}, {"data+GET", "data.view"}, {"data+PATCH", "data.edit"},
               {"data+POST", "data.view"}, {"data+PUT", "data.edit"}}));
  EXPECT_EQ(mw::generateSpecialPermissionMap("warning"),
            (M{{"warning+all", "warning.edit"}, {"warning+batch", "warning.edit"}, {"warning+stats", "warning.view"}}));
  EXPECT_EQ(mw::generateSpecialPermissionMap("auth").size(), 4u);
  EXPECT_TRUE(mw::generateSpecialPermissionMap("node").empty());
  // The name must match whole: "dat" is the beginning of "data" but gets no table.
  EXPECT_TRUE(mw::generateSpecialPermissionMap("dat").empty());
}
