// List and dictionary functions. Lists and maps are shared like Go slices
// and maps: `set`, `unset` and `merge` change the map they are given.
#include "service/template/funcs/internal/common.h"

namespace svc::template_::funcs {
namespace {

using Entries = std::map<std::string, Value, std::less<>>;

// The list argument of a list function, or the reference's error for a
// value that is not a list.
Result<const ListData*> ListArg(const Value& v, std::string_view what) {
  // The returned pointer refers to the argument's own list data, so it must not outlive the
  // argument. The text in what is a message prefix that has to end in a space, because the kind
  // name is put directly after it.
  if (v.kind() == Kind::List) return &v.AsList();
  if (v.IsNil() || !v.IsValid()) return Fail("runtime error: invalid memory address or nil pointer dereference");
  return Fail(std::string(what) + std::string(v.KindName()));
}

// The result is typed as a list of any value, whatever element type the source list had; slice
// builds its list itself in order to keep that type.
Value AnyList(std::vector<Value> items) { return Value::List(std::move(items), kAnyType); }

// A linear scan by deep equality. Types must agree, so a float 1 does not match an integer 1, and
// a NaN is not found even in a list that holds one.
bool InList(const std::vector<Value>& haystack, const Value& needle) {
  for (const auto& h : haystack) {
    if (DeepEqual(needle, h)) return true;
  }
  return false;
}

// mergo's map merge: keys missing or empty in dst take src's value; maps
// present in both merge recursively; with overwrite, src's values replace
// dst's, except that a non-empty dst value is kept when src has a map there.
Error MergeInto(MapData& dst, const MapData& src, bool overwrite, int depth) {
  // Merge starts at depth 0 and each nested map adds one. The failure does not roll back: entries
  // merged before it stay in dst.
  if (depth > kMaxNesting) return Fail("merge: values nested too deeply");
  // Merging a map into itself would add nothing, and going on would write to the entries being
  // iterated. Nested maps pass through here too, so a child shared by both sides is skipped as
  // well.
  if (&dst == &src) return Error();
  for (const auto& [key, sv] : src.entries) {
    auto it = dst.entries.find(key);
    const bool has = it != dst.entries.end();
    // A nil in src counts as a value under overwrite and replaces what dst has. Without overwrite
    // it is ignored, and a key missing from dst stays missing.
    if (sv.IsNil() || sv.IsNilContainer()) {
      if (overwrite) dst.entries[key] = sv;
      continue;
    }
    const bool src_container = sv.kind() == Kind::Map || sv.kind() == Kind::List;
    // The nested map of dst is changed in place. With dst {a: {x: 1}} and src {a: {x: 2, y: 3}}
    // the result is {a: {x: 1, y: 3}}, or {a: {x: 2, y: 3}} with overwrite.
    if (sv.kind() == Kind::Map && has && it->second.kind() == Kind::Map && !it->second.IsNilContainer()) {
      if (auto e = MergeInto(*it->second.MutableMap(), sv.AsMap(), overwrite, depth + 1)) return e;
    }
    // Lists are replaced whole, not joined. This has to happen before the next check, which skips
    // containers from src when dst holds something non-empty.
    if (sv.kind() == Kind::List && has && overwrite) {
      auto v = Storable(dst, sv);
      if (!v) return v.error();
      it->second = std::move(*v);
    }
    if (has && !Empty(it->second) && src_container) continue;
    if (overwrite || !has || Empty(it->second)) {
      // Going through Storable keeps dst from ending up inside itself when src's value contains
      // dst.
      auto v = Storable(dst, sv);
      if (!v) return v.error();
      dst.entries[key] = std::move(*v);
    }
  }
  return Error();
}

// The first map is both destination and result, and the sources are applied from left to right.
// Without overwrite the leftmost non-empty value wins, with overwrite mostly the rightmost.
Result<Value> Merge(Args a, bool overwrite) {
  Value dst = a[0];
  // A nil map has no storage to write to, so a fresh one with the same element type takes its
  // place. In that case the caller sees the merge through the returned value alone.
  if (dst.IsNilContainer()) dst = Value::Map(Entries{}, a[0].AsMap().elem_type);
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i].IsNilContainer()) continue;
    if (auto e = MergeInto(*dst.MutableMap(), a[i].AsMap(), overwrite, 0)) return e;
  }
  return dst;
}

}  // namespace

void RegisterLists(FuncMap& m) {
  const std::string_view S = kStringType, A = kAnyType;
  const std::string_view M = "map[string]interface {}";

  for (const char* name : {"list", "tuple"}) {
    m.Add(name, {A}, true, [](Args a) -> Result<Value> { return AnyList(std::vector<Value>(a.begin(), a.end())); });
  }
  // An empty list gives nil, not an error; the same holds for last.
  m.Add("first", {A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot find first on type ");
    if (!l) return l.error();
    return (*l)->items.empty() ? Value::Nil() : (*l)->items.front();
  });
  m.Add("last", {A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot find last on type ");
    if (!l) return l.error();
    return (*l)->items.empty() ? Value::Nil() : (*l)->items.back();
  });
  m.Add("rest", {A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot find rest on type ");
    if (!l) return l.error();
    const auto& items = (*l)->items;
    // Checked first because begin() + 1 would run past the end of an empty list. A one-item list
    // gives an empty list, not a nil one.
    if (items.empty()) return Value::NilList();
    return AnyList(std::vector<Value>(items.begin() + 1, items.end()));
  });
  m.Add("initial", {A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot find initial on type ");
    if (!l) return l.error();
    const auto& items = (*l)->items;
    if (items.empty()) return Value::NilList();
    return AnyList(std::vector<Value>(items.begin(), items.end() - 1));
  });
  for (const char* name : {"append", "push"}) {
    m.Add(name, {A, A}, false, [](Args a) -> Result<Value> {
      auto l = ListArg(a[0], "Cannot push on type ");
      if (!l) return l.error();
      // The items are copied before the push, so the list passed in keeps its length and contents.
      std::vector<Value> items = (*l)->items;
      items.push_back(a[1]);
      return AnyList(std::move(items));
    });
  }
  m.Add("prepend", {A, A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot prepend on type ");
    if (!l) return l.error();
    std::vector<Value> items;
    items.reserve((*l)->items.size() + 1);
    items.push_back(a[1]);
    items.insert(items.end(), (*l)->items.begin(), (*l)->items.end());
    return AnyList(std::move(items));
  });
  m.Add("reverse", {A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot find reverse on type ");
    if (!l) return l.error();
    return AnyList(std::vector<Value>((*l)->items.rbegin(), (*l)->items.rend()));
  });
  // Drops whatever Empty accepts, so 0, false and "" go as well as nil.
  m.Add("compact", {A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot compact on type ");
    if (!l) return l.error();
    std::vector<Value> out;
    for (const auto& v : (*l)->items) {
      if (!Empty(v)) out.push_back(v);
    }
    return AnyList(std::move(out));
  });
  // Keeps the first of equal items in their original order: 1, 2, 1 gives 1, 2. Each item is
  // compared with the results so far, so the cost grows with the square of the number of distinct
  // items.
  m.Add("uniq", {A}, false, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot find uniq on type ");
    if (!l) return l.error();
    std::vector<Value> out;
    for (const auto& v : (*l)->items) {
      if (!InList(out, v)) out.push_back(v);
    }
    return AnyList(std::move(out));
  });
  m.Add("without", {A, A}, true, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "Cannot find without on type ");
    if (!l) return l.error();
    const std::vector<Value> omit(a.begin() + 1, a.end());
    std::vector<Value> out;
    for (const auto& v : (*l)->items) {
      if (!InList(omit, v)) out.push_back(v);
    }
    return AnyList(std::move(out));
  });
  // The item comes first and the list second. Nil is answered here with false, since ListArg would
  // turn it into an error.
  m.Add("has", {A, A}, false, [](Args a) -> Result<Value> {
    if (a[1].IsNil() || !a[1].IsValid()) return Value::Bool(false);
    auto l = ListArg(a[1], "Cannot find has on type ");
    if (!l) return l.error();
    return Value::Bool(InList((*l)->items, a[0]));
  });
  m.Add("slice", {A, A}, true, [](Args a) -> Result<Value> {
    auto l = ListArg(a[0], "list should be type of slice or array but ");
    if (!l) return l.error();
    const auto& items = (*l)->items;
    const int64_t len = static_cast<int64_t>(items.size());
    // An empty list returns nil before the indexes are read, so out-of-range indexes do not fail
    // on it.
    if (len == 0) return Value::Nil();
    const int64_t start = a.size() > 1 ? CastInt64(a[1]) : 0;
    const int64_t end = a.size() > 2 ? CastInt64(a[2]) : len;
    // The three tests together give 0 <= start <= end <= len, which the iterator arithmetic below
    // relies on. For three items, 1 and 3 select the second and third; 1 and 4 fail.
    if (start < 0 || end < start || end > len) {
      return Fail("reflect.Value.Slice: slice index out of bounds");
    }
    return Value::List(std::vector<Value>(items.begin() + start, items.begin() + end), (*l)->elem_type);
  });
  // The first pass checks the kinds and adds up the sizes, so both limits are applied before
  // memory is reserved. The second pass can then copy without checks.
  m.Add("concat", {A}, true, [](Args a) -> Result<Value> {
    size_t total = 0;
    for (const auto& v : a) {
      if (v.kind() != Kind::List) {
        if (v.IsNil() || !v.IsValid()) return Fail("runtime error: invalid memory address or nil pointer dereference");
        return Fail("Cannot concat type " + std::string(v.KindName()) + " as list");
      }
      total += v.AsList().items.size();
    }
    if (total > kMaxListItems) return Fail("concat: more than " + std::to_string(kMaxListItems) + " elements");
    if (auto e = CheckBytes(total * sizeof(Value))) return e;
    std::vector<Value> out;
    out.reserve(total);
    for (const auto& v : a) {
      const auto& items = v.AsList().items;
      out.insert(out.end(), items.begin(), items.end());
    }
    if (out.empty()) return Value::NilList();
    return AnyList(std::move(out));
  });

  // --- dictionaries ---
  m.Add("dict", {A}, true, [](Args a) -> Result<Value> {
    Entries entries;
    for (size_t i = 0; i < a.size(); i += 2) {
      // Arguments are taken in pairs and keys turned into text. An odd last key gets "", so "a" 1
      // "b" gives {a: 1, b: ""}. A repeated key keeps its last value.
      entries[StrVal(a[i])] = i + 1 < a.size() ? a[i + 1] : Value::String("");
    }
    return Value::Map(std::move(entries));
  });
  // A missing key gives "", which looks the same as a stored empty string; hasKey tells them
  // apart.
  m.Add("get", {M, S}, false, [](Args a) -> Result<Value> {
    const auto& e = a[0].AsMap().entries;
    auto it = e.find(a[1].AsString());
    return it == e.end() ? Value::String("") : it->second;
  });
  // `set` and `unset` change the map they are given, `merge` and
  // `mergeOverwrite` the first one (and maps nested in it).
  constexpr bool kMutates = true;
  m.Add("set", {M, S, A}, false, [](Args a) -> Result<Value> {
    if (a[0].IsNilContainer()) return Fail("assignment to entry in nil map");
    // Must come before the map is written: it copies the value if that value contains this same
    // map, which would otherwise form a cycle.
    auto v = Storable(a[0].AsMap(), a[2]);
    if (!v) return v.error();
    // The entry is counted towards the byte budget even when the key exists already and is just
    // replaced.
    CountBytes(a[1].AsString().size() + sizeof(Value) + 64);
    a[0].MutableMap()->entries[a[1].AsString()] = std::move(*v);
    return a[0];
  }, kMutates);
  m.Add("unset", {M, S}, false, [](Args a) -> Result<Value> {
    if (!a[0].IsNilContainer()) {
      auto& e = a[0].MutableMap()->entries;
      auto it = e.find(a[1].AsString());
      if (it != e.end()) e.erase(it);
    }
    return a[0];
  }, kMutates);
  m.Add("hasKey", {M, S}, false, [](Args a) -> Result<Value> {
    return Value::Bool(a[0].AsMap().entries.count(a[1].AsString()) > 0);
  });
  // The key comes first, then the maps. Maps without the key are skipped, so positions in the
  // result need not line up with the arguments.
  m.Add("pluck", {S, M}, true, [](Args a) -> Result<Value> {
    std::vector<Value> out;
    for (size_t i = 1; i < a.size(); ++i) {
      const auto& e = a[i].AsMap().entries;
      auto it = e.find(a[0].AsString());
      if (it != e.end()) out.push_back(it->second);
    }
    return AnyList(std::move(out));
  });
  // Keys are sorted within one map because the entries are an ordered map, but several maps are
  // simply appended: {b, a} and {a} give a, b, a.
  m.Add("keys", {M}, true, [](Args a) -> Result<Value> {
    std::vector<std::string> out;
    for (const auto& d : a) {
      for (const auto& [k, v] : d.AsMap().entries) out.push_back(k);
    }
    return StringList(std::move(out));
  });
  // Values come in key order, so they line up with the result of keys for the same map.
  m.Add("values", {M}, false, [](Args a) -> Result<Value> {
    std::vector<Value> out;
    for (const auto& [k, v] : a[0].AsMap().entries) out.push_back(v);
    return AnyList(std::move(out));
  });
  // Builds a new map and leaves the source alone; requested keys that are absent are skipped.
  m.Add("pick", {M, S}, true, [](Args a) -> Result<Value> {
    Entries out;
    const auto& e = a[0].AsMap().entries;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = e.find(a[i].AsString());
      if (it != e.end()) out[it->first] = it->second;
    }
    return Value::Map(std::move(out));
  });
  m.Add("omit", {M, S}, true, [](Args a) -> Result<Value> {
    // Works on a copy of the entries, so unlike unset it does not change the map it is given.
    Entries out = a[0].AsMap().entries;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = out.find(a[i].AsString());
      if (it != out.end()) out.erase(it);
    }
    return Value::Map(std::move(out));
  });
  m.Add("merge", {M, M}, true, [](Args a) { return Merge(a, false); }, kMutates);
  m.Add("mergeOverwrite", {M, M}, true, [](Args a) { return Merge(a, true); }, kMutates);
}

}  // namespace svc::template_::funcs
