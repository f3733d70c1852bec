#include "tarnwick/http/controller/controller.h"

#include <algorithm>
#include <optional>
#include <set>

#include "service/app/pprof.h"
#include "service/config/config.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/model/data_message.h"
#include "service/restful_api/restful_api.h"
#include "service/template/bus/bus.h"
#include "service/tools/tools.h"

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

// A record's time-out bounds its connect and the wait for an
// acknowledgement: 0 gives 30 s; out of 1..300 s it is clamped (a huge value
// would overflow the clocks and hold a record for ever).
constexpr int64_t kMaxTimeout = 300;
int64_t TimeoutOf(const model::Gateway& record) {
  int64_t t = record.Settings.Timeout;
  if (t == 0) return CTXTIMEOUT;
  if (t < 1 || t > kMaxTimeout) {
    int64_t c = t < 1 ? CTXTIMEOUT : kMaxTimeout;
    svc::logger::Warnf("网关 %s 超时时间 %d 无效, 使用 %d 秒", record.Name, t, c);
    return c;
  }
  return t;
}

// Interval of an interval record: at least 1 s, at most a day.
constexpr int64_t kMaxInterval = 86400;
int64_t IntervalOf(const model::Gateway& record) {
  int64_t i = record.Settings.Interval;
  if (i > kMaxInterval) {
    svc::logger::Warnf("网关 %s 发送间隔 %d 无效, 使用 %d 秒", record.Name, i, kMaxInterval);
    return kMaxInterval;
  }
  return i < 1 ? 1 : i;
}

// The record's node uids in order (a node listed twice stays twice), or
// the reason the record cannot be served: a uid that is empty or holds an
// MQTT wildcard or a level separator would subscribe other nodes' data; a
// publish topic with a wildcard is refused by every broker.
svc::Result<std::vector<std::string>> CheckRecord(const model::Gateway& record) {
  std::vector<std::string> uids;
  for (const auto& node : record.Settings.Node) {
    if (node.Uid.empty()) return svc::Error(svc::Sprintf("节点 %s uid为空", node.ID));
    if (node.Uid.find_first_of("#+/") != std::string::npos) {
      return svc::Error(svc::Sprintf("网关 %s 节点 %s uid无效: %s", record.Name, node.ID, node.Uid));
    }
    uids.push_back(node.Uid);
  }
  if (record.Settings.Topic.find_first_of("#+") != std::string::npos) {
    return svc::Error(svc::Sprintf("网关 %s 主题无效: %s", record.Name, record.Settings.Topic));
  }
  return uids;
}

// What makes two listings of a record the same record: every field,
// the password included (json encoding leaves nothing out).
std::string Fingerprint(const model::Gateway& record) {
  auto out = svc::json::Encode(record);
  return (out ? *out : std::string()) + '\n' + record.Settings.Password;
}

svc::mqtt::Options ClientOptions(const std::string& url, const std::string& username, const std::string& password,
                                 const std::string& clientId, int64_t timeoutSeconds) {
  svc::mqtt::Options o;
  o.url = BrokerUrl(url);
  o.client_id = clientId;
  o.username = username;
  o.password = password;
  o.keep_alive = 60s;
  o.ping_timeout = 10s;
  o.connect_timeout = std::chrono::seconds(std::clamp<int64_t>(timeoutSeconds, 1, kMaxTimeout));
  o.auto_reconnect = true;
  o.reconnect_min = 1s;
  o.reconnect_max = 10min;
  o.on_connection_lost = [](const svc::Error& e) { svc::logger::Errorf("MQTT Lost Handler错误: %s", e.text()); };
  return o;
}

int64_t Setting(const char* key, int64_t lo, int64_t hi) {
  int64_t v = svc::config::GetInt(key);
  if (v < lo || v > hi) {
    int64_t c = std::clamp(v, lo, hi);
    svc::logger::Warnf("设置 %s = %d 超出范围 %d..%d, 使用 %d", key, v, lo, hi, c);
    return c;
  }
  return v;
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
  auto c = svc::mqtt::NewClient(ClientOptions(url, username, password, clientId, timeoutSeconds));
  if (!c) return c.error();
  std::shared_ptr<svc::mqtt::Client> client = std::move(*c);
  if (svc::Error e = client->Connect()) return e;
  return client;
}

svc::Error Send(svc::mqtt::Client& client, int64_t qos, const std::string& topic, const std::string& buf,
                std::chrono::steady_clock::time_point deadline) {
  auto result = std::make_shared<std::promise<svc::Error>>();
  auto done = result->get_future();
  client.PublishAsync(topic, buf, static_cast<int>(qos), false,
                      [result](const svc::Error& e, bool) { result->set_value(e); });
  if (done.wait_until(deadline) != std::future_status::ready) return svc::Error("MQTT 发布超时");
  return done.get();
}

void Close(const std::shared_ptr<svc::mqtt::Client>& client) {
  if (!client) return;
  client->Disconnect(0ms);
  svc::logger::Infof(nullptr, "关闭mqtt client");
}

MqttClient::Settings MqttClient::ReadSettings() {
  Settings s;
  s.limits.max_messages = static_cast<size_t>(Setting("forward.queueMessages", 1, 10000000));
  s.limits.max_bytes = static_cast<size_t>(Setting("forward.queueBytes", 1024, int64_t{1} << 32));
  s.limits.max_age = std::chrono::seconds(Setting("forward.queueAge", 1, 86400));
  s.limits.window = static_cast<size_t>(Setting("forward.inflight", 1, 65535));
  s.stop_drain = std::chrono::seconds(Setting("forward.stopDrain", 0, 300));
  s.debug_calls = static_cast<int>(Setting("forward.debugCalls", 1, 64));
  return s;
}

MqttClient::MqttClient(std::unique_ptr<svc::gateway::Gateway> g) : gateway(std::move(g)), settings_(ReadSettings()) {}

MqttClient::~MqttClient() { Stop(); }

std::unique_ptr<MqttClient> NewMqttClient() {
  svc::gateway::EngineOptions o;
  int64_t workers = svc::config::GetInt("forward.workers");
  o.workers = workers == 0 ? 0 : static_cast<unsigned>(Setting("forward.workers", 1, 256));
  // Plain JSON costs little and never waits: such records may run on the
  // clients' io thread, without a thread hand-over per message.
  if (svc::config::GetBool("forward.plainOnIo")) o.io = svc::mqtt::SharedIoContext();
  return std::make_unique<MqttClient>(svc::gateway::NewGateway(100ms, 10, o));
}

void MqttClient::RegisterRoute(svc::http::Group& group) {
  group.PUT("/reload", [this](svc::http::Context& c) { return reload(c); });
  group.POST("/debug", [this](svc::http::Context& c) { return debug(c); });
  group.GET("/status", [this](svc::http::Context& c) { return c.JSON(200, StatusJSON()); });
  group.GET("/metrics", [this](svc::http::Context& c) {
    return c.Blob(200, "text/plain; version=0.0.4; charset=utf-8", Metrics());
  });
  group.POST("/preview", [this](svc::http::Context& c) { return preview(c); });
  group.GET("/status.html", [](svc::http::Context& c) {
    return c.Blob(200, "text/html; charset=utf-8", std::string_view(kStatusPage, kStatusPage_size));
  });
  group.GET("/health", [this](svc::http::Context& c) {
    std::string why = Unhealthy();
    if (why.empty()) return c.JSON(200, "{\"status\":\"ok\"}");
    std::string body = "{\"status\":\"unavailable\",\"reason\":";
    svc::http::AppendJSONString(body, why);
    return c.JSON(503, body + "}");
  });
}

void MqttClient::Start() {
  if (task_.joinable()) return;
  task_ = std::thread([this] { loop(); });
}

void MqttClient::loop() {
  while (!life_.Cancelled()) {
    svc::Context cycle = CurrentContext();
    svc::Error e = handler(cycle);
    {
      std::lock_guard<std::mutex> lk(cycle_mu_);
      cycle_.done = true;
      cycle_.error = e ? e.text() : std::string();
      cycle_.at = std::chrono::system_clock::now();
    }
    // The records' JSON and the set-up's scratch memory are gone by now;
    // with many records it is megabytes the process would otherwise keep.
    svc::app::ReleaseFreeMemory();
    if (e) {
      svc::logger::Errorf("启动错误:%s", e.text());
      // What was set up stays; a reload meanwhile starts the retry at once.
      auto id = life_.OnCancel([cycle] { cycle.Cancel(); });
      cycle.Done().WaitFor(10s);
      life_.RemoveCallback(id);
      if (life_.Cancelled()) return;
      continue;
    }
    // Wait for the cycle's end (reload) or the stop of the service.
    auto id = life_.OnCancel([cycle] { cycle.Cancel(); });
    cycle.Done().Wait();
    life_.RemoveCallback(id);
    if (life_.Cancelled()) return;
    // Nothing was torn down: the next cycle starts at once and changes only
    // what changed.
    svc::logger::Infof(nullptr, "重启");
  }
}

void MqttClient::Stop() {
  {
    std::lock_guard<std::mutex> lk(Mutex);
    if (stopped_) return;
    stopped_ = true;
    Ctx.Cancel();
  }
  life_.Cancel();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  gateway->Stop();
  // Every record's queue gets the drain time (all at once) to go out; what
  // is left is counted and logged per record; then the clients close.
  std::map<std::string, MqttClientData> live;
  std::vector<std::future<void>> retiring;
  {
    std::lock_guard<std::mutex> lk(Mutex);
    live.swap(MqttClientMap);
    retiring.swap(retiring_);
  }
  for (auto& [id, l] : live) gateway->RemoveRecord(l.pipeline);
  const auto deadline = std::chrono::steady_clock::now() + settings_.stop_drain;
  for (auto& [id, l] : live) l.pipeline->Drain(deadline);
  for (auto& [id, l] : live) Close(l.Client);
  for (auto& f : retiring) f.wait();
}

svc::Context MqttClient::CurrentContext() {
  std::lock_guard<std::mutex> lk(Mutex);
  return Ctx;
}

svc::http::Err MqttClient::reload(svc::http::Context& c) {
  {
    std::lock_guard<std::mutex> lk(Mutex);
    Ctx.Cancel();
    Ctx = svc::Context();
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

  svc::Error failed;
  std::set<std::string> listed;
  for (const auto& record : list) {
    // A reload during set-up: the next cycle reads the records again.
    if (ctx.Cancelled()) return svc::Error();
    auto uids = CheckRecord(record);
    if (!uids) {
      // Only this record is refused; the others are served.
      svc::logger::Errorf("%s", uids.error().text());
      if (!failed) failed = uids.error();
      continue;
    }
    listed.insert(record.ID);
    std::string fp = Fingerprint(record);
    std::optional<MqttClientData> old;
    {
      std::lock_guard<std::mutex> lk(Mutex);
      auto it = MqttClientMap.find(record.ID);
      if (it != MqttClientMap.end()) {
        if (it->second.fingerprint == fp) continue;  // unchanged: keeps everything
        old = it->second;
      }
    }
    // The same fixed client identifier on both: the broker would let the
    // two connections take each other over, so the new one connects only
    // once the old one is closed; its messages wait in its queue meanwhile.
    const bool same_id = old && !record.Settings.ClientID.empty() &&
                         old->record.Settings.ClientID == record.Settings.ClientID;
    auto fresh = gw(record, *uids, same_id);
    if (!fresh) continue;  // logged; tried again at the next cycle
    fresh->fingerprint = std::move(fp);
    auto client = fresh->Client;
    {
      std::lock_guard<std::mutex> lk(Mutex);
      MqttClientMap[record.ID] = std::move(*fresh);
    }
    if (old) retire(std::move(*old), same_id ? client : nullptr);
  }
  if (ctx.Cancelled()) return svc::Error();

  std::vector<MqttClientData> removed;
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> lk(Mutex);
    for (auto it = MqttClientMap.begin(); it != MqttClientMap.end();) {
      if (listed.count(it->first)) {
        for (const auto& uid : it->second.uids) {
          if (!svc::tools::IsContain(all, uid)) all.push_back(uid);
        }
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second));
      it = MqttClientMap.erase(it);
    }
  }
  for (auto& l : removed) retire(std::move(l), nullptr);
  // New nodes are subscribed before the stale ones are dropped.
  if (svc::Error e = gateway->SyncNodes(all)) return e;
  return failed;
}

svc::Result<MqttClient::MqttClientData> MqttClient::gw(const model::Gateway& record, const std::vector<std::string>& uids,
                                             bool connect_later) {
  const auto& s = record.Settings;
  const int64_t timeout = TimeoutOf(record);
  svc::mqtt::Options o = ClientOptions(s.Url, s.Username, s.Password, ClientIdOf(record), timeout);
  // A broker that stops acknowledging while the connection stays open is
  // noticed after the record's time-out, not after the keep-alive.
  o.stall_timeout = std::chrono::seconds(timeout);
  // The client lets as many QoS 1/2 publishes be unacknowledged as the
  // record hands it: a smaller window in the client would hold the rest
  // back in its own queue.
  o.max_inflight = static_cast<int>(settings_.limits.window);
  // The pipeline is made after the client; the client's callbacks find it
  // here once it exists.
  auto slot = std::make_shared<std::weak_ptr<svc::gateway::Record>>();
  o.on_connected = [slot] {
    if (auto r = slot->lock()) {
      r->CountConnect();
      r->Kick();
    }
  };
  auto reported = std::make_shared<std::atomic<bool>>(false);
  o.on_connect_failed = [name = record.Name, reported, slot](const svc::Error& e) {
    if (!reported->exchange(true)) svc::logger::Errorf("%s 初始化MQTT客户端失败", name);
    svc::logger::Warnf("%s 连接失败, 稍后重试: %s", name, e.text());
    if (auto r = slot->lock()) r->NoteError(e.text());
  };
  o.on_connection_lost = [lost = std::move(o.on_connection_lost), slot](const svc::Error& e) {
    if (lost) lost(e);
    if (auto r = slot->lock()) r->NoteError(e.text());
  };
  auto made = svc::mqtt::NewClient(std::move(o));
  if (!made) {
    svc::logger::Errorf("%s 初始化MQTT客户端失败", record.Name);
    svc::logger::Warnf("%s: %s", record.Name, made.error().text());
    return made.error();
  }
  std::shared_ptr<svc::mqtt::Client> cli = std::move(*made);

  const bool realData = s.MessageType == "realData";
  const int qos = static_cast<int>(s.Qos);
  auto send = [cli, name = record.Name, topic = s.Topic, qos, realData](
                  const std::string& buf, const std::string& uid, svc::gateway::SendDone done) {
    using svc::gateway::SendResult;
    std::string to = topic;
    if (realData && to.empty() && !uid.empty()) {
      // Plain JSON of the node's message: its uid is known.
      to = "data/" + uid;
    } else if (realData && to.empty()) {
      svc::model::DataMessage m;
      if (svc::Error e = svc::json::Decode(buf, m)) {
        svc::logger::Errorf("接收采集数据格式转换错误:%s", e.text());
        done(SendResult::Failed, e);
        return;
      }
      to = "data/" + m.Uid;
    }
    cli->PublishAsync(std::move(to), buf, qos, false, [done, name, qos](const svc::Error& e, bool retry) {
      if (!e) {
        svc::logger::Infof(nullptr, "%s 向服务器发送数据完成", name);
        done(qos == 0 ? SendResult::Published : SendResult::Acknowledged, e);
      } else if (retry) {
        // Not connected: the message waits in the record's queue.
        done(SendResult::Retry, e);
      } else {
        svc::logger::Errorf("%s 向服务器发送数据错误, %s", name, e.text());
        done(SendResult::Failed, e);
      }
    });
  };
  svc::gateway::RecordConfig cfg;
  cfg.name = record.Name;
  cfg.template_text = s.Template;
  cfg.real_data = realData;
  cfg.limits = settings_.limits;
  cfg.sender_never_waits = true;  // PublishAsync
  auto pipeline = gateway->AddRecord(uids, std::move(cfg), IntervalOf(record), std::move(send));
  if (!pipeline) {
    cli->Disconnect(0ms);
    return pipeline.error();
  }
  *slot = *pipeline;
  if (!connect_later) cli->ConnectInBackground();
  MqttClientData l;
  l.record = record;
  l.uids = uids;
  l.Client = std::move(cli);
  l.pipeline = std::move(*pipeline);
  return l;
}

void MqttClient::retire(MqttClientData old, std::shared_ptr<svc::mqtt::Client> then_connect) {
  gateway->RemoveRecord(old.pipeline);
  const auto deadline = std::chrono::steady_clock::now() + settings_.stop_drain;
  auto task = std::async(std::launch::async, [old = std::move(old), then_connect, deadline] {
    old.pipeline->Drain(deadline);
    Close(old.Client);
    if (then_connect) then_connect->ConnectInBackground();
  });
  std::lock_guard<std::mutex> lk(Mutex);
  std::erase_if(retiring_, [](std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; });
  retiring_.push_back(std::move(task));
}

svc::http::Err MqttClient::debug(svc::http::Context& c) {
  // Debug calls wait for outside brokers; bounded so that they never take
  // every request thread from reload and the API description.
  if (debug_calls_.fetch_add(1) >= settings_.debug_calls) {
    --debug_calls_;
    return svc::restful_api::NewHTTPError(503, "", "调试请求过多, 请稍后再试");
  }
  struct Release {
    std::atomic<int>& n;
    ~Release() { --n; }
  } release{debug_calls_};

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

  // A debug call waits at most 30 s for the broker, whatever the record says.
  const int64_t timeout = std::min<int64_t>(TimeoutOf(record), CTXTIMEOUT);
  auto client = initMqttClient(s.Url, s.Topic, s.Username, s.Password, clientId + "-debug", timeout);
  if (!client) {
    return svc::restful_api::NewHTTPError(
        400, "", svc::Sprintf("网关 %s 初始化MQTT客户端失败: %s", record.Name, client.error().text()));
  }
  std::shared_ptr<svc::mqtt::Client> cli = std::move(*client);
  svc::Error e = Send(*cli, s.Qos, s.Topic, payload, std::chrono::steady_clock::now() + std::chrono::seconds(timeout));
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

svc::http::Err MqttClient::preview(svc::http::Context& c) {
  auto bad = [](const std::string& why) { return svc::restful_api::NewHTTPError(400, "", why); };
  auto body = svc::json::Parse(c.request().body);
  if (!body || !body->is_object()) {
    return svc::restful_api::NewHTTPError(400, "json",
                                          "解析传入的参数失败:" + (body ? std::string("not an object") : body.error().text()));
  }
  // A record in service by its id, or a whole record as /debug takes it.
  model::Gateway record;
  if (!body->contains("settings")) {
    std::string id = body->value("id", "");
    std::lock_guard<std::mutex> lk(Mutex);
    auto it = MqttClientMap.find(id);
    if (it == MqttClientMap.end()) return bad("no record in service has the id \"" + id + "\"");
    record = it->second.record;
  } else if (svc::Error e = svc::json::Decode(c.request().body, record)) {
    return svc::restful_api::NewHTTPError(400, "json", "解析传入的参数失败:" + e.text());
  }
  auto uids = CheckRecord(record);
  if (!uids) return bad(uids.error().text());
  // The sample given, or the last message of one of the record's nodes.
  std::shared_ptr<const svc::model::DataMessage> msg;
  if (body->contains("sample")) {
    auto m = std::make_shared<svc::model::DataMessage>();
    if (svc::Error e = svc::json::Decode((*body)["sample"].dump(), *m)) return bad("the sample is not a data message: " + e.text());
    if (m->Uid.empty() && !uids->empty()) m->Uid = uids->front();
    msg = std::move(m);
  } else {
    for (const auto& uid : *uids) {
      if ((msg = gateway->LastMessage(uid))) break;
    }
    if (!msg) return bad("no message has come yet for the nodes of " + record.Name + "; give a sample");
  }
  const auto& s = record.Settings;
  svc::gateway::RecordConfig cfg;
  cfg.name = record.Name;
  cfg.template_text = s.Template;
  cfg.real_data = s.MessageType == "realData";
  auto out = svc::gateway::RenderOnce(cfg, *msg);
  if (!out) return bad(svc::Sprintf("网关 %s 启动错误: %s", record.Name, out.error().text()));
  // The topic the forwarding would publish on.
  std::string topic = s.Topic;
  if (cfg.real_data && topic.empty()) {
    svc::model::DataMessage m;
    if (svc::Error e = svc::json::Decode(*out, m)) return bad("接收采集数据格式转换错误:" + e.text());
    topic = "data/" + m.Uid;
  }
  std::string answer = "{\"topic\":";
  svc::http::AppendJSONString(answer, topic);
  answer += ",\"qos\":" + std::to_string(s.Qos) + ",\"uid\":";
  svc::http::AppendJSONString(answer, msg->Uid);
  answer += ",\"payload\":";
  svc::http::AppendJSONString(answer, *out);
  return c.JSON(200, answer + "}");
}

}  // namespace tarnwick::controller
