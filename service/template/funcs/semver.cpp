// Semantic versions: parsing ("v1.2", "1.2.3-rc.1+build"), ordering and
// constraints ("^1.2", ">= 1.0, < 2", "1.x || 3 - 4").
#include <re2/re2.h>

#include "service/template/funcs/internal/common.h"

namespace svc::template_::funcs {
namespace {

// The pointer form of the type name. TypeName cuts off the leading star to get the name of the
// value form.
constexpr std::string_view kVersionType = "*semver.Version";

// One version in a constraint, where a part may be a wildcard. It has nine groups: 1 to 3 are
// major, minor and patch (the latter two with their dot), 4 and 5 the prerelease with and without
// its dash, 7 and 8 the metadata likewise. Patterns that embed it shift these numbers, and the
// code below indexes by them, so adding a group here means renumbering there.
const std::string kCv =
    R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?)"
    R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
    R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
// The second alternative is empty, which lets a bare version such as 1.2 match with an empty
// operator. Longer operators after shorter ones still match, because a version has to follow: in
// >=1.2 the lone > fails at the equals sign.
const std::string kOps = R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)";

// Compiled on first use and then shared. Its groups are numbered as in kCv: 1 to 3 for the
// numbers, 5 for the prerelease, 8 for the metadata.
const RE2& VersionRe() {
  static const RE2 re(R"(^v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?)"
                      R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
                      R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?$)");
  return re;
}
// Group 1 is the operator and group 2 the whole version, so the groups of kCv start at 3 here.
const RE2& ConstraintRe() {
  static const RE2 re("^\\s*(" + kOps + ")\\s*(" + kCv + ")\\s*$");
  return re;
}
// Group 1 is the lower version and group 11 the upper one, after the nine inner groups of the
// first. The hyphen needs white space on both sides, which separates a range from a prerelease
// such as 1.2-beta.
const RE2& RangeRe() {
  static const RE2 re("\\s*(" + kCv + ")\\s+-\\s+(" + kCv + ")\\s*");
  return re;
}
const RE2& FindConstraintRe() {
  static const RE2 re("(" + kOps + ")\\s*(" + kCv + ")");
  return re;
}
// Checks a whole run of constraints joined by white space or commas. It needs at least one
// version, so an empty alternative, as in "1.0 ||", is refused.
const RE2& ValidConstraintRe() {
  static const RE2 re("^(\\s*(" + kOps + ")\\s*(" + kCv + ")\\s*)((?:\\s+|,\\s*)(" + kOps + ")\\s*(" + kCv +
                      ")\\s*)*$");
  return re;
}

// All submatches of re in s (empty strings for groups that did not take part).
std::optional<std::vector<std::string>> Submatch(const RE2& re, std::string_view s, size_t pos = 0,
                                                 size_t* begin = nullptr, size_t* end = nullptr) {
  // One slot more than the groups, for the whole match in slot 0.
  std::vector<re2::StringPiece> g(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, g.data(),
                static_cast<int>(g.size()))) {
    return std::nullopt;
  }
  // Offsets count from the start of s, not from pos, so callers can pass the end back as the next
  // pos.
  if (begin) *begin = static_cast<size_t>(g[0].data() - s.data());
  if (end) *end = static_cast<size_t>(g[0].data() - s.data()) + g[0].size();
  std::vector<std::string> out;
  for (const auto& p : g) out.emplace_back(p.data() ? std::string(p.data(), p.size()) : std::string());
  return out;
}

// True for an empty s as well; callers that need at least one character must check that
// themselves.
bool ContainsOnly(std::string_view s, std::string_view set) {
  return s.find_first_not_of(set) == std::string_view::npos;
}

constexpr std::string_view kNum = "0123456789";
constexpr std::string_view kAllowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789";

// Gives at least one piece, an empty one for an empty s. The pieces are views into s, which has to
// outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t d = s.find('.', pos);
    out.push_back(s.substr(pos, d == std::string_view::npos ? std::string_view::npos : d - pos));
    if (d == std::string_view::npos) break;
    pos = d + 1;
  }
  return out;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  if (s.empty() || !ContainsOnly(s, kNum)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has v =
    // 1844674407370955161 and d = 5, where the limit equals v and passes; with a last digit of 6
    // the limit is one lower and the result is nullopt.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// pre and metadata are held without their leading dash or plus. original is the text as written,
// while String() fills in all three numbers, so v1.2 prints as 1.2.0.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, metadata, original;

  std::string String() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!metadata.empty()) s += "+" + metadata;
    return s;
  }
};

// Minor and patch may be left out and stay 0: v1.2-rc.1 becomes 1.2.0 with prerelease rc.1.
Result<Version> NewVersion(std::string_view v) {
  auto m = Submatch(VersionRe(), v);
  if (!m) return Error("Invalid Semantic Version");
  Version sv;
  sv.metadata = (*m)[8];
  sv.pre = (*m)[5];
  sv.original = std::string(v);
  // The pattern lets nothing but digits through, so the one way to fail here is a number beyond 64
  // bits, which is why the message is fixed.
  auto seg = [](std::string_view s) -> Result<uint64_t> {
    auto n = ParseU64(s);
    if (!n) {
      return Error("Error parsing version segment: strconv.ParseUint: parsing \"" + std::string(s) +
                   "\": value out of range");
    }
    return *n;
  };
  auto major = seg((*m)[1]);
  if (!major) return major.error();
  sv.major = *major;
  if (!(*m)[2].empty()) {
    // Drops the dot that the group includes.
    auto minor = seg(std::string_view((*m)[2]).substr(1));
    if (!minor) return minor.error();
    sv.minor = *minor;
  }
  if (!(*m)[3].empty()) {
    auto patch = seg(std::string_view((*m)[3]).substr(1));
    if (!patch) return patch.error();
    sv.patch = *patch;
  }
  if (!sv.pre.empty()) {
    for (auto p : SplitDots(sv.pre)) {
      if (ContainsOnly(p, kNum)) {
        // Applies to purely numeric identifiers: 1.0.0-01 is refused, while 1.0.0-0 and 1.0.0-0a
        // pass. Metadata below has no such rule.
        if (p.size() > 1 && p[0] == '0') return Error("Version segment starts with 0");
      } else if (!ContainsOnly(p, kAllowed)) {
        return Error("Invalid Prerelease string");
      }
    }
  }
  if (!sv.metadata.empty()) {
    for (auto p : SplitDots(sv.metadata)) {
      if (!ContainsOnly(p, kAllowed)) return Error("Invalid Metadata string");
    }
  }
  return sv;
}

// Orders two prerelease identifiers. An empty one stands for a list that has run out and sorts
// first, so rc comes before rc.1. Numbers compare by value and sort before text, and text compares
// byte by byte. Digits too long for 64 bits are treated as text.
int ComparePrePart(std::string_view s, std::string_view o) {
  if (s == o) return 0;
  if (s.empty()) return o.empty() ? 1 : -1;
  if (o.empty()) return 1;
  auto oi = ParseU64(o);
  auto si = ParseU64(s);
  if (!oi && !si) return s > o ? 1 : -1;
  if (!oi) return -1;
  if (!si) return 1;
  return *si > *oi ? 1 : -1;
}

int ComparePrerelease(std::string_view v, std::string_view o) {
  const auto sp = SplitDots(v), op = SplitDots(o);
  const size_t l = std::max(sp.size(), op.size());
  // The first difference decides: alpha.9 is below alpha.10 because 9 and 10 compare as numbers.
  for (size_t i = 0; i < l; ++i) {
    const int d = ComparePrePart(i < sp.size() ? sp[i] : "", i < op.size() ? op[i] : "");
    if (d != 0) return d;
  }
  return 0;
}

// Returns exactly -1, 0 or 1, and Check relies on the 1. With equal numbers a release is above its
// prereleases. Metadata plays no part, so 1.0.0+a equals 1.0.0+b.
int Compare(const Version& v, const Version& o) {
  auto seg = [](uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int d = seg(v.major, o.major)) return d;
  if (int d = seg(v.minor, o.minor)) return d;
  if (int d = seg(v.patch, o.patch)) return d;
  if (v.pre.empty() && o.pre.empty()) return 0;
  if (v.pre.empty()) return 1;
  if (o.pre.empty()) return -1;
  return ComparePrerelease(v.pre, o.pre);
}

// One operator with its version, where open parts of con are filled with 0. minor_dirty means that
// minor and patch are open, patch_dirty that just the patch is; dirty is set along with either,
// and alone when the major is a wildcard.
struct Constraint {
  Version con;
  std::string orig, op;
  bool minor_dirty = false, dirty = false, patch_dirty = false;
};

bool IsX(std::string_view x) { return x == "x" || x == "*" || x == "X"; }

Result<Constraint> ParseConstraint(std::string_view c) {
  Constraint cs;
  if (c.empty()) {
    cs.dirty = true;
    return cs;
  }
  auto m = Submatch(ConstraintRe(), c);
  if (!m) return Error("improper constraint: " + std::string(c));
  cs.orig = (*m)[2];
  cs.op = (*m)[1];
  std::string ver = (*m)[2];
  const std::string& major = (*m)[3];
  const std::string_view minor = (*m)[4].empty() ? std::string_view() : std::string_view((*m)[4]).substr(1);
  const std::string_view patch = (*m)[5].empty() ? std::string_view() : std::string_view((*m)[5]).substr(1);
  // The leftmost open part decides, and numbers after it are ignored: 1.x.3 is read as 1.x. So 1.x
  // becomes 1.0.0 with minor_dirty, and 1.2 becomes 1.2.0 with patch_dirty. Group 6 carries a
  // prerelease over with its dash, turning 1.2-beta into 1.2.0-beta.
  if (IsX(major) || major.empty()) {
    ver = "0.0.0" + (*m)[6];
    cs.dirty = true;
  } else if (IsX(minor) || (*m)[4].empty()) {
    cs.minor_dirty = cs.dirty = true;
    ver = major + ".0.0" + (*m)[6];
  } else if (IsX(patch) || (*m)[5].empty()) {
    cs.dirty = cs.patch_dirty = true;
    ver = major + (*m)[4] + ".0" + (*m)[6];
  }
  // This can still fail after the pattern matched, for instance on a number beyond 64 bits or the
  // prerelease 01.
  auto con = NewVersion(ver);
  if (!con) return Error("constraint Parser Error");
  cs.con = *con;
  return cs;
}

// A prerelease is considered just for constraints that name one themselves: >=1.0 turns down
// 1.1.0-rc.1, but >=1.0.0-0 takes it.
bool PreOnlyForRelease(const Version& v, const Constraint& c) { return !v.pre.empty() && c.con.pre.empty(); }

// At least the given version, with the same major and, unless it was left open, the same minor.
// ~1.2.3 takes 1.2.9 but not 1.3.0; ~1 takes 1.9.0 but not 2.0.0.
bool Tilde(const Version& v, const Constraint& c) {
  if (PreOnlyForRelease(v, c)) return false;
  if (Compare(v, c.con) < 0) return false;
  // A wildcard major arrives as 0.0.0 with neither of the narrower flags set, and must not be tied
  // to major 0.
  if (c.con.major == 0 && c.con.minor == 0 && c.con.patch == 0 && !c.minor_dirty && !c.patch_dirty) return true;
  if (v.major != c.con.major) return false;
  if (v.minor != c.con.minor && !c.minor_dirty) return false;
  return true;
}

bool Check(const Version& v, const Constraint& c) {
  const std::string& op = c.op;
  if (op.empty() || op == "=") {
    if (PreOnlyForRelease(v, c)) return false;
    // With open parts, equality becomes a range: 1.2 accepts 1.2.7.
    if (c.dirty) return Tilde(v, c);
    return Compare(v, c.con) == 0;
  }
  // Handled ahead of the general prerelease test below, because a fully written version excludes
  // just itself: !=1.2.3 accepts 2.0.0-rc.1.
  if (op == "!=") {
    if (c.dirty) {
      if (PreOnlyForRelease(v, c)) return false;
      if (c.con.major != v.major) return true;
      if (c.con.minor != v.minor && !c.minor_dirty) return true;
      if (c.minor_dirty) return false;
      if (c.con.patch != v.patch && !c.patch_dirty) return true;
      if (c.patch_dirty) {
        if (!v.pre.empty() || !c.con.pre.empty()) return ComparePrerelease(v.pre, c.con.pre) != 0;
        return false;
      }
    }
    return Compare(v, c.con) != 0;
  }
  if (PreOnlyForRelease(v, c)) return false;
  if (op == ">") {
    if (!c.dirty) return Compare(v, c.con) == 1;
    // An open part has to be exceeded as a whole, so >1.2 refuses 1.2.5 and takes 1.3.0, and >1
    // starts at 2.0.0.
    if (v.major > c.con.major) return true;
    if (v.major < c.con.major) return false;
    if (c.minor_dirty) return false;
    if (c.patch_dirty) return v.minor > c.con.minor;
    return Compare(v, c.con) == 1;
  }
  // The zeros filled in for open parts already give the right bound here: <1.2 means below 1.2.0,
  // and >=1.2 means from 1.2.0.
  if (op == "<") return Compare(v, c.con) < 0;
  if (op == ">=" || op == "=>") return Compare(v, c.con) >= 0;
  if (op == "<=" || op == "=<") {
    // Open parts are included up to their end: <=1.2 takes 1.2.9 but not 1.3.0, which a comparison
    // with 1.2.0 would get wrong.
    if (!c.dirty) return Compare(v, c.con) <= 0;
    if (v.major > c.con.major) return false;
    if (v.major == c.con.major && v.minor > c.con.minor && !c.minor_dirty) return false;
    return true;
  }
  if (op == "~" || op == "~>") return Tilde(v, c);
  // The leftmost non-zero number must stay the same. ^1.2.3 takes 1.9.0 but not 2.0.0, ^0.2.3
  // takes 0.2.9 but not 0.3.0, and ^0.0.3 takes patch 3 alone. Open parts widen this: ^0 takes any
  // 0.x release.
  if (op == "^") {
    if (Compare(v, c.con) < 0) return false;
    if (c.con.major > 0 || c.minor_dirty) return v.major == c.con.major;
    if (c.con.major == 0 && v.major > 0) return false;
    if (c.con.minor > 0 || c.patch_dirty) return v.minor == c.con.minor;
    if (c.con.minor == 0 && v.minor > 0) return false;
    return c.con.patch == v.patch;
  }
  return false;
}

// Turns 1.2 - 3.4 into >= 1.2, <= 3.4. Matches are collected first and replaced afterwards, so the
// search offsets stay valid while the text changes length.
std::string RewriteRange(std::string c) {
  std::vector<std::pair<std::string, std::string>> repl;
  size_t pos = 0, b = 0, e = 0;
  while (pos <= c.size()) {
    auto m = Submatch(RangeRe(), c, pos, &b, &e);
    if (!m) break;
    repl.emplace_back((*m)[0], ">= " + (*m)[1] + ", <= " + (*m)[11]);
    pos = e > b ? e : e + 1;
  }
  for (const auto& [from, to] : repl) {
    const size_t at = c.find(from);
    if (at != std::string::npos) c.replace(at, from.size(), to);
  }
  return c;
}

// The outer list holds alternatives and the inner lists constraints that must hold together: ">=
// 1.0, < 2 || 3.x" gives a group of two and a group of one. Ranges are rewritten first because
// their lone hyphen would not pass the check below.
Result<std::vector<std::vector<Constraint>>> NewConstraint(std::string c) {
  c = RewriteRange(std::move(c));
  std::vector<std::vector<Constraint>> ors;
  size_t pos = 0;
  for (;;) {
    const size_t bar = c.find("||", pos);
    const std::string part = c.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
    // The whole part has to be checked before the search, which would otherwise silently skip text
    // it does not recognise.
    if (!RE2::FullMatch(part, ValidConstraintRe())) return Error("improper constraint: " + part);
    std::vector<std::string> found;
    size_t p = 0, b = 0, e = 0;
    while (p < part.size()) {
      auto m = Submatch(FindConstraintRe(), part, p, &b, &e);
      if (!m) break;
      found.push_back((*m)[0]);
      p = e > b ? e : e + 1;
    }
    if (found.empty()) found.push_back(part);
    std::vector<Constraint> ands;
    for (const auto& s : found) {
      auto pc = ParseConstraint(s);
      if (!pc) return pc.error();
      ands.push_back(std::move(*pc));
    }
    ors.push_back(std::move(ands));
    if (bar == std::string::npos) break;
    pos = bar + 2;
  }
  return ors;
}

// Makes a version usable in templates, either as a pointer, as semver returns it, or as a plain
// value, as the Inc and Set methods return it. The form decides the type name and which methods
// can be reached. Methods do not change v_; they work on copies.
class VersionValue : public Opaque {
 public:
  VersionValue(Version v, bool pointer) : v_(std::move(v)), pointer_(pointer) {}
  std::string_view TypeName() const override { return pointer_ ? kVersionType : kVersionType.substr(1); }
  std::string_view KindName() const override { return pointer_ ? "ptr" : "struct"; }
  void Print(std::string& out) const override { out.append(v_.String()); }
  // Stricter than the template method Equal: it also compares metadata and the original text, so
  // v1.2.0 and 1.2.0 differ here although they rank the same.
  bool Equal(const Opaque& other) const override {
    auto* o = dynamic_cast<const VersionValue*>(&other);
    return o && o->pointer_ == pointer_ && o->v_.major == v_.major && o->v_.minor == v_.minor &&
           o->v_.patch == v_.patch && o->v_.pre == v_.pre && o->v_.metadata == v_.metadata &&
           o->v_.original == v_.original;
  }
  Error AppendJson(std::string& out) const override {
    AppendJsonString(out, v_.String());
    return Error();
  }
  static std::optional<int> AnyArity(std::string_view name) {
    for (auto n : {"Major", "Minor", "Patch", "Prerelease", "Metadata", "Original", "String", "IncMajor", "IncMinor",
                   "IncPatch"}) {
      if (name == n) return 0;
    }
    for (auto n : {"LessThan", "GreaterThan", "Equal", "Compare", "SetPrerelease", "SetMetadata"}) {
      if (name == n) return 1;
    }
    return std::nullopt;
  }
  std::optional<int> MethodArity(std::string_view name) const override {
    // Methods with a pointer receiver are out of reach of a version value
    // (the results of IncPatch, SetMetadata, ...).
    if (!pointer_) {
      for (auto n : {"Original", "LessThan", "GreaterThan", "Equal", "Compare"}) {
        if (name == n) return std::nullopt;
      }
    }
    return AnyArity(name);
  }
  // nullopt means there is no such member in this form, while an error inside the result means it
  // was called wrongly. Past the count check, the methods that take an argument can read args[0].
  std::optional<Result<Value>> Member(std::string_view name, std::span<const Value> args) const override {
    auto arity = MethodArity(name);
    if (!arity) return std::nullopt;
    if (static_cast<int>(args.size()) != *arity) {
      return Result<Value>(Error("wrong number of args for " + std::string(name)));
    }
    if (name == "Major") return Result<Value>(Value::Uint(v_.major, IntType::Uint64));
    if (name == "Minor") return Result<Value>(Value::Uint(v_.minor, IntType::Uint64));
    if (name == "Patch") return Result<Value>(Value::Uint(v_.patch, IntType::Uint64));
    if (name == "Prerelease") return Result<Value>(Value::String(v_.pre));
    if (name == "Metadata") return Result<Value>(Value::String(v_.metadata));
    if (name == "Original") return Result<Value>(Value::String(v_.original));
    if (name == "String") return Result<Value>(Value::String(v_.String()));
    // Keeps the leading v in the original text of derived versions: IncMinor on v1.2.3 has the
    // original v1.3.0.
    const std::string vprefix = !v_.original.empty() && v_.original[0] == 'v' ? "v" : "";
    if (name == "IncMajor" || name == "IncMinor" || name == "IncPatch") {
      Version n = v_;
      n.metadata.clear();
      if (name == "IncPatch") {
        // A prerelease comes before its release, so dropping it is already the step up: 1.2.3-rc.1
        // gives 1.2.3, and 1.2.3 gives 1.2.4.
        if (v_.pre.empty()) ++n.patch;
        n.pre.clear();
      } else {
        // Lower numbers start over: from 1.2.3, IncMinor gives 1.3.0 and IncMajor 2.0.0.
        n.pre.clear();
        n.patch = 0;
        if (name == "IncMinor") {
          ++n.minor;
        } else {
          n.minor = 0;
          ++n.major;
        }
      }
      n.original = vprefix + n.String();
      return Result<Value>(Make(std::move(n), false));
    }
    if (name == "SetPrerelease" || name == "SetMetadata") {
      if (args[0].kind() != Kind::String) return Result<Value>(Error("wrong type for value; expected string"));
      Version n = v_;
      const std::string& s = args[0].AsString();
      for (auto p : SplitDots(s)) {
        // An empty string is accepted and clears the field.
        if (s.empty()) break;
        if (name == "SetPrerelease" && ContainsOnly(p, kNum)) {
          if (p.size() > 1 && p[0] == '0') return Result<Value>(Error("Version segment starts with 0"));
        } else if (!ContainsOnly(p, kAllowed)) {
          return Result<Value>(Error(name == "SetPrerelease" ? "Invalid Prerelease string" : "Invalid Metadata string"));
        }
      }
      (name == "SetPrerelease" ? n.pre : n.metadata) = s;
      n.original = vprefix + n.String();
      return Result<Value>(Make(std::move(n), false));
    }
    auto* o = args[0].kind() == Kind::Opaque ? dynamic_cast<const VersionValue*>(&args[0].AsOpaque()) : nullptr;
    // The argument must be in pointer form, so the result of IncPatch cannot be passed here
    // directly.
    if (!o || !o->pointer_) return Result<Value>(Error("wrong type for value; expected *semver.Version"));
    const int c = funcs::Compare(v_, o->v_);
    if (name == "LessThan") return Result<Value>(Value::Bool(c < 0));
    if (name == "GreaterThan") return Result<Value>(Value::Bool(c > 0));
    if (name == "Equal") return Result<Value>(Value::Bool(c == 0));
    // Compare is the one name left, and it returns -1, 0 or 1.
    return Result<Value>(Value::Int(c));
  }

  static Value Make(Version v, bool pointer) {
    return Value::MakeOpaque(std::make_shared<VersionValue>(std::move(v), pointer));
  }

 private:
  Version v_;
  bool pointer_;
};

}  // namespace

void RegisterVersions(FuncMap& m) {
  const std::string_view S = kStringType;
  m.Add("semver", {S}, false, [](Args a) -> Result<Value> {
    auto v = NewVersion(a[0].AsString());
    if (!v) return v.error();
    return VersionValue::Make(std::move(*v), true);
  });
  m.Add("semverCompare", {S, S}, false, [](Args a) -> Result<Value> {
    // The constraint is parsed first, so its error is the one reported when both arguments are
    // bad.
    auto c = NewConstraint(a[0].AsString());
    if (!c) return c.error();
    auto v = NewVersion(a[1].AsString());
    if (!v) return v.error();
    // One alternative whose constraints all hold is enough, and the rest are then not looked at. A
    // version that fits none gives false, not an error.
    for (const auto& ands : *c) {
      bool all = true;
      for (const auto& one : ands) {
        if (!Check(*v, one)) {
          all = false;
          break;
        }
      }
      if (all) return Value::Bool(true);
    }
    return Value::Bool(false);
  });
}

}  // namespace svc::template_::funcs
