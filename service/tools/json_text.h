// The JSON texts of strings and floats, written as encoding/json writes them.
// One writer for the service's JSON binding and the template language's
// JSON output, so both put the same bytes on the wire.
#pragma once

#include <string>
#include <string_view>

#include "service/tools/error.h"

namespace svc {

// Appends s as a JSON string: '"' and '\' escaped, \n \r \t, other control
// bytes as \u00XX, invalid UTF-8 as \ufffd (one per bad byte), U+2028 and
// U+2029 as \u2028 and \u2029 (they end JavaScript string literals), and with
// escape_html "<", ">" and "&" as \u003c, \u003e and \u0026.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

// Appends v as a JSON number: the shortest digits that read back exactly,
// as plain digits from 1e-6 up to below 1e21 (padded with zeros, never every
// binary digit: 999999900000000000000) and in exponent form outside ("1e+21",
// "1e-7"). NaN and infinities are refused ("json: unsupported value: NaN")
// and append nothing.
Error AppendJsonFloat(std::string& out, double v);

}  // namespace svc
