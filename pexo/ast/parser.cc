/*
 * Turns source text into statements, comments and errors. Parser collects the text, file name and
 * options in a ParserImpl and runs its Parse on a stack of a chosen size. ParserImpl::Parse works
 * out the keywords, then tries each statement as a package, an import, rules and last a query,
 * going back to a saved state when an attempt fails without an error. Scanner, current token,
 * errors, hints, comments and wildcard count live in that state, so restoring it takes them back
 * together. Syntax failures are recorded through error(), and their source-line excerpts are added
 * after the loop.
 */
#include "pexo/ast/parser.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/core/stack_runner.h"
#include "internal/core/text.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/parser_internal.h"
#include "pexo/ast/visitor.h"

namespace pexo::ast {
namespace {

// Takes an unsigned char because a negative char value would miss the cases 0x85 and 0xA0.
bool IsLatin1Space(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The error has no location and no detail; it serves failures that belong to no place in the text,
// such as bad capabilities.
ErrorPtr PlainParseError(std::string msg) {
  auto e = std::make_shared<Error>();
  e->Code = kParseErr;
  e->Message = std::move(msg);
  return e;
}

}  // namespace

// Leading tabs are cut from the line and the caret moves left by as many places. For two tabs
// followed by "x := 1" and Idx 4, the result is "x := 1" and a caret after two spaces, under the
// colon. An Idx inside the tabs puts the caret at column zero.
std::vector<std::string> ParserErrorDetail::Lines() const {
  size_t tabs = 0;
  while (tabs < Line.size() && Line[tabs] == '\t') ++tabs;
  int spaces = Idx - static_cast<int>(tabs);
  if (spaces < 0) spaces = 0;
  return {Line.substr(tabs), std::string(spaces, ' ') + "^"};
}

void ParserErrorDetail::MarshalJSONTo(std::string& out) const {
  out += "{\"line\":";
  ostrel::AppendJSONString(out, Line, {.keep_invalid_utf8 = true});
  out += ",\"idx\":";
  out += std::to_string(Idx);
  out += "}";
}

// An offset at or past the end moves to the last byte, then back over white space to something
// visible, even onto an earlier line. For "p := \n" and offset 6 it goes to 5, then to the "=" at
// 3, giving the line "p := " with Idx 3.
std::shared_ptr<ParserErrorDetail> NewParserErrorDetail(std::string_view text, int offset) {
  const int len = static_cast<int>(text.size());
  if (len == 0) return std::make_shared<ParserErrorDetail>("", 0);
  if (offset >= len) offset = len - 1;
  if (offset < 0) offset = 0;
  while (offset > 0 && IsLatin1Space(static_cast<unsigned char>(text[offset]))) --offset;
  int start = offset;
  while (start > 0 && !IsLineBreak(text[start])) --start;
  // The walk back stops either at the start of the text or on the break that ends the line before;
  // only the break has to be stepped over.
  if (IsLineBreak(text[start])) ++start;
  int end = offset;
  while (end < len && !IsLineBreak(text[end])) ++end;
  // Happens when the offset itself rests on a line break, as in a text of blank lines: for "\n"
  // start is 1 and end 0. Without this the length passed to substr would wrap around and Idx would
  // be -1.
  if (start > end) start = end;
  return std::make_shared<ParserErrorDetail>(std::string(text.substr(start, end - start)), offset - start);
}

BodyPtr implicitTrueBody(const LocationPtr& loc) {
  auto e = std::make_shared<Expr>();
  e->Terms = detail::BoolT(true, loc);
  e->Location = loc;
  e->Generated = true;
  auto b = std::make_shared<Body>();
  AppendExpr(*b, std::move(e));
  return b;
}

// --- Parser, the public face ---

Parser::Parser() : impl_(std::make_unique<ParserImpl>()) {}
Parser::~Parser() = default;
Parser& Parser::WithFilename(std::string filename) {
  impl_->file_ = std::move(filename);
  // source_ joins the text and the file name, so both setters rebuild it and drop the biased_
  // sources, which were made from the old pair. The scanner is left alone because
  // ParserImpl::Parse makes a new one over text_.
  impl_->source_ = SharedText::New(impl_->text_, impl_->file_);
  impl_->biased_.clear();
  return *this;
}
Parser& Parser::WithText(std::string text) {
  impl_->text_ = std::make_shared<const std::string>(std::move(text));
  impl_->source_ = SharedText::New(impl_->text_, impl_->file_);
  impl_->biased_.clear();
  return *this;
}
Parser& Parser::WithProcessAnnotation(bool on) {
  impl_->po_.ProcessAnnotation = on;
  return *this;
}
Parser& Parser::WithFutureKeywords(std::vector<std::string> kws) {
  impl_->po_.FutureKeywords = std::move(kws);
  return *this;
}
Parser& Parser::WithAllFutureKeywords(bool on) {
  impl_->po_.AllFutureKeywords = on;
  return *this;
}
Parser& Parser::WithCapabilities(std::shared_ptr<const Capabilities> caps) {
  impl_->po_.capabilities = std::move(caps);
  return *this;
}
Parser& Parser::WithSkipRules(bool on) {
  impl_->po_.SkipRules = on;
  return *this;
}
Parser& Parser::WithLirraVersion(LirraVersion v) {
  impl_->po_.lirraVersion = v;
  return *this;
}
Parser& Parser::WithMaxRecursionDepth(int depth) {
  // Zero, a negative depth or one above the default gives the default, so a caller can lower the
  // limit but not raise it.
  impl_->maxRecursionDepth_ = depth <= 0 || depth > kDefaultMaxRecursionDepth ? kDefaultMaxRecursionDepth : depth;
  return *this;
}
ParseResult Parser::Parse() {
  ParseResult out;
  // Parsing recurses with the nesting of the input, so it runs with a stack size of its own
  // instead of relying on what the caller has left. If that run is refused, the result is a single
  // error.
  if (!ostrel::RunWithStack(EngineStackBytes(), [&] { out = impl_->Parse(); })) {
    out.errors = Errors{PlainParseError(std::string(kEngineThreadUnavailable))};
  }
  return out;
}

// --- ParserImpl: frame ---

ParserImpl::ParserImpl()
    : text_(std::make_shared<const std::string>()), source_(SharedText::New(text_)), s_(tok::Scanner(text_)) {}

ParseResult ParserImpl::Parse() {
  const detail::SharedScalarsScope shared_scalars;
  ParseResult out;
  // Used before scanning starts: a configuration failure returns one error and nothing else, and
  // skips the step that adds source-line details.
  auto fail = [&](std::string msg) {
    out.statements.clear();
    out.comments.clear();
    out.errors = Errors{PlainParseError(std::move(msg))};
    return out;
  };

  // Keyword selection from the version, the capabilities and the options.
  const LirraVersion v = po_.EffectiveLirraVersion();
  if (!po_.capabilities) {
    // Kept in po_, so the parsers made by copyWithState use the same capabilities.
    po_.capabilities = std::make_shared<const Capabilities>(
        CapabilitiesForThisVersion({.CapabilitiesLirraVersion = po_.lirraVersion}));
  }
  const Capabilities& caps = *po_.capabilities;
  // Two tables are built: allowed holds the keywords that may be turned on, selected those that
  // are on from the first token. The allowed table is kept for futureImport, which can be given
  // words that were not selected.
  tok::KeywordTable allowed;
  if (v == LirraVersion::kV1 || v == LirraVersion::kV2) {
    const std::string_view feature = v == LirraVersion::kV1 ? kFeatureLirraV1 : kFeatureLirraV2;
    if (!caps.ContainsFeature(feature)) {
      return fail(ostrel::Format("illegal capabilities: %s feature required for parsing %s Lirra", feature, String(v)));
    }
    for (const auto& [w, t] : tok::V1FutureKeywords().entries()) allowed.Set(w, t);
    if (v == LirraVersion::kV2) {
      for (const auto& [w, t] : tok::V2FutureKeywords().entries()) allowed.Set(w, t);
    }
    for (const auto& w : caps.FutureKeywords) {
      if (tok::V2FutureKeywords().Contains(w)) {
        allowed.Set(w, tok::V2FutureKeywords().Lookup(w));
      } else if (!tok::V1FutureKeywords().Contains(w)) {
        return fail("illegal capabilities: unknown keyword: " + w);
      }
    }
    // This check is needed here too, because with AllFutureKeywords set the later loop over the
    // same list does not run.
    for (const auto& w : po_.FutureKeywords) {
      if (!allowed.Contains(w)) return fail("unknown future keyword: " + w);
    }
  } else {
    for (const auto& w : caps.FutureKeywords) {
      Token t = tok::FutureKeywordTable().Lookup(w);
      // Lookup answers kIdent for a word that is not in the table.
      if (t == Token::kIdent) return fail("illegal capabilities: unknown keyword: " + w);
      allowed.Set(w, t);
    }
    if (caps.ContainsFeature(kFeatureLirraV1)) {
      for (const auto& [w, t] : tok::V1FutureKeywords().entries()) allowed.Set(w, t);
    }
  }

  tok::KeywordTable selected;
  if (po_.AllFutureKeywords) {
    selected = allowed;
  } else {
    if (v == LirraVersion::kV2) {
      selected = tok::FutureKeywordTable();
    } else if (v == LirraVersion::kV1) {
      for (const auto& [w, t] : tok::V1FutureKeywords().entries()) {
        if (!allowed.Contains(w)) return fail("unknown future keyword: " + w);
        selected.Set(w, t);
      }
    }
    for (const auto& w : po_.FutureKeywords) {
      if (!allowed.Contains(w)) return fail("unknown future keyword: " + w);
      selected.Set(w, allowed.Lookup(w));
    }
  }
  if (selected.Contains("not")) notBodies_ = true;
  allowedFuture_ = allowed;

  // The fresh state drops tokens, errors and comments of an earlier Parse. Keywords must be added
  // before scan(), since the first token is classified there.
  s_ = ParserState(tok::Scanner(text_));
  for (const auto& [w, t] : selected.entries()) s_.s.AddKeyword(w, t);
  scan();

  // The statement loop: no recovery; the first statement that fails ends it.
  while (st().tok != Token::kEOF) {
    // No parse goes back before the start of a statement, so the terms memoised for earlier
    // statements can go.
    cacheItems_.clear();
    cache_ = -1;
    if (!po_.SkipRules && errKeywordRuleName(false)) break;

    if (st().tok == Token::kPackage) {
      // An attempt has three outcomes: a statement, a recorded error, which ends the loop, or
      // neither, in which case the saved state comes back and the next form is tried.
      auto saved = save();
      if (auto pkg = parsePackage()) {
        // The name has ended but a kSub token follows directly. Left alone, it would be taken as
        // the start of the next statement, so one mistyped name would read as two statements.
        if (st().tok == Token::kSub) {
          illegalToken();
          break;
        }
        out.statements.emplace_back(std::move(pkg));
        continue;
      }
      if (hasErrors()) break;
      restore(saved);
    }

    if (st().tok == Token::kImport) {
      auto saved = save();
      if (auto imp = parseImport()) {
        if (st().tok == Token::kSub) {
          illegalToken();
          break;
        }
        const auto& path = imp->Path;
        if (path && detail::IsRef(path) && !detail::RefElems(path).empty() &&
            detail::IsVar(detail::RefElems(path)[0])) {
          std::string_view head = detail::VarName(detail::RefElems(path)[0]);
          if (head == "lirra") {
            lirraImport(imp);
            // The token after the import was scanned before the import changed the keywords, so it
            // may still be marked as an identifier and has to be looked at again.
            reclassifyKeyword();
          } else if (head == "future") {
            futureImport(imp, allowedFuture_);
            reclassifyKeyword();
          }
        }
        out.statements.emplace_back(std::move(imp));
        continue;
      }
      if (hasErrors()) break;
      restore(saved);
    }

    if (!po_.SkipRules) {
      auto saved = save();
      auto rules = parseRules();
      if (!rules.empty()) {
        // All rules are checked before the first is added, so one that nests too deeply keeps the
        // whole group out. The test stops at the first such rule and thus records one error.
        bool deep = false;
        for (const auto& r : rules) deep = deep || !checkTreeLevels(NodeRef(*r));
        if (deep) break;
        for (auto& r : rules) out.statements.emplace_back(std::move(r));
        continue;
      }
      if (hasErrors()) break;
      restore(saved);
    }

    auto body = parseQuery(true, Token::kEOF);
    // The query is the last form to try, so nothing is restored and any failure ends the loop.
    if (!body || !checkTreeLevels(NodeRef(*body))) break;
    out.statements.emplace_back(std::move(body));
  }

  // Runs before comments and errors are copied out, so errors it records through error() are still
  // reported.
  if (po_.ProcessAnnotation) parseAnnotations(&out.statements);

  out.comments = st().comments.ToVector();
  out.errors = Errors(st().errors.ToVector());
  for (auto& e : out.errors) {
    if (e->Details) continue;
    // The detail goes on a copy, because the same error object may still be held by the parser
    // state.
    auto with_detail = std::make_shared<Error>(*e);
    with_detail->Details = NewParserErrorDetail(*text_, e->Location ? e->Location->Offset() : 0);
    e = std::move(with_detail);
  }
  return out;
}

std::string_view ParserImpl::Text(int from, int to) const {
  const int len = static_cast<int>(text_->size());
  // A range that does not fit the text gives an empty view; this includes from equal to the
  // length, as at the end of the text.
  if (from < 0 || from >= len || to < from || to > len) return {};
  return std::string_view(*text_).substr(from, to - from);
}

void ParserImpl::doScan(bool skip_ws, tok::ScanOptions opts) {
  ParserState& s = st();
  // lastEnd keeps the end of the last token that was not white space, so a location extended to it
  // leaves out trailing blanks. In "a b", leaving "a" sets lastEnd to 1, and leaving the blank
  // does not change it.
  if (s.tok != Token::kWhitespace) {
    s.lastEnd = s.tokEnd;
    s.skippedNL = false;
  }
  for (;;) {
    tok::Scanned t = s.s.Scan(opts);
    // The options hold for the first scan only; tokens read after skipped white space or comments
    // use the defaults.
    opts = {};
    s.tok = t.tok;
    s.lit = t.lit;
    s.lit_owner = std::move(t.owned);
    s.tokEnd = t.pos.End;
    s.loc.Row = t.pos.Row;
    s.loc.Col = t.pos.Col;
    s.loc.Offset = t.pos.Offset;
    s.loc.Text = Text(t.pos.Offset, t.pos.End);
    if (!t.errors.empty()) {
      // Needs s.loc to be set already, since Loc() is built from it.
      for (auto& e : t.errors) error(Loc(), std::move(e.Message));
      s.tok = Token::kIllegal;
    }
    if (s.tok == Token::kWhitespace) {
      if (s.lit == "\n") s.skippedNL = true;
      if (skip_ws) continue;
      return;
    }
    if (s.tok == Token::kComment) {
      auto c = std::make_shared<Comment>();
      std::string_view text = s.loc.Text;
      // The loop that trims carriage returns keeps at least one byte, so removing the comment's
      // first character afterwards is valid.
      if (!text.empty()) {
        while (text.size() > 1 && text.back() == '\r') text.remove_suffix(1);
        text.remove_prefix(1);
      } else if (!s.lit.empty()) {
        text = s.lit.substr(1);
      }
      c->Text = std::string(text);
      c->Location = Loc();
      s.comments.push(std::move(c));
      // Comments are collected and passed over even when white space is wanted, so a comment is
      // not left as the current token.
      continue;
    }
    return;
  }
}

LocationPtr ParserImpl::MakeLoc(const TokLoc& l) const {
  // The source names the file, and the text's offset is the token's.
  return NewLocation(LocationText(source_, static_cast<size_t>(l.Offset), l.Text.size()), l.Row, l.Col);
}

LocationPtr ParserImpl::Loc() const { return MakeLoc(s_.loc); }

LocationPtr ParserImpl::extendLoc(const LocationPtr& l) const {
  if (!l) return nullptr;
  // Works on a copy, so other nodes that share the location keep their range.
  auto cp = NewLocation(*l);
  cp->Text = SourceText(l->Offset(), s_.lastEnd);
  return cp;
}

LocationText ParserImpl::TextAt(const Location& l, int from, int to) const {
  LocationText t = SourceText(from, to);
  // The text of a location may start elsewhere than the location's own offset. With an offset of
  // 10 and text from 4, the bias is 6, and a source carrying that bias lets the new text still
  // stand for offset 10. One source per bias is kept in biased_ and shared.
  const int bias = l.Offset() - static_cast<int>(t.offset());
  if (bias == 0) return t;
  util::Rc<const SharedText>& src = biased_[bias];
  if (!src) src = SharedText::New(text_, file_, bias);
  return LocationText(src, t.offset(), t.size());
}

void ParserImpl::setLocText(const LocationPtr& l, int from, int to) const {
  if (l) l->Text = TextAt(*l, from, to);
}

bool IsParseDepthError(const ostrel::Error& err) {
  const Errors* errs = AsErrors(err);
  if (errs == nullptr) return false;
  return std::any_of(errs->begin(), errs->end(), [](const ErrorPtr& e) {
    // Compares the beginning only, because error() may have appended hints to the message.
    return e->Code == kParseErr && std::string_view(e->Message).starts_with(kParseDepthMessage);
  });
}

void ParserImpl::error(const LocationPtr& loc, std::string msg) {
  ParserState& s = st();
  // Pending hints go to the next error, whatever it is, and are then cleared: hints a and b add "
  // (hints: a, b)".
  if (!s.hints.empty()) {
    auto hints = s.hints.ToVector();
    if (hints.size() == 1) {
      msg += " (hint: " + hints[0] + ")";
    } else {
      msg += " (hints: ";
      for (size_t i = 0; i < hints.size(); ++i) {
        if (i > 0) msg += ", ";
        msg += hints[i];
      }
      msg += ")";
    }
  }
  auto e = std::make_shared<Error>();
  e->Code = kParseErr;
  e->Message = std::move(msg);
  e->Location = loc;
  // The source-line detail is made when the parse ends, only for the errors that remain: most errors of
  // a parse are recorded by attempts that are then taken back.
  s.errors.push(std::move(e));
  s.hints.clear();
}

void ParserImpl::illegal(std::string detail) {
  const Token t = st().tok;
  // The scanner's own messages were already recorded by doScan when it set this kind, so the
  // detail is not used.
  if (t == Token::kIllegal) {
    error(Loc(), "illegal token");
    return;
  }
  std::string_view kind = tok::IsKeyword(t) || tok::IsFutureKeywordKind(t) ? "keyword" : "token";
  if (detail.empty()) {
    error(Loc(), ostrel::Format("unexpected %s %s", tok::String(t), kind));
  } else {
    error(Loc(), ostrel::Format("unexpected %s %s: %s", tok::String(t), kind, detail));
  }
}

void ParserImpl::illegalToken() { illegal(""); }

// Guarded calls per nesting level stay below a dozen (a term passes its collection, the infix levels
// and the term again); this bound on all guarded calls only backs the level limit up.
constexpr int kMaxGuardedCallsPerLevel = 24;

// Both counts go up before the test, so with a limit of 100 the level numbered 101 fails. On
// failure the counts are given back here; a caller must call leave only after true.
bool ParserImpl::enter(bool level) {
  ++recursionDepth_;
  if (level) ++levels_;
  if (levels_ > maxRecursionDepth_ || recursionDepth_ > kMaxGuardedCallsPerLevel * kDefaultMaxRecursionDepth) {
    error(Loc(), std::string(kParseDepthMessage));
    leave(level);
    return false;
  }
  return true;
}

// enter() limits the parser's recursion, while this measures the finished tree against a limit of
// its own. The error points at the node found, or at the current token when there is none.
bool ParserImpl::checkTreeLevels(NodeRef x) {
  NestingResult r = NestingLevels(x, kMaxTreeLevels);
  if (!r.exceeded) return true;
  error(r.at ? NewLocation(*r.at) : Loc(), std::string(kParseDepthMessage));
  return false;
}

TermPtr ParserImpl::genwildcard(LocationPtr loc) {
  static const char* const kNames[] = {"$0", "$1", "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10"};
  // The counter is part of the state, so an attempt that is taken back also frees its names. The
  // first name is $0; the table covers 0 to 10, and from 11 on the name is built.
  const int n = st().wildcard++;
  if (n < 11) return detail::VarT(kNames[n], std::move(loc));
  return detail::VarT("$" + std::to_string(n), std::move(loc));
}

std::unique_ptr<ParserImpl> ParserImpl::copyWithState() const {
  auto p = std::make_unique<ParserImpl>();
  p->file_ = file_;
  p->text_ = text_;
  p->source_ = source_;
  p->po_ = po_;
  p->maxRecursionDepth_ = maxRecursionDepth_;
  // The depth counts go along, so nesting continued in the copy still counts toward the same
  // limits. The state is a copy as well: errors and tokens of the new parser do not show up in
  // this one.
  p->recursionDepth_ = recursionDepth_;
  p->levels_ = levels_;
  p->notBodies_ = notBodies_;
  p->allowedFuture_ = allowedFuture_;
  p->s_ = save();
  return p;
}

std::unique_ptr<ParserImpl> ParserImpl::futureParser() const {
  auto p = copyWithState();
  // Only the scanner changes; the current token keeps the kind it was given under the old keywords
  // until the next scan.
  p->s_.s = p->s_.s.WithKeywords(tok::FutureKeywordTable());
  return p;
}

std::unique_ptr<ParserImpl> ParserImpl::presentParser(tok::KeywordTable* old) const {
  auto p = copyWithState();
  p->s_.s = p->s_.s.WithoutKeywords(tok::FutureKeywordTable(), old);
  return p;
}

Token ParserImpl::peekWS() {
  // Restoring also takes back any errors or comments met while looking ahead.
  auto saved = save();
  scanWS();
  const Token next = st().tok;
  restore(saved);
  return next;
}

void ParserImpl::reclassifyKeyword() {
  ParserState& s = st();
  // The scanner is asked too, because a future word changes kind only if it has been turned on.
  if (s.tok == Token::kIdent && tok::FutureKeywordTable().Contains(s.lit) && s.s.IsKeyword(s.lit)) {
    s.tok = s.s.Keyword(s.lit);
  }
}

void ParserImpl::setLocRecursiveBody(const Body& body, const LocationPtr& loc) {
  for (const auto& e : body) SetLocRecursive(*e, loc);
}

}  // namespace pexo::ast
