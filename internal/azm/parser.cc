#include "internal/azm/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "internal/core/utf8.h"

namespace ostrel::azm {

namespace {

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAlnum(unsigned char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }
bool IsIDChar(unsigned char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; }
bool IsWS(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Length in bytes of the UTF-8 sequence starting at s[i]; a malformed byte counts as one character.
size_t CharLen(std::string_view s, size_t i) { return DecodeRune(s, i).second; }

std::string_view LiteralName(int type) {
  switch (type) {
    case kTokEOF:
      return "<EOF>";
    case kTokPipe:
      return "'|'";
    case kTokAmp:
      return "'&'";
    case kTokMinus:
      return "'-'";
    case kTokArrow:
      return "'->'";
    case kTokHash:
      return "'#'";
    case kTokColon:
      return "':'";
    case kTokAsterisk:
      return "'*'";
    case kTokID:
      return "ID";
    case kTokWS:
      return "WS";
    default:
      return "ERROR";
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string Display(const Token& t) {
  if (t.type == kTokEOF) return "'<EOF>'";
  return "'" + Escape(t.text) + "'";
}

// The expected set: one name alone, several in braces in ascending token type (so <EOF> first).
std::string ExpectedSet(std::initializer_list<int> types) {
  std::vector<int> sorted(types);
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() == 1) return std::string(LiteralName(sorted[0]));
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    out += LiteralName(sorted[i]);
  }
  return out + "}";
}

// Splits "mismatched input 'X' expecting Y" into the quoted input 'X' and Y, the quote taken as long
// as it can be (the input's text may itself hold "' expecting "). Plain string search: a regular
// expression here would recurse once per character of the offending token.
bool SplitMismatch(const std::string& msg, std::string* input, std::string* expected) {
  static constexpr std::string_view kHead = "mismatched input ";
  static constexpr std::string_view kMid = "' expecting ";
  if (msg.compare(0, kHead.size(), kHead) != 0 || msg.size() <= kHead.size() || msg[kHead.size()] != '\'') {
    return false;
  }
  // The closing quote leaves at least one character inside the quotes and one after " expecting ".
  for (size_t q = msg.rfind(kMid); q != std::string::npos && q >= kHead.size() + 2; q = msg.rfind(kMid, q - 1)) {
    if (q + kMid.size() >= msg.size()) continue;
    *input = msg.substr(kHead.size(), q + 1 - kHead.size());
    *expected = msg.substr(q + kMid.size());
    return true;
  }
  return false;
}

// Collects the reports of one parse, translated into wrapped sentinel errors.
struct Listener {
  std::string input;
  std::vector<Error> errs;

  void SyntaxError(const Token& offending, const std::string& msg, bool recognition_error) {
    // The console line, as every parser of this grammar writes it.
    std::fprintf(stderr, "line %d:%d %s\n", offending.line, offending.column, msg.c_str());
    std::string quoted, expected;
    if (recognition_error && SplitMismatch(msg, &quoted, &expected)) {
      errs.push_back(Wrap(ErrExpression(), "unexpected %s in '%s'. expected %s", quoted, input, expected));
      return;
    }
    if (!recognition_error && msg.rfind("extraneous input", 0) == 0) {
      const std::string first =
          offending.text.empty() ? std::string() : offending.text.substr(0, CharLen(offending.text, 0));
      errs.push_back(Wrap(ErrIdentifier(), "unexpected '%s' in '%s'", first, input));
      return;
    }
    errs.push_back(Wrap(ErrSyntax(), "%s", msg));
  }
};

// Recursive descent over the token stream. The first syntax report ends the parse: the result of a
// failed parse is never used, and a report always makes the parse fail.
class Parser {
 public:
  Parser(std::string_view text) : tokens_(Lex(text)) {
    listener_.input = std::string(text);
    // Diagnostics of adaptive prediction have no counterpart here: this parser decides with a fixed
    // lookahead and raises no ambiguity events, so the variable only needs to be read.
    (void)std::getenv("AZM_DIAGNOSTICS");
  }

  bool failed() const { return failed_; }
  std::vector<Error>& errors() { return listener_.errs; }

  void Relation(RelationRefs& out) {
    if (!Rel(out)) return;
    // Entry of the loop: only '|' or the end may come next.
    if (!SyncAt({kTokPipe, kTokEOF})) return;
    while (LA(1).type == kTokPipe) {
      Consume();
      if (!Rel(out)) return;
      if (LA(1).type != kTokPipe && LA(1).type != kTokEOF) {
        Extraneous(LA(1), {kTokEOF, kTokPipe});
        return;
      }
    }
    Match(kTokEOF, {});
  }

  void PermissionRule(Permission& out) {
    if (!SyncAt({kTokID})) return;
    // The operator after the first operand picks the kind; an arrow operand needs three tokens.
    const size_t start = pos_;
    size_t k = 1;
    if (LA(2).type == kTokArrow) {
      if (LA(3).type != kTokID) return NoViable(start, pos_ + 2);
      k = 3;
    }
    const int op = LA(k + 1).type;
    PermissionTerms terms;
    if (op == kTokPipe || op == kTokEOF) {
      if (!Perm(terms, {kTokPipe, kTokEOF})) return;
      while (LA(1).type == kTokPipe) {
        Consume();
        if (!Perm(terms, {kTokPipe, kTokEOF})) return;
      }
      out.union_ = std::move(terms);
    } else if (op == kTokAmp) {
      if (!Perm(terms, {kTokAmp}) || !Match(kTokAmp, {kTokID}) || !Perm(terms, {kTokAmp, kTokEOF})) return;
      while (LA(1).type == kTokAmp) {
        Consume();
        if (!Perm(terms, {kTokAmp, kTokEOF})) return;
      }
      out.intersection = std::move(terms);
    } else if (op == kTokMinus) {
      if (!Perm(terms, {kTokMinus}) || !Match(kTokMinus, {kTokID}) || !Perm(terms, {kTokEOF})) return;
      out.exclusion = ExclusionPermission{terms[0], terms[1]};
    } else {
      return NoViable(start, pos_ + k);
    }
    Match(kTokEOF, {});
  }

 private:
  const Token& LA(size_t i) const {
    const size_t at = pos_ + i - 1;
    return at < tokens_.size() ? tokens_[at] : tokens_.back();
  }
  void Consume() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }

  void Report(const Token& t, const std::string& msg, bool recognition_error) {
    failed_ = true;
    listener_.SyntaxError(t, msg, recognition_error);
  }
  void Extraneous(const Token& t, std::initializer_list<int> expected) {
    Report(t, "extraneous input " + Display(t) + " expecting " + ExpectedSet(expected), false);
  }
  void Mismatch(const Token& t, std::initializer_list<int> expected) {
    Report(t, "mismatched input " + Display(t) + " expecting " + ExpectedSet(expected), true);
  }
  void NoViable(size_t start, size_t offending) {
    if (offending >= tokens_.size()) offending = tokens_.size() - 1;
    std::string text;
    if (tokens_[start].type == kTokEOF) {
      text = "<EOF>";
    } else {
      for (size_t i = start; i <= offending && tokens_[i].type != kTokEOF; ++i) text += tokens_[i].text;
      text = Escape(text);
    }
    Report(tokens_[offending], "no viable alternative at input '" + text + "'", true);
  }

  // A choice or a loop entry: the current token must be one of `allowed`; a single stray token before
  // an allowed one is reported as extraneous, anything else as a mismatch.
  bool SyncAt(std::initializer_list<int> allowed) {
    auto ok = [&](int t) { return std::find(allowed.begin(), allowed.end(), t) != allowed.end(); };
    if (ok(LA(1).type)) return true;
    if (ok(LA(2).type)) {
      Extraneous(LA(1), allowed);
    } else {
      Mismatch(LA(1), allowed);
    }
    return false;
  }

  // One required token; `follow` is what may come after it.
  bool Match(int type, std::initializer_list<int> follow) {
    if (LA(1).type == type) {
      Consume();
      return true;
    }
    if (LA(2).type == type) {
      Extraneous(LA(1), {type});
    } else if (std::find(follow.begin(), follow.end(), LA(1).type) != follow.end()) {
      Report(LA(1), "missing " + std::string(LiteralName(type)) + " at " + Display(LA(1)), false);
    } else {
      Mismatch(LA(1), {type});
    }
    return false;
  }

  bool Rel(RelationRefs& out) {
    if (!SyncAt({kTokID})) return false;
    RelationRef ref{LA(1).text, ""};
    Consume();
    if (LA(1).type == kTokColon) {
      Consume();
      if (!Match(kTokAsterisk, {kTokPipe, kTokEOF})) return false;
      ref.relation = "*";
    } else if (LA(1).type == kTokHash) {
      Consume();
      const std::string name = LA(1).text;
      if (!Match(kTokID, {kTokPipe, kTokEOF})) return false;
      ref.relation = name;
    }
    out.push_back(std::move(ref));
    return true;
  }

  bool Perm(PermissionTerms& out, std::initializer_list<int> follow) {
    if (!SyncAt({kTokID})) return false;
    PermissionTerm term;
    term.rel_or_perm = LA(1).text;
    Consume();
    if (LA(1).type == kTokArrow) {
      Consume();
      term.base = term.rel_or_perm;
      term.rel_or_perm = LA(1).text;
      if (!Match(kTokID, follow)) return false;
    }
    out.push_back(std::move(term));
    return true;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  bool failed_ = false;
  Listener listener_;
};

}  // namespace

std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  int line = 1, col = 0;
  size_t i = 0;
  auto advance = [&](size_t to) {
    while (i < to) {
      const size_t n = CharLen(s, i);
      if (s[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
      i += n;
    }
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsWS(c)) {
      size_t j = i;
      while (j < s.size() && IsWS(static_cast<unsigned char>(s[j]))) ++j;
      advance(j);
      continue;
    }
    Token t;
    t.line = line;
    t.column = col;
    size_t len = 0;
    if (IsLetter(c)) {
      size_t j = i + 1, last = i;
      while (j < s.size() && IsIDChar(static_cast<unsigned char>(s[j]))) {
        if (IsAlnum(static_cast<unsigned char>(s[j]))) last = j;
        ++j;
      }
      if (last > i) {
        t.type = kTokID;
        len = last - i + 1;
      }
    }
    if (len == 0) {
      switch (c) {
        case '|':
          t.type = kTokPipe;
          len = 1;
          break;
        case '&':
          t.type = kTokAmp;
          len = 1;
          break;
        case '-':
          if (i + 1 < s.size() && s[i + 1] == '>') {
            t.type = kTokArrow;
            len = 2;
          } else {
            t.type = kTokMinus;
            len = 1;
          }
          break;
        case '#':
          t.type = kTokHash;
          len = 1;
          break;
        case ':':
          t.type = kTokColon;
          len = 1;
          break;
        case '*':
          t.type = kTokAsterisk;
          len = 1;
          break;
        default:
          t.type = kTokError;
          len = CharLen(s, i);
          break;
      }
    }
    t.text = std::string(s.substr(i, len));
    t.index = static_cast<int>(out.size());
    out.push_back(std::move(t));
    advance(i + len);
  }
  Token eof;
  eof.type = kTokEOF;
  eof.text = "<EOF>";
  eof.line = line;
  eof.column = col;
  eof.index = static_cast<int>(out.size());
  out.push_back(std::move(eof));
  return out;
}

const Error& ErrSyntax() {
  static const Error* e = new Error("parse error");
  return *e;
}
const Error& ErrExpression() {
  static const Error* e = new Error("invalid expression");
  return *e;
}
const Error& ErrIdentifier() {
  static const Error* e = new Error("identifier expected");
  return *e;
}

Result<RelationRefs> ParseRelation(std::string_view text) {
  Parser p(text);
  RelationRefs refs;
  p.Relation(refs);
  if (p.failed()) return Unexpected(JoinErrors(p.errors()));
  return refs;
}

Result<Permission> ParsePermission(std::string_view text) {
  Parser p(text);
  Permission perm;
  p.PermissionRule(perm);
  if (p.failed()) return Unexpected(JoinErrors(p.errors()));
  return perm;
}

}  // namespace ostrel::azm
