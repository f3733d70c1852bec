// The escaping functions that run when a template executes: the ones the
// escaping pass (escape.h) appends to action pipelines, and the html, js
// and urlquery builtins.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "service/template/internal/parse.h"
#include "service/template/value.h"

namespace svc::template_::escape {

// The escaping function `fn` over the action's values.
std::string Run(parse::Builtin fn, std::span<const Value> args);
// Whether AppendRun writes `fn`'s text straight into the output (the HTML
// text and attribute escapers, the ones most actions end in) rather than
// building it apart first.
bool AppendsInPlace(parse::Builtin fn);
// Appends what Run(fn, args) returns to out.
void AppendRun(std::string& out, parse::Builtin fn, std::span<const Value> args);

// text/template's html, js and urlquery builtins.
std::string HtmlEscapeString(std::string_view s);
std::string JsEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);
// The text those builtins (and _eval_args_) escape: a lone string as it is,
// otherwise fmt.Sprint of the arguments.
std::string EvalArgs(std::span<const Value> args);

}  // namespace svc::template_::escape
