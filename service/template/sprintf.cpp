// fmt.Sprintf over template values: the template values as operands of
// the shared printf engine (service/tools/printf.h).
#include <optional>
#include <string>

#include "service/template/internal/print.h"
#include "service/template/internal/utf8.h"
#include "service/template/value.h"
#include "service/tools/printf.h"

namespace svc::template_ {

namespace {

using printf::Flags;

// Template values as the operands of the printf engine.
class ValueOperands final : public printf::Operands {
 public:
  // Keeps a view of the arguments, not a copy, so they must outlive this object.
  explicit ValueOperands(std::span<const Value> args) : args_(args) {}

  size_t size() const override { return args_.size(); }

  // A value of another kind yields nullopt rather than an error, which leaves the outcome to the
  // engine.
  std::optional<int64_t> IntAt(size_t i) const override {
    if (args_[i].kind() != Kind::Int) return std::nullopt;
    return args_[i].AsInt();
  }

  // Both special verbs are settled here for the operand as a whole, so a list under %T gives one
  // type name, not one for each element. %p is refused for every kind.
  void Print(std::string& out, size_t i, char32_t verb, const Flags& f) const override {
    const Value& a = args_[i];
    if (verb == 'T') {
      printf::Pad(out, a.TypeName(), f);
    } else if (verb == 'p') {
      BadVerb(out, verb, a);
    } else {
      PrintValue(out, a, verb, f, 0);
    }
  }

  void PrintExtra(std::string& out, size_t i) const override { TypeAndValue(out, args_[i]); }

 private:
  // "type=value", or "<nil>" for nil.
  static void TypeAndValue(std::string& out, const Value& v) {
    if (v.kind() == Kind::Invalid || v.kind() == Kind::Nil) {
      out.append("<nil>");
      return;
    }
    out.append(v.TypeName());
    out.push_back('=');
    // Default flags keep the width and other flags of the failed verb out of the message.
    PrintValue(out, v, 'v', Flags(), 0);
  }

  // As in fmt, true under %d gives "%!d(bool=true)", and nil gives "%!d(<nil>)".
  static void BadVerb(std::string& out, char32_t verb, const Value& v) {
    out.append("%!");
    text::AppendRune(out, verb);
    out.push_back('(');
    TypeAndValue(out, v);
    out.push_back(')');
  }

  // Verb and flags are handed down unchanged, so %3d over a list of 1 and 2 pads each element: "[
  // 1   2]". A verb that doesn't fit is likewise reported for each element inside the brackets,
  // not once for the list. Past a limit the rest is dropped and the overflow flag is set.
  static void PrintValue(std::string& out, const Value& v, char32_t verb, const Flags& f, int depth) {
    if (depth > kMaxPrintDepth || out.size() > (size_t{16} << 20)) {
      print::MarkOverflow();
      return;
    }
    bool ok = true;
    switch (v.kind()) {
      case Kind::Invalid:
      case Kind::Nil:
        // Inside a container nil prints under whatever verb the container got; at the top only %v
        // accepts it.
        ok = depth > 0 || verb == 'v';
        if (ok) printf::Pad(out, "<nil>", f);
        break;
      case Kind::Bool:
        ok = verb == 'v' || verb == 't';
        if (ok) printf::Pad(out, v.AsBool() ? "true" : "false", f);
        break;
      case Kind::Int: {
        bool neg = false;
        uint64_t u;
        if (v.IsUnsignedInt()) {
          u = v.AsUint();
        } else {
          int64_t n = v.AsInt();
          neg = n < 0;
          // Negating n + 1 first avoids overflow on the smallest int64: -5 goes -4, 4, 5, and the
          // minimum goes to 2^63 - 1 and then 2^63, which fits the unsigned result.
          u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
        }
        ok = printf::AppendInteger(out, u, neg, verb, f);
        break;
      }
      case Kind::Float: ok = printf::AppendFloat(out, v.AsFloat(), verb, f); break;
      case Kind::String: ok = printf::AppendText(out, v.AsString(), verb, f); break;
      case Kind::List: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.AsList().items) {
          if (!first) out.push_back(' ');
          first = false;
          PrintValue(out, item, verb, f, depth + 1);
        }
        out.push_back(']');
        break;
      }
      case Kind::Map: {
        out.append("map[");
        bool first = true;
        for (const auto& [k, item] : v.AsMap().entries) {
          if (!first) out.push_back(' ');
          first = false;
          // The key is wrapped as a string value so that verb and flags act on it as on the items:
          // %q quotes both.
          PrintValue(out, Value::String(k), verb, f, depth + 1);
          out.push_back(':');
          PrintValue(out, item, verb, f, depth + 1);
        }
        out.push_back(']');
        break;
      }
      case Kind::Record: {
        const auto& r = v.AsRecord();
        out.push_back('{');
        for (size_t i = 0; i < r.values.size(); ++i) {
          if (i) out.push_back(' ');
          if (f.plus_v) {
            out.append(r.names[i]);
            out.push_back(':');
          }
          PrintValue(out, r.values[i], verb, f, depth + 1);
        }
        out.push_back('}');
        break;
      }
      case Kind::Time:
      case Kind::Opaque: {
        // Both print through their String method, for the text verbs only.
        std::string s;
        if (v.kind() == Kind::Time) {
          print::AppendTimeString(s, v.AsTime());
        } else {
          v.AsOpaque().Print(s);
        }
        // The verb is tested before AppendText is called, so for another verb nothing but the
        // bad-verb text is written.
        ok = verb != 'v' && verb != 's' && verb != 'x' && verb != 'X' && verb != 'q'
                 ? false
                 : printf::AppendText(out, s, verb, f);
        break;
      }
    }
    // Lists, maps and records leave ok true; their elements have already reported their own
    // failures.
    if (!ok) BadVerb(out, verb, v);
  }

  std::span<const Value> args_;
};

}  // namespace

std::string Sprintf(std::string_view fmt, std::span<const Value> args) {
  // The temporary lives until Format returns, which is as long as the engine needs it.
  return printf::Format(fmt, ValueOperands(args));
}

}  // namespace svc::template_
