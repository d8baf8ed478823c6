// Terms, references, calls, collections, template strings and the infix operator ladder.
#include <utility>

#include "internal/core/text.h"
#include "pexo/ast/parser_internal.h"

namespace pexo::ast {
namespace {

// Operator kinds of each level of the infix ladder.
const std::initializer_list<Token> kRelationOps = {Token::kEqual, Token::kNeq, Token::kLt,
                                                   Token::kGt,    Token::kLte, Token::kGte};

bool In(Token t, std::initializer_list<Token> kinds) {
  for (Token k : kinds) {
    if (k == t) return true;
  }
  return false;
}

// Builds each operator reference once and keeps it for the life of the process. The terms carry no
// location because they are shared, so parseTermOpName copies them before it stamps a position on
// them. Any n other than 2 gets member_3, the form that takes key, value and collection.
const std::vector<TermPtr>& MemberRef(int n) {
  static const auto* m2 =
      new std::vector<TermPtr>{detail::VarT("internal", nullptr), detail::StringT("member_2", nullptr)};
  static const auto* m3 =
      new std::vector<TermPtr>{detail::VarT("internal", nullptr), detail::StringT("member_3", nullptr)};
  return n == 2 ? *m2 : *m3;
}

// A location record copied from `base` whose text is the source from `from` to `to`.
LocationPtr CopyLocWithText(const ParserImpl& p, const LocationPtr& base, int from, int to) {
  // A null base gives a null location. The record below is a fresh copy, so widening its text
  // leaves the location of the term that lent it unchanged.
  if (!base) return nullptr;
  auto l = NewLocation(*base);
  l->Text = p.TextAt(*base, from, to);
  return l;
}

}  // namespace

// Decodes a double-quoted JSON string literal. Lone surrogate halves become U+FFFD.
bool DecodeJSONString(std::string_view quoted, std::string* out) {
  // The quotes are checked before out is cleared, so out keeps its old value when this test fails.
  // A later failure leaves the part decoded so far in out, and callers must drop it.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Raw control characters and bare quotes are not legal inside a JSON string, so both end the
    // decoding with failure.
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    // A backslash as the last character has nothing to escape. With "abc\" the closing quote has
    // been cut off already, the backslash is the end of s, and the literal is refused.
    if (++i >= s.size()) return false;
    if (s[i] == 'u') {
      // A lone surrogate half is U+FFFD.
      const ostrel::UEscape u = ostrel::ReadUEscape(s.substr(i + 1));
      if (u.rune < 0) return false;
      ostrel::AppendRune(*out, u.lone_surrogate ? 0xFFFD : static_cast<uint32_t>(u.rune));
      // i stands on the u here. Adding the escape's length puts it on the last character of the
      // escape, and the loop's own increment then steps past it.
      i += u.len;
      continue;
    }
    const int e = ostrel::UnescapeJSONChar(s[i]);
    if (e < 0) return false;
    *out += static_cast<char>(e);
  }
  return true;
}

// --- terms ---

TermPtr ParserImpl::parseTerm() {
  // Reads one operand without infix operators. Each case below stops on the last token of the
  // term, and parseTermFinish then scans past it and attaches any reference or call. A new case
  // must keep to that, or a token is lost or read twice.
  Guard g(this, true);
  if (!g) return nullptr;
  const int offset = st().loc.Offset;
  // Callers restore the state and read the same term again when a first guess fails, so finished
  // terms are remembered by start offset. A hit jumps to the state saved after the term. This
  // holds as long as the result depends on nothing but the offset. The chain runs from high
  // offsets to low, so the search stops at the first smaller one.
  for (int i = cache_; i >= 0 && cacheItems_[i].offset >= offset; i = cacheItems_[i].next) {
    if (cacheItems_[i].offset == offset) {
      s_ = cacheItems_[i].post;
      return cacheItems_[i].t;
    }
  }

  scanAheadLogicalCall();

  TermPtr term;
  bool unary_minus = false;
  LocationPtr minus_loc;
  int minus_offset = 0;
  switch (st().tok) {
    case Token::kIdent:
    case Token::kContains:
      term = parseVar();
      break;
    case Token::kNull:
      term = detail::NullT(Loc());
      break;
    case Token::kTrue:
      term = detail::BoolT(true, Loc());
      break;
    case Token::kFalse:
      term = detail::BoolT(false, Loc());
      break;
    case Token::kNumber:
    case Token::kDot:
      term = parseNumber();
      break;
    case Token::kString:
      term = parseString();
      break;
    case Token::kTemplateStringPart:
    case Token::kTemplateStringEnd:
      term = parseTemplateString(false);
      break;
    case Token::kRawTemplateStringPart:
    case Token::kRawTemplateStringEnd:
      term = parseTemplateString(true);
      break;
    case Token::kLBrack:
      term = parseArray();
      break;
    case Token::kLBrace:
      term = parseSetOrObject();
      break;
    case Token::kLParen: {
      const int p = st().loc.Offset;
      scan();
      if (auto inner = parseTermInfixCall()) {
        if (st().tok == Token::kRParen) {
          // The inner term's text is widened to take in both parentheses. The closing one stays
          // the current token for parseTermFinish to pass.
          setLocText(inner->Loc(), p, st().tokEnd);
          term = std::move(inner);
        } else {
          error(Loc(), "non-terminated expression");
        }
      }
      break;
    }
    case Token::kSub: {
      minus_loc = Loc();
      minus_offset = st().loc.Offset;
      // One token of lookahead decides what the minus means. Before a name it is a unary operator,
      // otherwise the state goes back to the minus so that parseNumber can take it as part of the
      // literal.
      auto saved = save();
      scan();
      if (st().tok == Token::kIdent || st().tok == Token::kContains) {
        term = parseVar();
        unary_minus = true;
      } else {
        restore(saved);
        term = parseNumber();
      }
      break;
    }
    default:
      illegalToken();
      break;
  }

  term = parseTermFinish(std::move(term), false);

  // The minus is applied after parseTermFinish so that it covers the whole reference: -a.b becomes
  // minus(0, a.b) and not a reference into minus(0, a). The zero takes the location of the minus
  // sign.
  if (unary_minus && term) {
    auto zero_loc = NewLocation(*minus_loc);
    auto op = detail::RefT({detail::VarT("minus", nullptr)}, nullptr);
    auto call_loc = CopyLocWithText(*this, minus_loc, minus_offset, st().lastEnd);
    term = detail::CallT({std::move(op), detail::ZeroT(std::move(zero_loc)), std::move(term)}, std::move(call_loc));
  }

  // Entries at this offset or later are unlinked, which keeps the chain strictly descending. If
  // terms at offsets 3 and 5 are cached and the term enclosing them began at 1, the chain holds
  // just 1 afterwards. The items stay in the vector, since links are indexes into it.
  int next = cache_;
  while (next >= 0 && cacheItems_[next].offset >= offset) next = cacheItems_[next].next;
  // A null term is stored as well, so a failed read at this offset gives the same failure and the
  // same end state when it is tried again.
  cacheItems_.emplace_back(term, s_, offset, next);
  cache_ = static_cast<int>(cacheItems_.size()) - 1;
  return term;
}

TermPtr ParserImpl::parseTermFinish(TermPtr head, bool skip_ws) {
  if (!head) return nullptr;
  const int offset = st().loc.Offset;
  // Whitespace is reported as a token when skip_ws is false, because it decides where the term
  // ends: a[0] is a reference, while in a [0] the term is a alone.
  doScan(skip_ws, {});
  switch (st().tok) {
    case Token::kLBrack:
    case Token::kLParen:
    case Token::kDot:
      return parseRef(std::move(head), offset);
    case Token::kWhitespace:
      scan();
      break;
    default:
      break;
  }
  // A bare data or input is wrapped in a one-element reference, so that both have the same shape
  // alone as when a path follows. Other variables stay plain variables.
  if (detail::IsVar(head)) {
    std::string_view name = detail::VarName(head);
    if (name == "data" || name == "input") return detail::RefT({head}, head->Loc());
  }
  return head;
}

TermPtr ParserImpl::parseVar() {
  if (st().lit == "_") return genwildcard(Loc());
  return detail::VarT(st().lit, Loc());
}

TermPtr ParserImpl::parseNumber() {
  // Taken before a sign or dot is scanned, so the number's location begins at its first token.
  LocationPtr loc = Loc();
  std::string prefix;
  if (st().tok == Token::kSub) {
    scan();
    if (st().tok != Token::kNumber && st().tok != Token::kDot) {
      illegal("expected number");
      return nullptr;
    }
    prefix = "-";
  }
  if (st().tok == Token::kDot) {
    prefix += ".";
    scan();
    if (st().tok != Token::kNumber) {
      illegal("expected number");
      return nullptr;
    }
  }
  std::string_view lit = st().lit;
  // The zero test is skipped after a dot, where leading zeros are fine: .05 arrives as prefix "."
  // and literal "05". Otherwise 0, 0.5 and 0e1 pass while 007 and -07 are refused.
  if (prefix.empty() || prefix.back() != '.') {
    if (lit.size() >= 2 && lit[0] == '0' && lit[1] != '.' && !(lit.size() >= 3 && (lit[1] == 'e' || lit[1] == 'E'))) {
      illegal("expected number without leading zero");
      return nullptr;
    }
  }
  std::string text = prefix + std::string(lit);
  std::string err = detail::ValidateNumber(text);
  // This message is matched by its exact text to choose how the error is reported, so it must stay
  // the same as the one ValidateNumber returns. An empty string means the number is accepted.
  if (err == "number too big") {
    error(Loc(), err);
    return nullptr;
  }
  if (!err.empty()) {
    illegalf("%v", err);
    return nullptr;
  }
  return detail::NumberT(std::move(text), std::move(loc));
}

TermPtr ParserImpl::parseString() {
  std::string_view lit = st().lit;
  if (lit.size() < 2) {
    illegalToken();
    return nullptr;
  }
  std::string_view inner = lit.substr(1, lit.size() - 2);
  // Backquoted strings are raw: the text between the quotes is the value, backslashes included.
  if (lit[0] == '`') return detail::StringT(std::string(inner), Loc());
  if (lit == "\"\"") return detail::EmptyStringT(Loc());
  // With no backslash there is nothing to decode, so the text is used as it is.
  if (inner.find('\\') == std::string_view::npos) return detail::StringT(std::string(inner), Loc());
  std::string decoded;
  if (!DecodeJSONString(lit, &decoded)) {
    errorf(Loc(), "illegal string literal: %s", lit);
    return nullptr;
  }
  return detail::StringT(std::move(decoded), Loc());
}

TermPtr ParserImpl::parseRef(TermPtr head, int offset) {
  Guard g(this);
  if (!g) return nullptr;
  const LocationPtr base = head->Loc();
  // A bad head is reported but parsing goes on, so the rest of the reference is still consumed.
  if (!detail::CanHeadRef(head)) {
    errorf(head->Loc(), "illegal ref (head cannot be %v)", detail::ValueName(head));
  }
  std::vector<TermPtr> elems{head};
  for (;;) {
    switch (st().tok) {
      case Token::kWhitespace: {
        // The end is read before scan() moves on, so the reference's text stops short of the
        // whitespace.
        const int end = st().lastEnd;
        scan();
        return detail::RefT(std::move(elems), CopyLocWithText(*this, base, offset, end));
      }
      case Token::kLBrack: {
        scan();
        auto idx = parseTermInfixCall();
        if (!idx) return nullptr;
        if (st().tok != Token::kRBrack) {
          illegalf("expected %v", tok::String(Token::kRBrack));
          return nullptr;
        }
        elems.push_back(std::move(idx));
        // Whitespace must stay visible after the bracket, otherwise a[0] [1] would be read as a
        // single reference.
        scanWS();
        continue;
      }
      case Token::kLParen: {
        // The elements gathered so far become the operator of the call. In f.g(x).y the reference
        // f.g is called first, and the result is then the head of a second parseRef that reads .y.
        auto op = detail::RefT(elems, CopyLocWithText(*this, base, offset, st().loc.Offset));
        auto call = parseCall(std::move(op), offset);
        if (call) {
          // Whitespace ends the reference: after `f(x) .y` the `.` is the next token.
          if (st().tok == Token::kWhitespace) {
            scan();
          } else if (st().tok == Token::kLBrack || st().tok == Token::kDot) {
            call = parseRef(std::move(call), offset);
          }
          if (call) detail::SetTermLoc(call, CopyLocWithText(*this, base, offset, st().lastEnd));
        }
        return call;
      }
      case Token::kDot: {
        scanWS();
        if (st().tok == Token::kIdent || isAllowedRefKeyword(st().tok)) {
          // A dotted name is stored as a string element, so a.b and a["b"] have the same elements.
          // Keywords that isAllowedRefKeyword admits can be used here too.
          elems.push_back(detail::StringT(std::string(st().lit), Loc()));
          scanWS();
          continue;
        }
        illegalf("expected %v", tok::String(Token::kIdent));
        return nullptr;
      }
      default:
        return detail::RefT(std::move(elems), CopyLocWithText(*this, base, offset, st().lastEnd));
    }
  }
}

// Entered with the opening parenthesis as the current token. On success it has scanned past the
// closing one with whitespace visible, which parseRef needs to tell whether the reference goes on.
TermPtr ParserImpl::parseCall(TermPtr op, int offset) {
  Guard g(this);
  if (!g) return nullptr;
  const LocationPtr base = op->Loc();
  scan();
  if (st().tok == Token::kRParen) {
    const int end = st().tokEnd;
    scanWS();
    const auto& elems = detail::RefElems(op);
    // Since {} is the empty object, the empty set is written set(). Only this exact form is
    // special: set(1) or a.set() stays an ordinary call.
    if (elems.size() == 1 && detail::IsVar(elems[0]) && detail::VarName(elems[0]) == "set") {
      return detail::SetT({}, CopyLocWithText(*this, base, offset, end));
    }
    return detail::CallT({std::move(op)}, CopyLocWithText(*this, base, offset, end));
  }
  // The operator is element 0 of the call, and the arguments are appended behind it.
  std::vector<TermPtr> list{std::move(op)};
  if (!parseTermList(Token::kRParen, &list)) return nullptr;
  const int end = st().tokEnd;
  scanWS();
  return detail::CallT(std::move(list), CopyLocWithText(*this, base, offset, end));
}

// --- collections ---

TermPtr ParserImpl::parseArray() {
  Guard g(this);
  if (!g) return nullptr;
  const LocationPtr loc = Loc();
  const int start = st().loc.Offset;
  // Runs while the closing bracket is still the current token, so tokEnd is the end of the whole
  // literal. That is why the constructors below are given a null location.
  auto done = [&](TermPtr t) {
    if (t) detail::SetTermLoc(t, CopyLocWithText(*this, loc, start, st().tokEnd));
    return t;
  };
  scan();
  if (st().tok == Token::kRBrack) return done(detail::ArrayT({}, nullptr));
  const Token first_kind = st().tok;
  // A leading comma is skipped, and it also rules out a comprehension: in [, a | b] the bar is the
  // or operator. The state is saved after the comma, so a second reading starts at the first
  // element.
  if (first_kind == Token::kComma) scan();
  auto z = save();
  // The first element is read without infix operators, because parseTermInfixCall would swallow
  // the bar of [x | body] as an or.
  auto first = parseTerm();
  if (!first) return nullptr;
  switch (st().tok) {
    case Token::kRBrack:
      return done(detail::ArrayT({first}, nullptr));
    case Token::kComma: {
      scan();
      std::vector<TermPtr> list{first};
      if (!parseTermList(Token::kRBrack, &list)) return nullptr;
      return done(detail::ArrayT(std::move(list), nullptr));
    }
    case Token::kOrOp:
      if (first_kind != Token::kComma) {
        scan();
        if (auto body = parseBody(Token::kRBrack)) {
          return done(detail::ArrayComprehensionT(first, std::move(*body), nullptr));
        }
        // A body that fails at a comma suggests a list such as [a | b, c], so the elements are
        // read again with the bar as an operator. Any other failure is final.
        if (st().tok != Token::kComma) return nullptr;
      }
      break;
    default:
      break;
  }
  // The first element was just the start of a longer expression, as in [a + b], so it is dropped
  // and read again in full by parseTermList.
  restore(z);
  std::vector<TermPtr> list;
  if (!parseTermList(Token::kRBrack, &list)) return nullptr;
  return done(detail::ArrayT(std::move(list), nullptr));
}

TermPtr ParserImpl::parseSetOrObject() {
  Guard g(this);
  if (!g) return nullptr;
  const LocationPtr loc = Loc();
  const int start = st().loc.Offset;
  auto done = [&](TermPtr t) {
    if (t) detail::SetTermLoc(t, CopyLocWithText(*this, loc, start, st().tokEnd));
    return t;
  };
  scan();
  // Empty braces are an object, not a set.
  if (st().tok == Token::kRBrace) return done(detail::ObjectT({}, nullptr));
  bool leading_comma = false;
  if (st().tok == Token::kComma) {
    leading_comma = true;
    scan();
  }
  auto z = save();
  // Sets, objects and comprehensions share their opening, and the token after the first plain term
  // tells them apart: a closing brace or comma means a set, a colon an object, a bar a
  // comprehension. A compound comprehension head therefore needs parentheses, as in {(x + 1) |
  // body}.
  auto first = parseTerm();
  if (!first) return nullptr;
  switch (st().tok) {
    case Token::kRBrace:
    case Token::kComma:
      return done(parseSet(z, first, !leading_comma));
    case Token::kColon:
      return done(parseObject(first, !leading_comma));
    case Token::kOrOp:
      if (!leading_comma) return done(parseSet(z, first, true));
      break;
    default:
      break;
  }
  // Reached when the first element goes on with an operator, as in {a + b, c} or {a + b: 1}. It is
  // read again with infix operators, which take in any bar as well, so what follows can no longer
  // be a comprehension.
  restore(z);
  first = parseTermInfixCallInList();
  if (!first) return nullptr;
  switch (st().tok) {
    case Token::kRBrace:
    case Token::kComma:
      return done(parseSet(z, first, false));
    case Token::kColon:
      return done(parseObject(first, !leading_comma));
    default:
      illegal("non-terminated set");
      return nullptr;
  }
}

// z is the state at the first element. It is needed when the bar turns out to be an operator,
// because that element then has to be read again.
TermPtr ParserImpl::parseSet(const ParserState& z, TermPtr first, bool compr) {
  Guard g(this);
  if (!g) return nullptr;
  switch (st().tok) {
    case Token::kRBrace:
      return detail::SetT({first}, nullptr);
    case Token::kComma: {
      scan();
      std::vector<TermPtr> list{first};
      if (!parseTermList(Token::kRBrace, &list)) return nullptr;
      return detail::SetT(std::move(list), nullptr);
    }
    case Token::kOrOp: {
      if (compr) {
        scan();
        if (auto body = parseBody(Token::kRBrace)) return detail::SetComprehensionT(first, std::move(*body), nullptr);
        if (st().tok != Token::kComma) return nullptr;
      }
      restore(z);
      // The list starts empty because the restored state stands before the first element, which
      // will be added again.
      std::vector<TermPtr> list;
      if (!parseTermList(Token::kRBrace, &list)) return nullptr;
      return detail::SetT(std::move(list), nullptr);
    }
    default:
      return nullptr;
  }
}

TermPtr ParserImpl::parseObject(TermPtr key, bool compr) {
  Guard g(this);
  if (!g) return nullptr;
  if (st().tok != Token::kColon) {
    illegalToken();
    return nullptr;
  }
  scan();
  // Saved after the colon, so a second attempt reads just the value and keeps the key.
  auto z = save();
  auto val = parseTerm();
  if (!val) return nullptr;
  if (compr) {
    if (st().tok == Token::kRBrace || st().tok == Token::kComma) return parseObjectFinish(key, val, true);
    if (st().tok == Token::kOrOp) {
      // A null result here is not final. In {"a": x | y} the bar may be the or operator, so the
      // code below goes back to the value and reads x | y as one expression.
      if (auto t = parseObjectFinish(key, val, true)) return t;
    }
  }
  restore(z);
  val = parseTermInfixCallInList();
  if (!val) return nullptr;
  if (st().tok == Token::kRBrace || st().tok == Token::kComma) return parseObjectFinish(key, val, false);
  illegal("non-terminated object");
  return nullptr;
}

TermPtr ParserImpl::parseObjectFinish(TermPtr key, TermPtr val, bool compr) {
  Guard g(this);
  if (!g) return nullptr;
  switch (st().tok) {
    case Token::kRBrace:
      return detail::ObjectT({{key, val}}, nullptr);
    case Token::kComma: {
      scan();
      std::vector<std::pair<TermPtr, TermPtr>> pairs{{key, val}};
      if (!parseTermPairList(Token::kRBrace, &pairs)) return nullptr;
      return detail::ObjectT(std::move(pairs), nullptr);
    }
    case Token::kOrOp:
      if (compr) {
        scan();
        if (auto body = parseBody(Token::kRBrace)) {
          return detail::ObjectComprehensionT(key, val, std::move(*body), nullptr);
        }
        return nullptr;
      }
      illegal("non-terminated object");
      return nullptr;
    default:
      return nullptr;
  }
}

// Appends terms until end and leaves end as the current token, so that callers can take its
// position. One trailing comma is allowed. If end comes first, the result is true just when the
// caller has already put something in the list, as for [1,].
bool ParserImpl::parseTermList(Token end, std::vector<TermPtr>* list) {
  if (st().tok == end) return !list->empty();
  for (;;) {
    auto t = parseTermInfixCallInList();
    if (!t) return false;
    list->push_back(std::move(t));
    if (st().tok == end) return true;
    if (st().tok == Token::kComma) {
      scan();
      if (st().tok == end) return true;
      continue;
    }
    illegalf("expected %q or %q", tok::String(Token::kComma), tok::String(end));
    return false;
  }
}

// Works like parseTermList, with end left as the current token and a trailing comma allowed,
// except that meeting end at once is accepted even with no pairs.
bool ParserImpl::parseTermPairList(Token end, std::vector<std::pair<TermPtr, TermPtr>>* pairs) {
  if (st().tok == end) return true;
  for (;;) {
    auto k = parseTermInfixCallInList();
    if (!k) return false;
    if (st().tok != Token::kColon) {
      illegalf("expected %q", tok::String(Token::kColon));
      return false;
    }
    scan();
    auto v = parseTermInfixCallInList();
    if (!v) return false;
    pairs->emplace_back(std::move(k), std::move(v));
    if (st().tok == end) return true;
    if (st().tok == Token::kComma) {
      scan();
      if (st().tok == end) return true;
      continue;
    }
    illegalf("expected %q or %q", tok::String(Token::kComma), tok::String(end));
    return false;
  }
}

// --- template strings ---

namespace {

ostrel::Result<std::string> templateStringPartToStringLiteral(Token kind, std::string_view lit) {
  // Cuts one delimiter character from each end. A literal too short to hold both gives an empty
  // text.
  auto inner = [&] { return lit.size() >= 2 ? lit.substr(1, lit.size() - 2) : std::string_view(); };
  switch (kind) {
    case Token::kTemplateStringPart:
    case Token::kTemplateStringEnd: {
      std::string_view text = inner();
      if (text.find('\\') == std::string_view::npos) return std::string(text);
      std::string out;
      // The text is put back in double quotes because DecodeJSONString insists on them. Raw parts
      // skip this step and keep their backslashes.
      if (!DecodeJSONString("\"" + std::string(text) + "\"", &out)) {
        return ostrel::Unexpected(ostrel::Errorf("illegal template-string part: %s", lit));
      }
      return out;
    }
    case Token::kRawTemplateStringPart:
    case Token::kRawTemplateStringEnd:
      return std::string(inner());
    default:
      return ostrel::Unexpected(ostrel::Error("expected template-string part"));
  }
}

}  // namespace

TermPtr ParserImpl::parseTemplateString(bool multi_line) {
  LocationPtr loc = Loc();
  if (!po_.capabilities->ContainsFeatureAt(kFeatureTemplateStrings, po_.EffectiveLirraVersion())) {
    error(loc, "template strings are not supported by current capabilities");
    return nullptr;
  }
  std::vector<TemplatePart> parts;
  // Each round takes one piece of text and, unless that piece was the last, the expression after
  // it. Empty text is dropped, so two adjacent expressions have no empty string between them.
  for (;;) {
    auto text = templateStringPartToStringLiteral(st().tok, st().lit);
    if (!text) {
      error(Loc(), text.error().message());
      return nullptr;
    }
    if (!text->empty()) parts.emplace_back(detail::StringT(std::move(*text), Loc()));
    if (st().tok == Token::kTemplateStringEnd || st().tok == Token::kRawTemplateStringEnd) {
      setLocText(loc, loc->Offset(), st().tokEnd);
      return detail::TemplateStringT(std::move(parts), multi_line, std::move(loc));
    }
    // The comment count grows if scan() passes a comment on its way to the expression. A scalar
    // with such a comment is kept as an expression instead of being reduced to a bare term below.
    const size_t comments_before = st().comments.size();
    scan();
    const bool had_comment = st().comments.size() != comments_before;
    // parseLiteral accepts more than a template may hold, so the forms that yield no value to
    // insert are refused one by one after it returns.
    auto e = parseLiteral();
    if (!e) {
      error(Loc(), "invalid template-string expression");
      return nullptr;
    }
    if (IsNegated(*e)) {
      errorf(e->Location, "unexpected negation ('%s') in template-string expression", "not");
      return nullptr;
    }
    if (IsEquality(*e)) {
      error(e->Location, "unexpected unification ('=') in template-string expression");
      return nullptr;
    }
    if (IsAssignment(*e)) {
      error(e->Location, "unexpected assignment (':=') in template-string expression");
      return nullptr;
    }
    if (IsEvery(*e)) {
      errorf(e->Location, "unexpected '%s' in template-string expression", "every");
      return nullptr;
    }
    if (IsSome(*e)) {
      errorf(e->Location, "unexpected '%s' in template-string expression", "some");
      return nullptr;
    }
    const auto* single = std::get_if<TermPtr>(&e->Terms);
    if (single != nullptr && !had_comment && detail::IsScalar(*single)) {
      parts.emplace_back(*single);
    } else {
      parts.emplace_back(std::move(e));
    }
    if (st().tok != Token::kRBrace) {
      errorf(Loc(), "expected %s to end template string expression", tok::String(Token::kRBrace));
      return nullptr;
    }
    // Past the closing brace the scanner must go back to reading template text, of the same raw or
    // quoted kind. Whitespace is kept because it belongs to that text.
    doScan(false, {.continueTemplateString = true, .rawTemplateString = multi_line});
  }
}

// --- infix operators ---

ExprPtr ParserImpl::parseExpr() {
  auto lhs = parseTermInfixCall();
  if (!lhs) return nullptr;
  auto e = std::make_shared<Expr>();
  // Assignment and unification sit outside the operator ladder and so bind loosest: x := a + b has
  // the terms [:=, x, plus(a, b)]. One such operator is taken, and a second is left for the
  // caller.
  if (auto op = parseTermOp({Token::kAssign, Token::kUnify})) {
    auto rhs = parseTermInfixCall();
    if (!rhs) return nullptr;
    e->Terms = std::vector<TermPtr>{std::move(op), std::move(lhs), std::move(rhs)};
  } else if (detail::IsCall(lhs)) {
    {
      // A call is spread into the expression's own terms, operator first, so f(x) gives [f, x].
      // Anything else is stored as a single term.
      auto elems = detail::CallElems(lhs);
      e->Terms = std::vector<TermPtr>(elems.begin(), elems.end());
    }
  } else {
    e->Terms = std::move(lhs);
  }
  return e;
}

TermPtr ParserImpl::parseTermInfixCall() {
  Guard g(this);
  if (!g) return nullptr;
  return parseTermIn(nullptr, true, st().loc.Offset);
}

// Used where commas separate elements. There [a, b in c] has two elements, whereas
// parseTermInfixCall would read a, b in c as a single membership test.
TermPtr ParserImpl::parseTermInfixCallInList() {
  Guard g(this);
  if (!g) return nullptr;
  return parseTermIn(nullptr, false, st().loc.Offset);
}

// A chain of `in` operators nests to the left; it is read in a loop, one link per round, so a long
// chain takes no stack of its own.
TermPtr ParserImpl::parseTermIn(TermPtr lhs, bool keyVal, int offset) {
  Guard g(this);
  if (!g) return nullptr;
  if (!lhs) {
    lhs = parseTermRelation(nullptr, offset);
    if (!lhs) return nullptr;
  }
  for (;;) {
    // A comma may start the key and value form, so k, v in xs is tried as member_3(k, v, xs). If
    // that does not work out, the state returns to the comma, no operator is found there, and lhs
    // is returned with the comma left for the caller.
    if (keyVal && st().tok == Token::kComma) {
      auto saved = save();
      scan();
      TermPtr call;
      if (auto mid = parseTermRelation(nullptr, offset)) {
        if (auto op = parseTermOpName(MemberRef(3), {Token::kIn})) {
          if (auto rhs = parseTermRelation(nullptr, st().loc.Offset)) {
            call = detail::CallT({op, lhs, mid, rhs}, CopyLocWithText(*this, lhs->Loc(), offset, st().lastEnd));
          }
        }
      }
      if (call) {
        if (st().tok != Token::kIn) return call;
        lhs = std::move(call);
        keyVal = true;
        continue;
      }
      restore(saved);
    }
    scanAheadRef();
    auto op = parseTermOpName(MemberRef(2), {Token::kIn});
    if (!op) return lhs;
    auto rhs = parseTermRelation(nullptr, st().loc.Offset);
    if (!rhs) return lhs;
    auto call = detail::CallT({op, lhs, rhs}, CopyLocWithText(*this, lhs->Loc(), offset, st().lastEnd));
    if (st().tok != Token::kIn) return call;
    lhs = std::move(call);
  }
}

// Levels run from loosest (0, comparisons) to tightest (4, products). Each takes its operands from
// the next level, and the last from parseTerm. In 1 + 2 * 3, level 3 reads 1, takes the plus and
// asks level 4 for its right side, giving plus(1, mul(2, 3)). Note that a | b == c compares a | b
// with c.
TermPtr ParserImpl::parseInfixLevel(TermPtr lhs, int offset, int level) {
  static const std::initializer_list<Token> kLevels[] = {kRelationOps,
                                                         {Token::kOrOp},
                                                         {Token::kAndOp},
                                                         {Token::kAdd, Token::kSub},
                                                         {Token::kMul, Token::kQuo, Token::kRem}};
  Guard g(this);
  if (!g) return nullptr;
  auto operand = [&](int at) { return level == 4 ? parseTerm() : parseInfixLevel(nullptr, at, level + 1); };
  if (!lhs) {
    lhs = operand(offset);
    if (!lhs) return nullptr;
  }
  // Left associative: each further operator of this level takes the chain so far as its left
  // operand. Read in a loop, so a long chain takes no stack of its own.
  for (;;) {
    auto op = parseTermOp(kLevels[level]);
    if (!op) return lhs;
    auto rhs = operand(st().loc.Offset);
    if (!rhs) return lhs;
    // The chain's own start offset is used each time, so for 1 - 2 - 3 the inner call has the text
    // 1 - 2 and the outer one the whole chain.
    lhs = detail::CallT({std::move(op), lhs, std::move(rhs)}, CopyLocWithText(*this, lhs->Loc(), offset, st().lastEnd));
    if (!In(st().tok, kLevels[level])) return lhs;
  }
}

TermPtr ParserImpl::parseTermRelation(TermPtr lhs, int offset) { return parseInfixLevel(std::move(lhs), offset, 0); }

// Returns null and consumes nothing if the current token is not one of kinds, which lets callers
// probe for an operator. The name and location are read before scan() replaces the token.
TermPtr ParserImpl::parseTermOp(std::initializer_list<Token> kinds) {
  if (!In(st().tok, kinds)) return nullptr;
  LocationPtr loc = Loc();
  auto v = detail::VarT(tok::String(st().tok), loc);
  auto ref = detail::RefT({std::move(v)}, loc);
  scan();
  return ref;
}

TermPtr ParserImpl::parseTermOpName(const std::vector<TermPtr>& ref, std::initializer_list<Token> kinds) {
  if (!In(st().tok, kinds)) return nullptr;
  LocationPtr loc = Loc();
  std::vector<TermPtr> elems;
  elems.reserve(ref.size());
  for (const auto& t : ref) {
    // The elements come from the shared lists of MemberRef. Setting a location on them directly
    // would change operators already placed in other terms.
    auto cp = detail::CopyTerm(t);
    detail::SetTermLoc(cp, loc);
    elems.push_back(std::move(cp));
  }
  auto out = detail::RefT(std::move(elems), loc);
  scan();
  return out;
}

}  // namespace pexo::ast
