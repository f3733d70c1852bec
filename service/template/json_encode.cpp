// encoding/json's Marshal of template values.
#include <string>

#include "service/template/internal/print.h"
#include "service/template/value.h"
#include "service/tools/json_text.h"

namespace svc::template_ {

namespace {

// Recurses one call per nesting level and appends straight to out, so after an error out still
// holds the truncated text written up to that point. Strings and keys nested at any depth get the
// caller's escape_html.
Error AppendJsonAt(std::string& out, const Value& v, bool escape_html, int depth) {
  if (depth > kMaxPrintDepth) {
    return Error("json: unsupported value: encountered a cycle via " + v.TypeName());
  }
  // Measures the whole buffer, including text that was there before the call. It is tested on
  // entry to a value, so one long string can still carry out past 16,777,216 bytes before the next
  // value fails.
  if (out.size() > (size_t{16} << 20)) return Error("json: value exceeds 16 MiB");
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: out.append("null"); return Error();
    case Kind::Bool: out.append(v.AsBool() ? "true" : "false"); return Error();
    case Kind::Int: print::AppendInt(out, v); return Error();
    case Kind::Float: {
      return AppendJsonFloat(out, v.AsFloat());
    }
    case Kind::String: AppendJsonString(out, v.AsString(), escape_html); return Error();
    case Kind::List: {
      // A nil list encodes as null, while an empty but non-nil one falls through to "[]". Maps
      // make the same distinction.
      if (v.IsNilContainer()) {
        out.append("null");
        return Error();
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList().items) {
        if (!first) out.push_back(',');
        first = false;
        if (Error e = AppendJsonAt(out, item, escape_html, depth + 1)) return e;
      }
      out.push_back(']');
      return Error();
    }
    case Kind::Map: {
      if (v.IsNilContainer()) {
        out.append("null");
        return Error();
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.AsMap().entries) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k, escape_html);
        out.push_back(':');
        if (Error e = AppendJsonAt(out, item, escape_html, depth + 1)) return e;
      }
      out.push_back('}');
      return Error();
    }
    case Kind::Record: {
      // json_keys runs parallel to values and is indexed by the same i, so it needs at least as
      // many entries as values.
      const auto& r = v.AsRecord();
      out.push_back('{');
      for (size_t i = 0; i < r.values.size(); ++i) {
        if (i) out.push_back(',');
        AppendJsonString(out, r.json_keys[i], escape_html);
        out.push_back(':');
        if (Error e = AppendJsonAt(out, r.values[i], escape_html, depth + 1)) return e;
      }
      out.push_back('}');
      return Error();
    }
    case Kind::Time:
      out.push_back('"');
      print::AppendRfc3339(out, v.AsTime());
      out.push_back('"');
      return Error();
    // An opaque value writes its own JSON; neither escape_html nor the current depth reaches it.
    case Kind::Opaque: return v.AsOpaque().AppendJson(out);
  }
  return Error();
}

}  // namespace

Error AppendJson(std::string& out, const Value& v, bool escape_html) { return AppendJsonAt(out, v, escape_html, 0); }

}  // namespace svc::template_
