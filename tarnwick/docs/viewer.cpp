/*
 * Serves the viewer page, its embedded files and a registered API document. Register stores a
 * reader under a name in a mutex-guarded registry; the handler made by WrapHandler looks that name
 * up at each doc.json request and calls the reader for the text. Other paths are answered from the
 * fixed page or the embedded file table, and an unmatched one gets a 404.
 */
#include "tarnwick/docs/viewer.h"

#include <map>
#include <mutex>
#include <string_view>

#include "tarnwick/docs/internal/viewer_files.h"

namespace tarnwick::docs {

namespace {

struct Registry {
  std::mutex mu;  // guards readers
  std::map<std::string, DocReader> readers;
};

// Function-local so registrations from other files' static initialisers
// find it constructed.
Registry& Readers() {
  static Registry r;
  return r;
}

// The viewer page. Its files are loaded relative to the page, so it works
// under whatever prefix the route is mounted.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    validatorUrl: null,
    oauth2RedirectUrl: new URL("oauth2-redirect.html", window.location.href).href,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)";

std::string_view ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  // Only the end of the name counts, so "swagger-ui.js.map" is served as JSON and not as a script.
  if (ends(".json") || ends(".map")) return "application/json; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Names are compared exactly. The result points into the embedded table, so the caller doesn't own
// it; null means no such file.
const internal::EmbeddedFile* FindFile(std::string_view name) {
  for (size_t i = 0; i < internal::kViewerFileCount; ++i) {
    if (internal::kViewerFiles[i].name == name) return &internal::kViewerFiles[i];
  }
  return nullptr;
}

}  // namespace

void Register(const std::string& name, DocReader reader) {
  Registry& r = Readers();
  std::lock_guard lock(r.mu);
  r.readers[name] = std::move(reader);
}

std::vector<std::string> ViewerFileNames() {
  std::vector<std::string> names;
  for (size_t i = 0; i < internal::kViewerFileCount; ++i) names.emplace_back(internal::kViewerFiles[i].name);
  return names;
}

svc::http::HandlerFunc WrapHandler(const std::string& instance_name) {
  // The name is captured by value because the handler outlives this call and its argument.
  return [instance_name](svc::http::Context& c) -> svc::http::Err {
    const std::string path = c.Param("*");
    // Answered ahead of the table lookup, so an embedded file of the same name would not be
    // reached.
    if (path == "index.html") return c.Blob(200, ContentType(path), kIndex);
    if (path == "doc.json") {
      // The reader is copied under the lock and called after its release. A slow document
      // therefore doesn't hold up other requests, and a reader may itself use the registry without
      // a deadlock.
      DocReader reader;
      {
        Registry& r = Readers();
        std::lock_guard lock(r.mu);
        auto it = r.readers.find(instance_name);
        if (it != r.readers.end()) reader = it->second;
      }
      // The lookup happens per request, so a name missing when the handler was made works once it
      // is registered.
      if (!reader) return svc::http::MakeError("no API description registered as " + instance_name);
      return c.Blob(200, ContentType(path), reader());
    }
    if (const auto* f = FindFile(path)) return c.Blob(200, ContentType(f->name), f->data);
    // Tells browsers to keep to the declared plain-text type.
    c.response().SetHeader("X-Content-Type-Options", "nosniff");
    return c.Blob(404, "text/plain; charset=utf-8", "404 page not found\n");
  };
}

}  // namespace tarnwick::docs
