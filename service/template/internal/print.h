// What the printers of values share: %v (print.cpp), printf (sprintf.cpp)
// and the JSON encoder (json_encode.cpp).
#pragma once

#include <charconv>
#include <string>

#include "service/template/value.h"

namespace svc::template_::print {

// Marks this thread's printing as cut short (read by TakePrintOverflow).
void MarkOverflow();

// An Int value in decimal.
inline void AppendInt(std::string& out, const Value& v) {
  char buf[32];
  auto r = v.IsUnsignedInt() ? std::to_chars(buf, buf + sizeof buf, v.AsUint())
                             : std::to_chars(buf, buf + sizeof buf, v.AsInt());
  out.append(buf, r.ptr);
}

// time.Time's String form: "2006-01-02 15:04:05.999999999 -0700 MST", with
// " m=+1.234567890" for a time that carries a monotonic reading.
void AppendTimeString(std::string& out, const TimeData& t);

// RFC 3339 with the nanoseconds it has, as time.Time marshals to JSON.
void AppendRfc3339(std::string& out, const TimeData& t);

}  // namespace svc::template_::print
