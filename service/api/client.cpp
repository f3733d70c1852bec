/*
 * Turns calls on the platform's resources into HTTP requests and decodes the JSON replies. A call
 * builds a Url for one of five services and passes through send, which renews the token when the
 * proxy is on, copies the common headers, writes the body and fills the caller's Holder.
 * DriverConfig and the token fetch skip send and call Exchange, the single way out to curl,
 * themselves. The token, its expiry and the common headers are shared between threads under one
 * mutex. It is released before an ordinary request goes out but held during a token fetch.
 */
#include "service/curl/exchange.h"
#include "service/api/client.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <map>


#include "service/logger/logger.h"

namespace svc::api {

namespace {

// ---- encoding helpers ----

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Takes unsigned char because std::isalnum is undefined for negative values, which plain char may
// give for UTF-8 bytes.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void FormEscape(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal plus sign takes the branch below and becomes %2B, so the two stay distinct.
      out.push_back('+');
    } else {
      // Works byte by byte: "&" (0x26) gives %26, and a two-byte UTF-8 character gives two
      // escapes.
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
}

// Path bytes that stay as they are: unreserved plus the sub-delimiters a
// path may carry literally ("?" and "#" would start a query or fragment).
bool PathKeeps(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    // The slash stays, so one string can hold a path of several segments. The percent sign is not
    // listed and gets escaped.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The result is a view into the argument and must not outlive it; callers that keep the text copy
// it into a std::string.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// application/json, text/json, */x+json, */json-x, with or without parameters.
bool IsJsonMediaType(std::string_view ct) {
  // Without a semicolon find gives npos and substr takes the whole text. "Application/JSON;
  // charset=utf-8" ends up as "application/json" after lowering.
  std::string t(TrimSpace(ct.substr(0, ct.find(';'))));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  auto slash = t.find('/');
  if (slash == std::string::npos) return false;
  // Both views point into t, so t must not change from here on.
  std::string_view type(t.data(), slash);
  std::string_view sub(t.data() + slash + 1, t.size() - slash - 1);
  // Other top-level types are refused whatever their suffix: model/gltf+json does not pass.
  if (type != "application" && type != "text") return false;
  // The size checks demand something beside the affix: "problem+json" passes, a bare "+json" does
  // not.
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json") ||
         (sub.size() > 5 && sub.substr(0, 5) == "json-");
}

// ---- one HTTP exchange ----

using Response = curl::Response;
using Headers = std::map<std::string, std::string>;

// Go-style operation name of a method: "Get", "Post", ...
std::string OpName(std::string_view method) {
  // The first letter is kept as given, so the method must come in capitals: "PATCH" gives "Patch".
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Sends one request, following redirects. shown_url is the URL text used in
// error texts (it may leave out a query that holds credentials).
Result<Response> Exchange(std::string_view method, const std::string& url, const std::string& shown_url,
                          const Headers& headers, const std::optional<std::string>& body,
                          std::chrono::milliseconds timeout) {
  auto fail = [&](std::string_view why) {
    return Error(OpName(method) + " \"" + shown_url + "\": " + std::string(why));
  };
  curl::Request req;
  req.method = std::string(method);
  req.url = url;
  req.body = body;
  req.timeout = timeout;
  req.follow_redirects = true;
  for (const auto& [k, v] : headers) {
    // A line break in a header value would let it forge further headers.
    if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n:") != std::string::npos) {
      // One bad header refuses the whole request before anything is sent. The colon is barred from
      // names because it would end the name early.
      return fail("invalid header field value for key " + k);
    }
    // "Key;" is how libcurl sends a header with an empty value.
    req.headers.push_back(v.empty() ? k + ";" : k + ": " + v);
  }
  req.headers.push_back("Accept: application/json");
  // A name with nothing after the colon makes libcurl drop its own header. This avoids the pause
  // for "100 Continue" that libcurl may add before larger bodies.
  req.headers.push_back("Expect:");
  auto resp = curl::Exchange(req);
  if (!resp) return fail(resp.error().text());
  // The status is not judged here; send, DriverConfig and findToken each apply their own rule.
  return resp;
}

// ---- the client ----

enum class Service { kCore, kGateway, kEvent, kWarning, kDriver };

std::string Authority(const traefik::Options& o) {
  std::string port = std::to_string(o.Port);
  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port:
  // "::1" with port 80 gives "[::1]:80". The host must come without brackets.
  if (o.Host.find(':') != std::string::npos) return "[" + o.Host + "]:" + port;
  return o.Host + ":" + port;
}

std::string ArchiveText(bool archive) { return archive ? "true" : "false"; }

// Can be shared between threads: what changes after construction is guarded by mu_, and the
// remaining members are const and read without a lock.
class client final : public Client {
 public:
  // The caller may supply the clock; without one it is std::time, in seconds. The token's expiry
  // is kept on the same scale.
  explicit client(ClientOptions o)
      : protocol_(o.proxy.Proto),
        host_(Authority(o.proxy)),
        ak_(o.proxy.AppKey),
        sk_(o.proxy.AppSecret),
        isTraefik_(o.proxy.Enable),
        direct_(std::move(o.direct)),
        now_(o.now ? std::move(o.now) : [] { return static_cast<int64_t>(std::time(nullptr)); }),
        requestTimeout_(o.requestTimeout),
        tokenTimeout_(o.tokenTimeout) {
    // These go out with each request made by send; checkToken adds "Authorization" beside them.
    headers_["Content-Type"] = "application/json";
    headers_["Request-Type"] = "service";
  }

  // mu_ is not recursive, and send takes it too. A thread must call Unlock before it makes a
  // request.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // ---- generic requests ----

  Error Get(const Url& url, Holder result) override { return send("GET", url, Data(), result); }
  Error Delete(const Url& url, Holder result) override { return send("DELETE", url, Data(), result); }
  Error Post(const Url& url, Data data, Holder result) override { return send("POST", url, data, result); }
  Error Put(const Url& url, Data data, Holder result) override { return send("PUT", url, data, result); }
  Error Patch(const Url& url, Data data, Holder result) override { return send("PATCH", url, data, result); }

  // ---- gateway records ----

  Error FindGatewayByType(const std::string& typeName, Holder result) override {
    // Names and ids are joined in unescaped; Url::String escapes the path later, so callers must
    // not do it themselves.
    return Get(url(Service::kGateway, "gateway/gateway/type/" + typeName), result);
  }

// Defines six methods per resource; Update sends PATCH and Replace sends PUT. The collection must
// be a string literal, since it is joined to "/" by literal concatenation. The parameter svc hides
// the namespace of that name, so the body cannot write svc::.
#define SVC_API_RESOURCE(Word, svc, collection)                                                      \
  Error Find##Word##Query(Data query, Holder result) override {                                      \
    return findQuery(svc, collection, {}, query, result);                                            \
  }                                                                                                  \
  Error Find##Word##ById(const std::string& id, Holder result) override {                            \
    return Get(url(svc, collection "/" + id), result);                                               \
  }                                                                                                  \
  Error Save##Word(Data data, Holder result) override { return Post(url(svc, collection), data, result); } \
  Error Del##Word##ById(const std::string& id, Holder result) override {                             \
    return Delete(url(svc, collection "/" + id), result);                                            \
  }                                                                                                  \
  Error Update##Word##ById(const std::string& id, Data data, Holder result) override {               \
    return Patch(url(svc, collection "/" + id), data, result);                                       \
  }                                                                                                  \
  Error Replace##Word##ById(const std::string& id, Data data, Holder result) override {              \
    return Put(url(svc, collection "/" + id), data, result);                                         \
  }

  // Word goes into the method names and the collection into the path: FindNodeById("42") sends GET
  // to core/node/42.
  SVC_API_RESOURCE(Gateway, Service::kGateway, "gateway/gateway")
  SVC_API_RESOURCE(Event, Service::kEvent, "event/event")
  SVC_API_RESOURCE(Handler, Service::kEvent, "event/eventHandler")
  SVC_API_RESOURCE(Model, Service::kCore, "core/model")
  SVC_API_RESOURCE(Node, Service::kCore, "core/node")
  SVC_API_RESOURCE(Setting, Service::kCore, "core/setting")
  SVC_API_RESOURCE(Table, Service::kCore, "core/table")
  SVC_API_RESOURCE(User, Service::kCore, "core/user")
  SVC_API_RESOURCE(Log, Service::kCore, "core/log")
#undef SVC_API_RESOURCE

  Error FindTagsById(const std::string& id, Holder result) override {
    return Get(url(Service::kCore, "core/node/tag/" + id), result);
  }

  // ---- extension tables ----

  Error FindExtQuery(const std::string& table, Data query, Holder result) override {
    return findQuery(Service::kCore, "core/ext/" + table, {}, query, result);
  }
  Error SaveExt(const std::string& table, Data data, Holder result) override {
    return Post(url(Service::kCore, "core/ext/" + table), data, result);
  }
  Error SaveManyExt(const std::string& table, Data data, Holder result) override {
    return Post(url(Service::kCore, "core/ext/" + table + "/many"), data, result);
  }
  Error FindExtById(const std::string& table, const std::string& id, Holder result) override {
    return Get(url(Service::kCore, "core/ext/" + table + "/" + id), result);
  }
  Error DelExtById(const std::string& table, const std::string& id, Holder result) override {
    return Delete(url(Service::kCore, "core/ext/" + table + "/" + id), result);
  }
  Error UpdateExtById(const std::string& table, const std::string& id, Data data, Holder result) override {
    return Patch(url(Service::kCore, "core/ext/" + table + "/" + id), data, result);
  }
  Error ReplaceExtById(const std::string& table, const std::string& id, Data data, Holder result) override {
    return Put(url(Service::kCore, "core/ext/" + table + "/" + id), data, result);
  }

  // ---- alerts ----

  Error FindWarnQuery(bool archive, Data query, Holder result) override {
    // Passes archive as an extra parameter rather than through warnUrl, because the query has to
    // be encoded together with it.
    return findQuery(Service::kWarning, "warning/warning", {{"archive", ArchiveText(archive)}}, query, result);
  }
  Error FindWarnById(const std::string& id, bool archive, Holder result) override {
    return Get(warnUrl("/" + id, archive), result);
  }
  Error SaveWarn(Data data, bool archive, Holder result) override { return Post(warnUrl("", archive), data, result); }
  Error DelWarnById(const std::string& id, bool archive, Holder result) override {
    return Delete(warnUrl("/" + id, archive), result);
  }
  Error UpdateWarnById(const std::string& id, bool archive, Data data, Holder result) override {
    return Patch(warnUrl("/" + id, archive), data, result);
  }
  Error ReplaceWarnById(const std::string& id, bool archive, Data data, Holder result) override {
    return Put(warnUrl("/" + id, archive), data, result);
  }

  // ---- data and drivers ----

  Result<std::vector<model::RealTimeData>> GetLatest(Data query) override {
    auto q = queryUrl(Service::kCore, "core/data/latest", {}, query);
    // A query that cannot be written ends the call before any request.
    if (!q.ok()) return q.error();
    std::vector<model::RealTimeData> list;
    // Decoding is skipped for a 204 or a reply that is not JSON, so such a success returns an
    // empty list.
    if (Error e = Get(*q, list)) return e;
    return list;
  }
  Result<std::vector<model::RealTimeData>> PostLatest(Data query) override {
    std::vector<model::RealTimeData> list;
    // Here the query travels as the request body, not as a URL parameter as in GetLatest.
    if (Error e = Post(url(Service::kCore, "core/data/latest"), query, list)) return e;
    return list;
  }
  Result<std::optional<QueryData>> GetQuery(Data query) override {
    auto q = queryUrl(Service::kCore, "core/data/query", {}, query);
    if (!q.ok()) return q.error();
    // Starts out holding an empty QueryData, so a success without JSON returns that and not an
    // empty optional.
    std::optional<QueryData> data = QueryData{};
    if (Error e = Get(*q, data)) return e;
    return data;
  }
  Result<std::optional<QueryData>> PostQuery(Data query) override {
    std::optional<QueryData> data = QueryData{};
    if (Error e = Post(url(Service::kCore, "core/data/query"), query, data)) return e;
    return data;
  }
  Error ChangeCommand(const std::string& id, Data data, Holder result) override {
    return Post(url(Service::kDriver, "driver/driver/" + id + "/command"), data, result);
  }

  // Returns the body as received, whatever its content type. It builds its own headers and does
  // not go through send, so neither the token nor headers_ takes part.
  Result<std::string> DriverConfig(const std::string& driverId, const std::string& serviceId) override {
    Url u = url(Service::kDriver, "driver/driver/" + driverId + "/" + serviceId + "/config");
    Headers headers{{"Content-Type", "application/json"}, {"Request-Type", "service"}};
    std::string text = u.String();
    auto resp = Exchange("GET", text, text, headers, std::nullopt, requestTimeout_);
    if (!resp.ok()) return resp.error();
    // Stricter than send: any status but 200 is an error carrying the code and the trimmed body.
    if (resp->status != 200) {
      return Error(Sprintf("请求状态:%d,响应:%s", resp->status, std::string(TrimSpace(resp->body))));
    }
    return std::move(resp->body);
  }

 private:
  const std::string& authority(Service s) const {
    // Behind the proxy the services share one address and differ by the first path segment; in
    // direct mode each has its own.
    if (isTraefik_) return host_;
    switch (s) {
      case Service::kCore: return direct_.core;
      case Service::kGateway: return direct_.gateway;
      case Service::kEvent: return direct_.event;
      case Service::kWarning: return direct_.warning;
      case Service::kDriver: return direct_.driver;
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return direct_.core;
  }

  Url url(Service s, std::string path, std::string rawQuery = {}) const {
    // The path goes in raw and the query already encoded, as Url::String expects them.
    return Url{protocol_, authority(s), std::move(path), std::move(rawQuery)};
  }

  Url warnUrl(const std::string& suffix, bool archive) const {
    // warnUrl("/7", true) gives the path warning/warning/7 and the query archive=true.
    return url(Service::kWarning, "warning/warning" + suffix, EncodeQuery({{"archive", ArchiveText(archive)}}));
  }

  // The URL of a query operation: the query written as JSON into the
  // parameter "query", beside the extra parameters. Nothing is sent when the
  // query cannot be written.
  Result<Url> queryUrl(Service s, std::string path, std::vector<std::pair<std::string, std::string>> params,
                       const Data& query) const {
    auto text = query.QueryJson();
    if (!text.ok()) return text.error();
    // The JSON becomes one escaped value: {"a":1} is sent as query=%7B%22a%22%3A1%7D.
    params.emplace_back("query", std::move(*text));
    return url(s, std::move(path), EncodeQuery(std::move(params)));
  }

  Error findQuery(Service s, std::string path, std::vector<std::pair<std::string, std::string>> params,
                  const Data& query, Holder result) {
    auto u = queryUrl(s, std::move(path), std::move(params), query);
    if (!u.ok()) return u.error();
    return Get(*u, result);
  }

  Error send(std::string_view method, const Url& u, const Data& data, Holder result) {
    // Must come before the headers are copied, because it writes "Authorization" into headers_. It
    // also has to stay outside the lock below, since it takes mu_ itself.
    if (isTraefik_) checkToken();
    Headers headers;
    {
      // Copying under the lock lets requests run side by side while another thread replaces the
      // token.
      std::lock_guard<std::mutex> lock(mu_);
      headers = headers_;
    }
    auto body = data.Body();
    // A body that cannot be encoded stops the call here, though a token may already have been
    // fetched.
    if (!body.ok()) return body.error();
    std::string text = u.String();
    auto resp = Exchange(method, text, text, headers, *body, requestTimeout_);
    if (!resp.ok()) return resp.error();
    long st = resp->status;
    // A 204 has no body to decode. Other types are skipped, which leaves result as the caller set
    // it.
    if (st >= 200 && st <= 299 && st != 204 && IsJsonMediaType(resp->content_type)) {
      if (Error e = result.Decode(resp->body)) return e;
    }
    if (st >= 200 && st <= 204) return Error();
    // Outside 200 to 204 the server's own text, trimmed, becomes the error.
    return Error(std::string(TrimSpace(resp->body)));
  }

  // Fetches a token when the held one is due; sets "Authorization" to the
  // token held afterwards (the old or empty one when the fetch failed).
  void checkToken() {
    // Held during the fetch too: threads that arrive meanwhile wait, then find the new expiry and
    // do not fetch again.
    std::lock_guard<std::mutex> lock(mu_);
    // Renews a little early: with expires_ at 1000 a fetch starts once the clock reads 996. After
    // a failed fetch expires_ is unchanged, so the next request tries again.
    if (now_() > expires_ - 5) {
      findToken();
      headers_["Authorization"] = Token_;
    }
  }

  // Called with mu_ held.
  void findToken() {
    // Goes to the proxy's address directly, since send calls checkToken only when the proxy is
    // enabled.
    Url u{protocol_, host_, "core/auth/token", EncodeQuery({{"appkey", ak_}, {"appsecret", sk_}})};
    Headers headers{{"Content-Type", "application/json"}};
    // The query carries the secret: error texts show the URL without it.
    auto resp = Exchange("GET", u.String(), u.Redacted(), headers, std::nullopt, tokenTimeout_);
    if (!resp.ok()) {
      logger::Errorf("token查询错误:%s", resp.error().text());
      // Failures are logged, not returned; the request that needed the token still goes out with
      // whatever token is held.
      return;
    }
    AuthToken token;
    long st = resp->status;
    if (st >= 200 && st <= 299 && st != 204 && IsJsonMediaType(resp->content_type)) {
      if (Error e = json::Decode(resp->body, token)) {
        logger::Errorf("token查询错误:%s", e.text());
        return;
      }
    }
    // Checked after decoding, so another 2xx reply may fill the local token but never replaces the
    // held one.
    if (st != 200) {
      logger::Warnf("token查询错误,状态:%d,信息:%s", st, std::string(TrimSpace(resp->body)));
      return;
    }
    Token_ = token.Token;
    // Counted from the reply's arrival, with whole-number division: an Expires of
    // 72,000,000,000,000 adds 7200 to the clock value. Anything below 10,000,000,000 adds nothing,
    // so the next request fetches again.
    expires_ = now_() + token.Expires / 10000000000LL;
  }

  std::mutex mu_;  // guards Token_, expires_ and headers_
  const std::string protocol_;
  const std::string host_;
  const std::string ak_;
  const std::string sk_;
  std::string Token_;
  // Zero lies far behind the clock, so the first request through the proxy fetches a token.
  int64_t expires_ = 0;
  const bool isTraefik_;
  Headers headers_;
  // Read only when isTraefik_ is false; otherwise host_ serves each request.
  const Addresses direct_;
  const std::function<int64_t()> now_;
  const std::chrono::milliseconds requestTimeout_;
  // Also bounds how long a token fetch keeps mu_, and so how long other requests wait for it.
  const std::chrono::milliseconds tokenTimeout_;
};

}  // namespace

std::string Url::String() const {
  std::string out = Scheme + "://" + Host;
  // Paths may come with or without the leading slash; an empty path adds none.
  if (!Path.empty() && Path.front() != '/') out.push_back('/');
  for (unsigned char c : Path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // The percent sign is escaped as well, so Path must be raw text: "a%20b" would go out as
      // "a%2520b".
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  // Appended unchanged, so RawQuery must already be encoded, as EncodeQuery returns it.
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string Url::Redacted() const {
  // Works on a copy, so the Url that is sent keeps its query.
  Url u = *this;
  u.RawQuery.clear();
  return u.String();
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Sorting by name makes the text independent of the order the caller used: query then archive
  // comes out as archive=...&query=.... The stable sort keeps repeated names in their given order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    // Only the first pair finds out empty, since even an empty name and value add "=".
    if (!out.empty()) out.push_back('&');
    FormEscape(out, k);
    out.push_back('=');
    FormEscape(out, v);
  }
  return out;
}

Result<std::optional<std::string>> Data::Body() const {
  switch (kind_) {
    // No value means the request has no body, which differs from kText with an empty string: that
    // is a body of zero length.
    case Kind::kNone: return std::optional<std::string>();
    case Kind::kText: return std::optional<std::string>(text_);
    case Kind::kValue: break;
  }
  std::string out;
  // On failure the partly written text is dropped and only the error is returned.
  if (Error e = enc_(out, value_)) return e;
  return std::optional<std::string>(std::move(out));
}

Result<std::string> Data::QueryJson() const {
  std::string out;
  switch (kind_) {
    // Unlike Body, this must yield valid JSON for each kind: no data becomes null, and text is
    // quoted as a JSON string instead of passed through.
    case Kind::kNone: return std::string("null");
    case Kind::kText: json::AppendString(out, text_); return out;
    case Kind::kValue: break;
  }
  if (Error e = enc_(out, value_)) return e;
  return out;
}

// The class is local to this file, so callers reach it through the Client interface.
std::shared_ptr<Client> NewClient(ClientOptions options) { return std::make_shared<client>(std::move(options)); }

}  // namespace svc::api
