#include "service/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include <sys/mman.h>
#include <unistd.h>

#include "service/logger/logger.h"
#include "tarnwick/model/gateway.h"
#include "tests/api/stand_in.h"

namespace {

using svc::Error;
using svc::api::Client;
using svc::api::ClientOptions;
using svc::api::Data;
using svc::api::Url;
using svc::api::testing::Journal;
using svc::api::testing::Recorded;
using svc::api::testing::Reply;
using svc::api::testing::StandIn;
using Value = svc::json::Value;

// null decodes into every holder.
Reply Ok(const Recorded&) { return Reply{200, "application/json", "null"}; }

// The five platform services, each its own stand-in, for direct mode.
struct Platform {
  Journal journal;
  // All five record into the one journal under their own names, so a request sent to the wrong
  // service still shows up, with the wrong server name, instead of going unnoticed.
  StandIn core{"core", journal, Ok}, gateway{"gateway", journal, Ok}, event{"event", journal, Ok},
      warning{"warning", journal, Ok}, driver{"driver", journal, Ok};

  // Leaves proxy.Enable at its default and fills in the direct addresses instead. Key and secret
  // can still be given, which lets a test show that having them does not by itself cause a token
  // request.
  std::shared_ptr<Client> Direct(std::string appKey = "", std::string appSecret = "") {
    ClientOptions o;
    o.proxy.Host = "127.0.0.1";
    o.proxy.Port = 1;  // never used in direct mode
    o.proxy.AppKey = std::move(appKey);
    o.proxy.AppSecret = std::move(appSecret);
    o.direct = {core.address(), gateway.address(), event.address(), warning.address(), driver.address()};
    return svc::api::NewClient(o);
  }
};

// A proxy stand-in with a settable clock; the token answer is chosen by
// the test.
struct Proxy {
  Journal journal;
  // Seconds, moved by hand, so expiry can be tested without sleeping. Atomic because the client
  // may read it from several request threads.
  std::atomic<int64_t> now{1'700'000'000};
  // The default answer gives a validity of 60 s, as 600,000,000,000 / 10^10 = 60. A test may
  // replace this function after the client is built, but only while no request is running, since
  // nothing guards the assignment against the server calling it.
  std::function<Reply(const Recorded&)> token = [](const Recorded&) {
    return Reply{200, "application/json", R"({"token":"tk1","expires":600000000000})"};
  };
  std::function<Reply(const Recorded&)> other = Ok;
  // Looks up token or other anew for each request, which is why replacing them later takes effect.
  // It comes last among the members so that it is built after the functions it calls and is gone
  // before they are destroyed. rfind with position 0 is a prefix test, so the query after the
  // token path does not matter.
  StandIn server{"proxy", journal, [this](const Recorded& r) {
                   return r.target.rfind("/core/auth/token", 0) == 0 ? token(r) : other(r);
                 }};

  // The client's clock captures this Proxy, so the Proxy must outlive the client; the tests
  // declare it first. The space in the key and the & in the secret are there to exercise query
  // encoding: they must arrive as key+1 and s3cr%26t. A short tokenTimeout keeps the case of a
  // token server that does not answer quick.
  std::shared_ptr<Client> Make(std::chrono::milliseconds tokenTimeout = std::chrono::seconds(30)) {
    ClientOptions o;
    o.proxy.Host = "127.0.0.1";
    o.proxy.Port = server.port();
    o.proxy.Enable = true;
    o.proxy.AppKey = "key 1";
    o.proxy.AppSecret = "s3cr&t";
    o.now = [this] { return now.load(); };
    o.tokenTimeout = tokenTimeout;
    return svc::api::NewClient(o);
  }
};

// Captures the process log for one test.
class LogCapture {
 public:
  // Sends the log to an anonymous in-memory file, so nothing has to be removed from disk
  // afterwards. The logger's output is process-wide, so two captures must not overlap. Debug level
  // keeps lower-level lines from being filtered out before a test can look for them.
  LogCapture() : fd_(memfd_create("log", 0)) {
    svc::logger::SetLevel(svc::logger::Level::Debug);
    svc::logger::SetOutputFd(fd_);
  }
  // The logger is pointed back at stderr before the descriptor is closed; in the other order a
  // late log line could go to a closed descriptor, or to another file that had been given the same
  // number.
  ~LogCapture() {
    svc::logger::SetOutputFd(STDERR_FILENO);
    close(fd_);
  }
  // Reads with pread and its own offset, which leaves the file position alone. With plain reads
  // and a rewind, the next log line could land in the wrong place, because writing uses that same
  // position. The end of the file and a read error both stop the loop and return what was read so
  // far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

// This value, its compact JSON text and its encoded query form must change together: { " : }
// become %7B %22 %3A %7D. A single key keeps the expected text independent of key order.
const Value kData = Value{{"a", 1}};
constexpr const char* kDataJson = R"({"a":1})";
constexpr const char* kQuery = "query=%7B%22a%22%3A1%7D";

// One row per member: what it sends, where, with which method and body.
TEST(ClientMembers, DirectModeRequestTable) {
  Platform p;
  auto c = p.Direct("key", "secret");
  Value out;
  // The call is wrapped in a function returning Error so that members of different shapes fit one
  // table; those returning a result object are reduced to their error().
  struct Row {
    const char* name;
    std::function<Error(Client&)> call;
    const char* server;
    const char* method;
    std::string target;
    std::string body;
  };
  const std::string d = kDataJson;
  const std::string q = kQuery;
  // Builds the full address for the five generic verbs, which take a Url instead of choosing a
  // service themselves. The path has no leading slash, yet the target must arrive with one: "x/y"
  // becomes /x/y.
  auto g = [&](const char* path) { return Url{"http", p.gateway.address(), path, ""}; };
  const std::vector<Row> rows = {
      {"Get", [&](Client& k) { return k.Get(g("x/y"), out); }, "gateway", "GET", "/x/y", ""},
      {"Delete", [&](Client& k) { return k.Delete(g("x"), out); }, "gateway", "DELETE", "/x", ""},
      {"Post", [&](Client& k) { return k.Post(g("x"), kData, out); }, "gateway", "POST", "/x", d},
      {"Put", [&](Client& k) { return k.Put(g("x"), kData, out); }, "gateway", "PUT", "/x", d},
      {"Patch", [&](Client& k) { return k.Patch(g("x"), kData, out); }, "gateway", "PATCH", "/x", d},
      {"FindGatewayQuery", [&](Client& k) { return k.FindGatewayQuery(kData, out); }, "gateway", "GET", "/gateway/gateway?" + q, ""},
      {"FindGatewayById", [&](Client& k) { return k.FindGatewayById("7", out); }, "gateway", "GET", "/gateway/gateway/7", ""},
      {"FindGatewayByType", [&](Client& k) { return k.FindGatewayByType("mqttClient", out); }, "gateway", "GET", "/gateway/gateway/type/mqttClient", ""},
      {"SaveGateway", [&](Client& k) { return k.SaveGateway(kData, out); }, "gateway", "POST", "/gateway/gateway", d},
      {"DelGatewayById", [&](Client& k) { return k.DelGatewayById("7", out); }, "gateway", "DELETE", "/gateway/gateway/7", ""},
      {"UpdateGatewayById", [&](Client& k) { return k.UpdateGatewayById("7", kData, out); }, "gateway", "PATCH", "/gateway/gateway/7", d},
      {"ReplaceGatewayById", [&](Client& k) { return k.ReplaceGatewayById("7", kData, out); }, "gateway", "PUT", "/gateway/gateway/7", d},
      {"FindEventQuery", [&](Client& k) { return k.FindEventQuery(kData, out); }, "event", "GET", "/event/event?" + q, ""},
      {"FindEventById", [&](Client& k) { return k.FindEventById("7", out); }, "event", "GET", "/event/event/7", ""},
      {"SaveEvent", [&](Client& k) { return k.SaveEvent(kData, out); }, "event", "POST", "/event/event", d},
      {"DelEventById", [&](Client& k) { return k.DelEventById("7", out); }, "event", "DELETE", "/event/event/7", ""},
      {"UpdateEventById", [&](Client& k) { return k.UpdateEventById("7", kData, out); }, "event", "PATCH", "/event/event/7", d},
      {"ReplaceEventById", [&](Client& k) { return k.ReplaceEventById("7", kData, out); }, "event", "PUT", "/event/event/7", d},
      {"FindHandlerQuery", [&](Client& k) { return k.FindHandlerQuery(kData, out); }, "event", "GET", "/event/eventHandler?" + q, ""},
      {"FindHandlerById", [&](Client& k) { return k.FindHandlerById("7", out); }, "event", "GET", "/event/eventHandler/7", ""},
      {"SaveHandler", [&](Client& k) { return k.SaveHandler(kData, out); }, "event", "POST", "/event/eventHandler", d},
      {"DelHandlerById", [&](Client& k) { return k.DelHandlerById("7", out); }, "event", "DELETE", "/event/eventHandler/7", ""},
      {"UpdateHandlerById", [&](Client& k) { return k.UpdateHandlerById("7", kData, out); }, "event", "PATCH", "/event/eventHandler/7", d},
      {"ReplaceHandlerById", [&](Client& k) { return k.ReplaceHandlerById("7", kData, out); }, "event", "PUT", "/event/eventHandler/7", d},
      {"FindModelQuery", [&](Client& k) { return k.FindModelQuery(kData, out); }, "core", "GET", "/core/model?" + q, ""},
      {"FindModelById", [&](Client& k) { return k.FindModelById("7", out); }, "core", "GET", "/core/model/7", ""},
      {"SaveModel", [&](Client& k) { return k.SaveModel(kData, out); }, "core", "POST", "/core/model", d},
      {"DelModelById", [&](Client& k) { return k.DelModelById("7", out); }, "core", "DELETE", "/core/model/7", ""},
      {"UpdateModelById", [&](Client& k) { return k.UpdateModelById("7", kData, out); }, "core", "PATCH", "/core/model/7", d},
      {"ReplaceModelById", [&](Client& k) { return k.ReplaceModelById("7", kData, out); }, "core", "PUT", "/core/model/7", d},
      {"FindNodeQuery", [&](Client& k) { return k.FindNodeQuery(kData, out); }, "core", "GET", "/core/node?" + q, ""},
      {"FindNodeById", [&](Client& k) { return k.FindNodeById("7", out); }, "core", "GET", "/core/node/7", ""},
      {"FindTagsById", [&](Client& k) { return k.FindTagsById("7", out); }, "core", "GET", "/core/node/tag/7", ""},
      {"SaveNode", [&](Client& k) { return k.SaveNode(kData, out); }, "core", "POST", "/core/node", d},
      {"DelNodeById", [&](Client& k) { return k.DelNodeById("7", out); }, "core", "DELETE", "/core/node/7", ""},
      {"UpdateNodeById", [&](Client& k) { return k.UpdateNodeById("7", kData, out); }, "core", "PATCH", "/core/node/7", d},
      {"ReplaceNodeById", [&](Client& k) { return k.ReplaceNodeById("7", kData, out); }, "core", "PUT", "/core/node/7", d},
      {"FindSettingQuery", [&](Client& k) { return k.FindSettingQuery(kData, out); }, "core", "GET", "/core/setting?" + q, ""},
      {"FindSettingById", [&](Client& k) { return k.FindSettingById("7", out); }, "core", "GET", "/core/setting/7", ""},
      {"SaveSetting", [&](Client& k) { return k.SaveSetting(kData, out); }, "core", "POST", "/core/setting", d},
      {"DelSettingById", [&](Client& k) { return k.DelSettingById("7", out); }, "core", "DELETE", "/core/setting/7", ""},
      {"UpdateSettingById", [&](Client& k) { return k.UpdateSettingById("7", kData, out); }, "core", "PATCH", "/core/setting/7", d},
      {"ReplaceSettingById", [&](Client& k) { return k.ReplaceSettingById("7", kData, out); }, "core", "PUT", "/core/setting/7", d},
      {"FindTableQuery", [&](Client& k) { return k.FindTableQuery(kData, out); }, "core", "GET", "/core/table?" + q, ""},
      {"FindTableById", [&](Client& k) { return k.FindTableById("7", out); }, "core", "GET", "/core/table/7", ""},
      {"SaveTable", [&](Client& k) { return k.SaveTable(kData, out); }, "core", "POST", "/core/table", d},
      {"DelTableById", [&](Client& k) { return k.DelTableById("7", out); }, "core", "DELETE", "/core/table/7", ""},
      {"UpdateTableById", [&](Client& k) { return k.UpdateTableById("7", kData, out); }, "core", "PATCH", "/core/table/7", d},
      {"ReplaceTableById", [&](Client& k) { return k.ReplaceTableById("7", kData, out); }, "core", "PUT", "/core/table/7", d},
      {"FindUserQuery", [&](Client& k) { return k.FindUserQuery(kData, out); }, "core", "GET", "/core/user?" + q, ""},
      {"FindUserById", [&](Client& k) { return k.FindUserById("7", out); }, "core", "GET", "/core/user/7", ""},
      {"SaveUser", [&](Client& k) { return k.SaveUser(kData, out); }, "core", "POST", "/core/user", d},
      {"DelUserById", [&](Client& k) { return k.DelUserById("7", out); }, "core", "DELETE", "/core/user/7", ""},
      {"UpdateUserById", [&](Client& k) { return k.UpdateUserById("7", kData, out); }, "core", "PATCH", "/core/user/7", d},
      {"ReplaceUserById", [&](Client& k) { return k.ReplaceUserById("7", kData, out); }, "core", "PUT", "/core/user/7", d},
      {"FindLogQuery", [&](Client& k) { return k.FindLogQuery(kData, out); }, "core", "GET", "/core/log?" + q, ""},
      {"FindLogById", [&](Client& k) { return k.FindLogById("7", out); }, "core", "GET", "/core/log/7", ""},
      {"SaveLog", [&](Client& k) { return k.SaveLog(kData, out); }, "core", "POST", "/core/log", d},
      {"DelLogById", [&](Client& k) { return k.DelLogById("7", out); }, "core", "DELETE", "/core/log/7", ""},
      {"UpdateLogById", [&](Client& k) { return k.UpdateLogById("7", kData, out); }, "core", "PATCH", "/core/log/7", d},
      {"ReplaceLogById", [&](Client& k) { return k.ReplaceLogById("7", kData, out); }, "core", "PUT", "/core/log/7", d},
      {"FindExtQuery", [&](Client& k) { return k.FindExtQuery("t1", kData, out); }, "core", "GET", "/core/ext/t1?" + q, ""},
      {"FindExtById", [&](Client& k) { return k.FindExtById("t1", "42", out); }, "core", "GET", "/core/ext/t1/42", ""},
      {"SaveExt", [&](Client& k) { return k.SaveExt("t1", kData, out); }, "core", "POST", "/core/ext/t1", d},
      {"SaveManyExt", [&](Client& k) { return k.SaveManyExt("t1", kData, out); }, "core", "POST", "/core/ext/t1/many", d},
      {"DelExtById", [&](Client& k) { return k.DelExtById("t1", "42", out); }, "core", "DELETE", "/core/ext/t1/42", ""},
      {"UpdateExtById", [&](Client& k) { return k.UpdateExtById("t1", "42", kData, out); }, "core", "PATCH", "/core/ext/t1/42", d},
      {"ReplaceExtById", [&](Client& k) { return k.ReplaceExtById("t1", "42", kData, out); }, "core", "PUT", "/core/ext/t1/42", d},
      {"FindWarnQuery", [&](Client& k) { return k.FindWarnQuery(false, kData, out); }, "warning", "GET", "/warning/warning?archive=false&" + q, ""},
      {"FindWarnById", [&](Client& k) { return k.FindWarnById("7", false, out); }, "warning", "GET", "/warning/warning/7?archive=false", ""},
      {"SaveWarn", [&](Client& k) { return k.SaveWarn(kData, true, out); }, "warning", "POST", "/warning/warning?archive=true", d},
      {"DelWarnById", [&](Client& k) { return k.DelWarnById("7", true, out); }, "warning", "DELETE", "/warning/warning/7?archive=true", ""},
      {"UpdateWarnById", [&](Client& k) { return k.UpdateWarnById("7", true, kData, out); }, "warning", "PATCH", "/warning/warning/7?archive=true", d},
      {"ReplaceWarnById", [&](Client& k) { return k.ReplaceWarnById("7", false, kData, out); }, "warning", "PUT", "/warning/warning/7?archive=false", d},
      {"GetLatest", [&](Client& k) { return k.GetLatest(kData).error(); }, "core", "GET", "/core/data/latest?" + q, ""},
      {"PostLatest", [&](Client& k) { return k.PostLatest(kData).error(); }, "core", "POST", "/core/data/latest", d},
      {"GetQuery", [&](Client& k) { return k.GetQuery(kData).error(); }, "core", "GET", "/core/data/query?" + q, ""},
      {"PostQuery", [&](Client& k) { return k.PostQuery(kData).error(); }, "core", "POST", "/core/data/query", d},
      {"ChangeCommand", [&](Client& k) { return k.ChangeCommand("d1", kData, out); }, "driver", "POST", "/driver/driver/d1/command", d},
      {"DriverConfig", [&](Client& k) { return k.DriverConfig("d1", "s1").error(); }, "driver", "GET", "/driver/driver/d1/s1/config", ""},
  };
  // Must be raised or lowered with the table, so that a row lost in an edit is noticed.
  EXPECT_EQ(rows.size(), 80u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Error err = row.call(*c);
    EXPECT_FALSE(err) << err.text();
    // Draining the journal for each row is what makes the count of one below meaningful: it proves
    // that the call sent a single request, with no token fetch beside it.
    auto got = p.journal.Take();
    // An ASSERT rather than an EXPECT, because got[0] would be out of range if nothing had been
    // sent.
    ASSERT_EQ(got.size(), 1u);
    const Recorded& r = got[0];
    EXPECT_EQ(r.server, row.server);
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, row.target);
    EXPECT_EQ(r.body, row.body);
    // Expected on GET and DELETE too, although those carry no body.
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("request-type"), "service");
    EXPECT_EQ(r.Header("accept"), "application/json");
    EXPECT_FALSE(r.Has("authorization"));
  }
}

TEST(ClientMembers, QueryAndPathEncoding) {
  Platform p;
  auto c = p.Direct();
  Value out;
  struct Row {
    std::function<Error(Client&)> call;
    std::string target;
  };
  const Row rows[] = {
      {[&](Client& k) { return k.FindGatewayQuery(Data(), out); }, "/gateway/gateway?query=null"},
      {[&](Client& k) { return k.FindGatewayQuery("abc", out); }, "/gateway/gateway?query=%22abc%22"},
      {[&](Client& k) { return k.FindGatewayQuery(Value("a b<é"), out); },
       "/gateway/gateway?query=%22a+b%5Cu003c%C3%A9%22"},
      {[&](Client& k) { return k.FindWarnQuery(true, Value{{"z", "~-_."}}, out); },
       "/warning/warning?archive=true&query=%7B%22z%22%3A%22~-_.%22%7D"},
      {[&](Client& k) { return k.FindGatewayById("", out); }, "/gateway/gateway/"},
      {[&](Client& k) { return k.FindGatewayById("a b/c?d#e%f:@é", out); },
       "/gateway/gateway/a%20b/c%3Fd%23e%25f:@%C3%A9"},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(row.call(*c));
    auto got = p.journal.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, row.target);
  }
  // Text bodies go out unchanged, as they are.
  ASSERT_FALSE(c->SaveGateway(std::string("not json <&>"), out));
  // A string given as a body is sent raw, in contrast to the query row above where "abc" is turned
  // into a quoted JSON string.
  EXPECT_EQ(p.journal.Take().at(0).body, "not json <&>");
}

TEST(ClientMembers, UnencodableQueryIsRefusedBeforeSending) {
  Proxy proxy;
  auto c = proxy.Make();
  Value out;
  // JSON has no way to write NaN, so this value cannot be encoded and the failure arises in the
  // client itself, without any server being involved.
  const Value nan = Value{{"x", std::nan("")}};
  EXPECT_TRUE(c->FindNodeQuery(nan, out));
  EXPECT_FALSE(c->GetLatest(nan).ok());
  EXPECT_FALSE(c->GetQuery(nan).ok());
  EXPECT_TRUE(proxy.journal.Take().empty());  // not even a token request
  // The POST forms find out while sending, after the token check.
  EXPECT_FALSE(c->PostLatest(nan).ok());
  auto got = proxy.journal.Take();
  // One entry, the token fetch, shows that the POST went no further than encoding its body.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target.rfind("/core/auth/token", 0), 0u);
}

// Follows one client through a token's life. The clock starts at T and the first token expires at
// T+60, so it serves up to T+55 and is replaced at T+56. The second token has no usable lifetime
// and is fetched anew for each request.
TEST(ClientToken, ProxyModeFetchesReusesAndRenews) {
  Proxy proxy;
  auto c = proxy.Make();
  std::vector<tarnwick::model::Gateway> list;
  proxy.other = [](const Recorded&) { return Reply{200, "application/json", R"([{"id":"g1"}])"}; };

  ASSERT_FALSE(c->FindGatewayByType("mqttClient", list));
  auto got = proxy.journal.Take();
  // The token request comes first in the journal and the real request second; the indexes below
  // rely on that order.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/core/auth/token?appkey=key+1&appsecret=s3cr%26t");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  // The token request differs from ordinary ones: it carries neither the request-type header nor
  // an authorization header, not even an empty one.
  EXPECT_FALSE(got[0].Has("request-type"));
  EXPECT_FALSE(got[0].Has("authorization"));
  EXPECT_EQ(got[1].target, "/gateway/gateway/type/mqttClient");
  EXPECT_EQ(got[1].Header("authorization"), "tk1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "g1");

  // 600,000,000,000 gives 60 s; the token serves while now <= expiry - 5.
  proxy.now += 55;
  // Exactly on the edge: 55 <= 60 - 5 still holds, so only the real request is recorded.
  ASSERT_FALSE(c->FindGatewayByType("mqttClient", list));
  got = proxy.journal.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("authorization"), "tk1");

  // The content type now has a charset parameter, which must not stop the answer from being read
  // as a token.
  proxy.token = [](const Recorded&) {
    return Reply{200, "application/json; charset=utf-8", R"({"token":"tk2","expires":9999999999})"};
  };
  // One second past the edge, 56 > 55, so the next call has to renew.
  proxy.now += 1;
  ASSERT_FALSE(c->FindGatewayByType("mqttClient", list));
  got = proxy.journal.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Header("authorization"), "tk2");

  // Below 10^10 the validity is 0 s: every request fetches first.
  for (int i = 0; i < 2; ++i) {
    // The clock does not move here. With a validity of 9,999,999,999 / 10^10 = 0 s the expiry
    // equals now, and now <= now - 5 is false, so both rounds record a fetch and a request.
    ASSERT_FALSE(c->FindGatewayByType("mqttClient", list));
    EXPECT_EQ(proxy.journal.Take().size(), 2u);
  }
}

TEST(ClientToken, DirectModeNeverSendsAToken) {
  Platform p;
  auto c = p.Direct("key", "secret");
  std::vector<tarnwick::model::Gateway> list;
  // Two calls, so that a token fetched late, on a second request, would be seen as well.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(c->FindGatewayByType("mqttClient", list));
  for (const auto& r : p.journal.Take()) {
    EXPECT_EQ(r.server, "gateway");
    EXPECT_EQ(r.target, "/gateway/gateway/type/mqttClient");
    EXPECT_FALSE(r.Has("authorization"));
  }
}

// A failed token fetch must not fail the caller's request. Each case breaks the fetch in another
// way, by a dropped connection, a time-out, a refusal or a malformed answer, and then checks the
// log line, the header sent and that the secret stays out of the log.
TEST(ClientToken, FailedFetchesAreLoggedWithoutTheSecretAndTheRequestStillGoes) {
  struct Case {
    const char* name;
    Reply token;
    const char* log;
  };
  const Case cases[] = {
      {"connection dropped", Reply{.close = true}, "level=error msg=\"token查询错误:Get \\\"http://127.0.0.1:"},
      {"never answers", Reply{.hang = true}, "level=error msg=\"token查询错误:Get \\\"http://127.0.0.1:"},
      {"refused", Reply{401, "text/plain", "  denied \n"}, "level=warning msg=\"token查询错误,状态:401,信息:denied\""},
      {"not a token", Reply{200, "application/json", R"({"token":5})"},
       "level=error msg=\"token查询错误:json: cannot unmarshal number 5 into field token of type string\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the proxy and the client, so it is destroyed after them and still receives
    // whatever they log while shutting down.
    LogCapture log;
    Proxy proxy;
    proxy.token = [&](const Recorded&) { return c.token; };
    // Bounds the case that never answers: each of its two calls waits about 300 ms for the token
    // instead of the default 30 s.
    auto client = proxy.Make(std::chrono::milliseconds(300));
    Value out;
    ASSERT_FALSE(client->FindNodeById("n1", out));
    ASSERT_FALSE(client->FindNodeById("n1", out));
    auto got = proxy.journal.Take();
    // Each request fetches again, then goes out with an empty token.
    ASSERT_EQ(got.size(), 4u);
    // The journal alternates token, request, token, request, so the real requests sit at 1 and 3.
    for (int i : {1, 3}) {
      EXPECT_EQ(got[i].target, "/core/node/n1");
      // Checked apart from the value, because the header must be present but empty, and the
      // comparison with "" alone might not tell that from a missing header.
      EXPECT_TRUE(got[i].Has("authorization"));
      EXPECT_EQ(got[i].Header("authorization"), "");
    }
    std::string text = log.Text();
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
    // Only the start of the secret is searched for, since it is the same in the raw form s3cr&t
    // and the encoded form s3cr%26t; a search for the whole secret would miss one of them.
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("appsecret"), std::string::npos) << text;
  }
}

TEST(ClientToken, FailedRenewalKeepsTheOldToken) {
  Proxy proxy;
  auto c = proxy.Make();
  Value out;
  ASSERT_FALSE(c->FindNodeById("n1", out));
  proxy.token = [](const Recorded&) { return Reply{503, "text/html", "<html>down</html>"}; };
  // Well past the 55 s for which the first token serves, so the next request tries to renew and
  // gets the 503.
  proxy.now += 100;
  ASSERT_FALSE(c->FindNodeById("n1", out));
  auto got = proxy.journal.Take();
  ASSERT_EQ(got.size(), 4u);
  // Entry 3 is the request after the failed renewal. It carries the expired tk1, unlike a client
  // that never had a token, which sends an empty header.
  EXPECT_EQ(got[3].Header("authorization"), "tk1");
}

// Fixes how status, content type and body together decide the returned error and what the caller's
// holder contains afterwards.
TEST(ClientAnswers, StatusAndContentTable) {
  // A null error means that only the "json: " prefix is checked, and a null holder that its
  // content after a failed decode is left open.
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    const char* error;   // when !ok
    const char* holder;  // the holder's JSON afterwards
  };
  // Some pairs show the limits. An empty body is fine with 204 but a decoding error with 200. A
  // 206 fills the holder and still returns its trimmed body as the error. A 200 that is not JSON
  // succeeds without touching the holder. Media types match without regard to case and include the
  // +json suffix, and the key "ID" fills the field named id.
  const Case cases[] = {
      {"204 leaves the holder", {204, "application/json", ""}, true, "", "kept"},
      {"201 fills it", {201, "application/json", R"({"id":"new"})"}, true, "", "new"},
      {"206 fills it and fails", {206, "application/json", R"( {"id":"part"} )"}, false, R"({"id":"part"})", "part"},
      {"404 empty body", {404, "", ""}, false, "", "kept"},
      {"500 html page", {500, "text/html", "\n<html><body>Internal error</body></html>\n"}, false,
       "<html><body>Internal error</body></html>", "kept"},
      {"200 not json", {200, "text/plain", "hello"}, true, "", "kept"},
      {"problem+json", {200, "application/problem+json; charset=utf-8", R"({"ID":"folded"})"}, true, "", "folded"},
      {"text/json", {200, "Text/JSON", R"({"id":"tj"})"}, true, "", "tj"},
      {"wrong shape", {200, "application/json", R"([{"id":"x"}])"}, false,
       "json: cannot unmarshal array into value of type object", "kept"},
      {"wrong kind", {200, "application/json", R"({"settings":{"qos":"1"}})"}, false,
       "json: cannot unmarshal string into field settings.qos of type int64", nullptr},
      {"truncated", {200, "application/json", R"({"id":"x)"}, false, nullptr, nullptr},
      {"empty json 200", {200, "application/json", ""}, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    StandIn gw("gateway", journal, [&](const Recorded&) { return c.reply; });
    ClientOptions o;
    o.direct.gateway = gw.address();
    auto client = svc::api::NewClient(o);
    tarnwick::model::Gateway holder;
    // A known value beforehand lets the table tell an untouched holder from one that was cleared
    // or filled.
    holder.ID = "kept";
    Error err = client->FindGatewayById("g", holder);
    EXPECT_EQ(!err, c.ok) << err.text();
    if (!c.ok && c.error) {
      EXPECT_EQ(err.text(), c.error);
    }
    if (!c.ok && !c.error) {
      EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
    }
    if (c.holder) {
      EXPECT_EQ(holder.ID, c.holder);
    }
  }
}

// Covers the two ways to get no answer at all: a server that accepts and stays silent until
// requestTimeout ends the call, and a port where nobody listens.
TEST(ClientAnswers, ExchangeFailuresAndTimeOut) {
  Journal journal;
  StandIn gw("gateway", journal, [](const Recorded&) { return Reply{.hang = true}; });
  ClientOptions o;
  o.direct.gateway = gw.address();
  o.requestTimeout = std::chrono::milliseconds(300);
  auto client = svc::api::NewClient(o);
  // Starts with one element so that a list cleared before the failure would be noticed.
  std::vector<tarnwick::model::Gateway> list{tarnwick::model::Gateway{}};
  Error err = client->FindGatewayByType("mqttClient", list);
  ASSERT_TRUE(err);
  // Only the method and address at the start are compared; the cause that follows the colon is
  // left open.
  EXPECT_EQ(err.text().rfind("Get \"http://" + gw.address() + "/gateway/gateway/type/mqttClient\": ", 0), 0u)
      << err.text();
  EXPECT_EQ(list.size(), 1u);  // untouched

  // Nothing listens on a port that was just released.
  uint16_t port;
  {
    Journal j;
    StandIn gone("gone", j, Ok);
    port = gone.port();
  }
  o.direct.gateway = "127.0.0.1:" + std::to_string(port);
  err = svc::api::NewClient(o)->FindGatewayByType("mqttClient", list);
  EXPECT_TRUE(err);
}

TEST(ClientData, LatestQueryAndDriverConfig) {
  Platform p;
  std::string answer;
  int status = 200;
  // One server plays both core and driver. It captures answer and status by reference, so each
  // step sets them before its call; both are declared earlier and therefore outlive the server.
  StandIn core("core", p.journal, [&](const Recorded&) { return Reply{status, "application/json", answer}; });
  ClientOptions o;
  o.direct.core = core.address();
  o.direct.driver = core.address();
  auto c = svc::api::NewClient(o);

  answer = R"([{"tagId":"t","uid":"u","time":5,"value":1}])";
  auto latest = c->GetLatest(kData);
  ASSERT_TRUE(latest.ok()) << latest.error().text();
  ASSERT_EQ(latest->size(), 1u);
  // The answer holds the integer 1, but numbers have to reach the caller as floating point,
  // whatever their spelling in the JSON.
  EXPECT_TRUE((*latest)[0].Value.is_number_float());
  answer = "[]";
  latest = c->PostLatest(kData);
  ASSERT_TRUE(latest.ok());
  EXPECT_TRUE(latest->empty());

  answer = R"({"results":[{"series":[{"name":"s","columns":["time","v","w"],"values":[[1,"x",null]]}]}]})";
  auto q = c->GetQuery(kData);
  ASSERT_TRUE(q.ok()) << q.error().text();
  // The result has two layers: ok() tells whether the call worked, has_value() whether the answer
  // held anything. A null answer, tested further down, is a success without a value.
  ASSERT_TRUE(q->has_value());
  const auto& row = (*q)->Results.at(0).Series.at(0).Values.at(0);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_TRUE(row[0].is_number_float());
  EXPECT_EQ(row[1], "x");
  EXPECT_TRUE(row[2].is_null());
  answer = "null";
  q = c->PostQuery(kData);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->has_value());
  answer = " boom ";
  status = 500;
  q = c->GetQuery(kData);
  ASSERT_FALSE(q.ok());
  // For an error status the body becomes the error text, with the surrounding spaces removed.
  EXPECT_EQ(q.error().text(), "boom");

  status = 200;
  // Uneven spacing and unsorted keys are deliberate: they would not survive parsing and printing
  // again, so the equality below proves that the configuration is handed over as received.
  answer = R"({"b": 1, "a" : [2]})";
  auto cfg = c->DriverConfig("d1", "s1");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(*cfg, answer);
  // DriverConfig counts 204 as a failure, whereas the members that fill a holder accept it. The
  // text is built from the status and the body, which is empty here, so nothing follows the last
  // colon.
  status = 204;
  answer = "";
  cfg = c->DriverConfig("d1", "s1");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text(), "请求状态:204,响应:");
}

TEST(ClientToken, DriverConfigSendsNoTokenInProxyMode) {
  Proxy proxy;
  auto c = proxy.Make();
  Value out;
  ASSERT_FALSE(c->FindNodeById("n", out));  // holds tk1 now
  // Discards the token fetch and the first request, so the count below covers DriverConfig alone.
  proxy.journal.Take();
  ASSERT_TRUE(c->DriverConfig("d1", "s1").ok());
  auto got = proxy.journal.Take();
  // A single entry shows that no token was fetched, and the missing header that the one already
  // held was not used either.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/driver/driver/d1/s1/config");
  EXPECT_FALSE(got[0].Has("authorization"));
  EXPECT_EQ(got[0].Header("request-type"), "service");
}

TEST(ClientToken, ProxyOnIpv6Loopback) {
  Journal journal;
  std::unique_ptr<StandIn> v6;
  try {
    v6 = std::make_unique<StandIn>("proxy", journal, Ok, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ClientOptions o;
  o.proxy.Host = "::1";
  o.proxy.Port = v6->port();
  o.proxy.Enable = true;
  Value out;
  ASSERT_FALSE(svc::api::NewClient(o)->FindNodeById("n", out));
  auto got = journal.Take();
  // The token fetch is answered with null here, yet the real request still follows it.
  ASSERT_EQ(got.size(), 2u);
  // An IPv6 address needs brackets in the Host header, because its own colons could not otherwise
  // be told from the one before the port.
  EXPECT_EQ(got[1].Header("host"), "[::1]:" + std::to_string(v6->port()));
}

}  // namespace

namespace {

// Concurrent first requests wait for one token fetch under the client's
// lock instead of each fetching their own.
TEST(ClientToken, ConcurrentRequestsShareOneFetch) {
  Proxy proxy;
  auto c = proxy.Make();
  std::vector<std::thread> threads;
  // Threads only count their failures, and the check is made once after the join. The counter is
  // atomic because all eight may raise it at the same time.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Value out;
      if (c->FindNodeById("n", out)) ++failures;
    });
  }
  // Joining before the journal is read guarantees that all requests are recorded, and keeps the
  // locals captured by reference alive for as long as the threads use them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = proxy.journal.Take();
  // Eight requests plus one fetch. The clock stands still, so the token cannot expire in between
  // and a second fetch could only come from a race.
  ASSERT_EQ(got.size(), 9u);
  int fetches = 0;
  for (const auto& r : got) {
    if (r.target.rfind("/core/auth/token", 0) == 0) {
      ++fetches;
    } else {
      EXPECT_EQ(r.Header("authorization"), "tk1");
    }
  }
  EXPECT_EQ(fetches, 1);
}

}  // namespace
