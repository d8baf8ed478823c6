#pragma once
// The scanner of the policy language: turns source text into located tokens. It never fails: bad
// input yields tokens together with error messages. Copies are cheap (the text is shared) and continue
// independently from the same position, which is how the parser looks ahead and backtracks. A scanner
// belongs to one parse on one thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/internal/tokens.h"

namespace pexo::ast::internal {

// Where one token stands.
struct Position {
  // Columns of the tab characters before the token on its row: the first TabCount entries of the
  // row's list, which scanners share and only ever extend at its end.
  std::shared_ptr<const std::vector<int>> Tabs;
  size_t TabCount = 0;
  int Offset = 0;  // byte offset of the token's first character
  int End = 0;     // byte offset just after the token
  int Row = 0;
  int Col = 0;
};

struct ScanError {
  std::string Message;
  Position Pos;  // Offset, Row and Col set
};

struct ScanOptions {
  bool continueTemplateString = false;
  bool rawTemplateString = false;
};

// One scanned token. `lit` is a view into the source text, or into `owned` for template string parts
// whose brace escapes were removed; keep `owned` alive as long as `lit` is used.
struct Scanned {
  Token tok = Token::kIllegal;
  Position pos;
  std::string_view lit;
  std::shared_ptr<const std::string> owned;
  std::vector<ScanError> errors;
};

class Scanner {
 public:
  // Keeps a shared reference to `text`.
  explicit Scanner(std::shared_ptr<const std::string> text);
  explicit Scanner(std::string text) : Scanner(std::make_shared<const std::string>(std::move(text))) {}

  // The next token with its position, literal and the errors raised while scanning it.
  Scanned Scan(ScanOptions opts = {});
  // The kind `word` has in this scanner's keyword table, kIdent when absent.
  Token Keyword(std::string_view word) const { return keywords_->Lookup(word); }
  bool IsKeyword(std::string_view word) const { return keywords_->Contains(word); }
  // Sets an entry; "every" brings "in" along.
  void AddKeyword(std::string_view word, Token t);
  // A copy with a new keyword table holding this one's entries and `table`'s.
  Scanner WithKeywords(const KeywordTable& table) const;
  // A copy whose new table holds this one's entries except `table`'s words; `*old` gets this table.
  Scanner WithoutKeywords(const KeywordTable& table, KeywordTable* old) const;
  const KeywordTable& keywords() const { return *keywords_; }

  const std::string& Bytes() const { return *bs_; }
  const std::shared_ptr<const std::string>& text() const { return bs_; }

 private:
  void next();
  void scanIdentifier();
  void scanNumber();
  void scanString();
  void scanRawString();
  void scanComment();
  Token scanTemplateString(int literal_start, std::shared_ptr<const std::string>* owned, std::string_view* lit);
  Token scanRawTemplateString(int literal_start, std::shared_ptr<const std::string>* owned, std::string_view* lit);
  void error(std::string msg);
  void errorAt(std::string msg, int offset, int row, int col);
  std::string_view literal(int start) const;

  // The keyword table; shared by copies made for saving state (a parser state and the live scanner see
  // the same table), replaced by WithKeywords/WithoutKeywords.
  std::shared_ptr<KeywordTable> keywords_;
  std::shared_ptr<const std::string> bs_;
  std::vector<ScanError> errors_;
  // The tab columns of the current row: the first ntabs_ entries of tabs_. Copies of this scanner and
  // the positions it handed out share the list; a tab is appended in place while this scanner is the
  // one at its end, and a scanner that falls behind it (a copy resumed after another went on) starts
  // a list of its own.
  std::shared_ptr<std::vector<int>> tabs_;
  size_t ntabs_ = 0;
  int offset_ = 0;
  int row_ = 1;
  int col_ = 0;
  int width_ = 0;
  int32_t curr_ = -1;
};

// Decodes one UTF-8 character at `s`; invalid input gives U+FFFD with width 1.
int32_t DecodeRune(std::string_view s, int* width);
// Whether `c` is a Unicode decimal digit (category Nd).
bool IsUnicodeDigit(int32_t c);

}  // namespace pexo::ast::internal
