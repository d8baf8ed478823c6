/*
 * Splits policy text into tokens, one for each call of Scan. The scanner always holds one
 * character read ahead in curr_; offset_ lies just past it, so offset_ - width_ is both the end of
 * what was consumed and the start of the next token. Errors do not stop scanning: they collect in
 * errors_ and leave with the token being scanned. A template string comes in parts, and after an
 * embedded expression the caller resumes it with continueTemplateString. Literals are views into
 * the text, except where escaped braces force a copy.
 */
#include "pexo/ast/internal/scanner.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/core/utf8.h"

namespace pexo::ast::internal {
namespace {

// Also the result for bytes that cannot be decoded; a genuine U+FFFD in the text differs by its
// width of 3.
constexpr int32_t kRuneError = 0xFFFD;
constexpr int32_t kBOM = 0xFEFF;

bool IsLetter(int32_t c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '_'; }
bool IsASCIIDigit(int32_t c) { return '0' <= c && c <= '9'; }

// Unicode decimal digits (category Nd) from U+0100 up.
constexpr std::array<std::pair<int32_t, int32_t>, 61> kNdRanges = {{
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},
    {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},
    {0xCE6, 0xCEF},     {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},   {0x1810, 0x1819},
    {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},
    {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9},
    {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959},
    {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9},
    {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E950, 0x1E959},
    {0x1FBF0, 0x1FBF9},
}};

// Used for the later characters of a name, which may be digits of other scripts; numbers accept
// ASCII digits only. U+0080 to U+00FF hold no decimal digits, so the table is not searched for
// them.
bool IsDigit(int32_t c) { return IsASCIIDigit(c) || (c >= 0x100 && IsUnicodeDigit(c)); }

bool IsSimpleEscape(int32_t c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    default:
      return false;
  }
}

// Positions of brace escapes in one template string part; up to four are held inline.
class EscapeList {
 public:
  // Positions must be pushed in ascending order, since RemoveEscapes copies the text between them.
  void push(int pos) {
    if (n_ < inline_.size()) {
      inline_[n_++] = pos;
    } else {
      more_.push_back(pos);
    }
  }
  // n_ counts only the inline positions, which is enough here: more_ is used only once those are
  // full.
  bool empty() const { return n_ == 0; }
  template <class Fn>
  void each(Fn&& fn) const {
    for (size_t i = 0; i < n_; ++i) fn(inline_[i]);
    for (int p : more_) fn(p);
  }

 private:
  std::array<int, 4> inline_{};
  size_t n_ = 0;
  std::vector<int> more_;
};

// The literal [start, end) without the backslash at each escape position.
std::shared_ptr<const std::string> RemoveEscapes(std::string_view text, int start, int end, const EscapeList& escapes) {
  auto out = std::make_shared<std::string>();
  out->reserve(end - start);
  int from = start;
  // Copies up to each backslash and resumes just after it. For a\{b with the backslash at 1, "a"
  // and then "{b" are copied, giving a{b. Other escapes keep their backslash.
  escapes.each([&](int pos) {
    out->append(text.substr(from, pos - from));
    from = pos + 1;
  });
  out->append(text.substr(from, end - from));
  return out;
}

}  // namespace

// Returns U+FFFD with width 1 for empty or undecodable input, so the caller always moves forward.
int32_t DecodeRune(std::string_view s, int* width) {
  *width = 1;
  if (s.empty()) return kRuneError;
  const auto [r, n] = ostrel::DecodeRune(s, 0);
  if (r < 0) return kRuneError;
  *width = static_cast<int>(n);
  return r;
}

bool IsUnicodeDigit(int32_t c) {
  if (c < 0x80) return IsASCIIDigit(c);
  // Finds the first range that starts after c; only the one before it can contain c. For 0x665
  // that is 0x660 to 0x669, a match; 0x670 lands on the same range but lies past its end. The
  // table must stay sorted.
  auto it = std::upper_bound(kNdRanges.begin(), kNdRanges.end(), c,
                             [](int32_t v, const std::pair<int32_t, int32_t>& r) { return v < r.first; });
  if (it == kNdRanges.begin()) return false;
  --it;
  return c <= it->second;
}

// Reads the first character, so curr_ is valid before the first Scan. A byte-order mark is skipped
// at the very start only; the text must not be null.
Scanner::Scanner(std::shared_ptr<const std::string> text)
    : keywords_(std::make_shared<KeywordTable>(Keywords())), bs_(std::move(text)) {
  next();
  if (curr_ == kBOM) next();
}

void Scanner::AddKeyword(std::string_view word, Token t) {
  keywords_->Set(word, t);
  // The every keyword is of no use without in, so adding one brings the other.
  if (t == Token::kEvery) keywords_->Set("in", Token::kIn);
}

Scanner Scanner::WithKeywords(const KeywordTable& table) const {
  Scanner cp = *this;
  // The copy gets a table of its own before words are added; otherwise they would appear in this
  // scanner as well.
  cp.keywords_ = std::make_shared<KeywordTable>();
  for (const auto& [w, t] : keywords_->entries()) cp.AddKeyword(w, t);
  for (const auto& [w, t] : table.entries()) cp.AddKeyword(w, t);
  return cp;
}

// Gives the caller the complete present table in *old, so that the removed words can be restored
// later.
Scanner Scanner::WithoutKeywords(const KeywordTable& table, KeywordTable* old) const {
  Scanner cp = *this;
  *old = *keywords_;
  cp.keywords_ = std::make_shared<KeywordTable>();
  for (const auto& [w, t] : keywords_->entries()) {
    if (!table.Contains(w)) cp.AddKeyword(w, t);
  }
  return cp;
}

// Moves one character forward and keeps row, column and tab list in step with it.
void Scanner::next() {
  const int len = static_cast<int>(bs_->size());
  if (offset_ >= len) {
    curr_ = -1;
    width_ = 1;
    // One past the length with width 1, so offset_ - width_ equals the length and literals end
    // exactly at the end of the text. Further calls change nothing.
    offset_ = len + 1;
    return;
  }
  auto c = static_cast<uint8_t>((*bs_)[offset_]);
  curr_ = c;
  width_ = 1;
  if (c == 0) {
    errorAt("illegal null character", offset_, row_, col_);
  } else if (c >= 0x80) {
    curr_ = DecodeRune(std::string_view(*bs_).substr(offset_), &width_);
    // The width tells a decoding failure from a U+FFFD that is really in the text.
    if (curr_ == kRuneError && width_ == 1) {
      errorAt("illegal utf-8 character", offset_, row_, col_);
    } else if (curr_ == kBOM && offset_ > 0) {
      errorAt("illegal byte-order mark", offset_, row_, col_);
    }
  }
  offset_ += width_;
  if (curr_ == '\n') {
    // The newline itself counts as column 0 of the new row, which puts the row's first character
    // in column 1. The tab list is dropped and not cleared, since earlier locations still share
    // it.
    row_++;
    col_ = 0;
    tabs_.reset();
    ntabs_ = 0;
  } else {
    col_++;
    if (curr_ == '\t') {
      // The list of tab columns is shared with the locations of the earlier tokens of the row, which
      // read only their own prefix of it. Scanning a row again after the parser went back finds the
      // same columns already listed: take them as they stand instead of copying the row's prefix for
      // every token (which made one long row cost the square of its length).
      if (tabs_ && ntabs_ < tabs_->size() && (*tabs_)[ntabs_] == col_) {
        ++ntabs_;
        return;
      }
      // Appending in place is possible only when the list ends exactly at this row's count.
      // Otherwise the first ntabs_ columns are copied, leaving intact the longer list that other
      // locations may read.
      if (!tabs_ || tabs_->size() != ntabs_) {
        auto own = std::make_shared<std::vector<int>>();
        if (tabs_) own->assign(tabs_->begin(), tabs_->begin() + static_cast<std::ptrdiff_t>(ntabs_));
        tabs_ = std::move(own);
      }
      tabs_->push_back(col_);
      ++ntabs_;
    }
  }
}

void Scanner::error(std::string msg) { errorAt(std::move(msg), offset_, row_, col_); }

void Scanner::errorAt(std::string msg, int offset, int row, int col) {
  ScanError e;
  e.Message = std::move(msg);
  e.Pos.Offset = offset;
  e.Pos.Row = row;
  e.Pos.Col = col;
  errors_.push_back(std::move(e));
}

// The text from start up to but not including curr_. In "ab c", after the name is read, curr_ is
// the space at 2 and the literal is "ab". Out-of-range bounds are clamped.
std::string_view Scanner::literal(int start) const {
  int end = offset_ - width_;
  const int len = static_cast<int>(bs_->size());
  if (start < 0) start = 0;
  if (end > len) end = len;
  if (end < start) return {};
  return std::string_view(*bs_).substr(start, end - start);
}

Scanned Scanner::Scan(ScanOptions opts) {
  Scanned out;
  // Position is taken before anything is consumed, so it marks the token's first character.
  out.pos.Offset = offset_ - width_;
  out.pos.Row = row_;
  out.pos.Col = col_;
  out.pos.Tabs = tabs_;
  out.pos.TabCount = ntabs_;
  const int start = out.pos.Offset;

  if (opts.continueTemplateString) {
    // The character before curr_ has already been consumed; the literal starts with it, so a
    // resumed part has a one-byte opening delimiter like a first part.
    const int lit_start = offset_ - width_ - 1;
    out.tok = opts.rawTemplateString ? scanRawTemplateString(lit_start, &out.owned, &out.lit)
                                     : scanTemplateString(lit_start, &out.owned, &out.lit);
  } else if (curr_ == ' ' || curr_ == '\t' || curr_ == '\n' || curr_ == '\r') {
    // Each whitespace character is a token of its own.
    next();
    out.tok = Token::kWhitespace;
    out.lit = literal(start);
  } else if (IsLetter(curr_)) {
    while (IsLetter(curr_) || IsDigit(curr_)) next();
    out.lit = literal(start);
    out.tok = Keyword(out.lit);
  } else if (IsASCIIDigit(curr_)) {
    scanNumber();
    out.lit = literal(start);
    out.tok = Token::kNumber;
  } else {
    const int32_t c = curr_;
    // The first character is consumed here, so curr_ is the second one in all cases below.
    next();
    auto two = [&](int32_t second, Token yes, Token no) {
      // Takes the second character only if it matches, so := is one token while a colon before
      // anything else stays a colon.
      if (curr_ == second) {
        next();
        return yes;
      }
      return no;
    };
    switch (c) {
      // Scanning past the end keeps returning this token.
      case -1:
        out.tok = Token::kEOF;
        break;
      case '!':
        if (curr_ == '=') {
          next();
          out.tok = Token::kNeq;
        } else {
          error("illegal ! character");
          out.tok = Token::kIllegal;
        }
        break;
      case '"':
        scanString();
        out.tok = Token::kString;
        out.lit = literal(start);
        break;
      case '#':
        scanComment();
        out.tok = Token::kComment;
        {
          std::string_view lit = literal(start);
          // With \r\n line ends the comment runs up to the \n, so the \r is cut off here.
          if (lit.size() > 1 && lit.back() == '\r') lit.remove_suffix(1);
          out.lit = lit;
        }
        break;
      case '$':
        if (curr_ == '"') {
          next();
          // After the quote is consumed the literal starts at the quote and leaves out the $.
          out.tok = scanTemplateString(offset_ - width_ - 1, &out.owned, &out.lit);
        } else if (curr_ == '`') {
          next();
          out.tok = scanRawTemplateString(offset_ - width_ - 1, &out.owned, &out.lit);
        } else {
          error("illegal $ character");
          out.tok = Token::kIllegal;
        }
        break;
      case '%':
        out.tok = Token::kRem;
        break;
      case '&':
        out.tok = Token::kAndOp;
        break;
      case '(':
        out.tok = Token::kLParen;
        break;
      case ')':
        out.tok = Token::kRParen;
        break;
      case '*':
        out.tok = Token::kMul;
        break;
      case '+':
        out.tok = Token::kAdd;
        break;
      case ',':
        out.tok = Token::kComma;
        break;
      case '-':
        out.tok = Token::kSub;
        break;
      case '.':
        out.tok = Token::kDot;
        break;
      case '/':
        out.tok = Token::kQuo;
        break;
      case ';':
        out.tok = Token::kSemicolon;
        break;
      case '[':
        out.tok = Token::kLBrack;
        break;
      case ']':
        out.tok = Token::kRBrack;
        break;
      case '{':
        out.tok = Token::kLBrace;
        break;
      case '|':
        out.tok = Token::kOrOp;
        break;
      case '}':
        out.tok = Token::kRBrace;
        break;
      case ':':
        out.tok = two('=', Token::kAssign, Token::kColon);
        break;
      case '<':
        out.tok = two('=', Token::kLte, Token::kLt);
        break;
      case '=':
        out.tok = two('=', Token::kEqual, Token::kUnify);
        break;
      case '>':
        out.tok = two('=', Token::kGte, Token::kGt);
        break;
      case '`':
        scanRawString();
        out.tok = Token::kString;
        out.lit = literal(start);
        break;
      case 0xA0:
        // Looks like an ordinary space on screen, so it gets a message of its own.
        error("illegal non-breaking space character, use a regular space instead");
        out.tok = Token::kIllegal;
        break;
      default:
        // Any other character gives the illegal token without a message added here.
        out.tok = Token::kIllegal;
        break;
    }
  }
  out.pos.End = offset_ - width_;
  // An error in the character read ahead leaves with the token before it, as next reports it on
  // reading. The clear is needed because a moved-from vector has no guaranteed content.
  out.errors = std::move(errors_);
  errors_.clear();
  return out;
}

// Takes digits, an optional fraction and an optional exponent. A sign in front is not part of the
// number, and the value is not checked here.
void Scanner::scanNumber() {
  while (IsASCIIDigit(curr_)) next();
  if (curr_ == '.') {
    next();
    if (!IsASCIIDigit(curr_)) {
      error("expected fraction");
    }
    while (IsASCIIDigit(curr_)) next();
  }
  if (curr_ == 'e' || curr_ == 'E') {
    next();
    if (curr_ == '+' || curr_ == '-') next();
    if (!IsASCIIDigit(curr_)) {
      error("expected exponent");
    }
    while (IsASCIIDigit(curr_)) next();
  }
  // Swallows the letters and digits that follow, so 12abc is one faulty number and not a number
  // followed by a name.
  if (IsLetter(curr_)) {
    error("illegal number format");
    while (IsLetter(curr_) || IsDigit(curr_)) next();
  }
}

void Scanner::scanString() {
  for (;;) {
    const int32_t c = curr_;
    // Checked before consuming, so the newline is left for the next token and scanning recovers on
    // the next row.
    if (c == '\n' || c < 0) {
      error("non-terminated string");
      return;
    }
    next();
    if (c == '"') return;
    if (c == '\\') {
      if (IsSimpleEscape(curr_)) {
        next();
      } else if (curr_ == 'u') {
        for (int i = 0; i < 4; ++i) next();
      } else {
        error("illegal escape sequence");
      }
    }
  }
}

// Newlines are allowed and a backslash has no meaning; only a backquote ends the string.
void Scanner::scanRawString() {
  for (;;) {
    const int32_t c = curr_;
    if (c < 0) {
      error("non-terminated string");
      return;
    }
    next();
    if (c == '`') return;
  }
}

void Scanner::scanComment() {
  while (curr_ != '\n' && curr_ >= 0) next();
}

// Scans up to a closing quote, which ends the string, or an unescaped {, which opens an
// expression; the literal includes that delimiter. An unterminated string is returned as a part,
// with an error.
Token Scanner::scanTemplateString(int literal_start, std::shared_ptr<const std::string>* owned, std::string_view* lit) {
  EscapeList escapes;
  Token tok;
  for (;;) {
    const int32_t c = curr_;
    if (c == '\n' || c < 0) {
      error("non-terminated string");
      tok = Token::kTemplateStringPart;
      break;
    }
    // Start of c, saved before it is consumed, because an escaped brace needs the position of its
    // backslash.
    const int at = offset_ - width_;
    next();
    if (c == '"') {
      tok = Token::kTemplateStringEnd;
      break;
    }
    if (c == '{') {
      tok = Token::kTemplateStringPart;
      break;
    }
    if (c == '\\') {
      if (IsSimpleEscape(curr_)) {
        next();
      } else if (curr_ == 'u') {
        for (int i = 0; i < 4; ++i) next();
      } else if (curr_ == '{') {
        escapes.push(at);
        next();
      } else {
        error("illegal escape sequence");
      }
    }
  }
  *lit = literal(literal_start);
  // *lit then points into *owned, so the caller must keep owned for as long as it uses the
  // literal. Without escaped braces owned stays untouched.
  if (!escapes.empty()) {
    const int start = std::max(literal_start, 0);
    *owned = RemoveEscapes(*bs_, start, start + static_cast<int>(lit->size()), escapes);
    *lit = **owned;
  }
  return tok;
}

// Unlike the quoted form it may span rows, and \{ is its only escape: a backslash before a
// backquote is plain text and the backquote still ends the string.
Token Scanner::scanRawTemplateString(int literal_start, std::shared_ptr<const std::string>* owned,
                                     std::string_view* lit) {
  EscapeList escapes;
  Token tok;
  for (;;) {
    const int32_t c = curr_;
    if (c < 0) {
      error("non-terminated string");
      tok = Token::kRawTemplateStringPart;
      break;
    }
    const int at = offset_ - width_;
    next();
    if (c == '`') {
      tok = Token::kRawTemplateStringEnd;
      break;
    }
    if (c == '{') {
      tok = Token::kRawTemplateStringPart;
      break;
    }
    if (c == '\\' && curr_ == '{') {
      escapes.push(at);
      next();
    }
  }
  *lit = literal(literal_start);
  if (!escapes.empty()) {
    const int start = std::max(literal_start, 0);
    *owned = RemoveEscapes(*bs_, start, start + static_cast<int>(lit->size()), escapes);
    *lit = **owned;
  }
  return tok;
}

}  // namespace pexo::ast::internal
