// Feeds arbitrary template texts to the parser, the context escaper and the
// executor, against one message and one batch of readings. Any crash,
// sanitizer report, or unbounded time or memory is a finding; errors are
// expected results.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/template/bus/bus.h"
#include "service/template/funcs/library.h"

namespace {

const svc::template_::Value& MessageData() {
  static const svc::template_::Value v = [] {
    svc::model::DataMessage m;
    m.ModelID = "boiler";
    m.NodeID = "b-7";
    m.Uid = "plc-7";
    m.Time = 1718000000456;
    m.Fields = std::map<std::string, svc::model::Any>{{"temp", 68.25},
                                                      {"mode", "auto & eco"},
                                                      {"gone", nullptr},
                                                      {"tags", svc::model::Any::array({"a", "b"})},
                                                      {"meta", svc::model::Any::object({{"site", "north"}})}};
    return svc::template_::FromDataMessage(m);
  }();
  return v;
}

const svc::template_::Value& ReadingsData() {
  static const svc::template_::Value v = [] {
    std::vector<svc::model::RealTimeData> l(3);
    l[0].TagId = "t1";
    l[0].Value = 1.5;
    l[1].TagId = "t2";
    l[1].Value = "x<y";
    return svc::template_::FromReadings(l);
  }();
  return v;
}

// Tight budgets keep each input short (costly functions are fair game), and
// no input waits on the resolver.
const bool kConfigured = [] {
  svc::template_::Limits l;
  l.render_timeout = std::chrono::milliseconds(200);
  l.render_memory = size_t{32} << 20;
  l.host_lookup = false;
  svc::template_::Configure(l);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kConfigured;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = svc::template_::Prepared::Parse("fz", text, svc::template_::LibraryFuncs());
  if (!t.ok()) return 0;
  (void)(*t)->Execute(MessageData());
  (void)(*t)->Execute(ReadingsData());
  return 0;
}
