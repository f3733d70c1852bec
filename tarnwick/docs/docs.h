// The service's API description: an OpenAPI 2.0 document made from a fixed
// JSON template into which the values of SwaggerInfo are filled at every
// request. The document is registered with the viewer (viewer.h) under the
// name "swagger" when the process starts.
//
// Thread safety: ReadDoc may be called from any number of threads at once;
// SwaggerInfo is constant.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::docs {

// The values filled into the document's template.
struct swaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

// The values this service describes itself with.
extern const swaggerInfo SwaggerInfo;

// The document, filled from SwaggerInfo.
std::string ReadDoc();
// The document, filled from info. A line feed in the description is written
// as the two characters \ and n so that it stays one JSON string; the other
// values are inserted as they are. When the template cannot be filled the
// template text itself is returned.
std::string ReadDoc(const swaggerInfo& info);

// The template text the document is made from.
const std::string& TemplateText();

}  // namespace tarnwick::docs
