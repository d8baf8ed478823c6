#pragma once
// The expression language of manifest definitions, with a hand-written lexer and recursive-descent
// parser:
//
//   relation   := rel ('|' rel)* EOF            rel  := ID | ID ':' '*' | ID '#' ID
//   permission := (union | intersection | exclusion) EOF
//   union := perm ('|' perm)*   intersection := perm '&' perm ('&' perm)*   exclusion := perm '-' perm
//   perm := ID | ID '->' ID
//
// ID is an ASCII letter, then letters, digits, '.', '_' or '-', ending with a letter or digit. White
// space between tokens is dropped. Syntax errors are reported in fixed forms ("mismatched input ...",
// "extraneous input ...", "missing ... at ...", "no viable alternative at input ...") and translated
// into the texts the manifest loader returns.

#include <string>
#include <string_view>
#include <vector>

#include "internal/azm/model.h"
#include "internal/core/error.h"
#include "internal/core/result.h"

namespace ostrel::azm {

// Token types; -1 is the end of input.
enum TokenType : int {
  kTokEOF = -1,
  kTokPipe = 1,
  kTokAmp = 2,
  kTokMinus = 3,
  kTokArrow = 4,
  kTokHash = 5,
  kTokColon = 6,
  kTokAsterisk = 7,
  kTokID = 8,
  kTokWS = 9,
  kTokError = 10,
};

struct Token {
  int type = kTokEOF;
  std::string text;
  int line = 1;    // from 1
  int column = 0;  // code points since the start of the line, from 0
  int index = 0;   // position in the token stream
};

// The tokens of `text` (white space dropped), ending with the end-of-input token.
std::vector<Token> Lex(std::string_view text);

// The sentinel errors that every syntax error wraps.
const Error& ErrSyntax();      // "parse error"
const Error& ErrExpression();  // "invalid expression"
const Error& ErrIdentifier();  // "identifier expected"

// The references of a relation definition, in source order; or the list of its syntax errors.
Result<RelationRefs> ParseRelation(std::string_view text);
// The permission of a permission definition; or the list of its syntax errors.
Result<Permission> ParsePermission(std::string_view text);

}  // namespace ostrel::azm
