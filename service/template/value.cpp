// The value model: construction (counted against the render's budget),
// inspection, Go type names, truth, and the release of nested values.
#include "service/template/value.h"

#include "service/template/budget.h"

namespace svc::template_ {

// --- types -----------------------------------------------------------------

std::string_view IntTypeName(IntType t) {
  switch (t) {
    case IntType::Int: return "int";
    case IntType::Int8: return "int8";
    case IntType::Int16: return "int16";
    case IntType::Int32: return "int32";
    case IntType::Int64: return "int64";
    case IntType::Uint: return "uint";
    case IntType::Uint8: return "uint8";
    case IntType::Uint16: return "uint16";
    case IntType::Uint32: return "uint32";
    case IntType::Uint64: return "uint64";
    case IntType::Uintptr: return "uintptr";
  }
  return "int";
}

bool IsUnsigned(IntType t) { return t >= IntType::Uint; }

namespace {

// Values whose nested containers are being released on this thread.
thread_local std::vector<Value>* t_release_queue = nullptr;
// Containers this thread is releasing by plain recursion, nested.
thread_local int t_release_depth = 0;
// Nesting released by plain recursion; deeper data goes through a queue.
constexpr int kMaxRecursiveRelease = 32;

// Releases a container's children: shallow data (every message) by plain
// recursion, which needs no queue; from kMaxRecursiveRelease levels on, by
// a loop over a queue, so a deeply nested value (a list of a list of ...)
// cannot exhaust the stack when it dies.
template <typename Clear, typename Fn>
void Release(Clear&& clear, Fn&& move_children_into) {
  if (t_release_queue != nullptr) {
    // An outer release loop runs on this thread: hand the children to it.
    move_children_into(*t_release_queue);
    return;
  }
  if (t_release_depth < kMaxRecursiveRelease) {
    ++t_release_depth;
    clear();
    --t_release_depth;
    return;
  }
  std::vector<Value> queue;
  move_children_into(queue);
  t_release_queue = &queue;
  while (!queue.empty()) {
    Value v = std::move(queue.back());
    queue.pop_back();
    // v dies here; its containers' children land in the queue.
  }
  t_release_queue = nullptr;
}

bool IsContainer(const Value& v) {
  return v.kind() == Kind::List || v.kind() == Kind::Map || v.kind() == Kind::Record;
}

}  // namespace

ListData::~ListData() {
  if (items.empty()) return;
  Release([this] { items.clear(); },
          [this](std::vector<Value>& q) {
            for (auto& v : items) {
              if (IsContainer(v)) q.push_back(std::move(v));
            }
          });
}

MapData::~MapData() {
  if (entries.empty()) return;
  Release([this] { entries.clear(); },
          [this](std::vector<Value>& q) {
            for (auto& [k, v] : entries) {
              if (IsContainer(v)) q.push_back(std::move(v));
            }
          });
}

const Value* RecordData::Find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

Value Value::Bool(bool b) {
  Value v(Kind::Bool);
  v.v_ = b;
  return v;
}

Value Value::Int(int64_t i, IntType t) {
  Value v(Kind::Int);
  v.int_type_ = t;
  if (IsUnsigned(t)) {
    v.v_ = static_cast<uint64_t>(i);
  } else {
    v.v_ = i;
  }
  return v;
}

Value Value::Uint(uint64_t u, IntType t) {
  Value v(Kind::Int);
  v.int_type_ = t;
  if (IsUnsigned(t)) {
    v.v_ = u;
  } else {
    v.v_ = static_cast<int64_t>(u);
  }
  return v;
}

Value Value::Float(double f, FloatType t) {
  Value v(Kind::Float);
  v.float_type_ = t;
  v.v_ = f;
  return v;
}

namespace {

// Bytes a list or map entry holds beside its element: the map node, the key.
constexpr size_t kMapNodeBytes = 64;

size_t StringBytes(const Value& v) { return v.kind() == Kind::String ? v.AsString().size() : 0; }

}  // namespace

// The constructors of strings, lists and maps count what they hold against
// the budget of the render that creates them (nothing outside a render).
// Items of a new list or map are copies, so their strings count again;
// nested lists and maps are shared and were counted when they were made.

Value Value::String(std::string s) {
  CountBytes(s.size());
  Value v(Kind::String);
  v.v_ = std::move(s);
  return v;
}

Value Value::List(std::vector<Value> items, std::string_view elem_type) {
  if (CurrentBudget() != nullptr) {
    size_t bytes = items.size() * sizeof(Value);
    for (const auto& i : items) bytes += StringBytes(i);
    CountBytes(bytes);
  }
  auto d = std::make_shared<ListData>();
  d->elem_type = elem_type;
  d->items = std::move(items);
  return List(std::move(d));
}

Value Value::List(std::shared_ptr<ListData> data) {
  Value v(Kind::List);
  v.v_ = std::move(data);
  return v;
}

Value Value::NilList(std::string_view elem_type) {
  Value v(Kind::List);
  v.v_ = std::shared_ptr<ListData>();
  v.nil_elem_ = elem_type;
  return v;
}

Value Value::Map(std::map<std::string, Value, std::less<>> entries, std::string_view elem_type) {
  if (CurrentBudget() != nullptr) {
    size_t bytes = entries.size() * (sizeof(Value) + kMapNodeBytes);
    for (const auto& [k, v] : entries) bytes += k.size() + StringBytes(v);
    CountBytes(bytes);
  }
  auto d = std::make_shared<MapData>();
  d->elem_type = elem_type;
  d->entries = std::move(entries);
  return Map(std::move(d));
}

Value Value::Map(std::shared_ptr<MapData> data) {
  Value v(Kind::Map);
  v.v_ = std::move(data);
  return v;
}

Value Value::NilMap(std::string_view elem_type) {
  Value v(Kind::Map);
  v.v_ = std::shared_ptr<MapData>();
  v.nil_elem_ = elem_type;
  return v;
}

Value Value::Record(std::shared_ptr<const RecordData> data) {
  Value v(Kind::Record);
  v.v_ = std::move(data);
  return v;
}

Value Value::Time(TimeData t) {
  Value v(Kind::Time);
  v.v_ = std::shared_ptr<const TimeData>(std::make_shared<TimeData>(std::move(t)));
  return v;
}

Value Value::MakeOpaque(std::shared_ptr<const Opaque> o) {
  Value v(Kind::Opaque);
  v.v_ = std::move(o);
  return v;
}

bool Value::IsNilContainer() const {
  if (kind_ == Kind::List) return !std::get<std::shared_ptr<ListData>>(v_);
  if (kind_ == Kind::Map) return !std::get<std::shared_ptr<MapData>>(v_);
  return false;
}

int64_t Value::AsInt() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<int64_t>(*u);
  return std::get<int64_t>(v_);
}

uint64_t Value::AsUint() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<uint64_t>(*i);
  return std::get<uint64_t>(v_);
}

const ListData& Value::AsList() const {
  static const ListData empty;
  const auto& p = std::get<std::shared_ptr<ListData>>(v_);
  return p ? *p : empty;
}

const MapData& Value::AsMap() const {
  static const MapData empty;
  const auto& p = std::get<std::shared_ptr<MapData>>(v_);
  return p ? *p : empty;
}

const std::shared_ptr<ListData>& Value::MutableList() const { return std::get<std::shared_ptr<ListData>>(v_); }
const std::shared_ptr<MapData>& Value::MutableMap() const { return std::get<std::shared_ptr<MapData>>(v_); }

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return std::string(IntTypeName(int_type_));
    case Kind::Float: return float_type_ == FloatType::Float32 ? "float32" : "float64";
    case Kind::String: return "string";
    case Kind::List: {
      const auto& p = std::get<std::shared_ptr<ListData>>(v_);
      return "[]" + std::string(p ? p->elem_type : nil_elem_);
    }
    case Kind::Map: {
      const auto& p = std::get<std::shared_ptr<MapData>>(v_);
      return "map[string]" + std::string(p ? p->elem_type : nil_elem_);
    }
    case Kind::Record: return std::string(AsRecord().type_name);
    case Kind::Time: return std::string(kTimeType);
    case Kind::Opaque: return std::string(AsOpaque().TypeName());
  }
  return "<nil>";
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return IntTypeName(int_type_);
    case Kind::Float: return float_type_ == FloatType::Float32 ? "float32" : "float64";
    case Kind::String: return "string";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    case Kind::Record:
    case Kind::Time: return "struct";
    case Kind::Opaque: return AsOpaque().KindName();
  }
  return "invalid";
}

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return false;
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsUint() != 0;
    case Kind::Float: return v.AsFloat() != 0;
    case Kind::String: return !v.AsString().empty();
    case Kind::List: return !v.AsList().items.empty();
    case Kind::Map: return !v.AsMap().entries.empty();
    case Kind::Record:
    case Kind::Time:
    case Kind::Opaque: return true;
  }
  return false;
}

}  // namespace svc::template_
