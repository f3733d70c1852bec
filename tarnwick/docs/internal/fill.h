// Filling of the document's template, apart from the fixed template text so
// that tests can give templates of their own.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/docs/docs.h"

namespace tarnwick::docs::internal {

// The template text filled from info: {{.Field}} inserts a text field as it
// is, {{marshal .Field}} its JSON text. The description's line feeds are
// written as \n first. When an action is unknown or not closed, the template
// text itself comes back unfilled.
std::string ReadDocFrom(std::string_view template_text, const swaggerInfo& info);

}  // namespace tarnwick::docs::internal
