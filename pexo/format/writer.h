#pragma once
// The formatter's writer: one append-only output buffer with an indentation level, the flag telling
// whether the current line has been started, one waiting end-of-line comment, the errors collected so
// far and the syntax options in force. The element writers (module layout, rules, expressions, terms,
// comprehensions) are its member functions and form one recursive descent over the tree.
//
// The comment contract: every element writer receives the comments not yet written (sorted by row and
// column) in `cs`, places those above its element and the one on its row with insertComments, passes
// the rest on to the writers of its parts and leaves in `cs` what is left.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/errors.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/format/format.h"

namespace pexo::format::internal {

using ast::Location;
using Comments = std::span<const ast::CommentPtr>;

inline constexpr std::string_view kDefaultFile = "__format_default__";

// The verification state: the source passed in and how much of the output is confirmed equal to it.
struct SrcChecker {
  std::string src;
  size_t matched = 0;
  [[nodiscard]] ostrel::Status check(std::string_view out, const ast::LocationPtr& loc);
};

// A second end-of-line comment met a waiting one (or a comment sits inside a list that prints on one
// line). Never fatal: the callers drop it or copy the term's source text verbatim.
class UnexpectedCommentError final : public ostrel::ErrorRep {
 public:
  std::string Message() const override;
  std::string newComment;
  int newCommentRow = 0;
  std::string existingComment;
  int existingCommentRow = 0;
};

bool IsUnexpectedComment(const ostrel::Error& e);

// The syntax options in force.
struct FmtOpts {
  bool contains = false;
  bool ifs = false;
  bool refHeads = false;
  bool lirraV1 = false;
  bool lirraV2 = false;
  bool lirraV2Imported = false;
  std::vector<std::string> futureKeywords;
  bool allowKeywordsInRefs = false;
  // Not among the syntax options proper: whether any term got a default location or any generated
  // variable exists, so that list layout need not search elements for them when neither does.
  bool anyDefaultLoc = false;
  bool anyLocalVar = false;

  bool isKeyword(std::string_view s) const;
};

bool IsDefaultLoc(const Location* loc);
int Row(const Location* loc);
// The row of the last character of a location's text (EndOf's row).
int EndRow(const Location* loc);
// 0 for the same location; -1 when a is absent; 1 when b is absent; the row difference, else the
// column difference.
int locCmp(const Location* a, const Location* b);
// The row of the closing bracket (see writer.cc); row -1 when the text does not hold it.
ast::LocationPtr closingLoc(char skipOpen, char skipClose, char open, char close, const Location* loc);
// "#" + text, cut to 98 bytes and "..." when longer than 100 bytes.
std::string truncatedString(std::string_view s);

// One element of a bracketed list: a term, a key/value pair (object entries) or an expression
// (comprehension bodies).
struct Elem {
  const ast::TermPtr* term = nullptr;
  const ast::TermPtr* value = nullptr;
  const ast::ExprPtr* expr = nullptr;
  const Location* loc() const;
};
using Line = std::vector<Elem>;

class Writer {
 public:
  enum class ElemKind { kList, kListUnion, kObject };

  // Line operations.
  void startLine();
  void write(std::string_view s) { buf.append(s); }
  void writeLine(std::string_view s);
  void endLine();
  void blankLine();
  void startMultilineSeq();
  void up() { ++level; }
  [[nodiscard]] ostrel::Status down();
  void delayBeforeEnd() { delay = true; }

  // Comments.
  [[nodiscard]] ostrel::Status beforeLineEnd(const ast::CommentPtr& c);
  [[nodiscard]] ostrel::Status insertComments(Comments& cs, const Location* loc);
  void partitionComments(Comments cs, const Location* loc, Comments* above, const ast::CommentPtr** at,
                         Comments* below);
  [[nodiscard]] ostrel::Status writeComments(Comments cs);
  [[nodiscard]] ostrel::Status checkFormatted(const ast::LocationPtr& loc);
  // A list of comments that lives as long as the writer.
  Comments keep(std::vector<ast::CommentPtr> v);
  void formatError(const ostrel::Error& e);

  // Module layout.
  [[nodiscard]] ostrel::Status writeModule(ast::Module& m);
  [[nodiscard]] ostrel::Status writePackage(const ast::Package& p, Comments& cs);
  [[nodiscard]] ostrel::Status writeImports(const std::vector<ast::ImportPtr>& imports, Comments& cs);
  [[nodiscard]] ostrel::Status writeImport(const ast::Import& imp);

  // Rules, heads, bodies, expressions.
  [[nodiscard]] ostrel::Status writeRules(const std::vector<ast::RulePtr>& rules, Comments& cs);
  bool groupableOneLiner(const ast::Rule& r) const;
  [[nodiscard]] ostrel::Status writeRule(ast::Rule& r, bool isElse, Comments& cs);
  [[nodiscard]] ostrel::Status writeElse(ast::Rule& r, Comments& cs);
  [[nodiscard]] ostrel::Status writeHead(ast::Head& h, bool isDefault, bool isConstant, Comments& cs);
  [[nodiscard]] ostrel::Status writeBody(const ast::Body& body, Comments& cs);
  [[nodiscard]] ostrel::Status writeExpr(const ast::Expr& e, Comments& cs);
  [[nodiscard]] ostrel::Status writeExprTerms(const ast::Expr& e, Comments& cs);
  [[nodiscard]] ostrel::Status writeSomeDecl(const ast::SomeDecl& d, Comments& cs);
  [[nodiscard]] ostrel::Status writeEvery(const ast::Every& ev, const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeNot(const ast::Not& n, const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeWith(const ast::With& w, Comments& cs, bool indented);

  // Logical operators and calls.
  [[nodiscard]] ostrel::Status writeLogical(const ast::Expr& e, Comments& cs);
  [[nodiscard]] ostrel::Status writeFunctionCall(const ast::Expr& e, Comments& cs);
  [[nodiscard]] ostrel::Status writeFunctionCallPlain(std::span<const ast::TermPtr> terms, Comments& cs);
  [[nodiscard]] ostrel::Status writeCall(bool parens, const ast::Call& call, const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeInOperator(bool parens, std::span<const ast::TermPtr> operands, Comments& cs,
                                               const ast::LocationPtr& loc, const types::Function* fn);
  void arityError(std::span<const ast::TermPtr> operands, std::string_view name, const ast::LocationPtr& loc,
                  const types::Function* fn);

  // Terms, references, collections.
  [[nodiscard]] ostrel::Status writeTerm(const ast::TermPtr& t, Comments& cs);
  [[nodiscard]] ostrel::Status writeTermParens(bool parens, const ast::TermPtr& t, Comments& cs);
  [[nodiscard]] ostrel::Status writeUnformatted(const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeTemplateString(const ast::TemplateString& ts, Comments& cs);
  [[nodiscard]] ostrel::Status writeRef(const ast::Ref& ref, Comments& cs);
  void writeRefStringPath(std::string_view s, const Location* loc);
  bool shouldBracketRefTerm(std::string_view s, const Location* loc) const;
  [[nodiscard]] ostrel::Status writeObject(const ast::Object& o, const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeArray(const ast::Array& a, const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeSet(const ast::Set& s, const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeIterable(const std::vector<Elem>& elems, const Location* loc,
                                             const Location* closing, Comments& cs, ElemKind kind);
  [[nodiscard]] ostrel::Status writeIterableLine(const Line& line, Comments& cs, ElemKind kind);
  [[nodiscard]] ostrel::Status writeElem(const Elem& e, Comments& cs, ElemKind kind);
  [[nodiscard]] ostrel::Result<std::vector<Line>> groupIterable(std::vector<Elem> elems, const Location* loc);

  // Comprehensions.
  [[nodiscard]] ostrel::Status writeComprehension(char open, char close, const ast::TermPtr& head,
                                                  const ast::Body& body, const Location* loc, Comments& cs);
  [[nodiscard]] ostrel::Status writeComprehensionBody(char open, char close, const ast::Body& body,
                                                      const Location* headLoc, const Location* enclosing, Comments& cs);
  void markUnionLead(const ast::ExprPtr& e);

  // Fails when the recursion over the tree would come close to the end of the thread's stack (or
  // exceed a fixed nesting bound), so that hand-built trees of any depth end with an error.
  [[nodiscard]] ostrel::Status enter();
  void leave() { --depth_; }

  const ast::Expr* parenExpr = nullptr;
  const ast::Term* parenTerm = nullptr;
  std::string buf;
  SrcChecker* check = nullptr;
  int level = 0;
  bool inline_ = false;
  ast::CommentPtr beforeEnd;
  bool delay = false;
  ast::Errors errs;
  FmtOpts opts;
  bool writeCommentOnFinalLine = false;

 private:
  std::deque<std::vector<ast::CommentPtr>> kept_;
  int depth_ = 0;
};

// Pairs Writer::enter with leave.
class DepthGuard {
 public:
  explicit DepthGuard(Writer& w) : w_(w), status_(w.enter()) {}
  ~DepthGuard() {
    if (status_) w_.leave();
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  const ostrel::Status& status() const { return status_; }

 private:
  Writer& w_;
  ostrel::Status status_;
};

// Tests shared by the writers of rules, logical operators and comprehensions.
bool isUnionCall(const ast::Term& t);
bool isUnionExpr(const ast::Expr& e);
bool exprRendersBraceLead(const ast::Expr& e);
bool termRendersBraceLead(const ast::Term& t);
bool isLogicalExpr(const ast::Expr& e);
// The catalogue entry a call's operator names; infixBuiltin only when it has an infix form.
const ast::Builtin* lookupOperator(const ast::Term& op);
const ast::Builtin* infixBuiltin(const ast::Term& op);
size_t arity(const ast::Builtin& b);
bool isSetTerm(const ast::Expr& e);

}  // namespace pexo::format::internal
