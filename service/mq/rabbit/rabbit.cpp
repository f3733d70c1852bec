#include "service/mq/rabbit/rabbit.h"

#include <amqp.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "service/logger/logger.h"

namespace svc::mq::rabbit {

std::shared_ptr<Connection> Channel;
std::string RoutingKey = "data.";
std::string Queue;
int Prefetch = 100;
std::shared_ptr<ManagementClient> ApiClient;

namespace {

std::mutex g_channel_mu;  // guards Channel

// Which start-up step failed, for the fatal line.
enum class Stage { None, Connect, Channel };

struct OpenError {
  Stage stage = Stage::None;
  Error err;
};

OpenError OpenWith(const Settings& s) {
  if (!s.enable) return {};
  Queue = s.queue;
  RoutingKey = s.routingKey;
  Prefetch = std::clamp(s.prefetch, 1, 65535);
  // The address is assembled as a URL and read back, so user name,
  // password and virtual host travel percent-encoded and arrive intact.
  std::string url = AmqpUrl(s.username, s.password, s.host, s.port, s.vhost);
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  amqp_connection_info info;
  int rc = amqp_parse_url(buf.data(), &info);
  if (rc != AMQP_STATUS_OK) {
    return {Stage::Connect, Error(std::string("AMQP 地址无效: ") + amqp_error_string2(rc))};
  }
  ConnectOptions o;
  o.host = info.host;
  o.port = info.port;
  o.username = info.user;
  o.password = info.password;
  o.vhost = (info.vhost && *info.vhost) ? info.vhost : "/";
  auto conn = Connection::Open(o);
  if (!conn) return {Stage::Connect, conn.error()};
  std::shared_ptr<Connection> ch = conn.value();
  {
    std::lock_guard lk(g_channel_mu);
    Channel = ch;
  }
  if (Error err = ch->OpenChannel()) return {Stage::Channel, err};
  return {};
}

}  // namespace

std::shared_ptr<Connection> CurrentChannel() {
  std::lock_guard lk(g_channel_mu);
  return Channel;
}

Settings ReadSettings(const config::Store& store) {
  Settings s;
  s.enable = store.GetBool("rabbit.enable");
  s.host = store.GetString("rabbit.host");
  s.port = static_cast<int>(store.GetInt("rabbit.port"));
  s.username = store.GetString("rabbit.username");
  s.password = store.GetString("rabbit.password");
  s.vhost = store.GetString("rabbit.vhost");
  s.queue = store.GetString("rabbit.queue");
  s.routingKey = store.GetString("rabbit.routingKey");
  s.prefetch = static_cast<int>(std::clamp<int64_t>(store.GetInt("rabbit.prefetch"), 1, 65535));
  return s;
}

ApiSettings ReadApiSettings(const config::Store& store) {
  ApiSettings s;
  s.enable = store.GetBool("data.mqApiEnable");
  s.action = store.GetString("data.action");
  std::string section;
  if (s.action == "mqtt") section = "mqtt.";
  if (s.action == "rabbit") section = "rabbit.";
  if (!section.empty()) {
    s.host = store.GetString(section + "host");
    s.port = static_cast<int>(store.GetInt(section + "apiPort"));
    s.username = store.GetString(section + "username");
    s.password = store.GetString(section + "password");
  }
  return s;
}

std::string AmqpUrl(const std::string& user, const std::string& password, const std::string& host, int port,
                    const std::string& vhost) {
  return "amqp://" + ManagementClient::Segment(user) + ":" + ManagementClient::Segment(password) + "@" + host + ":" +
         std::to_string(port) + "/" + ManagementClient::Segment(vhost);
}

Error Open(const Settings& s) { return OpenWith(s).err; }

void Init() { Init(ReadSettings()); }

void Init(const Settings& s) {
  OpenError e = OpenWith(s);
  if (e.stage == Stage::Connect) logger::Fatalf("Rabbit客户端创建错误: %s", e.err.text());
  if (e.stage == Stage::Channel) logger::Fatalf("Rabbit Channel创建错误: %s", e.err.text());
}

void InitApi() { InitApi(ReadApiSettings()); }

void InitApi(const ApiSettings& s) {
  if (!s.enable) return;
  auto c = ManagementClient::New(Sprintf("http://%s:%d", s.host, s.port), s.username, s.password);
  if (!c) logger::Fatalf("Rabbit Api 客户端创建错误: %s", c.error().text());
  ApiClient = c.value();
}

void Close() {
  auto ch = CurrentChannel();
  if (ch && !ch->IsClosed()) {
    if (Error err = ch->CloseChannel()) logger::Errorf("关闭RabbitMQ channel错误 %s", err.text());
  }
  if (ch && !ch->IsClosed()) {
    if (Error err = ch->CloseConnection()) logger::Errorf("关闭RabbitMQ connect错误 %s", err.text());
  }
  // Tasks still holding the connection keep it alive; their calls fail.
  std::lock_guard lk(g_channel_mu);
  if (Channel == ch) Channel.reset();
}

}  // namespace svc::mq::rabbit
