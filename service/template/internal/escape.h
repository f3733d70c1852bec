// The HTML context escaper: tracks the output context through a template's
// literal text and rewrites every action so its output is escaped for the
// place it lands in (text, tag, attribute, URL, script, style, ...).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "service/template/internal/parse.h"
#include "service/template/value.h"
#include "service/tools/error.h"

namespace svc::template_::escape {

// Escapes the template `name` of `set` and every template it calls, in
// place: escaper calls are appended to action pipelines, literal text is
// cleaned (comments removed, stray "<" written as "&lt;"), and templates
// called from other contexts are copied under derived names. Returns the
// error the reference reports at execution (branches ending in different
// contexts, a template ending inside a tag, an ambiguous URL context, ...).
Error EscapeTemplate(parse::TreeSet& set, const std::string& name);

// The escaping functions the rewritten pipelines call.
std::string Run(parse::Builtin fn, std::span<const Value> args);

// text/template's html, js and urlquery builtins.
std::string HtmlEscapeString(std::string_view s);
std::string JsEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);
// The text those builtins (and _eval_args_) escape: a lone string as it is,
// otherwise fmt.Sprint of the arguments.
std::string EvalArgs(std::span<const Value> args);

}  // namespace svc::template_::escape
