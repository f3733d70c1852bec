// The lexer and parser of the template language and the tree they build.
//
// Parse turns one template text into a set of named trees: the template
// itself under its name plus one tree per {{define}} and {{block}}. Trees
// are immutable after preparation and executed concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/template/funcs.h"
#include "service/tools/error.h"

namespace svc::template_::parse {

// --- lexer -------------------------------------------------------------------

enum class ItemType : uint8_t {
  Error,
  Bool,
  Char,
  CharConstant,
  Comment,
  Complex,
  Assign,
  Declare,
  Eof,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  Keyword,  // only delimits the keywords below
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType type = ItemType::Eof;
  int pos = 0;
  std::string val;  // text of the item (an error's message for Error)
  int line = 1;
  std::string Describe() const;
};

// Scans the whole text into items; the last item is Eof or Error.
std::vector<Item> Lex(std::string_view text, bool break_ok, bool continue_ok);

// --- nodes -------------------------------------------------------------------

enum class NodeType : uint8_t {
  Text,
  Action,
  Bool,
  Chain,
  Command,
  Dot,
  Field,
  Identifier,
  If,
  List,
  Nil,
  Number,
  Pipe,
  Range,
  String,
  Template,
  Variable,
  With,
  Comment,
  Break,
  Continue,
  End,
  Else,
};

struct Node {
  NodeType type;
  int pos;
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void WriteTo(std::string& out) const = 0;
  virtual std::unique_ptr<Node> Copy() const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode final : Node {
  std::vector<NodePtr> nodes;
  explicit ListNode(int p) : Node(NodeType::List, p) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override { return CopyList(); }
  std::unique_ptr<ListNode> CopyList() const;
};

struct TextNode final : Node {
  std::string text;
  TextNode(int p, std::string t) : Node(NodeType::Text, p), text(std::move(t)) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override { return std::make_unique<TextNode>(pos, text); }
};

struct CommentNode final : Node {
  std::string text;
  CommentNode(int p, std::string t) : Node(NodeType::Comment, p), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out.append("{{").append(text).append("}}"); }
  NodePtr Copy() const override { return std::make_unique<CommentNode>(pos, text); }
};

struct VariableNode final : Node {
  std::vector<std::string> ident;  // "$x" then field names
  VariableNode(int p, std::vector<std::string> i) : Node(NodeType::Variable, p), ident(std::move(i)) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override { return std::make_unique<VariableNode>(pos, ident); }
};

struct CommandNode;

struct PipeNode final : Node {
  int line;
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  PipeNode(int p, int l) : Node(NodeType::Pipe, p), line(l) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override { return CopyPipe(); }
  std::unique_ptr<PipeNode> CopyPipe() const;
};

struct ActionNode final : Node {
  int line;
  std::unique_ptr<PipeNode> pipe;
  ActionNode(int p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p), line(l), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override { return std::make_unique<ActionNode>(pos, line, pipe->CopyPipe()); }
};

struct CommandNode final : Node {
  std::vector<NodePtr> args;
  explicit CommandNode(int p) : Node(NodeType::Command, p) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override { return CopyCommand(); }
  std::unique_ptr<CommandNode> CopyCommand() const;
};

// The language's own functions, resolved at parse time.
enum class Builtin : uint8_t {
  None,
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  Html,
  Js,
  Urlquery,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Call,
  // Escapers inserted by the context escaper.
  EscAttr,
  EscComment,
  EscCss,
  EscCssValue,
  EscHtmlName,
  EscHtml,
  EscJsRegexp,
  EscJsStr,
  EscJsVal,
  EscNospace,
  EscRcdata,
  EscSrcset,
  EscUrl,
  EscUrlFilter,
  EscUrlNorm,
  EvalArgs,
};

// Builtin for a builtin function name (Builtin::None when it is none).
Builtin LookupBuiltin(std::string_view name);
// Builtin for an escaper name ("_html_template_htmlescaper", "_eval_args_").
Builtin LookupEscaper(std::string_view name);

struct IdentifierNode final : Node {
  std::string ident;
  const FuncSpec* func = nullptr;  // a library function, or
  Builtin builtin = Builtin::None;  // a builtin or escaper
  IdentifierNode(int p, std::string i) : Node(NodeType::Identifier, p), ident(std::move(i)) {}
  void WriteTo(std::string& out) const override { out.append(ident); }
  NodePtr Copy() const override {
    auto n = std::make_unique<IdentifierNode>(pos, ident);
    n->func = func;
    n->builtin = builtin;
    return n;
  }
};

struct DotNode final : Node {
  explicit DotNode(int p) : Node(NodeType::Dot, p) {}
  void WriteTo(std::string& out) const override { out.push_back('.'); }
  NodePtr Copy() const override { return std::make_unique<DotNode>(pos); }
};

struct NilNode final : Node {
  explicit NilNode(int p) : Node(NodeType::Nil, p) {}
  void WriteTo(std::string& out) const override { out.append("nil"); }
  NodePtr Copy() const override { return std::make_unique<NilNode>(pos); }
};

struct FieldNode final : Node {
  std::vector<std::string> ident;
  FieldNode(int p, std::vector<std::string> i) : Node(NodeType::Field, p), ident(std::move(i)) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override { return std::make_unique<FieldNode>(pos, ident); }
};

struct ChainNode final : Node {
  NodePtr node;
  std::vector<std::string> field;
  ChainNode(int p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override {
    auto c = std::make_unique<ChainNode>(pos, node->Copy());
    c->field = field;
    return c;
  }
};

struct BoolNode final : Node {
  bool value;
  BoolNode(int p, bool v) : Node(NodeType::Bool, p), value(v) {}
  void WriteTo(std::string& out) const override { out.append(value ? "true" : "false"); }
  NodePtr Copy() const override { return std::make_unique<BoolNode>(pos, value); }
};

struct NumberNode final : Node {
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
  NumberNode(int p, std::string t) : Node(NodeType::Number, p), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out.append(text); }
  NodePtr Copy() const override { return std::make_unique<NumberNode>(*this); }
};

struct StringNode final : Node {
  std::string quoted;
  std::string text;
  StringNode(int p, std::string q, std::string t) : Node(NodeType::String, p), quoted(std::move(q)), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out.append(quoted); }
  NodePtr Copy() const override { return std::make_unique<StringNode>(pos, quoted, text); }
};

struct EndNode final : Node {
  explicit EndNode(int p) : Node(NodeType::End, p) {}
  void WriteTo(std::string& out) const override { out.append("{{end}}"); }
  NodePtr Copy() const override { return std::make_unique<EndNode>(pos); }
};

struct ElseNode final : Node {
  int line;
  ElseNode(int p, int l) : Node(NodeType::Else, p), line(l) {}
  void WriteTo(std::string& out) const override { out.append("{{else}}"); }
  NodePtr Copy() const override { return std::make_unique<ElseNode>(pos, line); }
};

// if, range and with.
struct BranchNode final : Node {
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
  BranchNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override;
};

struct BreakNode final : Node {
  int line;
  BreakNode(int p, int l) : Node(NodeType::Break, p), line(l) {}
  void WriteTo(std::string& out) const override { out.append("{{break}}"); }
  NodePtr Copy() const override { return std::make_unique<BreakNode>(pos, line); }
};

struct ContinueNode final : Node {
  int line;
  ContinueNode(int p, int l) : Node(NodeType::Continue, p), line(l) {}
  void WriteTo(std::string& out) const override { out.append("{{continue}}"); }
  NodePtr Copy() const override { return std::make_unique<ContinueNode>(pos, line); }
};

struct TemplateNode final : Node {
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
  TemplateNode(int p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Template, p), line(l), name(std::move(n)), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
  NodePtr Copy() const override {
    return std::make_unique<TemplateNode>(pos, line, name, pipe ? pipe->CopyPipe() : nullptr);
  }
};

// --- trees -------------------------------------------------------------------

struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
};

// Whether a tree holds nothing but white-space text and comments.
bool IsEmptyTree(const Node* n);

// What a text parses into: the named trees in the order the reference's
// map-based set would keep them irrelevant; looked up by name.
struct TreeSet {
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
};

// Limit on the nesting of control structures and parentheses while parsing,
// which keeps the parser's recursion within a small stack.
inline constexpr int kMaxParseDepth = 1000;

// Parses `text` under `name`. Identifiers must name a builtin or a function
// of `funcs`. Errors read "template: NAME:LINE: MESSAGE".
Result<TreeSet> Parse(std::string_view name, std::string_view text, const FuncMap& funcs);

}  // namespace svc::template_::parse
