// Encodings: JSON (exact numbers, HTML-safe sorted writer, optional indentation), YAML, standard and
// URL-safe base64, hexadecimal and URL query text. Decoded results are strings of exactly the decoded
// bytes, whether or not they are valid UTF-8.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/ast/convert.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::topdown::builtins {
namespace {

ostrel::Error Err(std::string text) { return ostrel::Error(std::move(text)); }

TermPtr Str(std::string s) { return ast::InternedTerm(std::string_view(s)); }

// JSON.

ostrel::Result<std::string> Marshal(const ast::Value& v) {
  // The value is first turned into native data and then written as text. A failure in either step
  // goes back to the caller, and both marshal builtins share this path.
  OSTREL_ASSIGN_OR_RETURN(util::Native n, ast::JSON(v));
  return util::MarshalJSON(n);
}

// The indented form of compact JSON text: one element or member per line, each line starting with
// the prefix and the indent once per level; empty arrays and objects stay "[]" and "{}".
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  // Works in one pass over well-formed compact JSON. The first line gets its prefix here, the
  // later ones from `newline`. With a tab as indent, {"a":[1,2]} becomes six lines: the opening
  // brace, "a" with its bracket at one tab, 1 and 2 at two tabs, the closing bracket at one tab
  // and the closing brace at none.
  std::string out(prefix);
  int depth = 0;
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < d; ++i) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    // Strings are copied whole, so that brackets, commas and colons inside them are not taken for
    // structure.
    if (c == '"') {
      // Finds the closing quote. A backslash skips the character after it, so in "a\"b" the
      // escaped quote at offset 3 is passed over and the scan stops at offset 5.
      size_t j = i + 1;
      while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
      out.append(compact.substr(i, j - i + 1));
      // Leaves i on the closing quote, and the loop's own increment then steps past it.
      i = j;
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        out += c;
        // An empty pair is written at once and its closer consumed, so the depth stays unchanged
        // and no line break comes between the two.
        if (i + 1 < compact.size() && (compact[i + 1] == ']' || compact[i + 1] == '}')) {
          out += compact[++i];
        } else {
          // The depth goes up before the line break, so the first element is already one level in.
          newline(++depth);
        }
        break;
      case ']':
      case '}':
        // The depth goes down first, which puts the closer at the level of the line that opened
        // it.
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The builtins here share one shape: a bad operand or failed conversion returns an error status,
// and a result is handed to `iter`, whose status becomes the builtin's own. Operands are indexed
// from 0 but numbered from 1 in error texts.
Status JSONMarshal(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string s, Marshal(*ops[0]->get()));
  return iter(Str(std::move(s)));
}

Status JSONMarshalWithOptions(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  // The value is marshalled before the options are looked at, so if both are bad, the error about
  // the value is the one reported.
  OSTREL_ASSIGN_OR_RETURN(std::string s, Marshal(*ops[0]->get()));
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* opts, ObjectOperand(*ops[1]->get(), 2));
  std::string indent = "\t", prefix;
  // Set once "prefix" or "indent" is given: naming either one asks for indented output without
  // "pretty".
  bool implicit = false;
  // Kept optional so that an absent "pretty" can be told from an explicit false.
  std::optional<bool> pretty;
  std::vector<TermPtr> keys = opts->Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const TermPtr& k = keys[i];
    const auto* ks = k->get()->As<ast::StringValue>();
    if (ks == nullptr) {
      // The inner message, with the position of the key among the object's keys, is embedded in
      // the text of an error about operand 2.
      return Fail(NewOperandErr(2, ostrel::Format("failed to stringify key %s at index %d: %s", k->String(), i,
                                                  NewOperandTypeErr(int(i), *k->get(), {"string"}).message())));
    }
    TermPtr v = opts->Get(*k);
    std::string_view name = ks->text();
    if (name == "prefix" || name == "indent") {
      const auto* vs = v->get()->As<ast::StringValue>();
      if (vs == nullptr) {
        return Fail(NewOperandErr(2, ostrel::Format("key %s failed cast to string: %s", name,
                                                    NewOperandTypeErr(int(i), *v->get(), {"string"}).message())));
      }
      (name == "prefix" ? prefix : indent) = std::string(vs->text());
      implicit = true;
    } else if (name == "pretty") {
      const auto* b = v->get()->As<ast::Boolean>();
      if (b == nullptr) return Fail(NewOperandErr(2, ostrel::Format("key %s failed cast to bool", name)));
      pretty = b->value();
    } else {
      // Unknown keys are refused rather than ignored, so a misspelt option does not pass
      // unnoticed.
      return Fail(NewOperandErr(2, ostrel::Format("object contained unknown key %s", name)));
    }
  }
  // An explicit "pretty" wins over the implied one: {"indent": " "} indents, {"indent": " ",
  // "pretty": false} stays compact, and an empty options object stays compact too.
  if (!pretty.value_or(implicit)) return iter(Str(std::move(s)));
  return iter(Str(Indent(s, prefix, indent)));
}

// The way back from Marshal: text to native data, then to a value, then to a term. The first step
// that fails ends the chain with its error.
ostrel::Result<TermPtr> Unmarshal(std::string_view text) {
  util::Native n;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &n));
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
  return ast::NewTerm(std::move(v));
}

Status JSONUnmarshal(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(TermPtr t, Unmarshal(s));
  return iter(t);
}

// The text is checked at any depth, without building its value: a valid text nested deeper than
// json.unmarshal reads is valid all the same.
Status JSONIsValid(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  // An operand that is not a string leaves this null and gives false, where json.unmarshal would
  // return an error.
  const auto* s = ops[0]->get()->As<ast::StringValue>();
  return iter(ast::InternedTerm(s != nullptr && util::CheckJSON(s->text()).has_value()));
}

// Base64.

using ostrel::Base64Alphabet;

// RFC 4648 decoding with padding required; CR and LF are skipped anywhere; the unused low bits of
// the last character need not be zero. Errors name the offset of the first bad byte.
ostrel::Result<std::string> Decode64(std::string_view in, Base64Alphabet alphabet) {
  std::string out;
  // Filled in by the decoder when it fails. Whatever had been decoded up to that point is dropped.
  size_t bad = 0;
  if (!ostrel::DecodeBase64Lines(in, &out, alphabet, &bad)) {
    return ostrel::Unexpected(Err("illegal base64 data at input byte " + std::to_string(bad)));
  }
  return out;
}

Status B64Encode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  return iter(Str(ostrel::EncodeBase64(s, Base64Alphabet::kStandard, true)));
}

Status B64Decode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string out, Decode64(s, Base64Alphabet::kStandard));
  return iter(Str(std::move(out)));
}

// Runs the same decoder as base64.decode and throws the bytes away, so the two agree on what is
// valid. A non-string gives false, not an error.
Status B64IsValid(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const auto* s = ops[0]->get()->As<ast::StringValue>();
  return iter(ast::InternedTerm(s != nullptr && Decode64(s->text(), Base64Alphabet::kStandard).has_value()));
}

Status B64URLEncode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  return iter(Str(ostrel::EncodeBase64(s, Base64Alphabet::kURL, true)));
}

// The last argument turns padding off. base64url.decode can still read the result, because it
// restores the padding itself.
Status B64URLEncodeNoPad(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  return iter(Str(ostrel::EncodeBase64(s, Base64Alphabet::kURL, false)));
}

Status B64URLDecode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  // A copy is needed because padding may be appended, which a view does not allow.
  std::string text(s);
  // Text that already ends in '=' is taken as padded and goes to the decoder unchanged.
  if (text.empty() || text.back() != '=') {
    // Restores the padding from the length: "YQ" has two characters and becomes "YQ==", which
    // decodes to "a", while "YWI" becomes "YWI=" for "ab". A remainder of 1 is refused, as one
    // character carries 6 bits and cannot make up a byte. A remainder of 0, including empty text,
    // needs nothing.
    switch (text.size() % 4) {
      case 1:
        return Fail(Err("illegal base64url string: " + text));
      case 2:
        text += "==";
        break;
      case 3:
        text += "=";
        break;
    }
  }
  OSTREL_ASSIGN_OR_RETURN(std::string out, Decode64(text, Base64Alphabet::kURL));
  return iter(Str(std::move(out)));
}

// URL query text.

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // std::isalnum is undefined for negative values, which a plain char may hold for bytes from
    // 0x80 up.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      // A space becomes '+', so a literal '+' has to take the escaped branch below. "a b+" gives
      // "a+b%2B", which QueryUnescape turns back into the same text.
      out += '+';
    } else {
      out += '%';
      // Escaping goes byte by byte, so a character of several UTF-8 bytes yields one escape for
      // each of them.
      ostrel::AppendHexByte(out, c, /*upper=*/true);
    }
  }
  return out;
}

using ostrel::HexDigitValue;

ostrel::Result<std::string> QueryUnescape(std::string_view s) {
  // A single pass, so decoded bytes are not looked at again: "%2541" gives the text "%41" and not
  // "A".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign. For "%4" the index i + 2 equals the size and the
      // escape is refused; "%41" passes. The bounds test has to stay first, as it guards the two
      // reads after it.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        // substr clips at the end of the text, so a cut-off escape is quoted as far as it goes.
        std::string esc(s.substr(i, 3));
        return ostrel::Unexpected(Err("invalid URL escape " + ostrel::Quote(esc)));
      }
      // The first digit supplies the high four bits: for "%41", 4 << 4 | 1 is 0x41, the letter A.
      out += char(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Status URLQueryEncode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  return iter(Str(QueryEscape(s)));
}

Status URLQueryDecode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string out, QueryUnescape(s));
  return iter(Str(std::move(out)));
}

Status URLQueryEncodeObject(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  // After this conversion, array and set values are both expected as lists, which is why the loop
  // below has no case for sets.
  OSTREL_ASSIGN_OR_RETURN(util::Native n, ast::JSON(*ops[0]->get()));
  const util::NativeMap* m = n.map();
  if (m == nullptr) return Fail(NewOperandTypeErr(1, *ops[0]->get(), {"object"}));
  auto valuesErr = [] { return Fail(NewOperandErr(1, "values must be string, array[string], or set[string]")); };
  std::string out;
  // Sorted keys make the text the same for equal objects. {"b": "x y", "a": ["1", "2"]} gives
  // "a=1&a=2&b=x+y".
  for (std::string_view key : m->SortedKeys()) {
    const util::Native& v = *m->Find(key);
    // These views point into `n`, which outlives the loop. An empty list leaves this empty, so its
    // key does not appear in the output at all.
    std::vector<std::string_view> vals;
    if (v.is_string()) {
      vals.push_back(v.text());
    } else if (const util::NativeList* l = v.list()) {
      for (const util::Native& e : *l) {
        if (!e.is_string()) return valuesErr();
        vals.push_back(e.text());
      }
    } else if (v.is_list()) {
      // a null list: no values
    } else {
      return valuesErr();
    }
    for (std::string_view s : vals) {
      // Testing the output for emptiness is enough to place separators, since even an empty key
      // with an empty value has written "=".
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(s);
    }
  }
  return iter(Str(std::move(out)));
}

constexpr size_t kMaxQueryParams = 10000;

Status URLQueryDecodeObject(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  // Counts the pieces before any of them is split or stored. Empty pieces count too: 9999
  // ampersands are accepted, 10000 are not.
  if (size_t(std::count(s.begin(), s.end(), '&')) + 1 > kMaxQueryParams) {
    return Fail(Err("number of URL query parameters exceeded limit"));
  }
  std::vector<std::string> keys;
  // Groups the values by decoded key, with each list in the order of the text: "a=1&b=2&a=3" gives
  // {"a": ["1", "3"], "b": ["2"]}.
  std::map<std::string, std::vector<TermPtr>> values;
  // Only the first error is kept. Later pieces are still read, but the call fails once the loop is
  // done.
  std::optional<ostrel::Error> first;
  size_t start = 0;
  // The last piece sets `start` to one past the size, which ends the loop. Empty text gives one
  // empty piece, which is skipped, and so an empty object.
  while (start <= s.size()) {
    size_t end = s.find('&', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = s.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Tested before unescaping, so a semicolon written as "%3B" is accepted as data.
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = Err("invalid semicolon separator in query");
      continue;
    }
    // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c". Without any '=' the
    // whole piece is the key and the value is empty.
    size_t eq = piece.find('=');
    auto k = QueryUnescape(piece.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!k || !v) {
      if (!first) first = !k ? k.error() : v.error();
      continue;
    }
    // For a key seen before, this finds the existing list and leaves it alone, so the value is
    // appended to it.
    auto [it, fresh] = values.try_emplace(*k);
    it->second.push_back(Str(std::move(*v)));
  }
  if (first) return Fail(*first);
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(values.size());
  for (auto& [k, vs] : values) out->Insert(Str(k), ast::ArrayTerm(ast::TermList(ast::TermSpan(vs.data(), vs.size()))));
  return iter(ast::NewTerm(out));
}

// YAML.

// The number of a JSON number text as YAML writes it: integers that fit 64 bits in decimal, others as
// the shortest double that reads back.
std::string YAMLNumber(const std::string& text) {
  // The whole text must be consumed, not just a leading part: for "1.5" the parse succeeds but
  // stops at the dot, and the text goes on to the double case.
  int64_t i;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size()) return text;
  // The unsigned attempt catches integers above the signed range, up to 18446744073709551615,
  // which would lose digits as a double.
  uint64_t u;
  auto [p2, ec2] = std::from_chars(text.data(), text.data() + text.size(), u);
  if (ec2 == std::errc() && p2 == text.data() + text.size()) return text;
  double d = std::strtod(text.c_str(), nullptr);
  // strtod returns an infinity when the text is out of range, as for 1e400, and YAML has its own
  // spelling for that.
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // Whole numbers below 1e21 are written without fraction or exponent: 1.0 becomes "1" and 1e3
  // becomes "1000". The limit keeps them to 21 digits and a sign, well within the buffer.
  if (d == std::floor(d) && std::fabs(d) < 1e21) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    return s;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

constexpr int kMaxYAMLDepth = 1000;

ostrel::Status EmitYAML(YAML::Emitter& e, const util::Native& n, int depth) {
  // The root is at depth 0, so 1000 levels below it are still written. The check comes before any
  // recursion and so limits the use of the stack.
  if (depth > kMaxYAMLDepth) return ostrel::Unexpected(NewBoundErr("value nested too deeply"));
  switch (n.kind()) {
    case util::Native::Kind::kNull:
      e << YAML::Null;
      break;
    case util::Native::Kind::kBool:
      e << n.bool_value();
      break;
    case util::Native::Kind::kNumber:
      e << YAMLNumber(n.text());
      break;
    case util::Native::Kind::kString: {
      // A string that a reader would take for another kind (1, true, null, a date) is quoted.
      util::Native back;
      // The string is read back with the same reader that yaml.unmarshal uses and stays unquoted
      // if the same string returns. "1" comes back as a number and "a: b" as a map, so both are
      // quoted, as is text that the reader rejects.
      bool plain = util::Unmarshal(n.text(), &back) && back.is_string() && back.text() == n.text();
      // The manipulator applies to the next item written, so it has to come directly before the
      // text.
      if (!plain) e << YAML::DoubleQuoted;
      e << n.text();
      break;
    }
    case util::Native::Kind::kList: {
      e << YAML::BeginSeq;
      // A null list skips the loop but still gets its begin and end, so it is written as an empty
      // sequence and not as null.
      if (const util::NativeList* l = n.list()) {
        for (const util::Native& x : *l) OSTREL_RETURN_IF_ERROR(EmitYAML(e, x, depth + 1));
      }
      e << YAML::EndSeq;
      break;
    }
    case util::Native::Kind::kMap: {
      e << YAML::BeginMap;
      if (const util::NativeMap* m = n.map()) {
        // Keys are emitted in sorted order, so equal maps give equal text.
        for (std::string_view k : m->SortedKeys()) {
          e << YAML::Key << std::string(k) << YAML::Value;
          OSTREL_RETURN_IF_ERROR(EmitYAML(e, *m->Find(k), depth + 1));
        }
      }
      e << YAML::EndMap;
      break;
    }
    default:
      return ostrel::Unexpected(Err("error marshaling into JSON: unsupported value"));
  }
  return ostrel::OkStatus();
}

Status YAMLMarshal(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(util::Native n, ast::JSON(*ops[0]->get()));
  // The JSON text itself is not used. This pass refuses values that JSON cannot express before any
  // YAML is written, and gives them the JSON error text.
  auto checked = util::MarshalJSON(n);
  if (!checked) return Fail(ostrel::Errorf("error marshaling into JSON: %w", checked.error()));
  YAML::Emitter e;
  e.SetIndent(2);
  OSTREL_RETURN_IF_ERROR(EmitYAML(e, n, 0));
  // yaml-cpp records a misuse in the emitter's state instead of throwing, so one check after the
  // whole tree covers all the writes.
  if (!e.good()) return Fail(Err("error marshaling into YAML: " + e.GetLastError()));
  // Copied into a string because the buffer belongs to the emitter.
  std::string out = e.c_str();
  out += '\n';
  return iter(Str(std::move(out)));
}

// Same steps as Unmarshal but with the YAML reader. EmitYAML relies on this reader to decide which
// strings need quotes, so changing the reader in one place alone could make strings come back as
// another kind.
ostrel::Result<TermPtr> ReadYAML(std::string_view text) {
  util::Native n;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(text, &n));
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
  return ast::NewTerm(std::move(v));
}

Status YAMLUnmarshal(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(TermPtr t, ReadYAML(s));
  return iter(t);
}

// As yaml.unmarshal, a text past the reader's bounds ends the evaluation.
Status YAMLIsValid(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const auto* s = ops[0]->get()->As<ast::StringValue>();
  if (s == nullptr) return iter(ast::InternedTerm(false));
  ostrel::Result<TermPtr> t = ReadYAML(s->text());
  // Running into a bound does not show that the text is invalid, so it is reported as an error and
  // not as false. Other read errors do mean false.
  if (!t && AsBoundErr(t.error()) != nullptr) return Fail(t.error());
  return iter(ast::InternedTerm(t.has_value()));
}

// Hexadecimal.

Status HexEncode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  return iter(Str(ostrel::HexString(s)));
}

Status HexDecode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  std::string out;
  out.reserve(s.size() / 2);
  // Takes full pairs only. The last character of odd-length text is left for the check after the
  // loop.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    // Both digits are checked in order before the pair is combined, so the error names the first
    // bad byte.
    for (size_t j = i; j < i + 2; ++j) {
      if (HexDigitValue(s[j]) < 0)
        return Fail(Err(ostrel::Format("encoding/hex: invalid byte: %s", ostrel::Quote(s.substr(j, 1)))));
    }
    out += char(HexDigitValue(s[i]) << 4 | HexDigitValue(s[i + 1]));
  }
  // A bad last character is reported ahead of the odd length: "41g" fails on the byte g, "414" on
  // its length. In both cases the bytes decoded so far are dropped.
  if (s.size() % 2 == 1) {
    if (HexDigitValue(s.back()) < 0) {
      return Fail(Err(ostrel::Format("encoding/hex: invalid byte: %s", ostrel::Quote(s.substr(s.size() - 1)))));
    }
    return Fail(Err("encoding/hex: odd length hex string"));
  }
  return iter(Str(std::move(out)));
}

}  // namespace

// B64URLDecode and JSONUnmarshal have internal linkage, so this wrapper and the next one are how
// code outside the file calls them directly, with the same behaviour as the registered builtins.
ostrel::Status CallBase64URLDecode(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  return B64URLDecode(bctx, ops, iter);
}
ostrel::Status CallJSONUnmarshal(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  return JSONUnmarshal(bctx, ops, iter);
}

// None of the builtins above is registered until this runs. Each name must go with its own
// variant, as the handlers share one signature and the compiler would accept a mix-up.
void RegisterEncodingBuiltins() {
  RegisterBuiltinFunc("json.marshal", JSONMarshal);
  RegisterBuiltinFunc("json.marshal_with_options", JSONMarshalWithOptions);
  RegisterBuiltinFunc("json.unmarshal", JSONUnmarshal);
  RegisterBuiltinFunc("json.is_valid", JSONIsValid);
  RegisterBuiltinFunc("base64.encode", B64Encode);
  RegisterBuiltinFunc("base64.decode", B64Decode);
  RegisterBuiltinFunc("base64.is_valid", B64IsValid);
  RegisterBuiltinFunc("base64url.encode", B64URLEncode);
  RegisterBuiltinFunc("base64url.encode_no_pad", B64URLEncodeNoPad);
  RegisterBuiltinFunc("base64url.decode", B64URLDecode);
  RegisterBuiltinFunc("urlquery.decode", URLQueryDecode);
  RegisterBuiltinFunc("urlquery.encode", URLQueryEncode);
  RegisterBuiltinFunc("urlquery.encode_object", URLQueryEncodeObject);
  RegisterBuiltinFunc("urlquery.decode_object", URLQueryDecodeObject);
  RegisterBuiltinFunc("yaml.marshal", YAMLMarshal);
  RegisterBuiltinFunc("yaml.unmarshal", YAMLUnmarshal);
  RegisterBuiltinFunc("yaml.is_valid", YAMLIsValid);
  RegisterBuiltinFunc("hex.encode", HexEncode);
  RegisterBuiltinFunc("hex.decode", HexDecode);
}

}  // namespace pexo::topdown::builtins
