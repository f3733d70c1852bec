// One-shot renders of bus records: parse, convert, execute.
#include "service/template/bus/bus.h"

#include "service/template/funcs/library.h"

namespace svc::template_ {

Result<std::string> Template(std::string_view templateName, std::string_view templateText,
                             const std::vector<model::RealTimeData>& data) {
  // Parse is called on every render and comes before the conversion, so a faulty template text
  // costs no walk over the readings.
  auto t = Prepared::Parse(templateName, templateText, LibraryFuncs());
  if (!t) return t.error();
  return (*t)->Execute(FromReadings(data));
}

Result<std::string> TemplateRealData(std::string_view templateName, std::string_view templateText,
                                     const model::DataMessage& data) {
  auto t = Prepared::Parse(templateName, templateText, LibraryFuncs());
  if (!t) return t.error();
  // Reached only after a successful parse, so a faulty text does not raise the count
  // DataMessageConversions reports.
  return (*t)->Execute(FromDataMessage(data));
}

}  // namespace svc::template_
