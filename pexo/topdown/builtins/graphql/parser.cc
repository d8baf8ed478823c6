// The lexer and the recursive-descent parser of GraphQL query and schema documents. Nesting is
// counted across selection sets, values and list types and ends with an error at kMaxDepth, so
// hostile input cannot exhaust the stack.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/graphql/graphql.h"

namespace pexo::graphql {

// Turns GraphQL text into document trees, and turns errors, types and values back into text.
// ParseQuery and ParseSchema build a Parser, which holds one token of lookahead in tok_ and pulls
// the next from its Lexer through Advance. A grammar method starts with tok_ on the first token of
// its construct and returns with tok_ just past the end. The first error, lexical or syntactic, is
// thrown as SyntaxError and ends the parse, so a half-built document is not returned. Positions
// count from 1, and an error whose line is zero or negative prints as its bare message.
std::string GqlError::Text() const {
  if (pos.line <= 0) return message;
  return "input:" + std::to_string(pos.line) + ":" + std::to_string(pos.column) + ": " + message;
}

// Each message ends with a newline, the last one included; an empty list gives an empty string.
std::string ListText(const std::vector<GqlError>& errs) {
  std::string out;
  for (const GqlError& e : errs) out += e.Text() + "\n";
  return out;
}

const char* DefinitionKindName(DefinitionKind k) {
  switch (k) {
    case DefinitionKind::kScalar:
      return "SCALAR";
    case DefinitionKind::kObject:
      return "OBJECT";
    case DefinitionKind::kInterface:
      return "INTERFACE";
    case DefinitionKind::kUnion:
      return "UNION";
    case DefinitionKind::kEnum:
      return "ENUM";
    case DefinitionKind::kInputObject:
      return "INPUT_OBJECT";
  }
  return "SCALAR";
}

// Linear search in written order, so the first of two equal names wins. The pointer refers into
// `fields` and is void once that vector grows.
const FieldDefinition* Definition::Field(const std::string& n) const {
  for (const FieldDefinition& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

std::string Type::String() const {
  // A set `elem` marks a list, and each level adds its own "!": a non-null list of non-null Int
  // prints as "[Int!]!".
  std::string s = elem ? "[" + elem->String() + "]" : named_type;
  if (non_null) s += "!";
  return s;
}

namespace {

// Bytes outside these five cases are copied unchanged, which keeps multi-byte UTF-8 characters
// whole.
void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// Prints compactly, without spaces, as in {a:[1,$b]}. `depth` starts at 0 and bounds the
// recursion: anything nested deeper than kMaxDepth is cut to "...".
void AppendValue(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  switch (v.kind) {
    case ValueKind::kVariable:
      out += "$" + v.raw;
      break;
    // For both string kinds `raw` holds the processed text, so a block string prints as an
    // ordinary quoted one with its line breaks as \n.
    case ValueKind::kString:
    case ValueKind::kBlockString:
      AppendQuoted(out, v.raw);
      break;
    case ValueKind::kList:
      out += '[';
      for (size_t i = 0; i < v.children.size(); ++i) {
        if (i > 0) out += ',';
        // An absent child prints nothing but keeps its comma, so the positions of the others still
        // show.
        if (v.children[i].value) AppendValue(out, *v.children[i].value, depth + 1);
      }
      out += ']';
      break;
    case ValueKind::kObject:
      out += '{';
      for (size_t i = 0; i < v.children.size(); ++i) {
        if (i > 0) out += ',';
        out += v.children[i].name + ":";
        if (v.children[i].value) AppendValue(out, *v.children[i].value, depth + 1);
      }
      out += '}';
      break;
    // The other kinds print the spelling that ParseValue took from the source, so 1.50 stays 1.50.
    default:
      out += v.raw;
  }
}

}  // namespace

std::string Value::String() const {
  std::string out;
  AppendValue(out, *this, 0);
  return out;
}

namespace {

// Keywords have no kind of their own: query, on, true and the like arrive as kName, and the parser
// compares their text.
enum class Tok {
  kEOF,
  kBang,
  kDollar,
  kAmp,
  kLParen,
  kRParen,
  kSpread,
  kColon,
  kEquals,
  kAt,
  kLBracket,
  kRBracket,
  kLBrace,
  kPipe,
  kRBrace,
  kName,
  kInt,
  kFloat,
  kString,
  kBlockString
};

struct Token {
  // The default matters: Lexer::Next returns an untouched token to signal the end of input.
  Tok kind = Tok::kEOF;
  std::string value;  // names and numbers as written, strings unescaped
  Position pos;
};

// Names a token that was found, for error messages. Punctuators carry their own text in `value`,
// so the default case prints "{" or "..." as written.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEOF:
      return "<EOF>";
    case Tok::kName:
      return "Name \"" + t.value + "\"";
    case Tok::kInt:
      return "Int \"" + t.value + "\"";
    case Tok::kFloat:
      return "Float \"" + t.value + "\"";
    case Tok::kString:
      return "String \"" + t.value + "\"";
    case Tok::kBlockString:
      return "BlockString \"" + t.value + "\"";
    default:
      return t.value;
  }
}

// Names a kind that was wanted but not found, where Expect has no token to describe.
const char* TokName(Tok k) {
  switch (k) {
    case Tok::kEOF:
      return "<EOF>";
    case Tok::kBang:
      return "!";
    case Tok::kDollar:
      return "$";
    case Tok::kAmp:
      return "&";
    case Tok::kLParen:
      return "(";
    case Tok::kRParen:
      return ")";
    case Tok::kSpread:
      return "...";
    case Tok::kColon:
      return ":";
    case Tok::kEquals:
      return "=";
    case Tok::kAt:
      return "@";
    case Tok::kLBracket:
      return "[";
    case Tok::kRBracket:
      return "]";
    case Tok::kLBrace:
      return "{";
    case Tok::kPipe:
      return "|";
    case Tok::kRBrace:
      return "}";
    case Tok::kName:
      return "Name";
    case Tok::kInt:
      return "Int";
    case Tok::kFloat:
      return "Float";
    case Tok::kString:
      return "String";
    case Tok::kBlockString:
      return "BlockString";
  }
  return "?";
}

// Thrown inside the parser only; ParseQuery and ParseSchema catch it and return it as a value.
struct SyntaxError {
  GqlError err;
};

// Plain ASCII ranges, so the answer does not depend on the locale and no byte above 0x7F counts as
// part of a name.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a block string: common indentation removed, blank first and last lines dropped.
std::string BlockStringValue(std::string_view raw) {
  // The lines are views into `raw`; text is copied only at the end. Example: an empty first line,
  // then "a" indented by 4, "b" by 6 and a last line of 2 spaces. The common indent is 4, both
  // outer lines are dropped, and the result is "a", a newline and "b" after 2 spaces.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Runs one step past the last byte so that a final line without a line break is stored too;
  // empty input gives one empty line.
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      // Skips the second byte of a CR LF pair, which would otherwise add an empty line.
      if (i < raw.size() && raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  auto indent = [](std::string_view l) {
    size_t k = 0;
    while (k < l.size() && (l[k] == ' ' || l[k] == '\t')) ++k;
    return k;
  };
  size_t common = std::string_view::npos;
  // Starts at 1 because the first line follows the opening quotes directly and has no indentation
  // to compare. Blank lines do not count either, or a short one would lower the common indent.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t k = indent(lines[i]);
    if (k < lines[i].size() && k < common) common = k;
  }
  if (common != std::string_view::npos) {
    // A blank line can be shorter than the common indent, and remove_prefix must not be asked for
    // more than the view holds.
    for (size_t i = 1; i < lines.size(); ++i) lines[i].remove_prefix(std::min(common, lines[i].size()));
  }
  // If every line is blank, `first` meets `last` and the result is empty. Blank lines between text
  // lines stay.
  size_t first = 0, last = lines.size();
  while (first < last && indent(lines[first]) == lines[first].size()) ++first;
  while (last > first && indent(lines[last - 1]) == lines[last - 1].size()) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    // Lines are joined with \n whichever line break the source used.
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Keeps the byte offset i_ apart from line_ and col_, since a column counts one per character and
// a character may take several bytes. The literal readers scan ahead with a local cursor and write
// it back when the token is complete. The source is held as a view, so its text must outlive the
// lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {
    // A byte-order mark at the very start does not move col_, so the first token still sits at
    // column 1.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
  }

  // Skips ignored text, notes the start and then chooses by the first byte. The position must be
  // set before String, BlockString or Number runs, as they receive `t` and keep its `pos`. At the
  // end of input every further call returns kEOF again.
  Token Next() {
    SkipIgnored();
    Token t;
    t.pos = Here();
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    // Punctuators are ASCII, so bytes and columns advance by the same `n`.
    auto punct = [&](Tok k, size_t n) {
      t.kind = k;
      t.value = std::string(s_.substr(i_, n));
      i_ += n;
      col_ += static_cast<int>(n);
      return t;
    };
    switch (c) {
      case '!':
        return punct(Tok::kBang, 1);
      case '$':
        return punct(Tok::kDollar, 1);
      case '&':
        return punct(Tok::kAmp, 1);
      case '(':
        return punct(Tok::kLParen, 1);
      case ')':
        return punct(Tok::kRParen, 1);
      case ':':
        return punct(Tok::kColon, 1);
      case '=':
        return punct(Tok::kEquals, 1);
      case '@':
        return punct(Tok::kAt, 1);
      case '[':
        return punct(Tok::kLBracket, 1);
      case ']':
        return punct(Tok::kRBracket, 1);
      case '{':
        return punct(Tok::kLBrace, 1);
      case '|':
        return punct(Tok::kPipe, 1);
      case '}':
        return punct(Tok::kRBrace, 1);
      case '.':
        // Near the end of input substr gives a shorter view, so "." or ".." compares unequal
        // without reading past the end.
        if (s_.substr(i_, 3) == "...") return punct(Tok::kSpread, 3);
        Fail(t.pos, "Unexpected character \".\"");
      case '"':
        // Must be tested before the plain string, which would take the first two of three quotes
        // as an empty string.
        if (s_.substr(i_, 3) == "\"\"\"") return BlockString(t);
        return String(t);
      default:
        break;
    }
    if (IsNameStart(c)) {
      size_t j = i_;
      while (j < s_.size() && IsNameChar(s_[j])) ++j;
      t.kind = Tok::kName;
      t.value = std::string(s_.substr(i_, j - i_));
      col_ += static_cast<int>(j - i_);
      i_ = j;
      return t;
    }
    if (c == '-' || IsDigit(c)) return Number(t);
    // Control bytes are reported in hexadecimal, as they could not be read in a message.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) {
      Fail(t.pos, "Invalid character \\x" + Hex2(c));
    }
    // A length of 0 marks a malformed sequence. Otherwise the whole character is quoted, not just
    // its first byte, so the message stays valid UTF-8.
    size_t n = ostrel::ValidUTF8Length(s_, i_);
    if (n == 0) Fail(t.pos, "Invalid UTF-8 byte \\x" + Hex2(c));
    Fail(t.pos, "Unexpected character \"" + std::string(s_.substr(i_, n)) + "\"");
  }

  Position Here() const { return {line_, col_}; }

 private:
  static std::string Hex2(char c) {
    std::string out;
    ostrel::AppendHexByte(out, static_cast<unsigned char>(c));
    return out;
  }

  // Being noreturn, it lets Next end on a failing call without returning a token.
  [[noreturn]] static void Fail(Position p, std::string msg) { throw SyntaxError{{std::move(msg), p}}; }

  // `next` is the offset of the first byte after the line break; the caller knows whether the
  // break took one byte or two.
  void NewLine(size_t next) {
    i_ = next;
    ++line_;
    col_ = 1;
  }

  // Commas are skipped like blanks, so the parser never sees one: (a: 1, b: 2) and (a: 1 b: 2)
  // give the same tokens.
  void SkipIgnored() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == ',') {
        ++i_;
        ++col_;
      } else if (c == '\n') {
        NewLine(i_ + 1);
      } else if (c == '\r') {
        // CR LF moves two bytes but counts as one line.
        NewLine(i_ + 1 < s_.size() && s_[i_ + 1] == '\n' ? i_ + 2 : i_ + 1);
      } else if (s_.substr(i_, 3) == "\xEF\xBB\xBF") {
        i_ += 3;
        ++col_;
      } else if (c == '#') {
        // Stops in front of the line break and leaves it to the next round of the outer loop,
        // which counts the line.
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') {
          size_t n = ostrel::ValidUTF8Length(s_, i_);
          if (n == 0) Fail(Here(), "Invalid UTF-8 byte \\x" + Hex2(s_[i_]) + " in comment");
          i_ += n;
          ++col_;
        }
      } else {
        return;
      }
    }
  }

  // Expects i_ on a minus sign or a digit. Example: -1.5e3 passes through the integer, fraction
  // and exponent steps and becomes one kFloat token, while -15 skips the last two and is a kInt.
  Token Number(Token t) {
    size_t j = i_;
    bool is_float = false;
    if (s_[j] == '-') ++j;
    // Throws, so code after a call may rely on s_[j] being present and a digit. All bytes between
    // i_ and `at` are ASCII, so their distance is also the column offset.
    auto bad = [&](size_t at) {
      std::string got = at < s_.size() ? std::string(1, s_[at]) : "<EOF>";
      Fail({line_, col_ + static_cast<int>(at - i_)}, "Invalid number, expected digit but got: \"" + got + "\"");
    };
    if (j >= s_.size() || !IsDigit(s_[j])) bad(j);
    // A leading zero must stand alone: 0, -0 and 0.5 pass, while 01 fails at the 1.
    if (s_[j] == '0') {
      ++j;
      if (j < s_.size() && IsDigit(s_[j])) bad(j);
    } else {
      while (j < s_.size() && IsDigit(s_[j])) ++j;
    }
    if (j < s_.size() && s_[j] == '.') {
      is_float = true;
      ++j;
      if (j >= s_.size() || !IsDigit(s_[j])) bad(j);
      while (j < s_.size() && IsDigit(s_[j])) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      is_float = true;
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j >= s_.size() || !IsDigit(s_[j])) bad(j);
      while (j < s_.size() && IsDigit(s_[j])) ++j;
    }
    // Refuses a number that runs into a name or another dot, so 1a and 1.2.3 are errors instead of
    // two tokens side by side.
    if (j < s_.size() && (s_[j] == '.' || IsNameStart(s_[j]))) bad(j);
    t.kind = is_float ? Tok::kFloat : Tok::kInt;
    // The digits stay text and are not converted, so no number is too large at this stage.
    t.value = std::string(s_.substr(i_, j - i_));
    col_ += static_cast<int>(j - i_);
    i_ = j;
    return t;
  }

  // Builds the unescaped text in `out`. A missing end is reported at the opening quote, other
  // errors at the character or escape concerned.
  Token String(Token t) {
    size_t j = i_ + 1;
    int col = col_ + 1;
    std::string out;
    while (true) {
      // A raw line break ends the search: a plain string must close on the line where it began.
      if (j >= s_.size() || s_[j] == '\n' || s_[j] == '\r') Fail(t.pos, "Unterminated string");
      char c = s_[j];
      if (c == '"') {
        ++j;
        ++col;
        break;
      }
      // Tab is the one byte below 0x20 that may appear unescaped.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        Fail({line_, col}, "Invalid character within String: \\x" + Hex2(c));
      }
      if (c == '\\') {
        if (j + 1 >= s_.size()) Fail(t.pos, "Unterminated string");
        char e = s_[j + 1];
        if (e == 'u') {
          const ostrel::UEscape u = ostrel::ReadUEscape(s_.substr(j + 2));
          if (u.rune < 0) Fail({line_, col}, "Invalid Unicode escape sequence");
          // Moving four columns before the surrogate test places that error behind the first four
          // digits. In all, j moves by u.len here and by 2 below for the backslash and the u, so
          // an escape with a `len` of 4 takes 6 bytes.
          j += 4;
          col += 4;
          if (u.lone_surrogate) Fail({line_, col}, "Invalid Unicode escape sequence");
          j += u.len - 4;
          col += static_cast<int>(u.len) - 4;
          ostrel::AppendRune(out, static_cast<uint32_t>(u.rune));
        } else if (const int b = ostrel::UnescapeJSONChar(e); b >= 0) {
          out += static_cast<char>(b);
        } else {
          Fail({line_, col}, "Invalid character escape sequence: \\" + std::string(1, e));
        }
        j += 2;
        col += 2;
        continue;
      }
      // Copies one whole character and counts one column: é takes two bytes but moves `col` by 1.
      size_t n = ostrel::ValidUTF8Length(s_, j);
      if (n == 0) Fail({line_, col}, "Invalid UTF-8 byte \\x" + Hex2(c) + " in string");
      out.append(s_.substr(j, n));
      j += n;
      ++col;
    }
    t.kind = Tok::kString;
    t.value = std::move(out);
    i_ = j;
    col_ = col;
    return t;
  }

  // Unlike String it may span lines, so the line number is tracked locally as well. Line breaks
  // enter `raw` as written; BlockStringValue unifies them later.
  Token BlockString(Token t) {
    size_t j = i_ + 3;
    int line = line_, col = col_ + 3;
    std::string raw;
    while (true) {
      if (j >= s_.size()) Fail(t.pos, "Unterminated string");
      if (s_.substr(j, 3) == "\"\"\"") {
        j += 3;
        col += 3;
        break;
      }
      // The escaped triple quote is the only escape here; any other backslash is ordinary text, so
      // \n stays two characters.
      if (s_.substr(j, 4) == "\\\"\"\"") {
        raw += "\"\"\"";
        j += 4;
        col += 4;
        continue;
      }
      char c = s_[j];
      if (c == '\n' || c == '\r') {
        raw += c;
        // Both bytes of CR LF are kept in `raw`, but the line count goes up by one.
        if (c == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n') {
          raw += '\n';
          ++j;
        }
        ++j;
        ++line;
        col = 1;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        Fail({line, col}, "Invalid character within String: \\x" + Hex2(c));
      }
      size_t n = ostrel::ValidUTF8Length(s_, j);
      if (n == 0) Fail({line, col}, "Invalid UTF-8 byte \\x" + Hex2(c) + " in string");
      raw.append(s_.substr(j, n));
      j += n;
      ++col;
    }
    t.kind = Tok::kBlockString;
    // Needs the complete text, because the common indentation is known only after the last line.
    t.value = BlockStringValue(raw);
    i_ = j;
    line_ = line;
    col_ = col;
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  int col_ = 1;
};

// Two loop shapes carry the grammar: a do-while demands at least one entry, so "()" or an empty
// selection set is an error, while a plain while loop also accepts none. `is_const` marks places
// where a variable is refused, such as default values.
class Parser {
 public:
  // Reads the first token at once and so may already throw, which is why both entry points
  // construct the parser inside their try block.
  explicit Parser(std::string_view src) : lex_(src) { tok_ = lex_.Next(); }

  std::shared_ptr<QueryDocument> Query() {
    auto doc = std::make_shared<QueryDocument>();
    // A query document without any definition is an error; SchemaDoc, by contrast, accepts empty
    // input.
    if (tok_.kind == Tok::kEOF) Unexpected();
    while (tok_.kind != Tok::kEOF) {
      // A bare selection set is shorthand for an unnamed query, so { a } and query { a } both
      // yield the operation "query".
      if (tok_.kind == Tok::kLBrace) {
        OperationDefinition op;
        op.operation = "query";
        op.pos = tok_.pos;
        op.selection_set = SelSet();
        doc->operations.push_back(std::move(op));
        continue;
      }
      if (tok_.kind != Tok::kName) Unexpected();
      if (tok_.value == "query" || tok_.value == "mutation" || tok_.value == "subscription") {
        doc->operations.push_back(Operation());
      } else if (tok_.value == "fragment") {
        doc->fragments.push_back(Fragment());
      } else {
        Unexpected();
      }
    }
    return doc;
  }

  std::shared_ptr<SchemaDocument> SchemaDoc() {
    auto doc = std::make_shared<SchemaDocument>();
    while (tok_.kind != Tok::kEOF) {
      // The description comes before the keyword that tells what is being defined, so it is read
      // first and handed down. The position of these definitions is therefore that of the keyword.
      std::string desc = Description();
      if (tok_.kind != Tok::kName) Unexpected();
      // A reference into tok_, whose text changes with the next Advance; it may be used only for
      // the comparisons below.
      const std::string& kw = tok_.value;
      if (kw == "schema") {
        doc->schema.push_back(SchemaDef(desc));
      } else if (kw == "directive") {
        doc->directives.push_back(DirectiveDef(desc));
      } else if (kw == "extend") {
        // An extension takes no description of its own.
        if (!desc.empty()) Unexpected();
        Advance();
        if (tok_.kind == Tok::kName && tok_.value == "schema") {
          doc->schema_extension.push_back(SchemaDef("", true));
        } else {
          // TypeDef refuses words that are not type keywords, so extending a directive fails
          // there.
          doc->extensions.push_back(TypeDef("", true));
        }
      } else {
        doc->definitions.push_back(TypeDef(desc, false));
      }
    }
    return doc;
  }

 private:
  [[noreturn]] void Fail(Position p, std::string msg) { throw SyntaxError{{std::move(msg), p}}; }
  // Reports the current token, so it must be called before that token is consumed.
  [[noreturn]] void Unexpected() { Fail(tok_.pos, "Unexpected " + Describe(tok_)); }

  void Advance() { tok_ = lex_.Next(); }
  bool Peek(Tok k) const { return tok_.kind == k; }
  bool PeekKeyword(const char* kw) const { return tok_.kind == Tok::kName && tok_.value == kw; }
  // The result tells whether the token was there and consumed, which drives both optional parts
  // and the ends of loops.
  bool Skip(Tok k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }
  Token Expect(Tok k) {
    if (tok_.kind != k) Fail(tok_.pos, std::string("Expected ") + TokName(k) + ", found " + Describe(tok_));
    // Moves the token out before Advance refills tok_. Advance already reads the following token,
    // so a lexical error behind the expected one surfaces here.
    Token t = std::move(tok_);
    Advance();
    return t;
  }
  void ExpectKeyword(const char* kw) {
    if (!PeekKeyword(kw)) Fail(tok_.pos, std::string("Expected \"") + kw + "\", found " + Describe(tok_));
    Advance();
  }
  std::string Name() { return Expect(Tok::kName).value; }

  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      // One counter serves all constructs: the argument [[1]] of a top-level field reaches 4, for
      // the selection set, two lists and the number. If this throws, the destructor does not run
      // and the count stays raised, which is acceptable because the parse ends there.
      if (++p.depth_ > kMaxDepth) {
        throw SyntaxError{
            {"Exceeded the maximum nesting depth of " + std::to_string(kMaxDepth) + " levels", p.tok_.pos, true}};
      }
    }
    ~Nest() { --p.depth_; }
  };

  std::string Description() {
    if (Peek(Tok::kString) || Peek(Tok::kBlockString)) {
      std::string d = tok_.value;
      Advance();
      return d;
    }
    return "";
  }

  OperationDefinition Operation() {
    OperationDefinition op;
    op.pos = tok_.pos;
    op.operation = tok_.value;
    Advance();
    if (Peek(Tok::kName)) op.name = Name();
    op.variable_definitions = VarDefs();
    op.directives = Directives(false);
    op.selection_set = SelSet();
    return op;
  }

  // The defaults and directives of variables are parsed as constants, so $a: Int = $b fails at the
  // second dollar sign.
  std::vector<VariableDefinition> VarDefs() {
    std::vector<VariableDefinition> out;
    if (!Skip(Tok::kLParen)) return out;
    do {
      VariableDefinition v;
      v.pos = tok_.pos;
      Expect(Tok::kDollar);
      v.variable = Name();
      Expect(Tok::kColon);
      v.type = TypeRef();
      if (Skip(Tok::kEquals)) v.default_value = ParseValue(true);
      v.directives = Directives(true);
      out.push_back(std::move(v));
    } while (!Skip(Tok::kRParen));
    return out;
  }

  FragmentDefinition Fragment() {
    FragmentDefinition f;
    f.pos = tok_.pos;
    Advance();
    // A fragment named "on" could not be spread, since Select reads "... on" as the start of a
    // type condition.
    if (PeekKeyword("on")) Unexpected();
    f.name = Name();
    ExpectKeyword("on");
    f.type_condition = Name();
    f.directives = Directives(false);
    f.selection_set = SelSet();
    return f;
  }

  SelectionSet SelSet() {
    Nest n(*this);
    SelectionSet out;
    Expect(Tok::kLBrace);
    do {
      out.push_back(Select());
    } while (!Skip(Tok::kRBrace));
    return out;
  }

  Selection Select() {
    Selection s;
    s.pos = tok_.pos;
    // The token after the spread decides: "on" gives an inline fragment with a type, another name
    // gives a fragment spread, and anything else gives an inline fragment without a type, as in
    // ... @include(if: $x) { a }.
    if (Skip(Tok::kSpread)) {
      if (PeekKeyword("on")) {
        Advance();
        s.kind = Selection::Kind::kInlineFragment;
        s.type_condition = Name();
      } else if (Peek(Tok::kName)) {
        s.kind = Selection::Kind::kFragmentSpread;
        s.name = Name();
        s.directives = Directives(false);
        return s;
      } else {
        s.kind = Selection::Kind::kInlineFragment;
      }
      s.directives = Directives(false);
      s.selection_set = SelSet();
      return s;
    }
    s.kind = Selection::Kind::kField;
    // Whether the first name is an alias shows only at the next token: "a: b" gives alias a and
    // name b, plain "b" fills both with b.
    s.alias = Name();
    if (Skip(Tok::kColon)) {
      s.name = Name();
    } else {
      s.name = s.alias;
    }
    s.arguments = Arguments(false);
    s.directives = Directives(false);
    // Whether a field needs a selection set depends on its type, which the parser does not know,
    // so both forms are accepted.
    if (Peek(Tok::kLBrace)) s.selection_set = SelSet();
    return s;
  }

  std::vector<Argument> Arguments(bool is_const) {
    std::vector<Argument> out;
    if (!Skip(Tok::kLParen)) return out;
    do {
      Argument a;
      a.pos = tok_.pos;
      a.name = Name();
      Expect(Tok::kColon);
      a.value = ParseValue(is_const);
      out.push_back(std::move(a));
    } while (!Skip(Tok::kRParen));
    return out;
  }

  std::vector<Directive> Directives(bool is_const) {
    std::vector<Directive> out;
    while (Peek(Tok::kAt)) {
      Directive d;
      d.pos = tok_.pos;
      Advance();
      d.name = Name();
      d.arguments = Arguments(is_const);
      out.push_back(std::move(d));
    }
    return out;
  }

  // For [Int!]! the inner call reads Int and takes the first "!", then the outer one takes "]" and
  // the last "!". Each "!" thus lands on the type it follows.
  Type TypeRef() {
    Nest n(*this);
    Type t;
    t.pos = tok_.pos;
    if (Skip(Tok::kLBracket)) {
      t.elem = std::make_shared<Type>(TypeRef());
      Expect(Tok::kRBracket);
    } else {
      t.named_type = Name();
    }
    t.non_null = Skip(Tok::kBang);
    return t;
  }

  // Single-token values break out of the switch and share the ending that stores `raw`; variables,
  // lists and objects consume their own tokens and return early.
  std::shared_ptr<Value> ParseValue(bool is_const) {
    Nest n(*this);
    auto v = std::make_shared<Value>();
    v->pos = tok_.pos;
    switch (tok_.kind) {
      case Tok::kDollar:
        if (is_const) Unexpected();
        Advance();
        v->kind = ValueKind::kVariable;
        v->raw = Name();
        return v;
      case Tok::kInt:
        v->kind = ValueKind::kInt;
        break;
      case Tok::kFloat:
        v->kind = ValueKind::kFloat;
        break;
      case Tok::kString:
        v->kind = ValueKind::kString;
        break;
      case Tok::kBlockString:
        v->kind = ValueKind::kBlockString;
        break;
      case Tok::kName:
        // To the lexer these are plain names, so they must be told apart here; any other name is
        // an enum value.
        if (tok_.value == "true" || tok_.value == "false") {
          v->kind = ValueKind::kBoolean;
        } else if (tok_.value == "null") {
          v->kind = ValueKind::kNull;
        } else {
          v->kind = ValueKind::kEnum;
        }
        break;
      case Tok::kLBracket:
        Advance();
        v->kind = ValueKind::kList;
        // Empty lists and objects are valid, hence the while loop. At the end of input the nested
        // ParseValue throws, so an unclosed list cannot loop forever.
        while (!Skip(Tok::kRBracket)) {
          ChildValue c;
          c.pos = tok_.pos;
          c.value = ParseValue(is_const);
          v->children.push_back(std::move(c));
        }
        return v;
      case Tok::kLBrace:
        Advance();
        v->kind = ValueKind::kObject;
        while (!Skip(Tok::kRBrace)) {
          ChildValue c;
          c.pos = tok_.pos;
          c.name = Name();
          Expect(Tok::kColon);
          c.value = ParseValue(is_const);
          v->children.push_back(std::move(c));
        }
        return v;
      default:
        Unexpected();
    }
    // Moving the text out is fine because Advance overwrites tok_ at once.
    v->raw = std::move(tok_.value);
    Advance();
    return v;
  }

  SchemaDefinition SchemaDef(std::string desc, bool extension = false) {
    SchemaDefinition s;
    s.pos = tok_.pos;
    s.description = std::move(desc);
    Advance();
    s.directives = Directives(true);
    // An extension may leave out the braces if it brings directives, so "extend schema @a" passes
    // and "extend schema" alone fails. A full definition needs the braces.
    if (extension && !Peek(Tok::kLBrace)) {
      if (s.directives.empty()) Unexpected();
      return s;
    }
    Expect(Tok::kLBrace);
    do {
      OperationTypeDefinition o;
      o.pos = tok_.pos;
      o.operation = Name();
      // Limits the names to three, so the keys of the root table in the schema are known words.
      if (o.operation != "query" && o.operation != "mutation" && o.operation != "subscription") {
        Fail(o.pos, "Unexpected Name \"" + o.operation + "\"");
      }
      Expect(Tok::kColon);
      o.type = Name();
      s.operation_types.push_back(std::move(o));
    } while (!Skip(Tok::kRBrace));
    return s;
  }

  DirectiveDefinition DirectiveDef(std::string desc) {
    DirectiveDefinition d;
    d.pos = tok_.pos;
    d.description = std::move(desc);
    Advance();
    Expect(Tok::kAt);
    d.name = Name();
    d.arguments = ArgDefs();
    if (PeekKeyword("repeatable")) {
      d.is_repeatable = true;
      Advance();
    }
    ExpectKeyword("on");
    // A pipe may also lead the list, as in "on | FIELD | OBJECT"; the loop below then sees the
    // pipes between names.
    Skip(Tok::kPipe);
    // Exact, case-sensitive spellings. CheckDirectives later compares the stored locations with
    // its own strings, so both must stay the same.
    static const char* kLocations[] = {"QUERY",
                                       "MUTATION",
                                       "SUBSCRIPTION",
                                       "FIELD",
                                       "FRAGMENT_DEFINITION",
                                       "FRAGMENT_SPREAD",
                                       "INLINE_FRAGMENT",
                                       "VARIABLE_DEFINITION",
                                       "SCHEMA",
                                       "SCALAR",
                                       "OBJECT",
                                       "FIELD_DEFINITION",
                                       "ARGUMENT_DEFINITION",
                                       "INTERFACE",
                                       "UNION",
                                       "ENUM",
                                       "ENUM_VALUE",
                                       "INPUT_OBJECT",
                                       "INPUT_FIELD_DEFINITION"};
    do {
      // Saved before Name moves on, so that an unknown location is reported at its own place.
      Position p = tok_.pos;
      std::string loc = Name();
      bool known = false;
      for (const char* k : kLocations) known = known || loc == k;
      if (!known) Fail(p, "Unexpected Name \"" + loc + "\"");
      d.locations.push_back(std::move(loc));
    } while (Skip(Tok::kPipe));
    return d;
  }

  std::vector<ArgumentDefinition> ArgDefs() {
    std::vector<ArgumentDefinition> out;
    if (!Skip(Tok::kLParen)) return out;
    do {
      out.push_back(InputValueDef());
    } while (!Skip(Tok::kRParen));
    return out;
  }

  // Serves arguments and the fields of input objects alike. The position is taken before the
  // description, so it points at the description when there is one.
  ArgumentDefinition InputValueDef() {
    ArgumentDefinition a;
    a.pos = tok_.pos;
    a.description = Description();
    a.name = Name();
    Expect(Tok::kColon);
    a.type = TypeRef();
    if (Skip(Tok::kEquals)) a.default_value = ParseValue(true);
    a.directives = Directives(true);
    return a;
  }

  // The body is optional for every kind: "type A" parses with no fields, which may still come from
  // an extension. CheckDefinition rejects what is empty after merging.
  Definition TypeDef(std::string desc, bool extension) {
    Definition d;
    d.pos = tok_.pos;
    d.description = std::move(desc);
    if (!Peek(Tok::kName)) Unexpected();
    std::string kw = tok_.value;
    if (kw == "scalar") {
      d.kind = DefinitionKind::kScalar;
    } else if (kw == "type") {
      d.kind = DefinitionKind::kObject;
    } else if (kw == "interface") {
      d.kind = DefinitionKind::kInterface;
    } else if (kw == "union") {
      d.kind = DefinitionKind::kUnion;
    } else if (kw == "enum") {
      d.kind = DefinitionKind::kEnum;
    } else if (kw == "input") {
      d.kind = DefinitionKind::kInputObject;
    } else {
      Unexpected();
    }
    Advance();
    d.name = Name();
    if (d.kind == DefinitionKind::kObject || d.kind == DefinitionKind::kInterface) {
      if (PeekKeyword("implements")) {
        Advance();
        // A leading ampersand is optional, but the names must be separated by one: "implements A &
        // B".
        Skip(Tok::kAmp);
        do {
          d.interfaces.push_back(Name());
        } while (Skip(Tok::kAmp));
      }
    }
    d.directives = Directives(true);
    switch (d.kind) {
      case DefinitionKind::kObject:
      case DefinitionKind::kInterface:
        if (Skip(Tok::kLBrace)) {
          do {
            FieldDefinition f;
            f.pos = tok_.pos;
            f.description = Description();
            f.name = Name();
            f.arguments = ArgDefs();
            Expect(Tok::kColon);
            f.type = TypeRef();
            f.directives = Directives(true);
            d.fields.push_back(std::move(f));
          } while (!Skip(Tok::kRBrace));
        }
        break;
      case DefinitionKind::kInputObject:
        if (Skip(Tok::kLBrace)) {
          do {
            // Input fields share the argument grammar and are then moved into FieldDefinition, so
            // Definition::Field and the schema checks treat all fields alike. Their `arguments`
            // stay empty.
            ArgumentDefinition a = InputValueDef();
            FieldDefinition f;
            f.pos = a.pos;
            f.description = std::move(a.description);
            f.name = std::move(a.name);
            f.type = std::move(a.type);
            f.default_value = std::move(a.default_value);
            f.directives = std::move(a.directives);
            d.fields.push_back(std::move(f));
          } while (!Skip(Tok::kRBrace));
        }
        break;
      case DefinitionKind::kUnion:
        if (Skip(Tok::kEquals)) {
          Skip(Tok::kPipe);
          do {
            d.types.push_back(Name());
          } while (Skip(Tok::kPipe));
        }
        break;
      case DefinitionKind::kEnum:
        if (Skip(Tok::kLBrace)) {
          do {
            EnumValueDefinition e;
            e.pos = tok_.pos;
            e.description = Description();
            // ParseValue reads these three words as booleans or null, so an enum value with such a
            // name could never be written in a query.
            if (PeekKeyword("true") || PeekKeyword("false") || PeekKeyword("null")) Unexpected();
            e.name = Name();
            e.directives = Directives(true);
            d.enum_values.push_back(std::move(e));
          } while (!Skip(Tok::kRBrace));
        }
        break;
      case DefinitionKind::kScalar:
        break;
    }
    (void)extension;
    return d;
  }

  Lexer lex_;
  Token tok_;
  // Changed by Nest alone and back at 0 after each complete top-level definition.
  int depth_ = 0;
};

}  // namespace

QueryParse ParseQuery(std::string_view src) {
  QueryParse out;
  try {
    Parser p(src);
    // `doc` is assigned only after the whole text has parsed, so a result carries a document or an
    // error, not both. Other exceptions, such as running out of memory, pass through.
    out.doc = p.Query();
  } catch (SyntaxError& e) {
    out.err = std::move(e.err);
  }
  return out;
}

// Tokens copy their text into strings, so the document does not depend on `src` after the return.
SchemaParse ParseSchema(std::string_view src) {
  SchemaParse out;
  try {
    Parser p(src);
    out.doc = p.SchemaDoc();
  } catch (SyntaxError& e) {
    out.err = std::move(e.err);
  }
  return out;
}

}  // namespace pexo::graphql
