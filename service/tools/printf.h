// The Go-style printf engine behind both formatters of the service: svc::Sprintf
// (log lines and error texts over C++ operands) and the template language's
// `printf` (over template values). It reads the directives (flags # 0 + - and
// blank, width and precision as numbers or '*', operand indexes [n]) and
// formats integers, floats and texts by their verbs; the operands themselves
// stay with the caller, behind the Operands interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace svc::printf {

struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // %+v and %#v: the plus and sharp flags of the v verb, kept apart because
  // they change how records and texts print rather than signs and prefixes.
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Appends s padded with blanks (or zeros with the 0 flag) to the width in f,
// counted in runes; on the right with the - flag.
void Pad(std::string& out, std::string_view s, const Flags& f);

// Integer verbs v d b o O x X c q U, for the magnitude and sign of a value.
// False when verb is not one of them (nothing is appended).
bool AppendInteger(std::string& out, uint64_t magnitude, bool neg, char32_t verb, const Flags& f);
// Float verbs v b g G x X f F e E. False for other verbs.
bool AppendFloat(std::string& out, double x, char32_t verb, const Flags& f);
// Text verbs v s q x X. False for other verbs.
bool AppendText(std::string& out, std::string_view s, char32_t verb, const Flags& f);

// The operands of one Format call.
class Operands {
 public:
  virtual ~Operands() = default;
  virtual size_t size() const = 0;
  // Operand i as an int when it is an integer (for '*' widths), else nullopt.
  virtual std::optional<int64_t> IntAt(size_t i) const = 0;
  // Appends operand i under verb (never '%'); prints the %!verb(type=value)
  // form itself for a verb its type does not take.
  virtual void Print(std::string& out, size_t i, char32_t verb, const Flags& f) const = 0;
  // Appends operand i as the list of unused operands shows it: "type=value",
  // or "<nil>".
  virtual void PrintExtra(std::string& out, size_t i) const = 0;
};

// Formats fmt over the operands the way Go's fmt.Sprintf does, with its
// %!verb(MISSING), %!verb(BADINDEX), %!(BADWIDTH), %!(BADPREC), %!(NOVERB)
// and %!(EXTRA ...) forms. Stops once the text passes max_size bytes.
std::string Format(std::string_view fmt, const Operands& ops, size_t max_size = size_t{64} << 20);

}  // namespace svc::printf
