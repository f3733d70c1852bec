// The platform API client: addressing (direct or through the reverse proxy),
// the access token, the five generic requests and the resource operations
// of the platform's core, gateway, event, warning and driver services.
//
// Every request uses a new HTTP exchange (no connection is kept). Requests
// time out after 60 s, token fetches after 30 s (both settable for tests).
//
// Thread safety: a Client may be used by any number of threads at once. Its
// lock guards the token, its expiry and the "Authorization" header; it is
// held for the token check (and a due fetch) and for copying the headers,
// never for the request itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "service/json/json.h"
#include "service/model/data_message.h"
#include "service/tools/error.h"
#include "service/traefik/traefik.h"

namespace svc::api {

// ---- records of the answers ----

// The body of a token answer. Expires / 10,000,000,000 is the token's
// validity in seconds.
struct AuthToken {
  int64_t Expires = 0;
  std::string Token;
};

struct Series {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<std::vector<json::Value>> Values;  // row i, column j
};

struct Results {
  std::vector<api::Series> Series;
};

// The answer of a data query.
struct QueryData {
  std::vector<api::Results> Results;
};

inline auto JsonFields(const AuthToken*) {
  return std::make_tuple(json::F("Expires", "expires", &AuthToken::Expires),
                         json::F("Token", "token", &AuthToken::Token));
}
inline auto JsonFields(const Series*) {
  return std::make_tuple(json::F("Name", "name", &Series::Name), json::F("Columns", "columns", &Series::Columns),
                         json::F("Values", "values", &Series::Values));
}
inline auto JsonFields(const Results*) { return std::make_tuple(json::F("Series", "series", &Results::Series)); }
inline auto JsonFields(const QueryData*) {
  return std::make_tuple(json::F("Results", "results", &QueryData::Results));
}

template <json::Record T>
void GoFormat(std::string& out, const T& v, bool plus) {
  json::Print(out, v, plus);
}

// ---- URLs ----

// A parsed URL. String() puts "/" between host and path and percent-encodes
// what may not stand in a path ("/" stays).
struct Url {
  std::string Scheme;
  std::string Host;      // authority: host:port or [v6]:port
  std::string Path;      // without the leading "/"
  std::string RawQuery;  // already encoded, without "?"

  std::string String() const;
  // The URL without its query string (for log lines: the query may hold
  // credentials).
  std::string Redacted() const;
};

// Form-encodes the parameters sorted by key: key=value joined by "&";
// A-Z a-z 0-9 - _ . ~ stay, a space is "+", other bytes %XX.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

// ---- what is sent and where answers go ----

// A value to send: nothing, text, or any value the JSON binding can write.
// As a body, text goes out unchanged and nothing sends no body; as a query,
// text is written as a JSON string and nothing as null. The value is
// referenced, not copied: a Data lives only for the call it is passed to.
class Data {
 public:
  Data() = default;
  Data(std::nullptr_t) {}                                  // NOLINT: implicit by design
  Data(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}  // NOLINT
  Data(const char* text) : Data(std::string(text ? text : "")) {}        // NOLINT
  template <class T>
    requires(std::is_same_v<T, json::Value> ||
             (!std::is_convertible_v<const T&, std::string> && !std::is_same_v<T, Data>))
  Data(const T& value)  // NOLINT: implicit by design
      : kind_(Kind::kValue), value_(&value), enc_([](std::string& out, const void* p) {
          return json::EncodeTo(out, *static_cast<const T*>(p));
        }) {}

  bool empty() const { return kind_ == Kind::kNone; }
  // The request body; nullopt for nothing.
  Result<std::optional<std::string>> Body() const;
  // The JSON text for a query parameter.
  Result<std::string> QueryJson() const;

 private:
  enum class Kind { kNone, kText, kValue };
  Kind kind_ = Kind::kNone;
  std::string text_;
  const void* value_ = nullptr;
  Error (*enc_)(std::string&, const void*) = nullptr;
};

// The caller's output object into which a JSON answer is decoded; fields
// whose keys the answer lacks keep what they held. A default Holder drops
// the answer.
class Holder {
 public:
  Holder() = default;
  Holder(std::nullptr_t) {}  // NOLINT: implicit by design
  template <class T>
    requires(!std::is_const_v<T> && !std::is_same_v<T, Holder>)
  Holder(T& target)  // NOLINT: implicit by design
      : target_(&target), dec_([](std::string_view body, void* p) {
          return json::Decode(body, *static_cast<T*>(p));
        }) {}

  Error Decode(std::string_view body) const { return dec_ ? dec_(body, target_) : Error(); }

 private:
  void* target_ = nullptr;
  Error (*dec_)(std::string_view, void*) = nullptr;
};

// ---- the client ----

class Client {
 public:
  virtual ~Client() = default;

  virtual Error ChangeCommand(const std::string& id, Data data, Holder result) = 0;
  virtual Error DelEventById(const std::string& id, Holder result) = 0;
  virtual Error DelExtById(const std::string& table, const std::string& id, Holder result) = 0;
  virtual Error DelGatewayById(const std::string& id, Holder result) = 0;
  virtual Error DelHandlerById(const std::string& id, Holder result) = 0;
  virtual Error DelLogById(const std::string& id, Holder result) = 0;
  virtual Error DelModelById(const std::string& id, Holder result) = 0;
  virtual Error DelNodeById(const std::string& id, Holder result) = 0;
  virtual Error DelSettingById(const std::string& id, Holder result) = 0;
  virtual Error DelTableById(const std::string& id, Holder result) = 0;
  virtual Error DelUserById(const std::string& id, Holder result) = 0;
  virtual Error DelWarnById(const std::string& id, bool archive, Holder result) = 0;
  virtual Error Delete(const Url& url, Holder result) = 0;
  // The driver's configuration as the raw answer body; never sends a token.
  virtual Result<std::string> DriverConfig(const std::string& driverId, const std::string& serviceId) = 0;
  virtual Error FindEventById(const std::string& id, Holder result) = 0;
  virtual Error FindEventQuery(Data query, Holder result) = 0;
  virtual Error FindExtById(const std::string& table, const std::string& id, Holder result) = 0;
  virtual Error FindExtQuery(const std::string& table, Data query, Holder result) = 0;
  virtual Error FindGatewayById(const std::string& id, Holder result) = 0;
  virtual Error FindGatewayByType(const std::string& typeName, Holder result) = 0;
  virtual Error FindGatewayQuery(Data query, Holder result) = 0;
  virtual Error FindHandlerById(const std::string& id, Holder result) = 0;
  virtual Error FindHandlerQuery(Data query, Holder result) = 0;
  virtual Error FindLogById(const std::string& id, Holder result) = 0;
  virtual Error FindLogQuery(Data query, Holder result) = 0;
  virtual Error FindModelById(const std::string& id, Holder result) = 0;
  virtual Error FindModelQuery(Data query, Holder result) = 0;
  virtual Error FindNodeById(const std::string& id, Holder result) = 0;
  virtual Error FindNodeQuery(Data query, Holder result) = 0;
  virtual Error FindSettingById(const std::string& id, Holder result) = 0;
  virtual Error FindSettingQuery(Data query, Holder result) = 0;
  virtual Error FindTableById(const std::string& id, Holder result) = 0;
  virtual Error FindTableQuery(Data query, Holder result) = 0;
  virtual Error FindTagsById(const std::string& id, Holder result) = 0;
  virtual Error FindUserById(const std::string& id, Holder result) = 0;
  virtual Error FindUserQuery(Data query, Holder result) = 0;
  virtual Error FindWarnById(const std::string& id, bool archive, Holder result) = 0;
  virtual Error FindWarnQuery(bool archive, Data query, Holder result) = 0;
  virtual Error Get(const Url& url, Holder result) = 0;
  virtual Result<std::vector<model::RealTimeData>> GetLatest(Data query) = 0;
  // nullopt (and no error) when the answer was JSON null.
  virtual Result<std::optional<QueryData>> GetQuery(Data query) = 0;
  virtual Error Patch(const Url& url, Data data, Holder result) = 0;
  virtual Error Post(const Url& url, Data data, Holder result) = 0;
  virtual Result<std::vector<model::RealTimeData>> PostLatest(Data query) = 0;
  virtual Result<std::optional<QueryData>> PostQuery(Data query) = 0;
  virtual Error Put(const Url& url, Data data, Holder result) = 0;
  virtual Error ReplaceEventById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceExtById(const std::string& table, const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceGatewayById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceHandlerById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceLogById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceModelById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceNodeById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceSettingById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceTableById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceUserById(const std::string& id, Data data, Holder result) = 0;
  virtual Error ReplaceWarnById(const std::string& id, bool archive, Data data, Holder result) = 0;
  virtual Error SaveEvent(Data data, Holder result) = 0;
  virtual Error SaveExt(const std::string& table, Data data, Holder result) = 0;
  virtual Error SaveGateway(Data data, Holder result) = 0;
  virtual Error SaveHandler(Data data, Holder result) = 0;
  virtual Error SaveLog(Data data, Holder result) = 0;
  virtual Error SaveManyExt(const std::string& table, Data data, Holder result) = 0;
  virtual Error SaveModel(Data data, Holder result) = 0;
  virtual Error SaveNode(Data data, Holder result) = 0;
  virtual Error SaveSetting(Data data, Holder result) = 0;
  virtual Error SaveTable(Data data, Holder result) = 0;
  virtual Error SaveUser(Data data, Holder result) = 0;
  virtual Error SaveWarn(Data data, bool archive, Holder result) = 0;
  virtual Error UpdateEventById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateExtById(const std::string& table, const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateGatewayById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateHandlerById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateLogById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateModelById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateNodeById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateSettingById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateTableById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateUserById(const std::string& id, Data data, Holder result) = 0;
  virtual Error UpdateWarnById(const std::string& id, bool archive, Data data, Holder result) = 0;
};

// Direct-mode addresses (host:port) of the platform's services.
struct Addresses {
  std::string core = "core:9000";
  std::string gateway = "gateway:9000";
  std::string event = "event:9000";
  std::string warning = "warning:9000";
  std::string driver = "driver:9000";
};

// Everything a client is built from.
struct ClientOptions {
  traefik::Options proxy;
  Addresses direct;
  // Current time in whole seconds since the Unix epoch.
  std::function<int64_t()> now;
  std::chrono::milliseconds requestTimeout{60000};
  std::chrono::milliseconds tokenTimeout{30000};
};

// A client from the proxy settings as they stand (traefik::Current()) and
// the direct addresses of the settings api.core, api.gateway, api.event,
// api.warning and api.driver.
std::shared_ptr<Client> NewClient();
// A client from explicit options (no settings read). Performs no I/O.
std::shared_ptr<Client> NewClient(ClientOptions options);

}  // namespace svc::api
