/*
 * Parses a template once into a reusable tree set, then executes it by walking the trees over a
 * data value and appending to one output string. Parse also applies escaping and notes whether a
 * function that changes its arguments is named; Execute builds a fresh State for each run. The
 * walk evaluates pipelines command by command, resolves fields, variables and calls, and writes
 * the result. The current node, variable stack, template name and depth are the State's shared
 * position, and errors are built from them. Failures inside the walk are thrown as ExecFailure and
 * turned into an Error at the edge.
 */
#include "service/template/template.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "service/template/internal/escape.h"
#include "service/template/internal/escapers.h"
#include "service/template/internal/parse.h"
#include "service/template/internal/utf8.h"

namespace svc::template_ {

using parse::BranchNode;
using parse::Builtin;
using parse::ChainNode;
using parse::CommandNode;
using parse::FieldNode;
using parse::IdentifierNode;
using parse::ListNode;
using parse::Node;
using parse::NodeType;
using parse::NumberNode;
using parse::PipeNode;
using parse::VariableNode;

// One empty map for the whole process. Parse keeps the address of the map it is given, so a map
// with static lifetime can be passed without further care.
const FuncMap& BuiltinsOnly() {
  static const FuncMap kNone;
  return kNone;
}

// Outputs larger than this are not reserved ahead.
constexpr size_t kMaxOutputHint = size_t{1} << 20;

// What Parse fills in and executions then share. After Parse only output_hint changes, which is
// why it is the one mutable and atomic member.
struct Prepared::Impl {
  std::string name;
  std::string text;  // the parsed text, for error positions
  parse::TreeSet set;
  Error escape_error;
  // Borrowed, not owned: the map given to Parse has to live as long as the Prepared, since field
  // evaluation reads time_methods through this pointer.
  const FuncMap* funcs = nullptr;
  bool mutates_data = false;
  // Size of the last output, reserved up front by the next execution so the
  // output is not regrown step by step (renders of one template are alike).
  mutable std::atomic<size_t> output_hint{0};
};

namespace {

// Whether n, or anything below it, names a function that changes its
// arguments in place.
bool CallsMutator(const Node* n) {
  if (n == nullptr) return false;
  switch (n->type) {
    case NodeType::List:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (CallsMutator(c.get())) return true;
      }
      return false;
    case NodeType::Action: return CallsMutator(static_cast<const parse::ActionNode*>(n)->pipe.get());
    case NodeType::Pipe:
      for (const auto& c : static_cast<const PipeNode*>(n)->cmds) {
        if (CallsMutator(c.get())) return true;
      }
      return false;
    case NodeType::Command:
      for (const auto& c : static_cast<const CommandNode*>(n)->args) {
        if (CallsMutator(c.get())) return true;
      }
      return false;
    case NodeType::Identifier: {
      const FuncSpec* f = static_cast<const IdentifierNode*>(n)->func;
      // A null func means a builtin or an unresolved name, and neither counts as a mutator.
      return f != nullptr && f->mutates_args;
    }
    case NodeType::Chain: return CallsMutator(static_cast<const ChainNode*>(n)->node.get());
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      const auto* b = static_cast<const BranchNode*>(n);
      return CallsMutator(b->pipe.get()) || CallsMutator(b->list.get()) || CallsMutator(b->else_list.get());
    }
    // Only the argument pipeline is searched. The called template's body is a tree of its own in
    // the set, and Parse scans each of those, so recursion between templates can't loop here.
    case NodeType::Template: return CallsMutator(static_cast<const parse::TemplateNode*>(n)->pipe.get());
    default: return false;
  }
}

}  // namespace

Prepared::Prepared(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Prepared::~Prepared() = default;
const std::string& Prepared::name() const { return impl_->name; }

Result<std::shared_ptr<const Prepared>> Prepared::Parse(std::string_view name, std::string_view text,
                                                        const FuncMap& funcs) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->text = std::string(text);
  // Only the address is taken, so the caller must keep funcs alive for as long as the result is in
  // use.
  impl->funcs = &funcs;
  auto set = parse::Parse(impl->name, impl->text, funcs);
  if (!set) return set.error();
  impl->set = std::move(set.value());
  // An escaping error is stored, not returned: Parse still succeeds and each Execute reports the
  // error. The step comes before the mutator scan, so the scan sees the trees as escaping leaves
  // them.
  impl->escape_error = escape::EscapeTemplate(impl->set, impl->name);
  // Every tree counts, called or not: the answer must never be a wrong "no".
  for (const auto& entry : impl->set.trees) {
    if (CallsMutator(entry.second->root.get())) impl->mutates_data = true;
  }
  return std::shared_ptr<const Prepared>(new Prepared(std::move(impl)));
}

bool Prepared::MutatesData() const { return impl_->mutates_data; }

namespace {

// Go parameter kinds the executor distinguishes when it evaluates arguments.
constexpr std::string_view kReflectValue = "reflect.Value";

// Thrown by State::Errorf and caught in Execute. It carries the finished message, so nothing of
// the State is needed once the walk has unwound.
struct ExecFailure {
  std::string message;
};

// Tells the enclosing nodes how a walk ended. Break and Continue travel up through lists and
// branches until a range takes them.
enum class Flow { Normal, Break, Continue };

// The name is a view: either the literal "$" or a string in the parse tree, both of which outlive
// the State. Storing a view of a temporary here would dangle.
struct Variable {
  std::string_view name;
  Value value;
};

// The types for which a nil or missing argument is accepted. For others, such as "int", the
// callers raise an error instead.
bool CanBeNil(std::string_view typ) {
  return typ == kAnyType || typ == kReflectValue || typ.starts_with("[]") || typ.starts_with("map[") ||
         typ.starts_with("*") || typ.starts_with("func");
}

// reflect.Zero of a nilable type.
Value ZeroOf(std::string_view typ) {
  if (typ.starts_with("[]")) return Value::NilList(typ.substr(2));
  if (typ.starts_with("map[string]")) return Value::NilMap(typ.substr(11));
  if (typ == kReflectValue) return Value();
  return Value::Nil();
}

// out is written only on a match, so it may be read only after a true result.
bool IsIntTypeName(std::string_view t, IntType& out) {
  static const std::pair<std::string_view, IntType> kTypes[] = {
      {"int", IntType::Int},       {"int8", IntType::Int8},     {"int16", IntType::Int16},
      {"int32", IntType::Int32},   {"int64", IntType::Int64},   {"uint", IntType::Uint},
      {"uint8", IntType::Uint8},   {"uint16", IntType::Uint16}, {"uint32", IntType::Uint32},
      {"uint64", IntType::Uint64}, {"uintptr", IntType::Uintptr}};
  for (const auto& [n, it] : kTypes) {
    if (t == n) {
      out = it;
      return true;
    }
  }
  return false;
}

// Whether a value of v's type is assignable to a parameter of type typ.
bool AssignableTo(const Value& v, std::string_view typ) {
  if (typ.empty() || typ == kAnyType || typ == kReflectValue) return true;
  switch (v.kind()) {
    case Kind::String: return typ == kStringType;
    case Kind::Bool: return typ == kBoolType;
    case Kind::Int: return typ == IntTypeName(v.int_type());
    case Kind::Float: return typ == (v.float_type() == FloatType::Float32 ? "float32" : "float64");
    default: return v.TypeName() == typ;
  }
}

// The arguments of one call: a few inline, more on the heap (the count is
// known before they are evaluated).
class ArgList {
 public:
  // The count decides the storage once: four arguments stay inline, five go to the heap. Because
  // push_back doesn't check the inline bound, a caller must not push more than the count it
  // announced.
  explicit ArgList(size_t count) : on_heap_(count > kInline) {
    if (on_heap_) heap_.reserve(count);
  }
  void push_back(Value v) {
    if (on_heap_) {
      heap_.push_back(std::move(v));
    } else {
      inline_[size_++] = std::move(v);
    }
  }
  // The view points into this object, so it is valid only while the list lives and nothing more is
  // pushed.
  std::span<const Value> span() const {
    return on_heap_ ? std::span<const Value>(heap_) : std::span<const Value>(inline_, size_);
  }

 private:
  static constexpr size_t kInline = 4;
  bool on_heap_;
  size_t size_ = 0;
  Value inline_[kInline];
  std::vector<Value> heap_;
};

// The state of one execution, used once and then dropped. It holds references to the prepared
// template, the output and the budget, so all three must outlive it. Since an error abandons the
// whole State, methods that save and restore fields don't restore them on a throw.
class State {
 public:
  State(const Prepared::Impl& impl, std::string& out, Budget& budget) : impl_(impl), out_(out), budget_(budget) {}

  // The root data is both the first dot and "$". node_ is still null here, so a missing root tree
  // is reported without a source position.
  void Run(const Value& data) {
    const parse::Tree* t = Lookup(impl_.name);
    tmpl_name_ = impl_.name;
    vars_.push_back({"$", data});
    if (t == nullptr || t->root == nullptr) Errorf(svc::Quote(impl_.name) + " is an incomplete or empty template");
    Walk(data, t->root.get());
  }

 private:
  const parse::Tree* Lookup(const std::string& name) const {
    auto it = impl_.set.trees.find(name);
    return it == impl_.set.trees.end() ? nullptr : it->second.get();
  }

  // --- errors ----------------------------------------------------------------

  std::string Location(const Node* n) const {
    size_t pos = std::min(static_cast<size_t>(n->pos), impl_.text.size());
    std::string_view before(impl_.text.data(), pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    return impl_.name + ":" + std::to_string(line) + ":" + std::to_string(col);
  }

  // Builds the message from node_ and tmpl_name_, so its accuracy depends on At having been called
  // for the node to blame. Evaluating arguments moves node_, which is why callers set it again
  // before they report a failed call.
  [[noreturn]] void Errorf(const std::string& msg) const {
    if (node_ == nullptr) throw ExecFailure{"template: " + tmpl_name_ + ": " + msg};
    std::string ctx = node_->String();
    throw ExecFailure{"template: " + Location(node_) + ": executing " + svc::Quote(tmpl_name_) + " at <" + ctx +
                      ">: " + msg};
  }

  void At(const Node* n) { node_ = n; }

  // Called once for each node walked, command run and range iteration, so that long loops use up
  // the budget even when they print nothing. The full check, which can end the run, is made only
  // when the budget's own Step asks for it.
  void Step() {
    if (budget_.Step()) CheckBudget();
  }

  // Counts `copies` copies of a string value against the memory budget
  // (lists and maps are shared, not copied).
  void CountCopy(const Value& v, size_t copies) {
    if (v.kind() != Kind::String) return;
    budget_.Count(v.AsString().size() * copies);
    if (budget_.OverMemory()) Errorf(budget_.MemoryText());
  }

  void CheckBudget() {
    if (auto e = budget_.Check()) Errorf(e.text());
  }

  // Tests before it appends, so output that would pass the limit is not written. Reaching the
  // limit exactly is allowed.
  void Write(std::string_view s) {
    if (out_.size() + s.size() > kMaxOutputBytes) {
      Errorf("output exceeds " + std::to_string(kMaxOutputBytes >> 20) + " MiB");
    }
    out_.append(s);
  }

  // --- variables ----------------------------------------------------------------

  void SetVar(std::string_view name, const Value& v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = v;
        return;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // Returns a reference into vars_. Declaring another variable can move the stack, so the
  // reference must not be held across an evaluation that may declare one.
  const Value& VarValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // --- walking -------------------------------------------------------------------

  Flow Walk(const Value& dot, const Node* node) {
    At(node);
    Step();
    switch (node->type) {
      case NodeType::Action: {
        auto* a = static_cast<const parse::ActionNode*>(node);
        if (const IdentifierNode* esc = InPlaceEscaper(a->pipe.get())) {
          WalkEscapedAction(dot, a, esc);
          return Flow::Normal;
        }
        Value val = EvalPipeline(dot, a->pipe.get());
        // An action that declares or assigns, such as `{{$x := 1}}`, prints nothing.
        if (a->pipe->decl.empty()) PrintValue(node, val);
        return Flow::Normal;
      }
      case NodeType::Break: return Flow::Break;
      case NodeType::Comment: return Flow::Normal;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::If:
      case NodeType::With: return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::List:
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          Flow f = Walk(dot, n.get());
          // With `{{if .Stop}}{{break}}{{end}}text` in a range, the Break comes back from the if
          // and leaves here before "text" is written.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Range: WalkRange(dot, static_cast<const BranchNode*>(node)); return Flow::Normal;
      case NodeType::Template: WalkTemplate(dot, static_cast<const parse::TemplateNode*>(node)); return Flow::Normal;
      case NodeType::Text: Write(static_cast<const parse::TextNode*>(node)->text); return Flow::Normal;
      default: Errorf("unknown node: " + node->String());
    }
  }

  // The escaper an action that only prints ends in, when that escaper can
  // write straight into the output; else nullptr.
  static const IdentifierNode* InPlaceEscaper(const PipeNode* pipe) {
    if (!pipe->decl.empty() || pipe->cmds.size() < 2) return nullptr;
    const CommandNode* last = pipe->cmds.back().get();
    if (last->args.size() != 1 || last->args[0]->type != NodeType::Identifier) return nullptr;
    auto* id = static_cast<const IdentifierNode*>(last->args[0].get());
    return id->func == nullptr && escape::AppendsInPlace(id->builtin) ? id : nullptr;
  }

  // An action whose pipeline ends in an escaper that writes in place: the
  // commands before it run as usual, and the escaper appends its text to
  // the output instead of returning a string value that is then printed.
  // Steps, budget counts and errors are the ones the general path gives.
  void WalkEscapedAction(const Value& dot, const parse::ActionNode* a, const IdentifierNode* esc) {
    const PipeNode* pipe = a->pipe.get();
    const CommandNode* cmd = pipe->cmds.back().get();
    // `{{.Field}}`, `{{$var.Field}}`, `{{.}}`: the value is read where it
    // lies in the data, for the same step the command counts.
    const Value* in_place = pipe->cmds.size() == 2 ? OperandInPlace(dot, pipe->cmds[0].get()) : nullptr;
    // Filled only when the operand was not found in place, and it must outlive the escaper call,
    // which gets a view of it.
    Value arg;
    if (in_place != nullptr) {
      At(pipe);
      // This stands for the step EvalCommand would count for the operand. Together with the one in
      // Walk and the one for the escaper, `{{.Name | esc}}` costs three steps on either path.
      Step();
    } else {
      Value value = EvalCommands(dot, pipe, pipe->cmds.size() - 1);
      // The escaper takes ...interface{}: no value is passed as nil.
      arg = value.IsValid() ? std::move(value) : Value::Nil();
    }
    Step();
    At(esc);
    // Remembers where the escaper's text begins, both to measure it and to cut it off again on
    // failure.
    size_t start = out_.size();
    escape::AppendRun(out_, esc->builtin, std::span<const Value>(in_place != nullptr ? in_place : &arg, 1));
    size_t n = out_.size() - start;
    // The text counts as the string value the escaper makes (one past the
    // output limit is refused before it is made).
    if (n <= kMaxOutputBytes) budget_.Count(n);
    if (budget_.OverMemory()) FailEscaper(start, cmd, esc, budget_.MemoryText());
    if (TakePrintOverflow()) {
      FailEscaper(start, cmd, esc,
                  "value nests more than " + std::to_string(kMaxPrintDepth) + " levels deep or prints beyond 16 MiB");
    }
    if (n > kMaxOutputBytes) FailEscaper(start, cmd, esc, "value exceeds the output limit");
    // The total is tested after the escaper's own result, and against the action rather than the
    // escaper, because on the general path this error comes from printing the value.
    At(a);
    if (out_.size() > kMaxOutputBytes) {
      out_.resize(start);
      Errorf("output exceeds " + std::to_string(kMaxOutputBytes >> 20) + " MiB");
    }
  }

  // The value a command that is only a field chain, a variable's field
  // chain or the dot names, found in place when every link is a record
  // field or a present map key and the value is a valid one; nullptr when
  // the general evaluation must decide (methods, missing keys, errors).
  // Reads only: nothing is evaluated, counted or changed.
  const Value* OperandInPlace(const Value& dot, const CommandNode* cmd) const {
    return cmd->args.size() == 1 ? FindInPlace(dot, cmd->args[0].get()) : nullptr;
  }

  // The value the dot, a field chain or a variable's field chain names,
  // as OperandInPlace finds it.
  const Value* FindInPlace(const Value& dot, const Node* n) const {
    const Value* v = nullptr;
    const std::vector<std::string>* ident = nullptr;
    size_t from = 0;
    // Picks the starting value and the names still to follow. A variable's own name is ident[0],
    // so its fields start at index 1; `$x.A` looks up $x and then A.
    switch (n->type) {
      case NodeType::Dot: v = &dot; break;
      case NodeType::Field:
        v = &dot;
        ident = &static_cast<const FieldNode*>(n)->ident;
        break;
      case NodeType::Variable: {
        ident = &static_cast<const VariableNode*>(n)->ident;
        // The same newest-first search as VarValue, but an unknown name leaves v null instead of
        // raising an error. The general path then reports it.
        for (size_t i = vars_.size(); i-- > 0;) {
          if (vars_[i].name == (*ident)[0]) {
            v = &vars_[i].value;
            break;
          }
        }
        from = 1;
        break;
      }
      default: return nullptr;
    }
    if (v == nullptr) return nullptr;
    for (size_t i = from; ident != nullptr && i < ident->size(); ++i) {
      if (v->kind() == Kind::Record) {
        v = v->AsRecord().Find((*ident)[i]);
      } else if (v->kind() == Kind::Map) {
        const auto& entries = v->AsMap().entries;
        auto it = entries.find((*ident)[i]);
        v = it == entries.end() ? nullptr : &it->second;
      } else {
        return nullptr;
      }
      if (v == nullptr) return nullptr;
    }
    // Nil and missing values are left to the general path, which turns nil into no value or an
    // error as the context demands. The pointer returned refers to the caller's data or to vars_,
    // so it must be used before either changes.
    return v->IsValid() && v->kind() != Kind::Nil ? v : nullptr;
  }

  // Cuts off what the escaper has already appended, then blames the command, the node a failing
  // call made through EvalCall is reported at.
  [[noreturn]] void FailEscaper(size_t start, const CommandNode* cmd, const IdentifierNode* esc,
                                const std::string& why) {
    out_.resize(start);
    At(cmd);
    Errorf("error calling " + esc->ident + ": " + why);
  }

  // Variables declared in the condition are visible in both branches and are dropped at the end.
  // The flow is passed on, so break and continue inside an if reach the range around it.
  Flow WalkIfOrWith(const Value& dot, const BranchNode* n) {
    size_t mark = vars_.size();
    Value val = EvalPipeline(dot, n->pipe.get());
    bool truth = Truth(IndirectInterface(val));
    Flow f = Flow::Normal;
    if (truth) {
      // with makes the tested value the new dot, while if keeps the old one. The else branch keeps
      // the old dot in both cases. val stays in this frame because the branch refers to it
      // throughout.
      f = Walk(n->type == NodeType::With ? val : dot, n->list.get());
    } else if (n->else_list) {
      f = Walk(dot, n->else_list.get());
    }
    vars_.resize(mark);
    return f;
  }

  // Two marks are kept on the variable stack. outer_mark lies before the range's own variables and
  // is restored at the end; mark lies after them and is restored after each pass, so variables
  // declared in the body don't pile up.
  void WalkRange(const Value& dot, const BranchNode* r) {
    At(r);
    size_t outer_mark = vars_.size();
    Value val = EvalPipeline(dot, r->pipe.get());
    size_t mark = vars_.size();
    size_t ndecl = r->pipe->decl.size();
    auto one = [&](const Value& index, const Value& elem) -> Flow {
      Step();
      // For `range $i, $e := .` the pipeline has pushed $i and then $e, so the element goes to the
      // top slot and the index or key to the one below. With a single variable, that one gets the
      // element. The first pass over "a" and "b" sets $i to 0 and $e to "a".
      if (ndecl > 0) vars_[vars_.size() - 1].value = elem;
      if (ndecl > 1) vars_[vars_.size() - 2].value = index;
      Flow f = Walk(elem, r->list.get());
      vars_.resize(mark);
      return f;
    };
    bool ran = false;
    switch (val.kind()) {
      case Kind::List: {
        // Keep the list alive while iterating even if a variable is reassigned.
        Value hold = val;
        const auto& items = hold.AsList().items;
        for (size_t i = 0; i < items.size(); ++i) {
          ran = true;
          // Only Break ends the loop. Continue has already done its work by leaving the body
          // early, so it is treated like a normal end.
          if (one(Value::Int(static_cast<int64_t>(i)), items[i]) == Flow::Break) break;
        }
        break;
      }
      case Kind::Map: {
        Value hold = val;
        // Iterate over a snapshot: library functions may change the map in place.
        std::vector<std::pair<std::string, Value>> entries(hold.AsMap().entries.begin(), hold.AsMap().entries.end());
        for (const auto& [k, v] : entries) {
          ran = true;
          if (one(Value::String(k), v) == Flow::Break) break;
        }
        break;
      }
      // A nil result was turned into no value by EvalCommands, so ranging over nil comes here and
      // runs the else list instead of failing.
      case Kind::Invalid: break;
      default: Errorf("range can't iterate over " + ToText(val));
    }
    // ran is set before the first pass, so the else list runs for an empty collection but not for
    // a loop that broke out at once.
    if (!ran && r->else_list) Walk(dot, r->else_list.get());
    vars_.resize(outer_mark);
  }

  // Runs another template in a fresh variable scope, where "$" is the argument and the caller's
  // variables can't be seen. Depth is tested before the argument is evaluated, and the outermost
  // template counts as depth 0. A call without a pipeline gets no value as its dot.
  void WalkTemplate(const Value& dot, const parse::TemplateNode* t) {
    At(t);
    const parse::Tree* tree = Lookup(t->name);
    if (tree == nullptr) Errorf("template " + svc::Quote(t->name) + " not defined");
    if (depth_ >= kMaxTemplateDepth) {
      Errorf("exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
    }
    // Evaluated before the variables are swapped out, since the argument may use the caller's own.
    Value new_dot = EvalPipeline(dot, t->pipe.get());
    // The call holds the new dot twice (its frame and its "$"): a string
    // dot is copied each time, so deep recursion over a large text counts.
    CountCopy(new_dot, 2);
    std::vector<Variable> saved_vars;
    saved_vars.swap(vars_);
    vars_.push_back({"$", new_dot});
    std::string saved_name = tmpl_name_;
    tmpl_name_ = t->name;
    ++depth_;
    // The flow is dropped here, so a break in the called template can't end a loop in the caller.
    Walk(new_dot, tree->root.get());
    --depth_;
    tmpl_name_ = std::move(saved_name);
    vars_.swap(saved_vars);
  }

  // --- pipelines ---------------------------------------------------------------------

  // A nil interface as no value; anything else as it is (no copy).
  static const Value& IndirectInterface(const Value& v) {
    static const Value kNoValue;
    return v.kind() == Kind::Nil ? kNoValue : v;
  }

  // The value of the first `count` commands of the pipeline, each one's
  // result passed to the next as its final argument.
  Value EvalCommands(const Value& dot, const PipeNode* pipe, size_t count) {
    At(pipe);
    Value value;
    for (size_t i = 0; i < count; ++i) {
      Value next = EvalCommand(dot, pipe->cmds[i].get(), i > 0 ? &value : nullptr);
      // A nil interface result is no value at all.
      if (next.kind() == Kind::Nil) next = Value();
      value = std::move(next);
    }
    return value;
  }

  // A null pipe gives no value. With several declared names each first receives the whole value; a
  // range then overwrites them on every pass.
  Value EvalPipeline(const Value& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return Value();
    Value value = EvalCommands(dot, pipe, pipe->cmds.size());
    for (const auto& v : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(v->ident[0], value);
      } else {
        CountCopy(value, 1);
        vars_.push_back({v->ident[0], value});
      }
    }
    return value;
  }

  // args includes the command's first word, hence the test for more than one. A piped value counts
  // as an argument too, so `1 | 2` fails.
  void NotAFunction(const std::vector<parse::NodePtr>& args, const Value* final) {
    if (args.size() > 1 || final != nullptr) Errorf("can't give argument to non-function " + args[0]->String());
  }

  // Splits commands into those that may take arguments, which check them on their own, and
  // literals, the dot and parenthesised pipelines, which must have none. final is the piped value,
  // or null for the first command of a pipeline.
  Value EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
    Step();
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::Field: return EvalFieldNode(dot, static_cast<const FieldNode*>(first), &cmd->args, final);
      case NodeType::Chain: return EvalChainNode(dot, static_cast<const ChainNode*>(first), &cmd->args, final);
      case NodeType::Identifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, &cmd->args, final);
      case NodeType::Pipe:
        NotAFunction(cmd->args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::Variable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), &cmd->args, final);
      default: break;
    }
    At(first);
    NotAFunction(cmd->args, final);
    switch (first->type) {
      case NodeType::Bool: return Value::Bool(static_cast<const parse::BoolNode*>(first)->value);
      case NodeType::Dot: return dot;
      case NodeType::Nil: Errorf("nil is not a command");
      case NodeType::Number: return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::String: return Value::String(static_cast<const parse::StringNode*>(first)->text);
      default: break;
    }
    Errorf("can't evaluate command " + svc::Quote(first->String()));
  }

  // Chooses the type of a constant where no parameter type decides it. A float needs both the
  // parser's float mark and a sign of one in the text, so `1e3` is a float and `1000` an int.
  Value IdealConstant(const NumberNode* c) {
    At(c);
    if (c->is_complex) Errorf("complex constants are not supported: " + c->text);
    // Hex digits and quoted characters can contain those same signs: the E in `0xE` and the dot in
    // `'.'` don't make a float. A hex text with a p, such as `0x1p4`, is not excluded and gives
    // 16.
    bool hex_int = c->text.size() > 2 && c->text[0] == '0' && (c->text[1] == 'x' || c->text[1] == 'X') &&
                   c->text.find_first_of("pP") == std::string::npos;
    bool rune_int = !c->text.empty() && c->text[0] == '\'';
    if (c->is_float && !hex_int && !rune_int && c->text.find_first_of(".eEpP") != std::string::npos) {
      return Value::Float(c->f);
    }
    if (c->is_int) return Value::Int(c->i);
    // Too large for int64 but not for uint64, as with 18446744073709551615. That is an error
    // rather than a switch to an unsigned type.
    if (c->is_uint) Errorf(c->text + " overflows int");
    return Value();
  }

  Value EvalFieldNode(const Value& dot, const FieldNode* field, const std::vector<parse::NodePtr>* args,
                      const Value* final) {
    At(field);
    return EvalFieldChain(dot, dot, field, field->ident, 0, args, final);
  }

  Value EvalChainNode(const Value& dot, const ChainNode* chain, const std::vector<parse::NodePtr>* args,
                      const Value* final) {
    At(chain);
    if (chain->field.empty()) Errorf("internal error: no fields in evalChainNode");
    if (chain->node->type == NodeType::Nil) Errorf("indirection through explicit nil in " + chain->String());
    // The empty type turns off the type check, so any value can be the receiver, and a missing one
    // stays missing instead of becoming a typed nil.
    Value pipe = EvalArg(dot, "", chain->node.get());
    return EvalFieldChain(dot, pipe, chain, chain->field, 0, args, final);
  }

  Value EvalVariableNode(const Value& dot, const VariableNode* v, const std::vector<parse::NodePtr>* args,
                         const Value* final) {
    At(v);
    const Value& value = VarValue(v->ident[0]);
    // A bare variable can't be called, so arguments are refused. args is null when the variable is
    // itself an argument, and then there is nothing to check.
    if (v->ident.size() == 1) {
      if (args) NotAFunction(*args, final);
      return value;
    }
    return EvalFieldChain(dot, value, v, v->ident, 1, args, final);
  }

  // The receiver is only read; a copy is taken where evaluating the last
  // field's arguments could move what it refers to (a variable declared
  // inside an argument grows the variable stack).
  Value EvalFieldChain(const Value& dot, const Value& receiver, const Node* node, const std::vector<std::string>& ident,
                       size_t from, const std::vector<parse::NodePtr>* args, const Value* final) {
    size_t n = ident.size();
    bool has_args = (args && args->size() > 1) || final != nullptr;
    if (from + 1 == n) {
      if (!has_args) return EvalField(dot, ident[from], node, args, final, receiver);
      Value held = receiver;
      return EvalField(dot, ident[from], node, args, final, held);
    }
    Value r = EvalField(dot, ident[from], node, nullptr, nullptr, receiver);
    for (size_t i = from + 1; i + 1 < n; ++i) r = EvalField(dot, ident[i], node, nullptr, nullptr, r);
    return EvalField(dot, ident[n - 1], node, args, final, r);
  }

  // Item 0 of args is the field itself, so the arguments start at 1. The piped value comes last,
  // as in function calls.
  std::vector<Value> EvalMethodArgs(const Value& dot, const std::vector<parse::NodePtr>* args, const Value* final) {
    std::vector<Value> argv;
    if (args) {
      for (size_t i = 1; i < args->size(); ++i) argv.push_back(EvalArg(dot, kAnyType, (*args)[i].get()));
    }
    if (final) argv.push_back(ValidateType(*final, kAnyType));
    return argv;
  }

  // A missing receiver gives no value, so `.a.b` on a map without "a" is quiet, while a nil
  // receiver is an error. In the same way an absent map key gives no value, but an absent record
  // field is an error.
  Value EvalField(const Value& dot, const std::string& field_name, const Node* node,
                  const std::vector<parse::NodePtr>* args, const Value* final, const Value& receiver) {
    if (!receiver.IsValid()) return Value();
    if (receiver.kind() == Kind::Nil) Errorf("nil pointer evaluating " + std::string(kAnyType) + "." + field_name);
    bool has_args = (args && args->size() > 1) || final != nullptr;
    switch (receiver.kind()) {
      case Kind::Record:
        if (const Value* f = receiver.AsRecord().Find(field_name)) {
          if (has_args) Errorf(field_name + " has arguments but cannot be invoked as function");
          return *f;
        }
        break;
      case Kind::Map: {
        if (has_args) Errorf(field_name + " is not a method but has arguments");
        const auto& entries = receiver.AsMap().entries;
        auto it = entries.find(field_name);
        if (it == entries.end()) return Value();
        return it->second;
      }
      case Kind::Time:
      case Kind::Opaque: {
        // Methods of time values and of library values.
        if (receiver.kind() == Kind::Time && !impl_.funcs->time_methods) break;
        std::vector<Value> argv = EvalMethodArgs(dot, args, final);
        auto r = receiver.kind() == Kind::Time ? impl_.funcs->time_methods(receiver.AsTime(), field_name, argv)
                                               : receiver.AsOpaque().Member(field_name, argv);
        // An empty result means the name isn't known, and it falls through to that same error. A
        // result that holds an error means the method was found but failed.
        if (!r) break;
        if (!r->ok()) {
          // Evaluating the arguments moved the current node, so it is set back before the error is
          // placed.
          At(node);
          Errorf("error calling " + field_name + ": " + r->error().text());
        }
        return std::move(r->value());
      }
      default: break;
    }
    Errorf("can't evaluate field " + field_name + " in type " + receiver.TypeName());
  }

  // --- calls ------------------------------------------------------------------------

  struct Signature {
    std::vector<std::string_view> params;
    bool variadic;
  };

  static const Signature& BuiltinSignature(Builtin b) {
    static const Signature kAndOr{{kReflectValue, kReflectValue}, true};
    static const Signature kOne{{kReflectValue}, false};
    // One argument is enough to pass the count check, so `eq 1` is let through here and refused by
    // Eq itself.
    static const Signature kOnePlus{{kReflectValue, kReflectValue}, true};
    static const Signature kTwo{{kReflectValue, kReflectValue}, false};
    static const Signature kAny{{kAnyType}, true};
    static const Signature kPrintf{{kStringType, kAnyType}, true};
    switch (b) {
      case Builtin::And:
      case Builtin::Or: return kAndOr;
      case Builtin::Not:
      case Builtin::Len: return kOne;
      case Builtin::Index:
      case Builtin::Slice:
      case Builtin::Eq:
      case Builtin::Call: return kOnePlus;
      case Builtin::Ne:
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: return kTwo;
      case Builtin::Printf: return kPrintf;
      default: return kAny;
    }
  }

  // A function bound to the name is chosen ahead of a builtin. args is null for a name used as an
  // argument, which therefore runs with no arguments.
  Value EvalFunction(const Value& dot, const IdentifierNode* node, const Node* cmd,
                     const std::vector<parse::NodePtr>* args, const Value* final) {
    At(node);
    if (node->func) return EvalCall(dot, node->func->params, node->func->variadic, node, cmd, args, final);
    if (node->builtin != Builtin::None) {
      const Signature& sig = BuiltinSignature(node->builtin);
      return EvalCall(dot, sig.params, sig.variadic, node, cmd, args, final);
    }
    Errorf(svc::Quote(node->ident) + " is not a defined function");
  }

  // Checks the count, evaluates arguments from left to right against their parameter types,
  // appends the piped value, and makes the call. For `3 | printf "%d"`, nargs is 1, num_in is 2
  // and num_fixed is 1: the format is checked as a string and 3 as interface{}.
  Value EvalCall(const Value& dot, const std::vector<std::string_view>& params, bool variadic,
                 const IdentifierNode* fn, const Node* node, const std::vector<parse::NodePtr>* all_args,
                 const Value* final) {
    const std::string& name = fn->ident;
    size_t nargs = all_args ? all_args->size() - 1 : 0;
    auto arg = [&](size_t i) { return (*all_args)[i + 1].get(); };
    size_t num_in = nargs + (final ? 1 : 0);
    size_t num_fixed = nargs;
    if (variadic) {
      num_fixed = params.size() - 1;
      if (num_in < num_fixed) {
        Errorf("wrong number of args for " + name + ": want at least " + std::to_string(params.size() - 1) + " got " +
               std::to_string(nargs));
      }
    } else if (num_in != params.size()) {
      Errorf("wrong number of args for " + name + ": want " + std::to_string(params.size()) + " got " +
             std::to_string(num_in));
    }

    // and / or are handled before any argument is evaluated, so later ones are skipped once the
    // answer is known: `and 0 (f)` gives 0 without calling f. The result is the deciding argument
    // itself, or the last one if none decides, not a bool. A piped value is already computed and
    // is taken last.
    if (fn->func == nullptr && (fn->builtin == Builtin::And || fn->builtin == Builtin::Or)) {
      bool is_or = fn->builtin == Builtin::Or;
      Value v;
      for (size_t i = 0; i < nargs; ++i) {
        v = EvalArg(dot, kReflectValue, arg(i));
        if (Truth(IndirectInterface(v)) == is_or) return v;
      }
      if (final) v = ValidateType(*final, kReflectValue);
      return v;
    }

    ArgList argv(num_in);
    size_t i = 0;
    for (; i < num_fixed && i < nargs; ++i) argv.push_back(EvalArg(dot, params[i], arg(i)));
    if (variadic) {
      std::string_view t = params.back();
      for (; i < nargs; ++i) argv.push_back(EvalArg(dot, t, arg(i)));
    }
    if (final) {
      std::string_view t = params.back();
      // The piped value can fall on a fixed parameter of a variadic function. In `"x" | printf`
      // num_in is 1 and num_fixed is 1, so it is checked as params[0], the format string, and not
      // as the variadic type.
      if (variadic && num_in - 1 < num_fixed) t = params[num_in - 1];
      argv.push_back(ValidateType(*final, t));
    }
    Result<Value> r = fn->func ? fn->func->fn(argv.span()) : CallBuiltin(fn->builtin, argv.span());
    // The limits are tested before the call's own result, so a result made from cut-off text or
    // beyond the memory budget is not used, even if the function reports success.
    if (budget_.OverMemory()) {
      At(node);
      Errorf("error calling " + name + ": " + budget_.MemoryText());
    }
    if (TakePrintOverflow()) {
      At(node);
      Errorf("error calling " + name + ": value nests more than " + std::to_string(kMaxPrintDepth) +
             " levels deep or prints beyond 16 MiB");
    }
    if (!r.ok()) {
      At(node);
      Errorf("error calling " + name + ": " + r.error().text());
    }
    return std::move(r.value());
  }

  // The value checked against the parameter type, handed back without a
  // copy when the caller gives it up.
  Value ValidateType(Value value, std::string_view typ) {
    if (!value.IsValid()) {
      if (typ.empty()) return Value();
      if (CanBeNil(typ)) return ZeroOf(typ);
      Errorf("invalid value; expected " + std::string(typ));
    }
    if (!AssignableTo(value, typ)) {
      Errorf("wrong type for value; expected " + std::string(typ) + "; got " +
             (value.kind() == Kind::Nil ? std::string(kAnyType) : value.TypeName()));
    }
    if (typ != kReflectValue && !typ.empty() && typ != kAnyType && value.kind() == Kind::Nil) {
      Errorf("wrong type for value; expected " + std::string(typ) + "; got interface {}");
    }
    return value;
  }

  // Nodes that compute something are evaluated first and then checked against typ. Literals come
  // after that and are read according to typ, so the same number can become a float for one
  // parameter and an int for another.
  Value EvalArg(const Value& dot, std::string_view typ, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::Dot: return ValidateType(dot, typ);
      case NodeType::Nil:
        if (CanBeNil(typ)) return ZeroOf(typ);
        Errorf("cannot assign nil to " + std::string(typ));
      case NodeType::Field:
        // The in-place search saves walking the chain with copies. When it finds nothing, the
        // general path decides between no value and an error, so the outcome doesn't depend on
        // which path ran.
        if (const Value* v = FindInPlace(dot, n)) return ValidateType(*v, typ);
        return ValidateType(EvalFieldNode(dot, static_cast<const FieldNode*>(n), nullptr, nullptr), typ);
      case NodeType::Variable:
        if (const Value* v = FindInPlace(dot, n)) return ValidateType(*v, typ);
        return ValidateType(EvalVariableNode(dot, static_cast<const VariableNode*>(n), nullptr, nullptr), typ);
      case NodeType::Pipe: return ValidateType(EvalPipeline(dot, static_cast<const PipeNode*>(n)), typ);
      case NodeType::Identifier:
        return ValidateType(EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, nullptr, nullptr), typ);
      case NodeType::Chain:
        return ValidateType(EvalChainNode(dot, static_cast<const ChainNode*>(n), nullptr, nullptr), typ);
      default: break;
    }
    if (typ == kBoolType) {
      if (n->type == NodeType::Bool) return Value::Bool(static_cast<const parse::BoolNode*>(n)->value);
      Errorf("expected bool; found " + n->String());
    }
    if (typ == kStringType) {
      if (n->type == NodeType::String) return Value::String(static_cast<const parse::StringNode*>(n)->text);
      Errorf("expected string; found " + n->String());
    }
    if (typ == "float64" || typ == "float32") {
      auto* num = n->type == NodeType::Number ? static_cast<const NumberNode*>(n) : nullptr;
      if (num && num->is_float) {
        // For a float32 parameter the constant is rounded to single precision before it is widened
        // again, so it equals what a float32 would hold.
        return Value::Float(typ == "float32" ? static_cast<double>(static_cast<float>(num->f)) : num->f,
                            typ == "float32" ? FloatType::Float32 : FloatType::Float64);
      }
      Errorf("expected float; found " + n->String());
    }
    IntType it;
    if (IsIntTypeName(typ, it)) {
      auto* num = n->type == NodeType::Number ? static_cast<const NumberNode*>(n) : nullptr;
      if (IsUnsigned(it)) {
        if (num && num->is_uint) return Value::Uint(Truncate(num->u, it), it);
        Errorf("expected unsigned integer; found " + n->String());
      }
      if (num && num->is_int) return Value::Int(TruncateSigned(num->i, it), it);
      Errorf("expected integer; found " + n->String());
    }
    if (typ == kAnyType || typ == kReflectValue) return EvalEmptyInterface(dot, n);
    Errorf("can't handle " + n->String() + " for arg of type " + std::string(typ));
  }

  // Keeps the low bits of the given width: 300 for uint8 becomes 300 - 256 = 44. Types not listed
  // keep the full 64 bits.
  static uint64_t Truncate(uint64_t u, IntType t) {
    switch (t) {
      case IntType::Uint8: return static_cast<uint8_t>(u);
      case IntType::Uint16: return static_cast<uint16_t>(u);
      case IntType::Uint32: return static_cast<uint32_t>(u);
      default: return u;
    }
  }
  // The signed counterpart wraps as well: 200 for int8 becomes 200 - 256 = -56.
  static int64_t TruncateSigned(int64_t i, IntType t) {
    switch (t) {
      case IntType::Int8: return static_cast<int8_t>(i);
      case IntType::Int16: return static_cast<int16_t>(i);
      case IntType::Int32: return static_cast<int32_t>(i);
      default: return i;
    }
  }

  Value EvalEmptyInterface(const Value& dot, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::Bool: return Value::Bool(static_cast<const parse::BoolNode*>(n)->value);
      case NodeType::Dot: return dot;
      case NodeType::Number: return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::String: return Value::String(static_cast<const parse::StringNode*>(n)->text);
      default: break;
    }
    Errorf("can't handle assignment of " + n->String() + " to empty interface argument");
  }

  // Strings go straight to the output; other kinds are formatted into a buffer first, so nothing
  // of a value that nests too deeply is written.
  void PrintValue(const Node* n, const Value& v) {
    At(n);
    if (!v.IsValid()) {
      Write("<no value>");
      return;
    }
    if (v.kind() == Kind::String) {
      Write(v.AsString());
      return;
    }
    std::string s;
    AppendValue(s, v);
    if (TakePrintOverflow()) Errorf("value nests too deeply to print");
    Write(s);
  }

  // --- builtins ---------------------------------------------------------------------

  Result<Value> CallBuiltin(Builtin b, std::span<const Value> args) {
    switch (b) {
      case Builtin::Not: return Value::Bool(!Truth(IndirectInterface(args[0])));
      case Builtin::Len: return Length(args[0]);
      case Builtin::Index: return Index(args[0], args.subspan(1));
      case Builtin::Slice: return SliceOf(args[0], args.subspan(1));
      case Builtin::Print: return Limit(Sprint(args));
      case Builtin::Println: return Limit(Sprintln(args));
      case Builtin::Printf: return Limit(Sprintf(args[0].AsString(), args.subspan(1)));
      case Builtin::Html: return Value::String(escape::HtmlEscapeString(escape::EvalArgs(args)));
      case Builtin::Js: return Value::String(escape::JsEscapeString(escape::EvalArgs(args)));
      case Builtin::Urlquery: return Value::String(escape::QueryEscape(escape::EvalArgs(args)));
      case Builtin::Eq: {
        auto r = Eq(args[0], args.subspan(1));
        if (!r) return r.error();
        return Value::Bool(*r);
      }
      case Builtin::Ne: {
        auto r = Eq(args[0], args.subspan(1));
        if (!r) return r.error();
        return Value::Bool(!*r);
      }
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: return Compare(b, args[0], args[1]);
      // No kind of value is accepted as a function here, so both outcomes are errors and they
      // differ only in the message.
      case Builtin::Call: {
        Value fn = IndirectInterface(args[0]);
        if (!fn.IsValid()) return Error("call of nil");
        return Error("non-function of type " + fn.TypeName());
      }
      default: {
        std::string s = escape::Run(b, args);
        if (s.size() > kMaxOutputBytes) return Error("value exceeds the output limit");
        return Value::String(std::move(s));
      }
    }
  }

  static Result<Value> Limit(std::string s) {
    if (s.size() > kMaxOutputBytes) return Error("formatted value exceeds the output limit");
    return Value::String(std::move(s));
  }

  // A string's length is in bytes, so "é" in UTF-8 counts as 2. Nil is an error, but a nil list or
  // map is measured by its items.
  static Result<Value> Length(const Value& item) {
    if (item.kind() == Kind::Nil) return Error("len of nil pointer");
    switch (item.kind()) {
      case Kind::String: return Value::Int(static_cast<int64_t>(item.AsString().size()));
      case Kind::List: return Value::Int(static_cast<int64_t>(item.AsList().items.size()));
      case Kind::Map: return Value::Int(static_cast<int64_t>(item.AsMap().entries.size()));
      case Kind::Invalid: return Error("reflect: call of reflect.Value.Type on zero Value");
      default: return Error("len of type " + item.TypeName());
    }
  }

  // Accepts cap itself, since a slice bound may equal the length; Index therefore tests the upper
  // end again. An unsigned index above the int64 range turns negative in the cast and is refused
  // as out of range.
  static Result<int64_t> IndexArg(const Value& index, size_t cap) {
    int64_t x;
    if (index.kind() == Kind::Int) {
      x = index.IsUnsignedInt() ? static_cast<int64_t>(index.AsUint()) : index.AsInt();
    } else if (!index.IsValid() || index.kind() == Kind::Nil) {
      return Error("cannot index slice/array with nil");
    } else {
      return Error("cannot index slice/array with type " + index.TypeName());
    }
    if (x < 0 || static_cast<uint64_t>(x) > cap) return Error("index out of range: " + std::to_string(x));
    return x;
  }

  // Applies the indexes one after another, each to the result of the one before: `index .m "a" 2`
  // takes key "a" and then element 2 of what it found. With no indexes the item itself is
  // returned.
  static Result<Value> Index(const Value& item0, std::span<const Value> indexes) {
    Value item = IndirectInterface(item0);
    if (!item.IsValid()) return Error("index of untyped nil");
    for (const auto& index0 : indexes) {
      Value index = IndirectInterface(index0);
      if (item.kind() == Kind::Nil) return Error("index of nil pointer");
      switch (item.kind()) {
        case Kind::List: {
          const auto& items = item.AsList().items;
          auto x = IndexArg(index, items.size());
          if (!x) return x.error();
          if (static_cast<size_t>(*x) >= items.size()) {
            return Error("reflect: slice index out of range");
          }
          // Copied out before item is replaced, because items belongs to item and assigning
          // directly could free the list while its element is being read.
          Value next = items[static_cast<size_t>(*x)];
          item = std::move(next);
          break;
        }
        case Kind::String: {
          const auto& s = item.AsString();
          auto x = IndexArg(index, s.size());
          if (!x) return x.error();
          if (static_cast<size_t>(*x) >= s.size()) return Error("reflect: string index out of range");
          // Indexing a string gives the byte as a uint8, not a character: index 0 of "A" is 65.
          item = Value::Uint(static_cast<unsigned char>(s[static_cast<size_t>(*x)]), IntType::Uint8);
          break;
        }
        case Kind::Map: {
          if (!index.IsValid()) return Error("value is nil; should be of type string");
          if (index.kind() != Kind::String) {
            return Error("value has type " + index.TypeName() + "; should be string");
          }
          const auto& m = item.AsMap();
          auto it = m.entries.find(index.AsString());
          if (it != m.entries.end()) {
            Value next = it->second;
            item = std::move(next);
          } else {
            // An absent key gives the zero of the element type, so a map of int yields 0, whereas
            // `.key` on the same map yields no value.
            item = m.elem_type == kAnyType ? Value::Nil() : ZeroOfElem(m.elem_type);
          }
          break;
        }
        default: return Error("can't index item of type " + item.TypeName());
      }
    }
    return item;
  }

  // Unlike ZeroOf this covers types that can't be nil as well. Types it doesn't know become Nil.
  static Value ZeroOfElem(std::string_view t) {
    if (t == kStringType) return Value::String("");
    if (t == kBoolType) return Value::Bool(false);
    if (t == "float64") return Value::Float(0);
    IntType it;
    if (IsIntTypeName(t, it)) return Value::Int(0, it);
    if (CanBeNil(t)) return ZeroOf(t);
    return Value::Nil();
  }

  static Result<Value> SliceOf(const Value& item0, std::span<const Value> indexes) {
    Value item = IndirectInterface(item0);
    if (!item.IsValid()) return Error("slice of untyped nil");
    if (indexes.size() > 3) return Error("too many slice indexes: " + std::to_string(indexes.size()));
    size_t cap;
    if (item.kind() == Kind::String) {
      if (indexes.size() == 3) return Error("cannot 3-index slice a string");
      cap = item.AsString().size();
    } else if (item.kind() == Kind::List) {
      cap = item.AsList().items.size();
    } else {
      return Error("can't slice item of type " + item.TypeName());
    }
    // Bounds not given keep these defaults. `slice "hello" 2` leaves 2, 5, 5 and gives "llo";
    // `slice "hello" 1 3` gives "el". At most three indexes reach this point, which is what keeps
    // idx in bounds.
    size_t idx[3] = {0, cap, cap};
    for (size_t i = 0; i < indexes.size(); ++i) {
      auto x = IndexArg(indexes[i], cap);
      if (!x) return x.error();
      idx[i] = static_cast<size_t>(*x);
    }
    if (idx[0] > idx[1]) return Error("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
    if (indexes.size() == 3 && idx[1] > idx[2]) {
      return Error("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
    }
    if (item.kind() == Kind::String) return Value::String(item.AsString().substr(idx[0], idx[1] - idx[0]));
    const auto& l = item.AsList();
    // An empty slice of a nil list stays nil; building a new list here would lose that.
    if (item.IsNilContainer() && idx[0] == 0 && idx[1] == 0) return item;
    // The elements are copied into a list of their own, so the result has no tie to the source's
    // capacity and the third bound is only checked.
    std::vector<Value> items(l.items.begin() + static_cast<std::ptrdiff_t>(idx[0]),
                             l.items.begin() + static_cast<std::ptrdiff_t>(idx[1]));
    return Value::List(std::move(items), l.elem_type);
  }

  enum class BasicKind { Invalid, Bool, Int, Float, String, Uint };

  // Signed and unsigned integers are kept apart because comparing them needs a sign test. Invalid
  // covers both no value and valid kinds with no basic order, such as lists and times, so callers
  // check IsValid where that matters.
  static BasicKind BasicKindOf(const Value& v) {
    switch (v.kind()) {
      case Kind::Bool: return BasicKind::Bool;
      case Kind::Int: return v.IsUnsignedInt() ? BasicKind::Uint : BasicKind::Int;
      case Kind::Float: return BasicKind::Float;
      case Kind::String: return BasicKind::String;
      default: return BasicKind::Invalid;
    }
  }

  // reflect Kind of a value, for the comparable-kind checks of eq.
  static int ReflectKind(const Value& v) {
    switch (v.kind()) {
      case Kind::Invalid: return 0;
      case Kind::Nil: return 1;
      case Kind::List: return 2;
      case Kind::Map: return 3;
      case Kind::Record:
      case Kind::Time: return 4;
      case Kind::Opaque: return 5;
      default: return 6;
    }
  }

  static bool IsNilValue(const Value& v) {
    return !v.IsValid() || v.kind() == Kind::Nil || v.IsNilContainer();
  }

  static bool Comparable(const Value& v) {
    switch (v.kind()) {
      case Kind::List:
      case Kind::Map: return false;
      case Kind::Record: return v.AsRecord().comparable;
      default: return true;
    }
  }

  // Compares the first value with each of the others and stops at the first match, so `eq 1 1 "a"`
  // is true and the mismatched "a" isn't looked at. Values of different basic kinds are an error,
  // except that signed and unsigned integers mix and a missing value simply doesn't match.
  static Result<bool> Eq(const Value& a0, std::span<const Value> rest) {
    const Value& a1 = IndirectInterface(a0);
    if (rest.empty()) return Error("missing argument for comparison");
    BasicKind k1 = BasicKindOf(a1);
    for (const auto& r : rest) {
      const Value& a = IndirectInterface(r);
      BasicKind k2 = BasicKindOf(a);
      bool truth = false;
      if (k1 != k2) {
        if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
          // Without the sign test, -1 cast to unsigned would equal 18446744073709551615.
          truth = a1.AsInt() >= 0 && static_cast<uint64_t>(a1.AsInt()) == a.AsUint();
        } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
          truth = a.AsInt() >= 0 && a1.AsUint() == static_cast<uint64_t>(a.AsInt());
        } else if (a1.IsValid() && a.IsValid()) {
          return Error("incompatible types for comparison");
        }
      } else {
        switch (k1) {
          case BasicKind::Bool: truth = a1.AsBool() == a.AsBool(); break;
          case BasicKind::Float: truth = a1.AsFloat() == a.AsFloat(); break;
          case BasicKind::Int: truth = a1.AsInt() == a.AsInt(); break;
          case BasicKind::String: truth = a1.AsString() == a.AsString(); break;
          case BasicKind::Uint: truth = a1.AsUint() == a.AsUint(); break;
          case BasicKind::Invalid: {
            int rk1 = ReflectKind(a1), rk2 = ReflectKind(a);
            if (rk1 != rk2 && rk1 != 0 && rk2 != 0) {
              return Error("non-comparable types " + ToText(a1) + ": " + a1.TypeName() + ", " + a.TypeName() +
                           ": " + ToText(a));
            }
            // Nil is compared before comparability is asked, so a list may be tested against nil
            // although two non-nil lists are refused. A nil list and a missing value count as
            // equal.
            if (IsNilValue(a1) || IsNilValue(a)) {
              truth = IsNilValue(a) == IsNilValue(a1);
            } else {
              if (!Comparable(a)) return Error("non-comparable type " + ToText(a) + ": " + a.TypeName());
              if (a1.TypeName() != a.TypeName()) {
                truth = false;
              } else if (a1.kind() == Kind::Time) {
                const auto& x = a1.AsTime();
                const auto& y = a.AsTime();
                // Compares the stored fields and not the instant, so the same moment in two zones
                // is unequal.
                truth = x.unix_sec == y.unix_sec && x.nsec == y.nsec && x.offset_sec == y.offset_sec &&
                        x.zone == y.zone && x.has_monotonic == y.has_monotonic && x.monotonic_ns == y.monotonic_ns;
              } else if (a1.kind() == Kind::Opaque) {
                truth = a1.AsOpaque().Equal(a.AsOpaque());
              } else {
                truth = ToText(a1) == ToText(a);
              }
            }
            break;
          }
        }
      }
      if (truth) return true;
    }
    return false;
  }

  // Bools and values without a basic kind have no order and give an error. A negative int is below
  // any unsigned value, so it is settled before the cast.
  static Result<bool> Lt(const Value& a10, const Value& a20) {
    const Value& a1 = IndirectInterface(a10);
    BasicKind k1 = BasicKindOf(a1);
    if (k1 == BasicKind::Invalid) return Error("invalid type for comparison");
    const Value& a2 = IndirectInterface(a20);
    BasicKind k2 = BasicKindOf(a2);
    if (k2 == BasicKind::Invalid) return Error("invalid type for comparison");
    if (k1 != k2) {
      if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
        return a1.AsInt() < 0 || static_cast<uint64_t>(a1.AsInt()) < a2.AsUint();
      }
      if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
        return a2.AsInt() >= 0 && a1.AsUint() < static_cast<uint64_t>(a2.AsInt());
      }
      return Error("incompatible types for comparison");
    }
    switch (k1) {
      case BasicKind::Bool: return Error("invalid type for comparison");
      case BasicKind::Float: return a1.AsFloat() < a2.AsFloat();
      case BasicKind::Int: return a1.AsInt() < a2.AsInt();
      case BasicKind::String: return a1.AsString() < a2.AsString();
      case BasicKind::Uint: return a1.AsUint() < a2.AsUint();
      default: return Error("invalid type for comparison");
    }
  }

  // Derives the four orders from Lt, and asks Eq only when Lt says no. For 2 and 2, lt is false
  // and eq true, so le is true and gt, its negation, false; ge is the negation of lt.
  static Result<Value> Compare(Builtin b, const Value& a1, const Value& a2) {
    auto lt = Lt(a1, a2);
    if (!lt) return lt.error();
    const Value one[] = {a2};
    switch (b) {
      case Builtin::Lt: return Value::Bool(*lt);
      case Builtin::Ge: return Value::Bool(!*lt);
      case Builtin::Le:
      case Builtin::Gt: {
        bool le = *lt;
        if (!le) {
          auto eq = Eq(a1, one);
          if (!eq) return eq.error();
          le = *eq;
        }
        return Value::Bool(b == Builtin::Le ? le : !le);
      }
      default: return Error("bad comparison");
    }
  }

  const Prepared::Impl& impl_;
  std::string& out_;
  // The node errors are placed at; null until the walk starts.
  const Node* node_ = nullptr;
  // A stack shared by nested blocks. Each block notes the size on entry and cuts back to it on
  // leaving, so later entries are inner ones.
  std::vector<Variable> vars_;
  std::string tmpl_name_;
  Budget& budget_;
  // Counts nested template calls, not nested blocks.
  int depth_ = 0;
};

}  // namespace

Result<std::string> Prepared::Execute(const Value& data) const {
  if (impl_->escape_error) return impl_->escape_error;
  std::string out;
  // The hint is only a size guess, so relaxed order is enough: a stale number from a parallel run
  // costs a regrowth at worst.
  out.reserve(impl_->output_hint.load(std::memory_order_relaxed));
  Budget budget(RenderLimits());
  // The scope and the State are given the same budget, and both end before it does. The scope is
  // opened before the walk and stays open throughout it.
  BudgetScope scope(&budget);
  try {
    State s(*impl_, out, budget);
    s.Run(data);
  } catch (const ExecFailure& f) {
    return Error(f.message);
  }
  impl_->output_hint.store(std::min(out.size(), kMaxOutputHint), std::memory_order_relaxed);
  return out;
}

}  // namespace svc::template_
