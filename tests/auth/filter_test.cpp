// The whole decision procedure of the authorization filter against the
// test Redis server, through a server wired like the service's (CORS,
// recovery, the filter, the error handler).
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/app/app.h"
#include "service/middleware/auth.h"
#include "service/restful_api/restful_api.h"
#include "tests/auth/sign.h"
#include "tests/mqtt/broker_env.h"
#include "tests/support/support.h"

namespace {

namespace h = svc::http;
namespace mw = svc::middleware;
namespace redis = svc::db::redis;
using authtest::HS256;

// Drives requests through CORS, recovery and the authorization filter into routes that answer with
// their own names, then compares status and body. Fixture stores user records in Redis under a
// unique prefix and signs tokens whose id is the Redis key of such a record; its Run dispatches a
// request in memory, without a socket. The big table follows the filter's checks: service call or
// public path, token, user record, privilege, path and permission. Later tests swap in a store
// that throws and repeat a few requests over TCP. Tests built on Fixture need the Redis server
// named by the environment.
const std::string kKey = "0123456789abcdef";

std::shared_ptr<redis::SingleServer> TestRedis() {
  redis::Options o;
  // The port comes as text; std::stoi throws if the variable is empty or not a number, so the test
  // fails before any request is made.
  o.addr = redis::JoinHostPort("127.0.0.1", std::stoi(twtest::Env("TW_REDIS_PORT")));
  o.password = twtest::Env("TW_REDIS_PASS");
  return std::make_shared<redis::SingleServer>(o);
}

// Every route answers "passed:" and its own name, so a test sees which
// handler ran.
void Routes(h::Server& s) {
  auto& g = s.NewGroup("/gateway/mqttclient");
  g.GET("/swagger/*", [](h::Context& c) { return c.String(200, "passed:swagger"); });
  g.PUT("/reload", [](h::Context& c) { return c.String(200, "passed:reload"); });
  // HEAD has its own route and an empty answer, so the HEAD cases can be judged by status alone.
  g.Add("HEAD", "/reload", [](h::Context& c) { return c.NoContent(200); });
  g.POST("/debug", [](h::Context& c) { return c.String(200, "passed:debug"); });
  // Fails by returning an error instead of writing an answer. This shows that an error raised
  // behind the filter still reaches the error handler with its own status, 409.
  g.GET("/fails", [](h::Context&) { return svc::restful_api::NewHTTPError(409, "", "route failed"); });
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
    // Catch-all routes for paths without a handler of their own. With them, a request that passes
    // the filter gets "passed:any" and is not mistaken for a refusal.
    for (const char* p : {"/", "/core/*", "/driver/*", "/x"}) {
      s.Add(m, p, [](h::Context& c) { return c.String(200, "passed:any"); });
    }
  }
}

// One server and one set of user records for a test. The constructor writes the records and the
// destructor deletes them, so nothing stays in the shared Redis server.
struct Fixture {
  std::shared_ptr<redis::SingleServer> store = TestRedis();
  h::Server server;
  // Keeps the keys of this fixture apart from those of other tests that use the same Redis server.
  std::string prefix = twtest::Unique("authtest-");
  std::vector<std::string> keys;

  Fixture() {
    // The order matters. CORS comes first and answers a preflight before a token is asked for;
    // recovery comes before the filter, so that it surrounds the filter and catches what is thrown
    // inside it.
    server.Use(svc::app::CORS());
    server.Use(svc::app::Recover());
    server.Use(mw::NewAuthFilter({kKey, store}));
    server.SetErrorHandler(svc::restful_api::HTTPErrorHandler);
    Routes(server);
    // Has neither isShare nor permissions, yet its requests are expected to pass: a super user is
    // let through before those fields are needed.
    User("super", R"({"isSuper":true})");
    User("share", R"({"isSuper":false,"isShare":true,"permissions":[]})");
    // Has both edit and add for mqttclient, so reload (PUT) and debug (POST) pass. It lacks the
    // empty name, which /core/report/all and HEAD requests need.
    User("plain", R"({"isSuper":false,"isShare":false,"permissions":["mqttclient.edit","mqttclient.add","report.view","status.view","node.view"]})");
    User("statusOnly", R"({"isSuper":false,"isShare":false,"permissions":["status.view"]})");
    // The empty string in the list is the point of this record: it matches a request whose
    // required permission is the empty name.
    User("emptyPerm", R"({"isSuper":false,"isShare":false,"permissions":["x.view",""]})");
    User("notJson", "x{");
    User("list", "[1]");
    // isSuper is the text "true", not a boolean. The expected answer is 400, so the text must not
    // be taken as true, and isShare does not rescue the record.
    User("superText", R"({"isSuper":"true","isShare":true})");
    User("noShare", R"({"isSuper":false,"permissions":["mqttclient.edit"]})");
    User("permsText", R"({"isSuper":false,"isShare":false,"permissions":"mqttclient.edit"})");
    User("noPerms", R"({"isSuper":false,"isShare":false})");
    // This record and the next hold the same two entries in opposite order. The list is read from
    // the left and reading stops at a match: here the number 1 is met first and gives 400, while
    // in the next one the match comes first and gives 200.
    User("badEntryFirst", R"({"isSuper":false,"isShare":false,"permissions":[1,"mqttclient.edit"]})");
    User("badEntryAfter", R"({"isSuper":false,"isShare":false,"permissions":["mqttclient.edit",1]})");
  }
  ~Fixture() {
    for (const auto& k : keys) store->Del(k);
  }
  void User(const std::string& name, const std::string& record) {
    // The key is noted before the write, so the destructor also covers a write that reported an
    // error.
    keys.push_back(prefix + name);
    EXPECT_FALSE(store->Set(prefix + name, record)) << name;
  }
  // The id claim is the full Redis key, prefix included. For "plain" the claims are
  // {"id":"<prefix>plain"}, without a time claim, so the token does not expire.
  std::string Token(const std::string& user) const { return HS256(R"({"id":")" + prefix + user + R"("})", kKey); }

  struct Answer {
    int status;
    std::string body;
  };
  // Builds the request by hand and dispatches it on the calling thread, so nothing has to listen.
  // The path is not decoded here; encoded paths are tested over TCP.
  Answer Run(const std::string& method, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    h::Request r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    // Splits at the first question mark: "/a?token=x" gives the path "/a" and the query "token=x".
    // Without one, q is npos and substr takes the whole target.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // Pairs are added one by one, so a case can repeat a name. The case with two Request-Type
    // headers depends on this: it expects 401 where a single one gives 200.
    for (const auto& [k, v] : headers) r.headers.emplace(k, v);
    h::Context c(std::move(r));
    server.Dispatch(c);
    return {c.response().status, c.response().body};
  }
};

// The error body as the error handler writes it, with the closing newline. The message is not
// escaped, so it must not hold quotes or backslashes.
std::string Auth(const std::string& message) { return "{\"auth\":\"" + message + "\"}\n"; }
const std::string kBadRequest = "{\"_other\":\"Bad Request\"}\n";
const std::string kNoPermission = Auth("无对应权限");

}  // namespace

TEST(AuthFilter, DecisionProcedure) {
  Fixture f;
  // exp is 1000 seconds after the epoch, long past. The user is the super user, so the refusal can
  // come just from the token.
  const std::string expired = HS256(R"({"id":")" + f.prefix + R"(super","exp":1000})", kKey);
  // Correctly signed, but exp is text. It is refused with the filter's own message, not with
  // "Token is expired".
  const std::string wrong_kind_exp = HS256(R"({"id":")" + f.prefix + R"(super","exp":"never"})", kKey);
  // Three segments with an empty last one: the final full stop is needed, or the token would be
  // refused for its segment count before its algorithm is looked at.
  const std::string none = authtest::B64Url(R"({"alg":"none"})") + "." +
                           authtest::B64Url(R"({"id":")" + f.prefix + R"(super"})") + ".";
  const std::string bearer = "Bearer ";
  using H = std::vector<std::pair<std::string, std::string>>;
  // Neighbouring cases differ in one detail to fix the order of the checks. GET / gives 200 for
  // the super user but 400 for the plain one, so privilege is judged before the path is split. A
  // share user passes with GET and gets 403 with POST, even on a path that asks plain users for a
  // permission.
  struct Case {
    std::string name, method, target;
    H headers;
    int status;
    std::string body;  // empty: any body
  } cases[] = {
      // Service calls and public paths need no token.
      {"service call", "PUT", "/gateway/mqttclient/reload", {{"request-type", "service"}}, 200, "passed:reload"},
      {"service call, value case", "PUT", "/gateway/mqttclient/reload", {{"Request-Type", "Service"}}, 401, ""},
      {"two service headers", "PUT", "/gateway/mqttclient/reload",
       {{"Request-Type", "service"}, {"Request-Type", "service"}}, 401,
       Auth("token contains an invalid number of segments")},
      {"public exact", "POST", "/core/auth/login", {}, 200, "passed:any"},
      {"public with trailing slash is not", "POST", "/core/auth/login/", {}, 401, ""},
      {"public prefix", "GET", "/core/wsx", {}, 200, "passed:any"},
      {"public ending", "GET", "/gateway/mqttclient/swagger/index.html", {}, 200, "passed:swagger"},
      {"public pattern", "GET", "/driver/driver/d1/s1/config", {}, 200, "passed:any"},
      // The token.
      {"no token", "PUT", "/gateway/mqttclient/reload", {}, 401, Auth("token contains an invalid number of segments")},
      {"bearer token", "PUT", "/gateway/mqttclient/reload", {{"Authorization", bearer + f.Token("plain")}}, 200,
       "passed:reload"},
      {"lower-case scheme", "PUT", "/gateway/mqttclient/reload", {{"Authorization", "bEARER " + f.Token("plain")}},
       200, "passed:reload"},
      {"bare token", "PUT", "/gateway/mqttclient/reload", {{"Authorization", f.Token("plain")}}, 200, "passed:reload"},
      {"query token wins", "PUT", "/gateway/mqttclient/reload?token=" + f.Token("plain"),
       {{"Authorization", "Bearer x.y.z"}}, 200, "passed:reload"},
      {"query token judged alone", "PUT", "/gateway/mqttclient/reload?token=x.y.z",
       {{"Authorization", bearer + f.Token("plain")}}, 401, Auth("token is malformed")},
      {"empty query token keeps the header", "PUT", "/gateway/mqttclient/reload?token=",
       {{"Authorization", bearer + f.Token("plain")}}, 200, "passed:reload"},
      {"expired", "GET", "/x", {{"Authorization", bearer + expired}}, 401, Auth("Token is expired")},
      {"alg none", "GET", "/x", {{"Authorization", bearer + none}}, 401, Auth("token method error:none")},
      {"other key", "GET", "/x", {{"Authorization", bearer + HS256(R"({"id":"x"})", "some other key!")}}, 401,
       Auth("signature is invalid")},
      {"time claim of the wrong kind", "GET", "/x", {{"Authorization", bearer + wrong_kind_exp}}, 401,
       Auth("权限验证,令牌无效")},
      // The user record.
      {"unknown user", "GET", "/x", {{"Authorization", bearer + f.Token("nobody")}}, 400, Auth("redis: nil")},
      {"number id reads the empty key", "GET", "/x", {{"Authorization", bearer + HS256(R"({"id":5})", kKey)}}, 400,
       Auth("redis: nil")},
      {"record not JSON", "GET", "/x", {{"Authorization", bearer + f.Token("notJson")}}, 400, ""},
      {"record a list", "GET", "/x", {{"Authorization", bearer + f.Token("list")}}, 400, ""},
      {"isSuper of the wrong kind", "GET", "/x", {{"Authorization", bearer + f.Token("superText")}}, 400, kBadRequest},
      {"isShare missing", "GET", "/x", {{"Authorization", bearer + f.Token("noShare")}}, 400, kBadRequest},
      // Privileged users.
      {"super", "DELETE", "/core/configDb/x", {{"Authorization", bearer + f.Token("super")}}, 200, "passed:any"},
      {"super, single slash", "GET", "/", {{"Authorization", bearer + f.Token("super")}}, 200, "passed:any"},
      {"share GET", "GET", "/core/configDb/x", {{"Authorization", bearer + f.Token("share")}}, 200, "passed:any"},
      {"share POST", "POST", "/core/configDb/x", {{"Authorization", bearer + f.Token("share")}}, 403, kNoPermission},
      {"share POST elsewhere", "POST", "/gateway/mqttclient/debug", {{"Authorization", bearer + f.Token("share")}},
       403, kNoPermission},
      // Paths and permissions.
      {"configDb", "GET", "/core/configDb/x", {{"Authorization", bearer + f.Token("plain")}}, 403, kNoPermission},
      {"single slash", "GET", "/", {{"Authorization", bearer + f.Token("plain")}}, 400, Auth("权限验证,URI无效")},
      {"one segment", "GET", "/x", {{"Authorization", bearer + f.Token("plain")}}, 400, Auth("权限验证,URI无效")},
      {"debug needs add", "POST", "/gateway/mqttclient/debug", {{"Authorization", bearer + f.Token("plain")}}, 200,
       "passed:debug"},
      {"reload without edit", "PUT", "/gateway/mqttclient/reload",
       {{"Authorization", bearer + f.Token("statusOnly")}}, 403, kNoPermission},
      {"report all needs the empty name", "GET", "/core/report/all", {{"Authorization", bearer + f.Token("plain")}},
       403, kNoPermission},
      {"empty name entry", "GET", "/core/report/all", {{"Authorization", bearer + f.Token("emptyPerm")}}, 200,
       "passed:any"},
      {"report two segments", "GET", "/core/report", {{"Authorization", bearer + f.Token("plain")}}, 200,
       "passed:any"},
      {"status two segments", "GET", "/core/status", {{"Authorization", bearer + f.Token("statusOnly")}}, 200,
       "passed:any"},
      {"status three segments", "GET", "/core/status/x", {{"Authorization", bearer + f.Token("statusOnly")}}, 403,
       kNoPermission},
      {"HEAD needs the empty name", "HEAD", "/gateway/mqttclient/reload",
       {{"Authorization", bearer + f.Token("plain")}}, 403, ""},
      {"HEAD with an empty entry", "HEAD", "/gateway/mqttclient/reload",
       {{"Authorization", bearer + f.Token("emptyPerm")}}, 200, ""},
      {"permissions not a list", "PUT", "/gateway/mqttclient/reload", {{"Authorization", bearer + f.Token("permsText")}},
       400, kBadRequest},
      {"permissions missing", "PUT", "/gateway/mqttclient/reload", {{"Authorization", bearer + f.Token("noPerms")}},
       400, kBadRequest},
      {"bad entry before the match", "PUT", "/gateway/mqttclient/reload",
       {{"Authorization", bearer + f.Token("badEntryFirst")}}, 400, kBadRequest},
      {"bad entry after the match", "PUT", "/gateway/mqttclient/reload",
       {{"Authorization", bearer + f.Token("badEntryAfter")}}, 200, "passed:reload"},
      {"route error after handing on", "GET", "/gateway/mqttclient/fails", {{"Authorization", bearer + f.Token("super")}},
       409, "{\"_other\":\"route failed\"}\n"},
      // A dot segment under a public prefix passes the filter, but reaches
      // no protected route.
      {"dot segments", "PUT", "/core/catalog/../../gateway/mqttclient/reload", {}, 200, "passed:any"},
  };
  for (const auto& c : cases) {
    auto a = f.Run(c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // A refusal must not carry a route's answer, even where the case accepts any body. HEAD is
    // left out because its route writes no text to look for.
    if (c.status >= 400 && c.method != "HEAD") {
      EXPECT_EQ(a.body.find("passed:"), std::string::npos) << c.name;
    }
  }
}

TEST(AuthFilter, UndecodableRecordGivesTheDecoderText) {
  Fixture f;
  // The token is sent without the Bearer scheme, which the filter accepts too.
  auto a = f.Run("GET", "/core/x", {{"Authorization", f.Token("notJson")}});
  EXPECT_EQ(a.status, 400);
  // rfind with position 0 matches at the start alone, so this means "begins with". The rest of the
  // decoder's text is left open.
  EXPECT_EQ(a.body.rfind("{\"auth\":\"json: ", 0), 0u) << a.body;
  a = f.Run("GET", "/core/x", {{"Authorization", f.Token("list")}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.rfind("{\"auth\":\"json: ", 0), 0u) << a.body;
}

TEST(AuthFilter, PreflightNeverReachesIt) {
  Fixture f;
  auto a = f.Run("OPTIONS", "/gateway/mqttclient/reload");
  // Sent without a token. Had the filter seen it, the answer would be 401, as for the other
  // requests to this path.
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(a.body.empty());
}

namespace {
// A store whose reads fail by throwing, standing for a failure inside the
// filter.
struct ThrowingStore : redis::Commands {
  // Throws instead of returning an error in the Result, so the filter's normal error path is
  // bypassed and recovery has to answer.
  svc::Result<redis::Reply> Do(const std::vector<std::string>&) override { throw std::runtime_error("store blew up"); }
  svc::Error Close() override { return svc::Error(); }
};
}  // namespace

TEST(AuthFilter, RecoveryCatchesAFailureInside) {
  h::Server server;
  server.Use(svc::app::CORS());
  server.Use(svc::app::Recover());
  server.Use(mw::NewAuthFilter({kKey, std::make_shared<ThrowingStore>()}));
  server.SetErrorHandler(svc::restful_api::HTTPErrorHandler);
  Routes(server);
  h::Request r;
  r.method = "PUT";
  r.target = r.path = "/gateway/mqttclient/reload";
  // The token must be valid and the path not public, or the filter would answer without reading
  // the store and nothing would be thrown.
  r.headers.emplace("Authorization", HS256(R"({"id":"u"})", kKey));
  h::Context c(std::move(r));
  server.Dispatch(c);
  EXPECT_EQ(c.response().status, 400);
  // The client gets the general text; "store blew up" must not appear in the answer.
  EXPECT_EQ(c.response().body, kBadRequest);
}

TEST(AuthFilter, OverTheWire) {
  Fixture f;
  ASSERT_FALSE(f.server.Listen("127.0.0.1:0"));
  // Serve blocks until the server is closed, hence the thread. Listen has already bound the port,
  // so BoundPort can be read at once. From here on the checks are EXPECT: an ASSERT would return
  // with the thread still joinable, which ends the whole process.
  std::thread serve([&] { f.server.Serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(f.server.BoundPort());
  // Encoded slashes are decoded before the filter looks at the path.
  auto r = tw::test::Http("PUT", base + "/gateway%2Fmqttclient%2Freload");
  EXPECT_EQ(r.status, 401) << r.body;
  r = tw::test::Http("PUT", base + "/gateway/mqttclient/reload", "", {"Authorization: Bearer " + f.Token("plain")});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "passed:reload");
  // A 64 KiB header is refused by the server before any filter runs.
  r = tw::test::Http("PUT", base + "/gateway/mqttclient/reload", "",
                     {"Authorization: Bearer " + std::string(64 * 1024, 'a')});
  // The server may answer 431 or drop the connection. 0 is no HTTP status, so it stands for no
  // status received.
  EXPECT_TRUE(r.status == 431 || r.status == 0) << r.status;
  r = tw::test::Http("OPTIONS", base + "/gateway/mqttclient/reload");
  EXPECT_EQ(r.status, 204);
  // Close must come before join, because join waits for Serve to return.
  EXPECT_FALSE(f.server.Close());
  serve.join();
}
