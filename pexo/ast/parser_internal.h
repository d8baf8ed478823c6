#pragma once
// The parser's own machinery: its state, the persistent lists that make saving and restoring state
// cheap, the term cache, and the grammar functions. Only the parser's .cc files include this.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/internal/scanner.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/parser_values.h"
#include "pexo/ast/version_check.h"

namespace pexo::ast {

namespace tok = internal;
using internal::Token;

// An immutable singly linked list that grows at its end. Copies share their nodes, so a saved copy
// keeps describing the list as it was, and appending to one copy never changes another. Releasing a
// long list runs in a loop, not one nested destructor per node.
template <class T>
class PList {
 public:
  PList() = default;
  PList(const PList& o) = default;
  PList(PList&& o) noexcept = default;
  PList& operator=(const PList& o) {
    if (this != &o) {
      NodePtr old = std::move(head_);
      head_ = o.head_;
      Unwind(std::move(old));
    }
    return *this;
  }
  PList& operator=(PList&& o) noexcept {
    if (this != &o) {
      NodePtr old = std::move(head_);
      head_ = std::move(o.head_);
      Unwind(std::move(old));
    }
    return *this;
  }
  ~PList() { Unwind(std::move(head_)); }

  void push(T v) {
    auto n = std::make_shared<Node>();
    n->v = std::move(v);
    n->n = size() + 1;
    n->prev = std::move(head_);
    head_ = std::move(n);
  }
  size_t size() const { return head_ ? head_->n : 0; }
  bool empty() const { return head_ == nullptr; }
  void clear() { Unwind(std::move(head_)); }
  // Oldest first.
  std::vector<T> ToVector() const {
    std::vector<T> out(size());
    size_t i = out.size();
    for (const Node* n = head_.get(); n != nullptr; n = n->prev.get()) out[--i] = n->v;
    return out;
  }

 private:
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    T v;
    mutable NodePtr prev;  // taken over while the list is released
    size_t n = 0;
  };
  // Drops the nodes only this reference holds, one at a time.
  static void Unwind(NodePtr n) {
    while (n && n.use_count() == 1) {
      NodePtr prev = std::move(n->prev);
      n = std::move(prev);
    }
  }
  NodePtr head_;
};

// Where the current token stands; the file name lives in the parser.
struct TokLoc {
  int Row = 0;
  int Col = 0;
  int Offset = 0;
  std::string_view Text;
};

// Everything that backtracking restores.
struct ParserState {
  PList<ErrorPtr> errors;
  PList<CommentPtr> comments;
  PList<std::string> hints;
  tok::Scanner s;
  TokLoc loc;
  std::string_view lit;
  std::shared_ptr<const std::string> lit_owner;  // keeps a rebuilt template literal alive
  int lastEnd = 0;
  int tokEnd = 0;
  int wildcard = 0;
  Token tok = Token::kIllegal;
  bool skippedNL = false;

  explicit ParserState(tok::Scanner sc) : s(std::move(sc)) {}
};

// Memo of terms already parsed at a source offset, and the state after each. Entries live in the
// parser's cache store until the statement ends and are never changed once added, so a saved head (an
// index) still describes the cache as it was. Each entry links to the previous entry at a smaller
// offset.
struct TermCacheItem {
  TermCacheItem(TermPtr term, const ParserState& state, int off, int nxt)
      : t(std::move(term)), post(state), offset(off), next(nxt) {}
  TermPtr t;
  ParserState post;
  int offset = 0;
  int next = -1;
};

// A parse operation's result: the parsed node, or absent after the error was recorded (or when the
// source does not hold this construct here).
struct OperandResult {
  BodyPtr body;
  bool explicit_ = false;
  LocationPtr loc;
};

struct GroupResult {
  BodyPtr body;
  bool explicit_ = false;
  LocationPtr loc;
  bool handled = false;
};

class ParserImpl {
 public:
  ParserImpl();

  ParseResult Parse();

  // Configuration.
  LocationFile file_;  // shared by every location of the parse
  std::shared_ptr<const std::string> text_;
  // The same source for the locations made from it.
  util::Rc<const SharedText> source_;
  // The source again for the locations whose text was widened away from where they stand, by how far.
  mutable std::map<int, util::Rc<const SharedText>> biased_;
  ParserOptions po_;
  int maxRecursionDepth_ = kDefaultMaxRecursionDepth;  // in nesting levels

  // --- frame (parser.cc) ---
  ParserState& st() { return s_; }
  // A copy of the state: shares the lists, the source and the keyword table, so it costs no allocation.
  ParserState save() const { return s_; }
  void restore(const ParserState& saved) { s_ = saved; }
  void scan() { doScan(true, {}); }
  void scanWS() { doScan(false, {}); }
  void doScan(bool skip_ws, tok::ScanOptions opts);
  LocationPtr Loc() const;  // a new location record for the current token
  LocationPtr MakeLoc(const TokLoc& l) const;
  std::string_view Text(int from, int to) const;
  // The same span as a location's text, sharing the source; it stands at `from` even where the span is
  // empty (at the end of the source).
  LocationText SourceText(int from, int to) const {
    return LocationText(source_, static_cast<size_t>(from < 0 ? 0 : from), Text(from, to).size());
  }
  // The span as the text of `l`, which keeps standing where it stood.
  LocationText TextAt(const Location& l, int from, int to) const;
  LocationPtr extendLoc(const LocationPtr& l) const;  // copy of l whose text runs to lastEnd
  void setLocText(const LocationPtr& l, int from, int to) const;
  void error(const LocationPtr& loc, std::string msg);
  template <class... Args>
  void errorf(const LocationPtr& loc, std::string_view fmt, const Args&... args) {
    error(loc, ostrel::Format(fmt, args...));
  }
  void illegal(std::string detail);
  void illegalToken();
  template <class... Args>
  void illegalf(std::string_view fmt, const Args&... args) {
    illegal(ostrel::Format(fmt, args...));
  }
  template <class... Args>
  void hint(std::string_view fmt, const Args&... args) {
    st().hints.push(ostrel::Format(fmt, args...));
  }
  // The recursion guard. Every recursive grammar function enters it; those that open a nesting level
  // (terms, bodies, parenthesised groups) count that level against the limit.
  bool enter(bool level);
  void leave(bool level) {
    --recursionDepth_;
    if (level) --levels_;
  }
  // After a statement: its tree may nest no deeper than kMaxTreeLevels (operator and else chains
  // are parsed iteratively but nest the tree one level per link). Records the recursion error if so.
  bool checkTreeLevels(NodeRef x);
  TermPtr genwildcard(LocationPtr loc);
  // A parser over the same text and options, from a copy of the current state, with an empty cache.
  std::unique_ptr<ParserImpl> copyWithState() const;
  std::unique_ptr<ParserImpl> futureParser() const;
  std::unique_ptr<ParserImpl> presentParser(tok::KeywordTable* old) const;
  void reclassifyKeyword();
  void setLocRecursiveBody(const Body& body, const LocationPtr& loc);
  bool hasErrors() const { return !s_.errors.empty(); }
  // The kind of the token right after the current one, whitespace not skipped; nothing moves.
  Token peekWS();
  // At `not` that negates: takes its location into *not_loc and moves past it.
  bool takeNegation(LocationPtr* not_loc);

  // --- terms (parser_terms.cc) ---
  TermPtr parseTerm();
  TermPtr parseTermFinish(TermPtr head, bool skip_ws);
  TermPtr parseVar();
  TermPtr parseNumber();
  TermPtr parseString();
  TermPtr parseRef(TermPtr head, int offset);
  TermPtr parseCall(TermPtr op, int offset);
  TermPtr parseArray();
  TermPtr parseSetOrObject();
  TermPtr parseSet(const ParserState& z, TermPtr first, bool compr);
  TermPtr parseObject(TermPtr key, bool compr);
  TermPtr parseObjectFinish(TermPtr key, TermPtr val, bool compr);
  bool parseTermList(Token end, std::vector<TermPtr>* list);
  bool parseTermPairList(Token end, std::vector<std::pair<TermPtr, TermPtr>>* pairs);
  TermPtr parseTemplateString(bool multi_line);

  // --- infix operators (parser_terms.cc) ---
  ExprPtr parseExpr();
  TermPtr parseTermInfixCall();
  TermPtr parseTermInfixCallInList();
  TermPtr parseTermIn(TermPtr lhs, bool keyVal, int offset);
  TermPtr parseTermRelation(TermPtr lhs, int offset);
  // Levels of the ladder below `in`: 0 relations, 1 `|`, 2 `&`, 3 `+ -`, 4 `* / %`; operands of the last
  // level are terms.
  TermPtr parseInfixLevel(TermPtr lhs, int offset, int level);
  TermPtr parseTermOp(std::initializer_list<Token> kinds);
  TermPtr parseTermOpName(const std::vector<TermPtr>& ref, std::initializer_list<Token> kinds);

  // --- bodies and literals (parser_exprs.cc) ---
  BodyPtr parseBody(Token end);
  BodyPtr parseQuery(bool single_line, Token end);
  ExprPtr parseLiteral();
  ExprPtr parseLiteralExpr(bool negated, LocationPtr not_loc);
  bool parseWith(std::vector<WithPtr>* out);
  ExprPtr attachWith(ExprPtr e);
  ExprPtr foldLogicalTail(BodyPtr b, bool explicit_, LocationPtr loc);
  bool logicalKeywordsActive() const;
  bool isAllowedRefKeywordStr(std::string_view word) const;
  // Only word tokens count: an operator whose printed name is a keyword (`&` prints "and") is no name.
  bool isAllowedRefKeyword(Token t) const { return !s_.lit.empty() && isAllowedRefKeywordStr(tok::String(t)); }
  bool isFutureKeyword(std::string_view word) const;
  void hintMissingInfixKeyword();
  void errWithOnOperand(const LocationPtr& loc, std::string_view op);
  ExprPtr parseSome();
  ExprPtr parseNotBody(LocationPtr not_loc);
  ExprPtr parseEvery();

  // --- logical and/or (parser_exprs.cc) ---
  ExprPtr parseLogicalOrChain(BodyPtr lhs, bool explicit_, LocationPtr loc);
  ExprPtr parseLogicalAndChain(BodyPtr lhs, bool explicit_, LocationPtr loc);
  OperandResult parseLogicalOperand(std::string_view op);
  GroupResult parseLogicalGroup(bool operand, std::string_view prefix);
  bool isNegated();
  bool expectRParen();
  void checkVoidCallOperands(const Body& l, const Body& r, std::string_view op);
  void errorAmbiguousUnionBody(const LocationPtr& loc, int offset, const Body& body, std::string_view prefix);

  // --- statements (parser_rules.cc) ---
  // After `package` or `import`: false when a `.` or `[` follows directly (a reference, not the
  // statement) or no name follows (then with an error recorded).
  bool statementKeywordThenName();
  PackagePtr parsePackage();
  ImportPtr parseImport();
  void futureImport(const ImportPtr& imp, const tok::KeywordTable& allowed);
  void lirraImport(const ImportPtr& imp);
  bool isIdentOrAllowedRefKeyword();
  bool scanAheadRef();
  void scanAheadLogicalCall();
  bool errKeywordRuleName(bool no_lookahead);
  std::vector<RulePtr> parseRules();
  HeadPtr parseHead(bool is_default, bool* used_contains);
  TermPtr parseHeadFinish(TermPtr t, bool skip_ws);
  RulePtr parseElse(const HeadPtr& head);
  bool validateDefaultRuleValue(const Rule& rule);
  bool validateDefaultRuleArgs(const Rule& rule);

  // --- METADATA (parser_metadata.cc) ---
  void parseAnnotations(std::vector<Statement>* stmts);

  ParserState s_;
  std::deque<TermCacheItem> cacheItems_;
  int cache_ = -1;          // the newest entry of the memo, or -1
  int recursionDepth_ = 0;  // guarded calls under way
  int levels_ = 0;          // nesting levels open
  bool notBodies_ = false;
  tok::KeywordTable allowedFuture_;
};

// The recursion guard as a scope: `if (!g) return nullptr;`.
class Guard {
 public:
  explicit Guard(ParserImpl* p, bool level = false) : p_(p), level_(level), ok_(p->enter(level)) {}
  ~Guard() {
    if (ok_) p_->leave(level_);
  }
  explicit operator bool() const { return ok_; }

 private:
  ParserImpl* p_;
  bool level_;
  bool ok_;
};

BodyPtr implicitTrueBody(const LocationPtr& loc);

}  // namespace pexo::ast
