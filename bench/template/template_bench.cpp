// Parse-and-execute and execute-only cost of three typical templates: a
// JSON-shaped realData message, a range over 100 readings, and a
// printf-heavy line. Prints ns per render.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "service/template/bus/bus.h"
#include "service/template/funcs/library.h"

namespace {

using svc::template_::FromDataMessage;
using svc::template_::FromReadings;
using svc::template_::Prepared;

const char* kJsonShaped =
    R"({"device":"{{.Uid}}","model":"{{.ModelID}}","node":"{{.NodeID}}","time":{{.Time}},)"
    R"("temp":{{.Fields.temp}},"pressure":{{.Fields.pressure}},"mode":"{{.Fields.mode}}",)"
    R"("alarm":{{.Fields.alarm}},"line":{{.InputMap.line}}})";

const char* kRange100 =
    R"([{{range $i, $r := .}}{{if $i}},{{end}}{"tag":"{{$r.TagId}}","uid":"{{$r.Uid}}","t":{{$r.Time}},"v":{{$r.Value}}}{{end}}])";

const char* kPrintf =
    R"({{printf "%s/%s@%d" .Uid .NodeID .Time}} {{printf "temp=%.2f p=%8.3e" .Fields.temp .Fields.pressure}} )"
    R"({{printf "%-10s|%5v|%q" .ModelID .Fields.alarm .Fields.mode}} {{printf "%v %d%%" .Fields.tags 42}})";

svc::model::DataMessage Message() {
  svc::model::DataMessage m;
  m.ModelID = "boiler";
  m.NodeID = "b-7";
  m.Uid = "plc-7";
  m.Time = 1718000000456;
  m.Fields = std::map<std::string, svc::model::Any>{
      {"temp", 68.25}, {"pressure", 2500000.0}, {"alarm", false}, {"mode", "auto & eco"},
      {"tags", svc::model::Any::array({"a", "b"})}};
  m.InputMap = std::map<std::string, svc::model::Any>{{"line", 3.0}, {"shift", "B"}};
  return m;
}

std::vector<svc::model::RealTimeData> Readings() {
  std::vector<svc::model::RealTimeData> out;
  for (int i = 0; i < 100; ++i) {
    svc::model::RealTimeData d;
    d.TagId = "t" + std::to_string(i);
    d.Uid = "plc-" + std::to_string(i % 7);
    d.Time = 1718000000000 + i;
    d.Value = 20.5 + i;
    out.push_back(d);
  }
  return out;
}

void BM_ParseExecute_JsonShaped(benchmark::State& state) {
  auto m = Message();
  for (auto _ : state) benchmark::DoNotOptimize(svc::template_::TemplateRealData("gw", kJsonShaped, m));
}
void BM_ParseExecute_Range100(benchmark::State& state) {
  auto l = Readings();
  for (auto _ : state) benchmark::DoNotOptimize(svc::template_::Template("gw", kRange100, l));
}
void BM_ParseExecute_Printf(benchmark::State& state) {
  auto m = Message();
  for (auto _ : state) benchmark::DoNotOptimize(svc::template_::TemplateRealData("gw", kPrintf, m));
}

// Execute only: the template parsed once, the data converted per render as
// the data engine does.
void ExecuteOnly(benchmark::State& state, const char* text, bool interval) {
  auto t = Prepared::Parse("gw", text, svc::template_::LibraryFuncs());
  auto m = Message();
  auto l = Readings();
  for (auto _ : state) {
    auto r = (*t)->Execute(interval ? FromReadings(l) : FromDataMessage(m));
    benchmark::DoNotOptimize(r);
  }
}
void BM_Execute_JsonShaped(benchmark::State& state) { ExecuteOnly(state, kJsonShaped, false); }
void BM_Execute_Range100(benchmark::State& state) { ExecuteOnly(state, kRange100, true); }
void BM_Execute_Printf(benchmark::State& state) { ExecuteOnly(state, kPrintf, false); }

BENCHMARK(BM_ParseExecute_JsonShaped);
BENCHMARK(BM_ParseExecute_Range100);
BENCHMARK(BM_ParseExecute_Printf);
BENCHMARK(BM_Execute_JsonShaped);
BENCHMARK(BM_Execute_Range100);
BENCHMARK(BM_Execute_Printf);

}  // namespace
