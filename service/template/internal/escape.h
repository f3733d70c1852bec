// The HTML context escaping pass, run once when a template is prepared:
// tracks the output context through a template's literal text and rewrites
// every action so its output is escaped for the place it lands in (text,
// tag, attribute, URL, script, style, ...). The escaping functions it
// appends run at execution (escapers.h).
#pragma once

#include <string>

#include "service/template/internal/parse.h"
#include "service/tools/error.h"

namespace svc::template_::escape {

// Escapes the template `name` of `set` and every template it calls, in
// place: escaper calls are appended to action pipelines, literal text is
// cleaned (comments removed, stray "<" written as "&lt;"), and templates
// called from other contexts are copied under derived names. Returns the
// error the reference reports at execution (branches ending in different
// contexts, a template ending inside a tag, an ambiguous URL context, ...).
Error EscapeTemplate(parse::TreeSet& set, const std::string& name);

}  // namespace svc::template_::escape
