#include "tarnwick/http/controller/controller.h"

#include "service/app/pprof.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/model/data_message.h"
#include "service/restful_api/restful_api.h"
#include "service/template/template.h"
#include "service/tools/tools.h"
#include "tarnwick/global/global.h"

namespace tarnwick::controller {

using namespace std::chrono_literals;

namespace {

// The record's client identifier, or a fresh one (logged).
std::string ClientIdOf(const model::Gateway& record) {
  if (!record.Settings.ClientID.empty()) return record.Settings.ClientID;
  std::string id = svc::tools::NewUUID();
  svc::logger::Infof(nullptr, "%s 自动生成ClientID: %s", record.Name, id);
  return id;
}

int64_t TimeoutOf(const model::Gateway& record) {
  return record.Settings.Timeout == 0 ? CTXTIMEOUT : record.Settings.Timeout;
}

}  // namespace

std::string BrokerUrl(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  if (!url.empty() && url[0] == ':') return "tcp://127.0.0.1" + url;
  return "tcp://" + url;
}

svc::Result<std::shared_ptr<svc::mqtt::Client>> initMqttClient(const std::string& url, const std::string& /*topic*/,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& clientId, int64_t timeoutSeconds) {
  svc::mqtt::Options o;
  o.url = BrokerUrl(url);
  o.client_id = clientId;
  o.username = username;
  o.password = password;
  o.keep_alive = 60s;
  o.ping_timeout = 10s;
  o.connect_timeout = std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0);
  o.auto_reconnect = true;
  o.reconnect_min = 1s;
  o.reconnect_max = 10min;
  o.on_connection_lost = [](const svc::Error& e) { svc::logger::Errorf("MQTT Lost Handler错误: %s", e.text()); };
  auto c = svc::mqtt::NewClient(std::move(o));
  if (!c) return c.error();
  std::shared_ptr<svc::mqtt::Client> client = std::move(*c);
  if (svc::Error e = client->Connect()) return e;
  return client;
}

svc::Error Send(svc::mqtt::Client& client, int64_t qos, const std::string& topic, const std::string& buf,
                std::chrono::steady_clock::time_point deadline) {
  return client.Publish(topic, buf, static_cast<int>(qos), false, deadline);
}

void Close(const std::shared_ptr<svc::mqtt::Client>& client) {
  if (!client) return;
  client->Disconnect(0ms);
  svc::logger::Infof(nullptr, "关闭mqtt client");
}

MqttClient::MqttClient(std::unique_ptr<svc::gateway::Gateway> g) : gateway(std::move(g)) {}

MqttClient::~MqttClient() {
  Stop();
  if (task_.joinable()) task_.join();
  std::lock_guard<std::mutex> lk(Mutex);
  resetLocked();
}

std::unique_ptr<MqttClient> NewMqttClient() {
  return std::make_unique<MqttClient>(svc::gateway::NewGateway(100ms, 10));
}

void MqttClient::RegisterRoute(svc::http::Group& group) {
  group.PUT("/reload", [this](svc::http::Context& c) { return reload(c); });
  group.POST("/debug", [this](svc::http::Context& c) { return debug(c); });
}

void MqttClient::Start() {
  if (task_.joinable()) return;
  task_ = std::thread([this] { loop(); });
}

void MqttClient::loop() {
  while (!life_.Cancelled()) {
    svc::Context cycle = CurrentContext();
    svc::Error e = handler(cycle);
    // The records' JSON and the set-up's scratch memory are gone by now;
    // with many records it is megabytes the process would otherwise keep.
    svc::app::ReleaseFreeMemory();
    if (e) {
      svc::logger::Errorf("启动错误:%s", e.text());
      // Tear the failed cycle down so its clients and deliveries do not run
      // beside the retry's. A reload in between has done it already.
      {
        std::lock_guard<std::mutex> lk(Mutex);
        if (Ctx == cycle) resetLocked();
      }
      if (life_.Done().WaitFor(10s)) return;
      continue;
    }
    // Wait for the cycle's end (reload) or the stop of the service.
    auto id = life_.OnCancel([cycle] { cycle.Cancel(); });
    cycle.Done().Wait();
    life_.RemoveCallback(id);
    if (life_.Cancelled()) return;
    svc::logger::Infof(nullptr, "重启");
    if (life_.Done().WaitFor(1s)) return;
  }
}

void MqttClient::Stop() {
  {
    std::lock_guard<std::mutex> lk(Mutex);
    Ctx.Cancel();
  }
  life_.Cancel();
  gateway->Stop();
}

svc::Context MqttClient::CurrentContext() {
  std::lock_guard<std::mutex> lk(Mutex);
  return Ctx;
}

void MqttClient::resetLocked() {
  for (auto& [id, data] : global::MqttClientMap) Close(data.Client);
  global::MqttClientMap = {};
  Ctx.Cancel();
  Ctx = svc::Context();
}

svc::http::Err MqttClient::reload(svc::http::Context& c) {
  {
    std::lock_guard<std::mutex> lk(Mutex);
    resetLocked();
  }
  return c.JSON(200, "{\"message\":\"重启成功\"}");
}

svc::Error MqttClient::handler(const svc::Context& ctx) {
  std::vector<model::Gateway> list;
  if (svc::Error e = gateway->FindGateway("mqttClient", list)) {
    svc::logger::Errorf("查询mqtt网关数据错误,%s", e.text());
    return e;
  }
  svc::logger::Debugf("查询mqtt网关数据,%+v", list);

  std::vector<std::string> all;
  for (const auto& record : list) {
    // A reload during set-up: the rest of this cycle's records are left to
    // the next cycle.
    if (ctx.Cancelled()) return svc::Error();
    std::vector<std::string> uids;
    for (const auto& node : record.Settings.Node) {
      if (node.Uid.empty()) return svc::Error(svc::Sprintf("节点 %s uid为空", node.ID));
      if (!svc::tools::IsContain(all, node.Uid)) all.push_back(node.Uid);
      uids.push_back(node.Uid);
    }
    gw(ctx, record, uids);
  }
  if (ctx.Cancelled()) return svc::Error();
  return gateway->ReceiveMQ(ctx, all);
}

void MqttClient::gw(const svc::Context& ctx, const model::Gateway& record, const std::vector<std::string>& uids) {
  const auto& s = record.Settings;
  std::string clientId = ClientIdOf(record);
  int64_t timeout = TimeoutOf(record);
  auto client = initMqttClient(s.Url, s.Topic, s.Username, s.Password, clientId, timeout);
  if (!client) {
    svc::logger::Errorf("%s 初始化MQTT客户端失败", record.Name);
    return;
  }
  std::shared_ptr<svc::mqtt::Client> cli = std::move(*client);
  {
    std::lock_guard<std::mutex> lk(Mutex);
    // Checked under the lock reload holds, so a client of a cancelled cycle
    // never stays connected beside the next cycle's.
    if (ctx.Cancelled()) {
      cli->Disconnect(0ms);
      return;
    }
    global::MqttClientMap[record.ID] = global::MqttClientData{cli};
  }

  bool realData = s.MessageType == "realData";
  auto send = [cli, name = record.Name, topic = s.Topic, qos = s.Qos, realData,
               wait = std::chrono::seconds(timeout > 0 ? timeout : CTXTIMEOUT)](const std::string& buf) {
    std::string to = topic;
    if (realData && to.empty()) {
      svc::model::DataMessage m;
      if (svc::Error e = svc::json::Decode(buf, m)) {
        svc::logger::Errorf("接收采集数据格式转换错误:%s", e.text());
        return;
      }
      to = "data/" + m.Uid;
    }
    // The wait for the broker is bounded so that one silent broker cannot
    // stall this record for ever.
    if (svc::Error e = Send(*cli, qos, to, buf, std::chrono::steady_clock::now() + wait)) {
      svc::logger::Errorf("%s 向服务器发送数据错误, %s", name, e.text());
      return;
    }
    svc::logger::Infof(nullptr, "%s 向服务器发送数据完成", name);
  };
  // Sends that return at once (QoS 0 with room on the connection) are made
  // right on the bus's thread.
  auto ready = [cli, qos = static_cast<int>(s.Qos)] { return !cli->PublishWaits(qos); };
  gateway->GatewayReceiveData(ctx, uids, record.Name, s.Template, s.MessageType, s.Interval, std::move(send),
                              std::move(ready));
}

svc::http::Err MqttClient::debug(svc::http::Context& c) {
  model::Gateway record;
  if (svc::Error e = svc::json::Decode(c.request().body, record)) {
    std::string msg = "解析传入的参数失败:" + e.text();
    svc::logger::Errorf("%s", msg);
    return svc::restful_api::NewHTTPError(400, "json", msg);
  }
  const auto& s = record.Settings;
  if (s.Url.empty()) return svc::restful_api::NewHTTPError(400, "", "url为空");
  std::string clientId = ClientIdOf(record);

  std::vector<svc::model::RealTimeData> test(1);
  test[0].Uid = "testUid";
  test[0].Value = 1;
  std::string payload;
  if (!s.Template.empty()) {
    auto out = svc::template_::Template(record.Name, s.Template, test);
    if (!out) {
      std::string msg = svc::Sprintf("网关 %s 启动错误: %s", record.Name, out.error().text());
      svc::logger::Errorf("%s", msg);
      return svc::restful_api::NewHTTPError(400, "", msg);
    }
    payload = std::move(*out);
  } else {
    auto out = svc::json::Encode(test);
    if (!out) return svc::restful_api::NewHTTPError(400, "", out.error().text());
    payload = std::move(*out);
  }

  int64_t timeout = TimeoutOf(record);
  auto client = initMqttClient(s.Url, s.Topic, s.Username, s.Password, clientId + "-debug", timeout);
  if (!client) {
    return svc::restful_api::NewHTTPError(
        400, "", svc::Sprintf("网关 %s 初始化MQTT客户端失败: %s", record.Name, client.error().text()));
  }
  std::shared_ptr<svc::mqtt::Client> cli = std::move(*client);
  svc::Error e = Send(*cli, s.Qos, s.Topic, payload,
                      std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : CTXTIMEOUT));
  if (e) {
    svc::logger::Errorf("%s 向服务器发送数据错误", record.Name);
    cli->Disconnect(0ms);
    return svc::restful_api::NewHTTPError(400, "", "向服务器发送数据错误:" + e.text());
  }
  svc::logger::Infof(nullptr, "%s 向服务器发送测试数据", record.Name);
  svc::http::Err answer = c.JSON(200, "{\"message\":\"向服务器发送数据成功\"}");
  cli->Disconnect(0ms);
  return answer;
}

}  // namespace tarnwick::controller
