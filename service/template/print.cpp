// Values in fmt's %v and %+v forms, and Sprint / Sprintln over them.
#include <string>

#include "service/template/internal/print.h"
#include "service/template/value.h"
#include "service/tools/format.h"

namespace svc::template_ {

namespace {
// Set deep inside a print, where the recursive printers return nothing, and read once at the top.
// Being per thread, a print on one thread can't flag another's.
thread_local bool t_print_overflow = false;
}  // namespace

void print::MarkOverflow() { t_print_overflow = true; }

// Reading clears the flag, so a second call in a row returns false. Ask straight after a print, or
// its overflow is charged to a later one.
bool TakePrintOverflow() {
  bool o = t_print_overflow;
  t_print_overflow = false;
  return o;
}

namespace {

// Callers start at depth 0 and each list, map or record passes depth + 1. Past a limit the text is
// cut short and only the flag tells, so callers have to check it. Size is tested on entry to a
// value, so one long string can pass 16 MiB before the next value trips the test.
void PrintV(std::string& out, const Value& v, bool plus, int depth) {
  if (depth > kMaxPrintDepth || out.size() > (size_t{16} << 20)) {
    print::MarkOverflow();
    return;
  }
  switch (v.kind()) {
    case Kind::Invalid:
      out.append(depth == 0 ? "<invalid reflect.Value>" : "<nil>");
      return;
    case Kind::Nil: out.append("<nil>"); return;
    case Kind::Bool: out.append(v.AsBool() ? "true" : "false"); return;
    case Kind::Int: print::AppendInt(out, v); return;
    case Kind::Float: AppendFormatFloat(out, v.AsFloat(), 'g', -1); return;
    case Kind::String: out.append(v.AsString()); return;
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList().items) {
        if (!first) out.push_back(' ');
        first = false;
        PrintV(out, item, plus, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, item] : v.AsMap().entries) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        PrintV(out, item, plus, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      const auto& r = v.AsRecord();
      out.push_back('{');
      for (size_t i = 0; i < r.values.size(); ++i) {
        if (i) out.push_back(' ');
        // names and values run in parallel, so there must be a name for each value. Two fields
        // give "{1 2}" without plus and "{A:1 B:2}" with it.
        if (plus) {
          out.append(r.names[i]);
          out.push_back(':');
        }
        PrintV(out, r.values[i], plus, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case Kind::Time: print::AppendTimeString(out, v.AsTime()); return;
    case Kind::Opaque: v.AsOpaque().Print(out); return;
  }
}

}  // namespace

// A missing value is caught here because PrintV writes other text for it at depth 0.
void AppendValue(std::string& out, const Value& v) {
  if (v.kind() == Kind::Invalid) {
    out.append("<nil>");
    return;
  }
  PrintV(out, v, false, 0);
}

void AppendValuePlus(std::string& out, const Value& v) {
  if (v.kind() == Kind::Invalid) {
    out.append("<nil>");
    return;
  }
  PrintV(out, v, true, 0);
}

std::string ToText(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

// The operands 1, 2, "a", 3 give "1 2a3": the blank needs a non-string on both sides.
std::string Sprint(std::span<const Value> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Kind::String;
    // A blank between operands when neither side is a string.
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    AppendValue(out, args[i]);
    prev_string = is_string;
  }
  return out;
}

// Here the blank doesn't depend on kind, and no operands at all still give the newline.
std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    AppendValue(out, args[i]);
  }
  out.push_back('\n');
  return out;
}

}  // namespace svc::template_
