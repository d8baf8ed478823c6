/*
 * Holds the printed names of token kinds and the word lists and keyword tables built on them.
 * KeywordTable is a flat list in which a word occurs at most once, since its constructor and the
 * table builders add entries through Set. The shared tables are created on first call and not
 * destroyed; Keywords hands out a copy that the caller may change, while the future keyword tables
 * are returned by const reference. The word lists per version are separate constants, so a new
 * keyword has to be added to the enum, the names, the tables and the lists alike.
 */
#include "pexo/ast/internal/tokens.h"

#include <algorithm>
#include <array>

namespace pexo::ast::internal {
namespace {

// Indexed by the numeric value of Token, so the order must follow the enum exactly. "and" stands
// at 35 for the operator and at 52 for the keyword, "or" at 36 and 53, so a name does not always
// lead back to one kind.
constexpr std::array<std::string_view, kNumTokens> kNames = {
    "illegal",
    "eof",
    "whitespace",
    "identifier",
    "comment",
    "package",
    "import",
    "as",
    "default",
    "else",
    "not",
    "some",
    "with",
    "null",
    "true",
    "false",
    "number",
    "string",
    "template-string-part",
    "template-string-end",
    "raw-template-string-part",
    "raw-template-string-end",
    "[",
    "]",
    "{",
    "}",
    "(",
    ")",
    ",",
    ":",
    "plus",
    "minus",
    "mul",
    "div",
    "rem",
    "and",
    "or",
    "eq",
    "equal",
    "assign",
    "in",
    "neq",
    "gt",
    "lt",
    "gte",
    "lte",
    ".",
    ";",
    "dollar",
    "every",
    "contains",
    "if",
    "and",
    "or",
};

// The 11 base words; the next list adds four to make 15, and the last adds `and` and `or` to make
// 17.
constexpr std::string_view kV0Words[] = {"not",  "package", "import", "as",    "default", "else",
                                         "with", "null",    "true",   "false", "some"};
constexpr std::string_view kV1Words[] = {"not",  "package", "import", "as", "default",  "else", "with", "null",
                                         "true", "false",   "some",   "if", "contains", "in",   "every"};
constexpr std::string_view kV2Words[] = {"not",      "package", "import", "as",    "default", "else",
                                         "with",     "null",    "true",   "false", "some",    "if",
                                         "contains", "in",      "every",  "and",   "or"};

}  // namespace

// The bound check matters because any uint8_t can be cast to Token.
std::string_view String(Token t) {
  auto i = static_cast<size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

KeywordTable::KeywordTable(std::initializer_list<std::pair<std::string_view, Token>> entries) {
  for (const auto& [w, t] : entries) Set(w, t);
}

// kIdent also stands for "not found", so a word stored with that kind can be told from an absent
// one only through Contains.
Token KeywordTable::Lookup(std::string_view word) const {
  for (const auto& [w, t] : entries_) {
    if (w == word) return t;
  }
  return Token::kIdent;
}

bool KeywordTable::Contains(std::string_view word) const {
  for (const auto& e : entries_) {
    if (e.first == word) return true;
  }
  return false;
}

// Overwrites in place, keeping the word unique and its position in entries() unchanged. Lookup and
// Contains stop at the first match and rely on this.
void KeywordTable::Set(std::string_view word, Token t) {
  for (auto& e : entries_) {
    if (e.first == word) {
      e.second = t;
      return;
    }
  }
  entries_.emplace_back(std::string(word), t);
}

void KeywordTable::Erase(std::string_view word) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == word; });
}

KeywordTable Keywords() {
  static const KeywordTable* base = new KeywordTable{
      {"package", Token::kPackage}, {"import", Token::kImport}, {"as", Token::kAs},       {"default", Token::kDefault},
      {"else", Token::kElse},       {"not", Token::kNot},       {"some", Token::kSome},   {"with", Token::kWith},
      {"null", Token::kNull},       {"true", Token::kTrue},     {"false", Token::kFalse},
  };
  return *base;
}

// Decides by printed name, not by kind. kNot gives "not", which is a base word; kAndOp and kAndKw
// both give "and", which is not.
bool IsKeyword(Token t) {
  static const KeywordTable* base = new KeywordTable(Keywords());
  return base->Contains(String(t));
}

const KeywordTable& V1FutureKeywords() {
  static const KeywordTable* t = new KeywordTable{
      {"in", Token::kIn}, {"every", Token::kEvery}, {"contains", Token::kContains}, {"if", Token::kIf}};
  return *t;
}

const KeywordTable& V2FutureKeywords() {
  static const KeywordTable* t = new KeywordTable{{"not", Token::kNot}, {"and", Token::kAndKw}, {"or", Token::kOrKw}};
  return *t;
}

// The v2 words go in first, so entries() starts with `not`, `and`, `or`.
const KeywordTable& FutureKeywordTable() {
  static const KeywordTable* t = [] {
    auto* k = new KeywordTable();
    for (const auto& [w, tok] : V2FutureKeywords().entries()) k->Set(w, tok);
    for (const auto& [w, tok] : V1FutureKeywords().entries()) k->Set(w, tok);
    return k;
  }();
  return *t;
}

// Repeats the kinds of FutureKeywordTable by hand and has to be kept in step with it.
bool IsFutureKeywordKind(Token t) {
  switch (t) {
    case Token::kNot:
    case Token::kIn:
    case Token::kEvery:
    case Token::kContains:
    case Token::kIf:
    case Token::kAndKw:
    case Token::kOrKw:
      return true;
    default:
      return false;
  }
}

// The argument is the numeric version, not the language number: 1 selects the v0 words and 4 the
// v2 words. The spans view constants and stay valid for the whole run.
std::span<const std::string_view> KeywordsForLirraVersion(uint8_t version) {
  switch (version) {
    case 1:
      return kV0Words;
    case 2:
    case 3:
      return kV1Words;
    case 4:
      return kV2Words;
    default:
      return {};
  }
}

std::span<const std::string_view> DefaultReservedWords() { return kV1Words; }

// The result views static arrays, so callers may keep it. `is_key` is written on every path and
// must not be null.
std::span<const Token> KeywordRuleNameFollowers(Token kw, bool* is_key) {
  static constexpr Token kWide[] = {Token::kAssign, Token::kUnify, Token::kIf, Token::kContains, Token::kLParen};
  static constexpr Token kDecl[] = {Token::kAssign, Token::kUnify, Token::kLParen};
  static constexpr Token kLogic[] = {Token::kAssign, Token::kUnify, Token::kIf, Token::kContains};
  static constexpr Token kContainsF[] = {Token::kIf, Token::kContains};
  *is_key = true;
  // The sets differ by what can follow the word in its ordinary use: `not (` does not count as a
  // rule name because the logic set lacks kLParen, while `some (` does.
  switch (kw) {
    case Token::kEvery:
    case Token::kIf:
    case Token::kIn:
    case Token::kSome:
    case Token::kAs:
      return kWide;
    case Token::kPackage:
    case Token::kImport:
      return kDecl;
    case Token::kNot:
    case Token::kAndKw:
    case Token::kOrKw:
      return kLogic;
    case Token::kContains:
      return kContainsF;
    default:
      *is_key = false;
      return {};
  }
}

}  // namespace pexo::ast::internal
