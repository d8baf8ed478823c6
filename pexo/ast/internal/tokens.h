#pragma once
// Token kinds of the policy language, their printed names, and the keyword tables of each language
// version. Every table here is built once on first use and only read afterwards, so all of it may be
// used from any number of threads.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexo::ast::internal {

// Token kinds. The numeric values are fixed: messages print the names of String().
enum class Token : uint8_t {
  kIllegal = 0,
  kEOF,
  kWhitespace,
  kIdent,
  kComment,
  kPackage,
  kImport,
  kAs,
  kDefault,
  kElse,
  kNot,
  kSome,
  kWith,
  kNull,
  kTrue,
  kFalse,
  kNumber,
  kString,
  kTemplateStringPart,
  kTemplateStringEnd,
  kRawTemplateStringPart,
  kRawTemplateStringEnd,
  kLBrack,
  kRBrack,
  kLBrace,
  kRBrace,
  kLParen,
  kRParen,
  kComma,
  kColon,
  kAdd,
  kSub,
  kMul,
  kQuo,
  kRem,
  kAndOp,  // `&`
  kOrOp,   // `|`
  kUnify,
  kEqual,
  kAssign,
  kIn,
  kNeq,
  kGt,
  kLt,
  kGte,
  kLte,
  kDot,
  kSemicolon,
  kDollar,
  kEvery,
  kContains,
  kIf,
  kAndKw,  // keyword `and`
  kOrKw,   // keyword `or`
};

inline constexpr int kNumTokens = 54;

// The printed name of a kind; "unknown" for values above the last kind.
std::string_view String(Token t);

// A keyword table: word to kind. Small (at most a few dozen entries), so a flat list.
class KeywordTable {
 public:
  KeywordTable() = default;
  KeywordTable(std::initializer_list<std::pair<std::string_view, Token>> entries);

  // The kind of `word`, or kIdent when absent.
  Token Lookup(std::string_view word) const;
  bool Contains(std::string_view word) const;
  void Set(std::string_view word, Token t);
  void Erase(std::string_view word);
  const std::vector<std::pair<std::string, Token>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, Token>> entries_;
};

// A new copy of the base keyword table (the eleven words of every version).
KeywordTable Keywords();

// Whether the kind's name is a word of the base keyword table.
bool IsKeyword(Token t);

// Keywords that v1 has built in and v0 gets only by import or option.
const KeywordTable& V1FutureKeywords();
// Keywords that v2 has built in and v1 gets only by import or option.
const KeywordTable& V2FutureKeywords();
// The union of both, seven words.
const KeywordTable& FutureKeywordTable();
// Whether `t` is one of the seven kinds of FutureKeywordTable.
bool IsFutureKeywordKind(Token t);

// Reserved words per language version, given as the version's numeric value (0 undefined, 1 v0,
// 2 v0v1, 3 v1, 4 v2). Unknown values give an empty list.
std::span<const std::string_view> KeywordsForLirraVersion(uint8_t version);
// The v1 list, used by the text form of references.
std::span<const std::string_view> DefaultReservedWords();

// The kinds that, directly after keyword `kw` at the start of a statement, show that the keyword is
// being used as a rule name. Empty when `kw` is not such a keyword; `is_key` tells whether it is one.
std::span<const Token> KeywordRuleNameFollowers(Token kw, bool* is_key);

}  // namespace pexo::ast::internal
