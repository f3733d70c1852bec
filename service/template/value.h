// The value model of the template language.
//
// A Value is a small kind-tagged variant that stands for one Go value of the
// reference language: nil, bool, the integer types, float64, string, slices,
// string-keyed maps, records (the structs of the data a template is given
// and a few library structs), time values, and opaque values returned by
// library functions (versions, keys). Every value knows its Go type name,
// so `typeOf`/`kindOf` and the argument checks of function calls can be
// answered exactly.
//
// Copying a Value is cheap: strings are held inline, lists, maps, records,
// times and opaque values are shared. Lists and maps have reference
// semantics like Go slices and maps: a library function that changes a map
// in place (`set`, `unset`, `merge`) changes it for every holder, which is
// what templates observe in the reference. A nil slice or map is a List/Map
// value without storage (IsNilContainer()).
//
// Names given as std::string_view (element type names, record type and field
// names) must point to storage that outlives every Value (string literals).
//
// Thread safety: a Value may be read from many threads at once; mutation of
// a shared map or list (MutableMap/MutableList) must stay inside one render.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/tools/error.h"
#include "service/tools/format.h"
#include "service/tools/json_text.h"

namespace svc::template_ {

enum class Kind : uint8_t {
  Invalid,  // no value at all: a missing map key reached as a field (Go's invalid reflect.Value)
  Nil,      // the nil interface value (a JSON null, a nil argument)
  Bool,
  Int,      // every signed and unsigned integer type (see IntType)
  Float,    // float64 (or float32, see FloatType)
  String,
  List,     // a Go slice []T
  Map,      // a Go map[string]T
  Record,   // a Go struct with exported fields
  Time,     // time.Time
  Opaque,   // any other Go value a function returns (pointers to library types)
};

// The Go integer type an Int value stands for.
enum class IntType : uint8_t { Int, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16, Uint32, Uint64, Uintptr };
enum class FloatType : uint8_t { Float64, Float32 };

// Go type names of the integer and float types ("int", "uint32", "float64").
std::string_view IntTypeName(IntType t);
bool IsUnsigned(IntType t);

class Value;

// Common Go type names, for element types and parameter types.
inline constexpr std::string_view kAnyType = "interface {}";
inline constexpr std::string_view kStringType = "string";
inline constexpr std::string_view kIntType = "int";
inline constexpr std::string_view kInt64Type = "int64";
inline constexpr std::string_view kFloat64Type = "float64";
inline constexpr std::string_view kBoolType = "bool";
inline constexpr std::string_view kTimeType = "time.Time";

// A slice: its element type name ("interface {}", "string", "int",
// a record type) and its items. A []interface{} may hold any values; a
// typed slice holds values of its element type only.
struct ListData {
  std::string_view elem_type = kAnyType;
  std::vector<Value> items;
  // Releases nested lists and maps by recursion only a few levels deep and
  // iteratively below that, so a deeply nested value (a list of a list of
  // ...) cannot exhaust the stack when it dies.
  ~ListData();
};

// A map from strings: its element type name and its entries, sorted by key
// (the order in which the reference prints and ranges over maps).
struct MapData {
  std::string_view elem_type = kAnyType;
  std::map<std::string, Value, std::less<>> entries;
  ~MapData();  // bounded release, as ListData
};

// The Go field names or JSON keys of a record, in declaration order: the
// record's own list, or a static list every record of a type shares (the
// bus records, built once per message or reading, take no allocation for
// their names).
class FieldNames {
 public:
  FieldNames() = default;
  FieldNames(std::initializer_list<std::string_view> names) : own_(names) {}
  FieldNames& operator=(std::initializer_list<std::string_view> names) {
    own_ = names;
    shared_ = {};
    return *this;
  }
  // Names in storage that outlives every record (a static array).
  static FieldNames Shared(std::span<const std::string_view> names) {
    FieldNames f;
    f.shared_ = names;
    return f;
  }
  size_t size() const { return view().size(); }
  std::string_view operator[](size_t i) const { return view()[i]; }
  auto begin() const { return view().begin(); }
  auto end() const { return view().end(); }

 private:
  std::span<const std::string_view> view() const {
    return shared_.empty() ? std::span<const std::string_view>(own_) : shared_;
  }
  std::vector<std::string_view> own_;
  std::span<const std::string_view> shared_;
};

// A struct value: its Go type name ("sprig.certificate", or a record of the
// data it is rendered with) and its exported fields in declaration order.
struct RecordData {
  std::string_view type_name;
  FieldNames names;      // Go field names, in order
  FieldNames json_keys;  // JSON keys, same order
  std::vector<Value> values;                // same order
  // Whether `eq` may compare two values of this struct type; false for a
  // struct with a field that is, or may hold, a map or a slice, which `eq`
  // refuses as "non-comparable type".
  bool comparable = true;
  // The value of the field with this Go name, or nullptr.
  const Value* Find(std::string_view name) const;
};

// A time.Time: an instant plus the zone it is shown in.
struct TimeData {
  int64_t unix_sec = 0;        // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;            // 0..999999999
  int32_t offset_sec = 0;      // zone offset east of UTC
  std::string zone = "UTC";    // zone abbreviation as Go prints it ("UTC", "CET", "+0800")
  bool has_monotonic = false;  // time.Now() values carry a monotonic reading
  int64_t monotonic_ns = 0;    // printed by String() as " m=+1.234567890"
};

class Opaque;

class Value {
 public:
  // The invalid value (no value).
  Value() = default;

  // --- construction ------------------------------------------------------
  static Value Nil() { return Value(Kind::Nil); }
  static Value Bool(bool b);
  static Value Int(int64_t v, IntType t = IntType::Int);
  static Value Int64(int64_t v) { return Int(v, IntType::Int64); }
  static Value Uint(uint64_t v, IntType t = IntType::Uint);
  static Value Float(double v, FloatType t = FloatType::Float64);
  static Value String(std::string s);
  static Value List(std::vector<Value> items, std::string_view elem_type = kAnyType);
  static Value List(std::shared_ptr<ListData> data);
  // A nil slice of the given element type.
  static Value NilList(std::string_view elem_type = kAnyType);
  static Value Map(std::map<std::string, Value, std::less<>> entries, std::string_view elem_type = kAnyType);
  static Value Map(std::shared_ptr<MapData> data);
  // A nil map of the given element type.
  static Value NilMap(std::string_view elem_type = kAnyType);
  static Value Record(std::shared_ptr<const RecordData> data);
  static Value Time(TimeData t);
  static Value MakeOpaque(std::shared_ptr<const Opaque> o);

  // --- inspection --------------------------------------------------------
  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  // True for a nil slice or nil map.
  bool IsNilContainer() const;

  bool AsBool() const { return std::get<bool>(v_); }
  IntType int_type() const { return int_type_; }
  FloatType float_type() const { return float_type_; }
  bool IsUnsignedInt() const { return kind_ == Kind::Int && IsUnsigned(int_type_); }
  // Signed integers; for unsigned ones the bits reinterpreted.
  int64_t AsInt() const;
  // Unsigned integers; for signed ones the bits reinterpreted.
  uint64_t AsUint() const;
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  // Lists and maps: an empty static ListData/MapData for nil containers.
  const ListData& AsList() const;
  const MapData& AsMap() const;
  // Shared storage, for in-place changes (nullptr for nil containers).
  const std::shared_ptr<ListData>& MutableList() const;
  const std::shared_ptr<MapData>& MutableMap() const;
  const RecordData& AsRecord() const { return *std::get<std::shared_ptr<const RecordData>>(v_); }
  const TimeData& AsTime() const { return *std::get<std::shared_ptr<const TimeData>>(v_); }
  const Opaque& AsOpaque() const { return *std::get<std::shared_ptr<const Opaque>>(v_); }

  // Go type name as %T / `typeOf` prints it: "<nil>" for nil, "int64",
  // "[]interface {}", "map[string]string", "sprig.certificate", "time.Time".
  // The invalid value gives "<nil>" too.
  std::string TypeName() const;
  // reflect Kind name as `kindOf` prints it: "invalid", "bool", "int64",
  // "float64", "string", "slice", "map", "struct", "ptr".
  std::string_view KindName() const;

 private:
  explicit Value(Kind k) : kind_(k) {}

  Kind kind_ = Kind::Invalid;
  IntType int_type_ = IntType::Int;
  FloatType float_type_ = FloatType::Float64;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<ListData>,
               std::shared_ptr<MapData>, std::shared_ptr<const RecordData>, std::shared_ptr<const TimeData>,
               std::shared_ptr<const Opaque>>
      v_;
  // Element type of a nil list or map.
  std::string_view nil_elem_;
};

// A Go value the template language only passes around and prints: a
// *semver.Version, an *x509 key, ... Library code subclasses this.
class Opaque {
 public:
  virtual ~Opaque() = default;
  // Go type name as %T prints it ("*semver.Version").
  virtual std::string_view TypeName() const = 0;
  // reflect Kind name as kindOf prints it ("ptr", "struct").
  virtual std::string_view KindName() const = 0;
  // The %v form (for types with a String method, what String returns).
  virtual void Print(std::string& out) const = 0;
  // Go's == / reflect.DeepEqual against another opaque value of the same type.
  virtual bool Equal(const Opaque& other) const { return this == &other; }
  // A field or niladic/argument method reached from a template (`.Major`,
  // `.Compare $v`). nullopt: no such field or method. Errors are returned
  // as Go returns them from the method.
  virtual std::optional<Result<Value>> Member(std::string_view name, std::span<const Value> args) const {
    (void)name;
    (void)args;
    return std::nullopt;
  }
  // Whether a method of that name exists and how many arguments it takes
  // (so `.Method` with and without arguments is checked like Go does).
  virtual std::optional<int> MethodArity(std::string_view name) const {
    (void)name;
    return std::nullopt;
  }
  // encoding/json's form of the value (a pointer to a struct without
  // exported fields and without MarshalJSON encodes as {}).
  virtual Error AppendJson(std::string& out) const {
    out.append("{}");
    return Error();
  }
};

// --- truth, length ---------------------------------------------------------

// Go's template truth: false, 0, nil, the empty string, slice or map are
// false; records, times and non-nil opaque values are true; the invalid
// value is false.
bool Truth(const Value& v);

// --- printing (fmt's %v) ---------------------------------------------------

// Appends v the way fmt.Sprint(v) prints one operand: floats in %v form
// (2.5e+06, 68.25), nil as <nil>, lists as [1 2 3], maps as map[a:1 b:2]
// (sorted by key), records as {f1 f2}, times as time.Time's String.
void AppendValue(std::string& out, const Value& v);
// As AppendValue with %+v (records print field names: {Name:x ...}).
void AppendValuePlus(std::string& out, const Value& v);
std::string ToText(const Value& v);

// Printing stops descending at kMaxPrintDepth levels of nesting (a value
// that contains itself would otherwise never end) and stops growing past
// 16 MiB; it then marks the thread's printing as cut short. Callers that
// must not use a cut-short text (the executor) check and clear the mark.
inline constexpr int kMaxPrintDepth = 1000;
bool TakePrintOverflow();

// fmt.Sprint / Sprintln / Sprintf over values, as the `print`, `println`
// and `printf` builtins use them (verbs v +v #v T t d b o O x X c q U e E f
// F g G s p with flags, width and precision; Go's %!verb(type=value) forms
// for mismatches).
std::string Sprint(std::span<const Value> args);
std::string Sprintln(std::span<const Value> args);
std::string Sprintf(std::string_view format, std::span<const Value> args);

// --- JSON (encoding/json's Marshal) -----------------------------------------

// Appends encoding/json's encoding of v: keys of maps sorted, records as
// objects under their JSON keys in field order, nil slices and maps as null,
// floats in the JSON form (1e+21, 1e-7), "<", ">" and "&" in strings as
// \u003c, \u003e, \u0026 (when escape_html), times as RFC 3339 strings.
// Fails, as Go does, on NaN and infinite floats ("json: unsupported value: NaN").
Error AppendJson(std::string& out, const Value& v, bool escape_html = true);
// Strings and floats are written, quoted and formatted by the service's
// shared writers (service/tools), so templates, log lines and the JSON
// binding agree byte for byte.
using svc::AppendJsonString;
using svc::FormatFloat;

}  // namespace svc::template_
