// What the operator sees: the figures of the process and of every record in
// service, as JSON (/status), in the Prometheus text format (/metrics) and
// as a yes or no with a reason (/health). Everything is read from the
// engine's counters at the time of the call; nothing here is on the path of
// a message.
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <iomanip>
#include <sstream>

#include "service/json/json.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"
#include "tarnwick/http/controller/controller.h"

namespace tarnwick::controller {

namespace {

using svc::gateway::Drop;
using svc::gateway::kDropReasons;
using svc::gateway::kLatencyBounds;

// The broker address as shown: without a user name or password.
std::string WithoutCredentials(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  // The search runs backwards from the end of the host part, so a password that itself holds an
  // '@' is cut at its last one, and an '@' later in the path is ignored. A hit before start
  // belongs to the scheme and leaves the url as it is.
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// UTC in whole seconds: the epoch gives "1970-01-01T00:00:00Z". gmtime_r fills the caller's own
// tm, so concurrent requests do not share a buffer.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return out.str();
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether the platform bus in use is connected; *kind gets its name.
bool BusConnected(std::string* kind) {
  // Any setting other than "rabbit" is treated as mqtt. The name is set before the connection is
  // looked at, so callers can show it even when the answer is false.
  if (svc::mq::srv::DataAction == "rabbit") {
    *kind = "rabbit";
    auto ch = svc::mq::rabbit::CurrentChannel();
    // No channel yet counts as not connected, as does a missing client below.
    return ch && !ch->IsClosed();
  }
  *kind = "mqtt";
  auto c = svc::mq::mqtt::CurrentClient();
  return c && c->IsConnected();
}

}  // namespace

struct MqttClient::Figures {
  struct Rec {
    std::string id, name, url, mode;
    bool connected = false;
    // Shared ownership keeps the counters readable after Mutex is released, even if a reload takes
    // the record out of service meanwhile.
    std::shared_ptr<svc::gateway::Record> pipeline;
    double oldest = 0;  // seconds the oldest queued message has waited
    svc::gateway::Record::LastError error;
  };
  std::vector<Rec> records;
  std::string bus;  // "mqtt" or "rabbit"
  bool bus_connected = false;
  uint64_t bus_in = 0, bus_malformed = 0;
  double bus_rate = 0;  // messages per second since the previous snapshot
  CycleState cycle;
};

MqttClient::Figures MqttClient::Snapshot() {
  Figures f;
  {
    // The three locks here are taken one after another, never nested, so this function imposes no
    // lock order. The figures are therefore read close together, not at one single instant.
    std::lock_guard<std::mutex> lk(Mutex);
    // The map is ordered by ID, so records come out in the same order on each call.
    for (const auto& [id, l] : MqttClientMap) {
      Figures::Rec r;
      r.id = id;
      r.name = l.record.Name;
      r.url = WithoutCredentials(BrokerUrl(l.record.Settings.Url));
      r.mode = l.record.Settings.MessageType == "realData" ? "realData" : "interval";
      r.connected = l.Client && l.Client->IsConnected();
      r.pipeline = l.pipeline;
      f.records.push_back(std::move(r));
    }
  }
  // Done outside Mutex, so that asking the pipelines does not hold up a reload. Every registry
  // entry must have a pipeline, as it is used here without a null check.
  for (auto& r : f.records) {
    r.oldest = Seconds(r.pipeline->OldestQueued());
    r.error = r.pipeline->LastFailure();
  }
  f.bus_connected = BusConnected(&f.bus);
  const auto& bus = gateway->bus_stats();
  f.bus_in = bus.in.load();
  f.bus_malformed = bus.malformed.load();
  {
    std::lock_guard<std::mutex> lk(rate_mu_);
    auto now = std::chrono::steady_clock::now();
    double took = Seconds(now - rate_at_);
    // From 1000 to 1300 messages in 10 s gives 30 per second. The window starts at the previous
    // snapshot, whether /status or /metrics took it, and at the controller's construction for the
    // first one. With no time elapsed the rate stays 0 instead of dividing by zero.
    if (took > 0) f.bus_rate = static_cast<double>(f.bus_in - rate_in_) / took;
    rate_at_ = now;
    rate_in_ = f.bus_in;
  }
  {
    std::lock_guard<std::mutex> lk(cycle_mu_);
    // Copied whole under its lock, so that done, error and at describe the same cycle.
    f.cycle = cycle_;
  }
  return f;
}

// Only the bus and the set-up: a health probe reads no record and leaves
// the status's rate window alone.
std::string MqttClient::Unhealthy() {
  std::string bus;
  // The first reason found is the one reported, so a lost bus hides a set-up problem.
  if (!BusConnected(&bus)) return "the platform bus (" + bus + ") is not connected";
  CycleState cycle;
  {
    std::lock_guard<std::mutex> lk(cycle_mu_);
    cycle = cycle_;
  }
  // Tested before the error, because an empty error means success only once a cycle has set up.
  if (!cycle.done) return "the gateway records are not set up yet";
  if (!cycle.error.empty()) return "the last set-up failed: " + cycle.error;
  return "";
}

std::string MqttClient::StatusJSON() {
  Figures f = Snapshot();
  svc::json::Value process = {
      {"bus",
       {{"kind", f.bus},
        {"connected", f.bus_connected},
        {"in", f.bus_in},
        {"inPerSecond", f.bus_rate},
        {"malformed", f.bus_malformed}}},
      {"cycle",
       {{"state", !f.cycle.done ? "starting" : f.cycle.error.empty() ? "ok" : "failed"},
        {"error", f.cycle.error},
        {"at", f.cycle.done ? Rfc3339(f.cycle.at) : ""},
        {"records", f.records.size()}}}};
  // Created as an array explicitly, so that no records gives [] and not null.
  svc::json::Value records = svc::json::Value::array();
  for (const auto& r : f.records) {
    const auto& st = r.pipeline->stats();
    svc::json::Value dropped = svc::json::Value::object();
    // Each reason is listed, also those still at 0, so readers find a fixed set of keys.
    for (int i = 0; i < kDropReasons; ++i) dropped[svc::gateway::DropName(static_cast<Drop>(i))] = st.dropped[i].load();
    svc::json::Value buckets = svc::json::Value::array();
    uint64_t count = 0;
    // Buckets are stored separately but shown cumulatively: 2, 3 and 1 become 2, 5 and 6. The one
    // past the last bound is labelled "+Inf", and its running total is also the record's count
    // below.
    for (size_t i = 0; i < st.latency.size(); ++i) {
      count += st.latency[i].load();
      buckets.push_back({{"le", i < kLatencyBounds.size() ? svc::json::Value(kLatencyBounds[i]) : "+Inf"},
                         {"count", count}});
    }
    records.push_back({
        {"id", r.id},
        {"name", r.name},
        {"url", r.url},
        {"mode", r.mode},
        {"state", r.connected ? "connected" : "connecting"},
        {"connects", st.connects.load()},
        {"in", st.in.load()},
        {"published", st.published.load()},
        {"acknowledged", st.acknowledged.load()},
        {"dropped", dropped},
        {"renderErrors", st.Dropped(Drop::RenderError)},
        {"retried", st.retried.load()},
        {"queued", st.queued.load()},
        {"queuedBytes", st.queued_bytes.load()},
        {"oldestQueuedSeconds", r.oldest},
        {"retrying", st.retrying.load()},
        {"inFlight", st.in_flight.load()},
        {"lastError", {{"text", r.error.text}, {"at", r.error.text.empty() ? "" : Rfc3339(r.error.at)}}},
        {"latency",
         {{"count", count}, {"sumSeconds", static_cast<double>(st.latency_sum_us.load()) / 1e6}, {"buckets", buckets}}},
    });
  }
  svc::json::Value out = {{"process", process}, {"records", records}};
  // Compact output. Bytes that are not valid UTF-8, for example in a name or an error text, are
  // replaced; the default handler would throw and lose the whole answer.
  return out.dump(-1, ' ', false, svc::json::Value::error_handler_t::replace);
}

std::string MqttClient::Metrics() {
  Figures f = Snapshot();
  // A new registry for each call: the engine's counters already hold running totals, and each is
  // added once to a counter starting at 0. A registry kept between calls would add them again and
  // go on showing removed records.
  prometheus::Registry reg;
  auto counter = [&](const char* name, const char* help) -> prometheus::Family<prometheus::Counter>& {
    return prometheus::BuildCounter().Name(name).Help(help).Register(reg);
  };
  auto gauge = [&](const char* name, const char* help) -> prometheus::Family<prometheus::Gauge>& {
    return prometheus::BuildGauge().Name(name).Help(help).Register(reg);
  };
  gauge("tarnwick_bus_connected", "Whether the platform bus is connected (1) or not (0).")
      .Add({{"bus", f.bus}})
      .Set(f.bus_connected ? 1 : 0);
  counter("tarnwick_bus_messages_total", "Messages received from the platform bus.").Add({}).Increment(
      static_cast<double>(f.bus_in));
  counter("tarnwick_bus_malformed_messages_total", "Bus messages that were not a valid data message.")
      .Add({})
      .Increment(static_cast<double>(f.bus_malformed));
  // Also 0 before the first set-up, which the JSON status tells apart as "starting".
  gauge("tarnwick_cycle_ok", "Whether the last set-up of the gateway records succeeded (1) or not (0).")
      .Add({})
      .Set(f.cycle.done && f.cycle.error.empty() ? 1 : 0);
  gauge("tarnwick_records", "Gateway records in service.").Add({}).Set(static_cast<double>(f.records.size()));

  // The value is always 1; name and mode are carried as labels here only, so renaming a record
  // does not start new series for its other figures, which are joined by the record label.
  auto& info = gauge("tarnwick_record_info", "A gateway record in service, by id, with its name and mode.");
  auto& connected = gauge("tarnwick_record_connected", "Whether the record's broker connection is up (1) or not (0).");
  auto& connects = counter("tarnwick_record_connects_total", "Connections the record's client made to its broker.");
  auto& in = counter("tarnwick_record_messages_total", "Messages offered to the record.");
  auto& published = counter("tarnwick_record_published_total", "QoS 0 messages written to the record's broker.");
  auto& acked = counter("tarnwick_record_acknowledged_total", "QoS 1/2 messages acknowledged by the record's broker.");
  auto& dropped = counter("tarnwick_record_dropped_total", "Messages the record dropped, by reason.");
  auto& retried = counter("tarnwick_record_retried_total", "Messages sent again after a lost connection.");
  auto& queued = gauge("tarnwick_record_queued_messages", "Messages waiting in the record's queue.");
  auto& queued_bytes = gauge("tarnwick_record_queued_bytes", "Bytes waiting in the record's queue.");
  auto& oldest = gauge("tarnwick_record_oldest_queued_seconds", "How long the oldest queued message has waited.");
  auto& in_flight = gauge("tarnwick_record_in_flight_messages", "Messages handed to the client and not yet done.");
  auto& latency = prometheus::BuildHistogram()
                      .Name("tarnwick_record_delivery_seconds")
                      .Help("From a message's arrival to its publish written (QoS 0) or acknowledged (QoS 1/2).")
                      .Register(reg);
  // The library adds the +Inf bucket itself, so st.latency must have exactly one more entry than
  // there are bounds.
  const prometheus::Histogram::BucketBoundaries bounds(kLatencyBounds.begin(), kLatencyBounds.end());
  for (const auto& r : f.records) {
    const auto& st = r.pipeline->stats();
    const prometheus::Labels id{{"record", r.id}};
    info.Add({{"record", r.id}, {"name", r.name}, {"mode", r.mode}}).Set(1);
    auto n = [](const std::atomic<uint64_t>& a) { return static_cast<double>(a.load()); };
    // Pointers, because a family cannot be copied into the list. The first pair fixes the element
    // type for the others. Gauges are set, while the counters in the next loop can only be
    // incremented.
    for (auto [family, value] : {std::pair{&connected, r.connected ? 1.0 : 0.0}, {&queued, n(st.queued)},
                                 {&queued_bytes, n(st.queued_bytes)}, {&oldest, r.oldest},
                                 {&in_flight, n(st.in_flight)}}) {
      family->Add(id).Set(value);
    }
    for (auto [family, value] : {std::pair{&connects, n(st.connects)}, {&in, n(st.in)}, {&published, n(st.published)},
                                 {&acked, n(st.acknowledged)}, {&retried, n(st.retried)}}) {
      family->Add(id).Increment(value);
    }
    for (int i = 0; i < kDropReasons; ++i) {
      dropped.Add({{"record", r.id}, {"reason", svc::gateway::DropName(static_cast<Drop>(i))}})
          .Increment(n(st.dropped[i]));
    }
    std::vector<double> counts;
    // Passed on per bucket, not cumulatively as in StatusJSON: the histogram sums them itself when
    // collected, and adding them up here would count twice.
    for (const auto& b : st.latency) counts.push_back(static_cast<double>(b.load()));
    // Loads all observations in one step, since only totals are kept. The sum goes from
    // microseconds to seconds: 2500000 becomes 2.5.
    latency.Add(id, bounds).ObserveMultiple(counts, static_cast<double>(st.latency_sum_us.load()) / 1e6);
  }
  return prometheus::TextSerializer().Serialize(reg.Collect());
}

}  // namespace tarnwick::controller
