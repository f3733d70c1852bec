// Parse-and-execute and execute-only cost of the typical templates in
// cases/: each cases/<mode>/<Name>.tmpl is rendered with cases/<mode>/data.json
// decoded as the bus decodes it (realData: one DataMessage, interval: a list
// of RealTimeData). The reference benchmark (reference/) reads the same
// files, so compare.sh can put both engines side by side. Prints ns per render.
//
// TW_BENCH_ITERATIONS=N runs every case for exactly N renders instead of
// letting the library pick a count, for counting instructions (instructions.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/template/bus/bus.h"
#include "service/template/funcs/library.h"

namespace {

using svc::template_::FromDataMessage;
using svc::template_::FromReadings;
using svc::template_::Prepared;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The data of one mode, decoded once.
struct Data {
  bool interval = false;
  svc::model::DataMessage message;
  std::vector<svc::model::RealTimeData> readings;
};

void ParseExecute(benchmark::State& state, const std::string& text, const Data& d) {
  for (auto _ : state) {
    auto r = d.interval ? svc::template_::Template("gw", text, d.readings)
                        : svc::template_::TemplateRealData("gw", text, d.message);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Execute only: the template parsed once, the data converted per render as
// the data engine does.
void ExecuteOnly(benchmark::State& state, const std::string& text, const Data& d) {
  auto t = Prepared::Parse("gw", text, svc::template_::LibraryFuncs());
  if (!t) {
    state.SkipWithError(t.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*t)->Execute(d.interval ? FromReadings(d.readings) : FromDataMessage(d.message));
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path root = TW_TEMPLATE_BENCH_CASES;
  const char* iters = std::getenv("TW_BENCH_ITERATIONS");
  // Data and texts live until the end of main, as the registered cases refer to them.
  static std::vector<std::unique_ptr<Data>> data;
  static std::vector<std::pair<std::string, std::string>> cases;  // name, text
  std::vector<const Data*> case_data;
  for (const char* mode : {"realData", "interval"}) {
    auto d = std::make_unique<Data>();
    d->interval = std::string_view(mode) == "interval";
    std::string json = ReadFile(root / mode / "data.json");
    svc::Error e = d->interval ? svc::json::Decode(json, d->readings) : svc::json::Decode(json, d->message);
    if (e) {
      std::fprintf(stderr, "%s/data.json: %s\n", mode, e.text().c_str());
      return 2;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root / mode))
      if (entry.path().extension() == ".tmpl") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      cases.emplace_back(f.stem().string(), ReadFile(f));
      case_data.push_back(d.get());
    }
    data.push_back(std::move(d));
  }
  for (const char* kind : {"ParseExecute_", "Execute_"}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string& text = cases[i].second;
      const Data& d = *case_data[i];
      auto* b = kind[0] == 'P'
                    ? benchmark::RegisterBenchmark((std::string("BM_") + kind + cases[i].first).c_str(),
                                                   [&text, &d](benchmark::State& s) { ParseExecute(s, text, d); })
                    : benchmark::RegisterBenchmark((std::string("BM_") + kind + cases[i].first).c_str(),
                                                   [&text, &d](benchmark::State& s) { ExecuteOnly(s, text, d); });
      if (iters) b->Iterations(std::atoll(iters));
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
