// The API description viewer: serves an interactive page for an OpenAPI
// document together with the page's script, style and icon files, which are
// embedded in the binary. Mounted on a wildcard route ("/swagger/*"), it
// answers, by the last part of the path:
//   index.html            the viewer page, set to load doc.json
//   doc.json              the document of the registered reader
//   the viewer's files    favicon-16x16.png, favicon-32x32.png,
//                         oauth2-redirect.html (and its script),
//                         swagger-ui.css, swagger-ui.js, swagger-ui-bundle.js,
//                         swagger-ui-standalone-preset.js and their .map files
//   anything else         404 with the plain text "404 page not found"
//
// Thread safety: readers are registered during start-up (before serving);
// the handler may then run on any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/http/http.h"

namespace tarnwick::docs {

// Gives the text of a document.
using DocReader = std::function<std::string()>;

// Registers reader under name; a later registration under the same name
// replaces the earlier one.
void Register(const std::string& name, DocReader reader);

// The handler that serves the viewer and the document registered under
// instance_name.
svc::http::HandlerFunc WrapHandler(const std::string& instance_name = "swagger");

// The names of the embedded viewer files (for tests and diagnostics).
std::vector<std::string> ViewerFileNames();

}  // namespace tarnwick::docs
