// Decoding and encoding costs of the records on the hot path (one bus
// message) and on the cycle path (the platform's gateway list).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "service/json/json.h"
#include "service/model/data_message.h"
#include "tarnwick/model/gateway.h"

namespace {

const std::string kMessage =
    R"({"modelId":"5f8e1a2b3c4d5e6f7a8b9c0d","nodeId":"5f8e1a2b3c4d5e6f7a8b9c0e","uid":"dev01",)"
    R"("time":1608000000000,"fields":{"temp":21.5,"hum":48,"state":"on","alarm":false,"v":[1,2,3]},)"
    R"("inputMap":{"src":"modbus"}})";

std::string GatewayList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    std::string id = std::to_string(i);
    out += R"({"id":"gw)" + id + R"(","name":"gateway )" + id +
           R"(","type":"mqttClient","settings":{"qos":1,"interval":10,"timeout":30,"clientid":"c)" + id +
           R"(","url":"tcp://broker:1883","username":"u","password":"p","topic":"t/)" + id +
           R"(","template":"{{range .}}{{.Uid}}{{end}}","messageType":"realData","node":[{"id":"n)" + id +
           R"(","uid":"u)" + id + R"("},{"id":"m)" + id + R"(","uid":"v)" + id + R"("}]}})";
  }
  return out + "]";
}

void BM_DataMessageDecode(benchmark::State& state) {
  for (auto _ : state) {
    svc::model::DataMessage m;
    benchmark::DoNotOptimize(svc::json::Decode(kMessage, m));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DataMessageDecode);

void BM_DataMessageEncode(benchmark::State& state) {
  svc::model::DataMessage m;
  (void)svc::json::Decode(kMessage, m);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(svc::json::EncodeTo(out, m));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DataMessageEncode);

void BM_DataMessageDecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    svc::model::DataMessage m;
    (void)svc::json::Decode(kMessage, m);
    auto r = svc::json::Encode(m);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DataMessageDecodeEncode);

void BM_GatewayListDecode(benchmark::State& state) {
  const std::string text = GatewayList(1000);
  for (auto _ : state) {
    std::vector<tarnwick::model::Gateway> list;
    benchmark::DoNotOptimize(svc::json::Decode(text, list));
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_GatewayListDecode)->Unit(benchmark::kMicrosecond);

void BM_GatewayListEncode(benchmark::State& state) {
  std::vector<tarnwick::model::Gateway> list;
  (void)svc::json::Decode(GatewayList(1000), list);
  for (auto _ : state) {
    auto r = svc::json::Encode(list);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GatewayListEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
