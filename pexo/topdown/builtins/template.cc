// strings.render_template: a text-template engine of our own over native data, without method
// calls. Actions in {{ }} (with "{{-" / "-}}" trimming blanks): comments, field chains (.a.b, .),
// variables ($, $x := pipeline), literals, pipelines with "|", if / else if / else, range (with an
// optional "$i, $v :=" declaration and else), with / else, and the functions and, or, not, len,
// index, eq, ne, lt, le, gt, ge, print, println and printf (%v %s %d %q). A missing map key renders
// "<no value>", which the built-in then replaces with "<undefined>".
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/ast/convert.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/jose.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;
using ostrel::Result;
using util::Native;

// Applied twice: Parser::List limits the nesting of blocks while parsing, and Exec::Run limits its
// own recursion while rendering.
constexpr int kMaxDepth = 100;
// 16 << 20 is 16777216 bytes. Exec::Run compares the output so far with it each time it enters a
// node.
constexpr size_t kMaxOutput = 16 << 20;

// ---- lexing: the template as text and action pieces ----

struct Piece {
  bool action;
  std::string text;  // literal text, or the action's inside
  // The line on which the piece starts, counted from 1, for error messages.
  int line;
};

// Cuts the template into literal text and actions. Each action is preceded by a text piece, which
// may be empty; Parser::List drops empty ones.
Result<std::vector<Piece>> Split(std::string_view t) {
  std::vector<Piece> out;
  int line = 1;
  size_t i = 0;
  while (i < t.size()) {
    size_t open = t.find("{{", i);
    std::string lit(t.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) {
      out.push_back({false, lit, line});
      break;
    }
    size_t start = open + 2;
    // The dash is a trim marker only when a blank follows, so "{{-3}}" stays an action holding the
    // number -3.
    bool trim_left = start + 1 < t.size() && t[start] == '-' &&
                     (t[start + 1] == ' ' || t[start + 1] == '\t' || t[start + 1] == '\n');
    if (trim_left) {
      while (!lit.empty() && ostrel::IsASCIISpace(lit.back())) lit.pop_back();
      // Skips the dash alone; the blank after it stays in the action and is trimmed by the parser.
      start += 1;
    }
    out.push_back({false, lit, line});
    // Counts in the template itself and not in lit, because trimming may have removed newlines
    // from lit.
    for (char c : t.substr(i, start - i)) line += c == '\n';
    // The action ends at the first "}}" outside a string literal.
    size_t j = start;
    // Zero outside a string, else the quote character that opened it. This lets an action such as
    // {{ "}}" }} contain closing braces.
    char quote = 0;
    for (; j + 1 < t.size(); ++j) {
      if (quote != 0) {
        // A backslash escapes only within double quotes. Skipping the next character keeps \" from
        // ending the string.
        if (t[j] == '\\' && quote == '"') {
          ++j;
        } else if (t[j] == quote) {
          quote = 0;
        }
        continue;
      }
      if (t[j] == '"' || t[j] == '`') {
        quote = t[j];
        continue;
      }
      if (t[j] == '}' && t[j + 1] == '}') break;
    }
    // The search ran off the end of the template without meeting a closing "}}".
    if (j + 1 >= t.size())
      return ostrel::Unexpected(Errorf("template: template:%d: unclosed action", static_cast<int64_t>(line)));
    std::string inner(t.substr(start, j - start));
    // The closing dash needs a blank before it to count as a trim marker.
    bool trim_right = inner.size() >= 2 && inner.back() == '-' && ostrel::IsASCIISpace(inner[inner.size() - 2]);
    if (trim_right) inner.pop_back();
    out.push_back({true, inner, line});
    for (char c : inner) line += c == '\n';
    i = j + 2;
    // Moves the scan position past the blanks, so the next text piece starts after them, while
    // still counting their newlines for later line numbers.
    if (trim_right) {
      while (i < t.size() && ostrel::IsASCIISpace(t[i])) line += t[i++] == '\n';
    }
  }
  return out;
}

// ---- parsing ----

struct Arg;
using Cmd = std::vector<Arg>;  // a function or value with its arguments
// Commands run from left to right, and each result becomes the last argument of the next command.
// At least one command is present once ParsePipeline succeeds.
struct Pipeline {
  // Names keep their "$"; Exec::Pipe binds them to the final value, except for range, which binds
  // them for each item.
  std::vector<std::string> decl;  // declared variables
  std::vector<Cmd> cmds;
};

struct Arg {
  // kIdent is a function name and kSub a pipeline in parentheses. ParseArg picks the kind and
  // fills only the members that kind needs.
  enum Kind { kField, kVar, kString, kNumber, kBool, kNil, kIdent, kSub } kind;
  std::string text;                 // field chain after the dot ("" is the dot), var name, literal, ident
  // Filled for kField and kVar: ".a.b" and "$x.a.b" both give "a" and "b". An empty list stands
  // for the dot or the variable itself.
  std::vector<std::string> fields;  // a variable's or sub-pipeline's field chain
  // Shared, so that copying an Arg stays possible and cheap; Exec::Run copies the whole pipeline
  // of a range.
  std::shared_ptr<Pipeline> sub;
};

// One tree node for all constructs: text is used by kText, pipe by actions and control blocks, and
// list by blocks and kList.
struct Node {
  enum Kind { kText, kAction, kIf, kRange, kWith, kList } kind;
  std::string text;
  Pipeline pipe;
  std::vector<std::unique_ptr<Node>> list;  // body
  // Null without an else branch, otherwise a kList node. For "else if" that list holds a single
  // nested kIf.
  std::unique_ptr<Node> else_;
};

// Cuts a chain at its dots. "a..b" gives an empty middle name, which ParseArg reports as a bad
// field.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t dot = s.find('.', i);
    out.emplace_back(s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return out;
}

// A recursive-descent parser in two layers: List and Control call each other for nested blocks,
// and ParsePipeline and ParseArg do so for parentheses. All share the cursor pos_, which only
// moves forward, so an object can parse its pieces just once.
class Parser {
 public:
  explicit Parser(std::vector<Piece> pieces) : p_(std::move(pieces)) {}

  Result<std::unique_ptr<Node>> Parse() {
    auto root = std::make_unique<Node>();
    root->kind = Node::kList;
    std::string end;
    OSTREL_RETURN_IF_ERROR(List(*root, &end, 0));
    // At the top level no block is open, so an "end" or "else" that stops List here has no opener.
    if (!end.empty()) return ostrel::Unexpected(Err("unexpected {{" + end + "}}"));
    return root;
  }

 private:
  ostrel::Error Err(const std::string& msg) const {
    // pos_ already points past the piece being handled, hence the - 1.
    int line = pos_ > 0 && pos_ <= p_.size() ? p_[pos_ - 1].line : 1;
    return Errorf("template: template:%d: %s", static_cast<int64_t>(line), msg);
  }

  // Parses nodes into `into` until an {{end}}, {{else...}} or the end; *stop names the keyword met.
  ostrel::Status List(Node& into, std::string* stop, int depth) {
    // Checked on entry, so deeply nested blocks fail with an error before the recursion can
    // exhaust the stack.
    if (depth > kMaxDepth) return ostrel::Unexpected(NewBoundErr(Err("template nested too deeply").message()));
    while (pos_ < p_.size()) {
      // Advancing first lets a nested List go on with the following piece and lets Err find the
      // current line.
      const Piece& pc = p_[pos_++];
      if (!pc.action) {
        if (!pc.text.empty()) {
          auto n = std::make_unique<Node>();
          n->kind = Node::kText;
          n->text = pc.text;
          into.list.push_back(std::move(n));
        }
        continue;
      }
      std::string_view a = ostrel::TrimSpace(pc.text);
      // A comment leaves no node, yet Split has already applied its trim markers.
      if (a.starts_with("/*")) continue;
      // The keyword is the text up to the first blank. For an empty action it is empty, and
      // ParsePipeline then reports the missing value.
      std::string_view kw = a.substr(0, a.find_first_of(" \t\n"));
      std::string_view rest = kw.size() < a.size() ? ostrel::TrimSpace(a.substr(kw.size())) : std::string_view();
      // The whole action is handed back, not just the keyword, because Control must see what
      // follows "else".
      if (kw == "end" || kw == "else") {
        *stop = std::string(a);
        return ostrel::OkStatus();
      }
      if (kw == "if" || kw == "range" || kw == "with") {
        auto n = std::make_unique<Node>();
        n->kind = kw == "if" ? Node::kIf : kw == "range" ? Node::kRange : Node::kWith;
        OSTREL_RETURN_IF_ERROR(Control(*n, rest, depth));
        into.list.push_back(std::move(n));
        continue;
      }
      // Named here to give a clear error; otherwise they would be reported as undefined functions.
      if (kw == "define" || kw == "template" || kw == "block" || kw == "break" || kw == "continue") {
        return ostrel::Unexpected(Err("unsupported action " + std::string(kw)));
      }
      auto n = std::make_unique<Node>();
      n->kind = Node::kAction;
      OSTREL_ASSIGN_OR_RETURN(n->pipe, ParsePipeline(a));
      into.list.push_back(std::move(n));
    }
    // An empty *stop means the input ended. Parse accepts that, while Control treats it as an
    // unclosed block.
    stop->clear();
    return ostrel::OkStatus();
  }

  // Parses a block from its pipeline through its {{end}}. The body goes into n.list, and a branch
  // after {{else}} into n.else_.
  ostrel::Status Control(Node& n, std::string_view pipe, int depth) {
    OSTREL_ASSIGN_OR_RETURN(n.pipe, ParsePipeline(pipe));
    std::string stop;
    OSTREL_RETURN_IF_ERROR(List(n, &stop, depth + 1));
    if (stop.empty()) return ostrel::Unexpected(Err("unexpected EOF"));
    if (stop == "end") return ostrel::OkStatus();
    std::string_view s = stop;
    // Removes "else", leaving nothing or the "if ..." part.
    s.remove_prefix(4);
    s = ostrel::TrimSpace(s);
    n.else_ = std::make_unique<Node>();
    n.else_->kind = Node::kList;
    // Only an if may continue with "else if". The nested Control consumes the one {{end}} that
    // closes the whole chain, so this call returns without reading another.
    if (s.starts_with("if") && n.kind == Node::kIf) {
      auto nested = std::make_unique<Node>();
      nested->kind = Node::kIf;
      OSTREL_RETURN_IF_ERROR(Control(*nested, ostrel::TrimSpace(s.substr(2)), depth + 1));
      n.else_->list.push_back(std::move(nested));
      return ostrel::OkStatus();
    }
    if (!s.empty()) return ostrel::Unexpected(Err("unexpected {{" + stop + "}}"));
    OSTREL_RETURN_IF_ERROR(List(*n.else_, &stop, depth + 1));
    // After an else branch only "end" is valid; a second "else" is reported as unexpected.
    if (stop != "end")
      return ostrel::Unexpected(Err(stop.empty() ? "unexpected EOF" : "expected end; found {{" + stop + "}}"));
    return ostrel::OkStatus();
  }

  Result<Pipeline> ParsePipeline(std::string_view s) {
    Pipeline p;
    // Declarations: "$x :=" or "$i, $v :=".
    if (size_t decl = s.find(":="); decl != std::string_view::npos && s.starts_with("$")) {
      std::string_view vars = s.substr(0, decl);
      while (!vars.empty()) {
        size_t comma = vars.find(',');
        std::string v(ostrel::TrimSpace(vars.substr(0, comma)));
        if (v.empty() || v[0] != '$') return ostrel::Unexpected(Err("bad variable declaration"));
        p.decl.push_back(v);
        vars = comma == std::string_view::npos ? std::string_view() : vars.substr(comma + 1);
      }
      s = s.substr(decl + 2);
    }
    OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> tokens, Tokens(s));
    Cmd cmd;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      if (t == "|") {
        if (cmd.empty()) return ostrel::Unexpected(Err("missing command"));
        p.cmds.push_back(std::move(cmd));
        // A moved-from vector has unspecified content, so it is cleared before reuse.
        cmd.clear();
        continue;
      }
      OSTREL_ASSIGN_OR_RETURN(Arg a, ParseArg(t));
      cmd.push_back(std::move(a));
    }
    // Catches an empty pipeline as well as one that ends in "|".
    if (cmd.empty()) return ostrel::Unexpected(Err("missing value for command"));
    p.cmds.push_back(std::move(cmd));
    return p;
  }

  // Splits at blanks but keeps a quoted string or a parenthesised group as one token, delimiters
  // included, since ParseArg recognises the kind by the first character.
  Result<std::vector<std::string>> Tokens(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (ostrel::IsASCIISpace(c)) {
        ++i;
        continue;
      }
      size_t start = i;
      if (c == '"' || c == '`') {
        for (++i; i < s.size() && s[i] != c; ++i) {
          if (c == '"' && s[i] == '\\') ++i;
        }
        // Skipping an escaped character may carry i past the end, so the test is >= and not ==.
        if (i >= s.size()) return ostrel::Unexpected(Err("unterminated quoted string"));
        ++i;
      } else if (c == '(') {
        // Counts nesting, so "(len (index . 0))" is a single token; ParseArg strips the outer pair
        // and parses the inside as a pipeline of its own.
        int level = 0;
        for (; i < s.size(); ++i) {
          level += s[i] == '(' ? 1 : s[i] == ')' ? -1 : 0;
          if (level == 0) break;
        }
        if (i >= s.size()) return ostrel::Unexpected(Err("unclosed left paren"));
        ++i;
      } else if (c == '|') {
        ++i;
      } else {
        while (i < s.size() && !ostrel::IsASCIISpace(s[i]) && s[i] != '|' && s[i] != '(') ++i;
      }
      out.emplace_back(s.substr(start, i - start));
    }
    return out;
  }

  // Tokens yields no empty token, so t[0] exists. The words true, false and nil are tested before
  // the function names.
  Result<Arg> ParseArg(const std::string& t) {
    Arg a;
    if (t[0] == '.') {
      a.kind = Arg::kField;
      if (t.size() > 1) a.fields = SplitFields(std::string_view(t).substr(1));
      for (const auto& f : a.fields) {
        if (f.empty()) return ostrel::Unexpected(Err("bad field " + t));
      }
    } else if (t[0] == '$') {
      a.kind = Arg::kVar;
      size_t dot = t.find('.');
      // Without a dot, substr takes the whole token. The "$" stays in the name, and a bare "$" is
      // the root value bound by Exec::SetRoot.
      a.text = t.substr(0, dot);
      if (dot != std::string::npos) a.fields = SplitFields(std::string_view(t).substr(dot + 1));
    } else if (t[0] == '"' || t[0] == '`') {
      a.kind = Arg::kString;
      if (t[0] == '`') {
        // Text in back quotes is taken as it stands, without escapes.
        a.text = t.substr(1, t.size() - 2);
      } else {
        Native n;
        // Text in double quotes is decoded as a JSON string, so JSON's escape rules apply.
        if (!util::UnmarshalJSON(t, &n) || !n.is_string()) return ostrel::Unexpected(Err("bad string " + t));
        a.text = n.text();
      }
    } else if (t[0] == '(') {
      a.kind = Arg::kSub;
      OSTREL_ASSIGN_OR_RETURN(Pipeline p, ParsePipeline(std::string_view(t).substr(1, t.size() - 2)));
      a.sub = std::make_shared<Pipeline>(std::move(p));
    } else if (t == "true" || t == "false") {
      a.kind = Arg::kBool;
      a.text = t;
    } else if (t == "nil") {
      a.kind = Arg::kNil;
    } else if (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-' || t[0] == '+') {
      a.kind = Arg::kNumber;
      // JSON numbers have no leading plus, so "+5" is stored as "5" before the check.
      a.text = t[0] == '+' ? t.substr(1) : t;
      if (!ostrel::IsJSONNumber(a.text)) return ostrel::Unexpected(Err("bad number syntax: " + t));
    } else {
      // An unknown name fails while parsing, before anything runs. Exec::Command has no fallback
      // error: a name added here without its own branch there would run through the escaping code
      // at its end.
      static const std::set<std::string> funcs = {"and",     "or",     "not",  "len",      "index", "eq",
                                                  "ne",      "lt",     "le",   "gt",       "ge",    "print",
                                                  "println", "printf", "html", "urlquery", "js"};
      if (!funcs.count(t)) return ostrel::Unexpected(Err("function \"" + t + "\" not defined"));
      a.kind = Arg::kIdent;
      a.text = t;
    }
    return a;
  }

  std::vector<Piece> p_;
  size_t pos_ = 0;
};

// ---- execution ----

// A value during execution; `missing` marks a map key that is absent (printed "<no value>").
struct Val {
  Native v;
  bool missing = false;
};

// Decides if, with, and, or and not. Absent, null, false, zero and empty strings, lists or maps
// are false.
bool Truth(const Val& x) {
  if (x.missing) return false;
  const Native& v = x.v;
  switch (v.kind()) {
    case Native::Kind::kNull:
      return false;
    case Native::Kind::kBool:
      return v.bool_value();
    case Native::Kind::kNumber:
      return jose::CompareNumberTexts(v.text(), "0") != 0;
    case Native::Kind::kString:
      return !v.text().empty();
    case Native::Kind::kList:
      return !v.list()->empty();
    case Native::Kind::kMap:
      return !v.map()->empty();
    default:
      return true;
  }
}

// The printed form used by actions, print, printf and the escaping functions. The map
// {"b":1,"a":[1,2]} prints as "map[a:[1 2] b:1]".
std::string Text(const Val& x) {
  if (x.missing) return "<no value>";
  const Native& v = x.v;
  switch (v.kind()) {
    case Native::Kind::kNull:
      return "<nil>";
    case Native::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case Native::Kind::kNumber:
    case Native::Kind::kString:
      return v.text();
    case Native::Kind::kList: {
      std::string s = "[";
      // The braces build a Val with `missing` false, so a null inside a list prints as "<nil>".
      for (size_t i = 0; i < v.list()->size(); ++i) s += (i ? " " : "") + Text({(*v.list())[i]});
      return s + "]";
    }
    case Native::Kind::kMap: {
      std::string s = "map[";
      bool first = true;
      // Sorted keys make the output the same on each run.
      for (std::string_view k : v.map()->SortedKeys()) {
        s += (first ? "" : " ") + std::string(k) + ":" + Text({*v.map()->Find(k)});
        first = false;
      }
      return s + "]";
    }
    default:
      return "";
  }
}

// Walks the node tree and appends to out_. Variables live on one stack, vars_: a block notes its
// size on entry and cuts it back on leaving, which gives nested scopes without separate tables. An
// error ends the rendering, so error paths don't restore the stack.
class Exec {
 public:
  Exec(std::string& out) : out_(out) {}

  ostrel::Status Run(const Node& n, const Val& dot, int depth) {
    if (depth > kMaxDepth)
      return ostrel::Unexpected(NewBoundErr("template: template: exceeded maximum template depth"));
    if (out_.size() > kMaxOutput) return ostrel::Unexpected(NewBoundErr("template: template: output too large"));
    switch (n.kind) {
      case Node::kText:
        out_ += n.text;
        return ostrel::OkStatus();
      case Node::kList: {
        // Serves the root and else branches. "$" is pushed before the root runs, so it lies below
        // this mark and survives.
        size_t mark = vars_.size();
        for (const auto& c : n.list) OSTREL_RETURN_IF_ERROR(Run(*c, dot, depth + 1));
        vars_.resize(mark);
        return ostrel::OkStatus();
      }
      case Node::kAction: {
        OSTREL_ASSIGN_OR_RETURN(Val v, Pipe(n.pipe, dot));
        // A declaration prints nothing; its variable stays on the stack until the enclosing block
        // ends.
        if (n.pipe.decl.empty()) out_ += Text(v);
        return ostrel::OkStatus();
      }
      case Node::kIf:
      case Node::kWith: {
        // Taken before the pipeline runs, so a variable declared in the condition is visible in
        // both branches and gone afterwards.
        size_t mark = vars_.size();
        OSTREL_ASSIGN_OR_RETURN(Val v, Pipe(n.pipe, dot));
        ostrel::Status st = ostrel::OkStatus();
        if (Truth(v)) {
          // with makes its value the dot of the body, while if keeps the dot. The else branch gets
          // the outer dot in both cases.
          st = Body(n, n.kind == Node::kWith ? v : dot, depth);
        } else if (n.else_ != nullptr) {
          st = Run(*n.else_, dot, depth + 1);
        }
        // The status is held in st so that the stack is cut back before returning.
        vars_.resize(mark);
        return st;
      }
      case Node::kRange: {
        size_t mark = vars_.size();
        // A copy without declarations, so that Pipe does not bind the collection itself; the names
        // are bound to each item further down.
        Pipeline p = n.pipe;
        std::vector<std::string> decl = p.decl;
        p.decl.clear();
        OSTREL_ASSIGN_OR_RETURN(Val v, Pipe(p, dot));
        // Pairs of key and value: index and element for a list, key and value in sorted key order
        // for a map.
        std::vector<std::pair<Native, Native>> items;
        if (v.v.is_list()) {
          for (size_t i = 0; i < v.v.list()->size(); ++i)
            items.emplace_back(Native::Number(std::to_string(static_cast<int64_t>(i))), (*v.v.list())[i]);
        } else if (v.v.is_map()) {
          for (std::string_view k : v.v.map()->SortedKeys())
            items.emplace_back(Native::String(std::string(k)), *v.v.map()->Find(k));
        } else if (v.v.is_number()) {
          // A number counts from 0 to count - 1, with key and value the same. Zero or a negative
          // number gives no items, and the count stops at 1000000. strtoll reads the leading
          // integer, so 2.7 gives two rounds.
          auto count = std::strtoll(v.v.text().c_str(), nullptr, 10);
          for (long long i = 0; i < count && i < 1000000; ++i)
            items.emplace_back(Native::Number(std::to_string(i)), Native::Number(std::to_string(i)));
        } else if (!v.missing && !v.v.is_null()) {
          return ostrel::Unexpected(Errorf("template: template: range can't iterate over %s", Text(v)));
        }
        if (items.empty()) {
          if (n.else_ != nullptr) OSTREL_RETURN_IF_ERROR(Run(*n.else_, dot, depth + 1));
          return ostrel::OkStatus();
        }
        for (auto& [k, e] : items) {
          // Cutting back to this size after each round keeps variables set in the body from
          // reaching the next one.
          size_t inner = vars_.size();
          // A single name receives the element, not the index. With two, the index or key comes
          // first: over ["a"], $i is 0 and $v is "a".
          if (decl.size() == 1) vars_.emplace_back(decl[0], Val{e});
          if (decl.size() == 2) {
            vars_.emplace_back(decl[0], Val{k});
            vars_.emplace_back(decl[1], Val{e});
          }
          OSTREL_RETURN_IF_ERROR(Body(n, Val{e}, depth));
          vars_.resize(inner);
        }
        vars_.resize(mark);
        return ostrel::OkStatus();
      }
    }
    return ostrel::OkStatus();
  }

  // Must be called before Run. "$" then lies at the bottom of the stack, where lookups reach it
  // last.
  void SetRoot(const Val& root) { vars_.emplace_back("$", root); }

 private:
  // Unlike the kList case it leaves vars_ alone, because its callers have pushed variables of
  // their own and cut the stack back themselves.
  ostrel::Status Body(const Node& n, const Val& dot, int depth) {
    for (const auto& c : n.list) OSTREL_RETURN_IF_ERROR(Run(*c, dot, depth + 1));
    return ostrel::OkStatus();
  }

  // Follows the chain through nested maps. An absent key or a value that isn't a map gives a
  // missing value, not an error, and an empty chain returns v itself.
  Val Field(Val v, const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
      if (v.missing || !v.v.is_map()) return Val{Native(), true};
      const Native* n = v.v.map()->Find(f);
      if (n == nullptr) return Val{Native(), true};
      // n points into the map held by v, so the copy is made before v is overwritten.
      v = Val{*n};
    }
    return v;
  }

  Result<Val> Operand(const Arg& a, const Val& dot) {
    switch (a.kind) {
      case Arg::kField:
        return Field(dot, a.fields);
      case Arg::kVar:
        // Searched from the newest entry, so an inner variable hides an outer one of the same
        // name.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == a.text) return Field(it->second, a.fields);
        }
        return ostrel::Unexpected(Errorf("template: template: undefined variable: %s", a.text));
      case Arg::kString:
        return Val{Native::String(a.text)};
      case Arg::kNumber:
        return Val{Native::Number(a.text)};
      case Arg::kBool:
        return Val{Native::Bool(a.text == "true")};
      case Arg::kNil:
        return Val{Native()};
      case Arg::kSub:
        return Pipe(*a.sub, dot);
      case Arg::kIdent:
        // A function name may only start a command; to pass its result as an argument, the call
        // must be put in parentheses.
        return ostrel::Unexpected(Errorf("template: template: %s is not a value", a.text));
    }
    return Val{};
  }

  Result<Val> Pipe(const Pipeline& p, const Val& dot) {
    // Holds no value for the first command, which tells Command that nothing is piped in.
    std::optional<Val> prev;
    for (const Cmd& c : p.cmds) {
      OSTREL_ASSIGN_OR_RETURN(Val v, Command(c, dot, prev));
      prev = std::move(v);
    }
    // Names are bound after all commands have run, so "$x := $x" still reads the outer $x. A new
    // entry is pushed and an older one is left as it is.
    for (const auto& name : p.decl) vars_.emplace_back(name, *prev);
    return *prev;
  }

  Result<Val> Command(const Cmd& c, const Val& dot, const std::optional<Val>& piped) {
    // A plain value takes no arguments and can't receive a piped value, so it can only be the
    // first command of a pipeline.
    if (c[0].kind != Arg::kIdent) {
      if (c.size() > 1 || piped)
        return ostrel::Unexpected(ostrel::Error("template: template: can't give argument to non-function"));
      return Operand(c[0], dot);
    }
    const std::string& fn = c[0].text;
    std::vector<Val> args;
    // All arguments are evaluated before the function is chosen, also for and and or, so an error
    // in a later argument is reported even if an earlier one decides the result.
    for (size_t i = 1; i < c.size(); ++i) {
      OSTREL_ASSIGN_OR_RETURN(Val v, Operand(c[i], dot));
      args.push_back(std::move(v));
    }
    // The piped value comes last: "3 | lt 2" compares 2 < 3 and is true.
    if (piped) args.push_back(*piped);
    // Checks a lower limit only; surplus arguments are not an error.
    auto need = [&](size_t n) -> ostrel::Status {
      if (args.size() < n) return ostrel::Unexpected(Errorf("template: template: wrong number of args for %s", fn));
      return ostrel::OkStatus();
    };
    // Compares two numbers by value or two strings by bytes; only the sign of the result matters.
    // Other pairs are an error, so eq and ne treat booleans themselves.
    auto cmp = [&](const Val& a, const Val& b) -> Result<int> {
      if (a.v.is_number() && b.v.is_number()) return jose::CompareNumberTexts(a.v.text(), b.v.text());
      if (a.v.is_string() && b.v.is_string()) return a.v.text().compare(b.v.text());
      return ostrel::Unexpected(ostrel::Error("template: template: incompatible types for comparison"));
    };
    if (fn == "and" || fn == "or") {
      OSTREL_RETURN_IF_ERROR(need(1));
      for (const Val& a : args) {
        // and returns its first false argument, or its first true one, else the last. The result
        // is the argument itself: or "" "x" gives "x".
        if (Truth(a) != (fn == "and")) return a;
      }
      return args.back();
    }
    if (fn == "not") {
      OSTREL_RETURN_IF_ERROR(need(1));
      return Val{Native::Bool(!Truth(args[0]))};
    }
    if (fn == "len") {
      OSTREL_RETURN_IF_ERROR(need(1));
      const Native& v = args[0].v;
      // Counts bytes, not characters, so "é" has length 2.
      if (v.is_string()) return Val{Native::Number(std::to_string(static_cast<int64_t>(v.text().size())))};
      if (v.is_list()) return Val{Native::Number(std::to_string(static_cast<int64_t>(v.list()->size())))};
      if (v.is_map()) return Val{Native::Number(std::to_string(static_cast<int64_t>(v.map()->size())))};
      return ostrel::Unexpected(ostrel::Error("template: template: error calling len: len of type not supported"));
    }
    if (fn == "index") {
      OSTREL_RETURN_IF_ERROR(need(1));
      Val v = args[0];
      // Goes one level deeper per argument: index .m "a" 0 takes key "a", then element 0. With no
      // further argument the value itself is returned.
      for (size_t i = 1; i < args.size(); ++i) {
        if (v.v.is_map() && args[i].v.is_string()) {
          const Native* n = v.v.map()->Find(args[i].v.text());
          // An absent key gives a missing value, whereas an index outside a list is an error.
          v = n == nullptr ? Val{Native(), true} : Val{*n};
        } else if (v.v.is_list() && args[i].v.is_number()) {
          long long k = std::strtoll(args[i].v.text().c_str(), nullptr, 10);
          if (k < 0 || static_cast<size_t>(k) >= v.v.list()->size()) {
            return ostrel::Unexpected(
                Errorf("template: template: error calling index: index out of range: %d", static_cast<int64_t>(k)));
          }
          v = Val{(*v.v.list())[static_cast<size_t>(k)]};
        } else {
          return ostrel::Unexpected(ostrel::Error("template: template: error calling index: cannot index"));
        }
      }
      return v;
    }
    if (fn == "eq") {
      OSTREL_RETURN_IF_ERROR(need(2));
      // True if the first argument equals at least one of the others, so eq .x 1 2 tests for 1 or
      // 2.
      for (size_t i = 1; i < args.size(); ++i) {
        auto c2 = cmp(args[0], args[i]);
        // cmp refuses booleans, so equal ones are found here and unequal ones move on to the next
        // argument. Values of different kinds are an error.
        if (!c2) {
          if (args[0].v.kind() == Native::Kind::kBool && args[i].v.kind() == Native::Kind::kBool &&
              args[0].v.bool_value() == args[i].v.bool_value())
            return Val{Native::Bool(true)};
          if (args[0].v.kind() != args[i].v.kind()) return ostrel::Unexpected(c2.error());
          continue;
        }
        if (*c2 == 0) return Val{Native::Bool(true)};
      }
      return Val{Native::Bool(false)};
    }
    if (fn == "ne" || fn == "lt" || fn == "le" || fn == "gt" || fn == "ge") {
      OSTREL_RETURN_IF_ERROR(need(2));
      if (fn == "ne" && args[0].v.kind() == Native::Kind::kBool && args[1].v.kind() == Native::Kind::kBool)
        return Val{Native::Bool(args[0].v.bool_value() != args[1].v.bool_value())};
      OSTREL_ASSIGN_OR_RETURN(int r, cmp(args[0], args[1]));
      bool b = fn == "ne" ? r != 0 : fn == "lt" ? r < 0 : fn == "le" ? r <= 0 : fn == "gt" ? r > 0 : r >= 0;
      return Val{Native::Bool(b)};
    }
    if (fn == "print" || fn == "println") {
      std::string s;
      for (size_t i = 0; i < args.size(); ++i) {
        // print puts a space only between two neighbours that are both not strings, so print 1 2
        // "a" 3 gives "1 2a3"; println puts one between all arguments.
        bool space = fn == "println" || (i > 0 && !args[i].v.is_string() && !args[i - 1].v.is_string());
        if (i > 0 && space) s += " ";
        s += Text(args[i]);
      }
      if (fn == "println") s += "\n";
      return Val{Native::String(s)};
    }
    if (fn == "printf") {
      OSTREL_RETURN_IF_ERROR(need(1));
      std::string f = Text(args[0]), s;
      // Index of the next argument to print; 0 is the format itself.
      size_t ai = 1;
      for (size_t i = 0; i < f.size(); ++i) {
        // A "%" at the very end has no verb and is copied as it is.
        if (f[i] != '%' || i + 1 >= f.size()) {
          s.push_back(f[i]);
          continue;
        }
        char verb = f[++i];
        if (verb == '%') {
          s.push_back('%');
          continue;
        }
        if (ai >= args.size()) {
          // Too few arguments leave a mark such as "%!d(MISSING)" in the text and do not fail.
          s += std::string("%!") + verb + "(MISSING)";
          continue;
        }
        const Val& a = args[ai++];
        // %q prints the text as a quoted JSON string; other verbs print it plainly.
        s += verb == 'q' ? ostrel::JSONString(Text(a)) : Text(a);
      }
      return Val{Native::String(s)};
    }
    // html, urlquery, js: the printed text escaped.
    std::string s;
    // The arguments are joined without spaces and then escaped byte by byte.
    for (const Val& a : args) s += Text(a);
    std::string out;
    for (char ch : s) {
      if (fn == "html" && (ch == '<' || ch == '>' || ch == '&' || ch == '"' || ch == '\'')) {
        out += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : ch == '&' ? "&amp;" : ch == '"' ? "&#34;" : "&#39;";
      } else if (fn == "urlquery" && !std::isalnum(static_cast<unsigned char>(ch)) &&
                 std::string_view("-_.~").find(ch) == std::string_view::npos) {
        // A space becomes "+"; other bytes outside letters, digits and "-_.~" become "%" and two
        // hex digits, so a two-byte character gives two escapes.
        if (ch == ' ') {
          out += "+";
        } else {
          out += "%";
          ostrel::AppendHexByte(out, static_cast<unsigned char>(ch), true);
        }
      } else if (fn == "js" && (ch == '\\' || ch == '\'' || ch == '"' || ch == '<' || ch == '>')) {
        out += "\\u00";
        ostrel::AppendHexByte(out, static_cast<unsigned char>(ch), true);
      } else {
        out.push_back(ch);
      }
    }
    return Val{Native::String(out)};
  }

  std::string& out_;
  // Pairs of name and value, newest last; the same name may occur several times in nested scopes.
  std::vector<std::pair<std::string, Val>> vars_;
};

// Runs the stages in turn: variables to native data, Split, Parser, Exec, then the replacement of
// the missing marker. The first failing stage ends the call, so partly rendered text is never
// returned.
Status RenderTemplate(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  // Only the type check matters; the object itself is read again below through its JSON text.
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* vars, ObjectOperand(*ops[1]->get(), 2));
  (void)vars;
  // The variables through their JSON text, with exact numbers.
  Native data;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(ops[1]->String(), &data));
  OSTREL_ASSIGN_OR_RETURN(auto pieces, Split(text));
  Parser parser(std::move(pieces));
  OSTREL_ASSIGN_OR_RETURN(auto root, parser.Parse());
  std::string out;
  Exec exec(out);
  Val dot{data};
  // "$" and the initial dot are the same value; "$" keeps it when with or range changes the dot.
  exec.SetRoot(dot);
  OSTREL_RETURN_IF_ERROR(exec.Run(*root, dot, 0));
  std::string result;
  // Searches the finished text, so it also replaces the marker where the template or the data
  // spells it out. The search runs on out, not on result, and goes on after each hit.
  for (size_t at = 0;;) {
    size_t hit = out.find("<no value>", at);
    result.append(out, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    result += "<undefined>";
    // 10 is the length of "<no value>".
    at = hit + 10;
  }
  return iter(ast::StringTerm(result));
}

}  // namespace

void RegisterTemplateBuiltins() { RegisterBuiltinFunc("strings.render_template", RenderTemplate); }

}  // namespace pexo::topdown::builtins
