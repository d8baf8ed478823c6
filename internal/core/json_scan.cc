/*
 * Checks JSON text in one forward pass without building values, and reports where a value ends or
 * what is wrong at which offset. ScanJSONValue tracks the open containers and what may come next,
 * and hands strings and numbers to their own scanners, which return the offset past what they
 * read. CheckJSONDocument adds the rule that nothing but white space may follow the value.
 */
#include "internal/core/json_scan.h"

#include <cstdint>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "internal/core/utf8.h"

namespace ostrel {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// The character as an error message quotes it.
std::string Quoted(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return c == '\'' ? std::string("'\\''") : std::string("'") + c + "'";
  return Format("'\\x%02x'", static_cast<int>(u));
}

// Running off the end is tested first, so callers may pass an offset equal to the size, and s[i]
// is read only when it exists.
Error BadChar(std::string_view s, size_t i, std::string_view looking) {
  if (i >= s.size()) return Error("unexpected end of JSON input");
  return Errorf("invalid character %s %s at offset %d", Quoted(s[i]), looking, static_cast<int64_t>(i));
}

// The string whose opening quote is s[i]; the offset past its closing quote.
Result<size_t> ScanString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Raw control characters must be escaped within JSON strings, so a literal line break is an
    // error here.
    if (c < 0x20)
      return Unexpected(Errorf("invalid character %s in string at offset %d", Quoted(s[i]), static_cast<int64_t>(i)));
    if (c >= 0x80) {
      const size_t n = ValidUTF8Length(s, i);
      if (n == 0) return Unexpected(Errorf("invalid UTF-8 in string at offset %d", static_cast<int64_t>(i)));
      i += n;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash as the very last byte leaves the loop and is reported as an unexpected end, like
    // a missing closing quote.
    if (i + 1 >= s.size()) break;
    const char e = s[i + 1];
    if (UnescapeJSONChar(e) >= 0) {
      i += 2;
      continue;
    }
    if (e != 'u')
      return Unexpected(Errorf("invalid escape %s in string at offset %d", Quoted(e), static_cast<int64_t>(i)));
    // The check above guarantees that i + 2 is at most the size, so substr cannot throw; the
    // remainder may be empty.
    const UEscape u = ReadUEscape(s.substr(i + 2));
    if (u.rune < 0) return Unexpected(Errorf("invalid \\u escape in string at offset %d", static_cast<int64_t>(i)));
    if (u.lone_surrogate) {
      return Unexpected(Errorf("lone surrogate \\u%04x in string at offset %d", u.rune, static_cast<int64_t>(i)));
    }
    // Steps over the backslash and the 'u', then over what ReadUEscape consumed.
    i += 2 + u.len;
  }
  return Unexpected(Error("unexpected end of JSON input"));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number that starts at s[i]; the offset past it.
Result<size_t> ScanNumber(std::string_view s, size_t i) {
  // The caller has already seen a minus sign or a digit at s[i], so reading it needs no bounds
  // check.
  if (s[i] == '-') ++i;
  if (i >= s.size()) return Unexpected(Error("unexpected end of JSON input"));
  // Nothing but a fraction or an exponent may follow a leading zero. For "01" the scan ends after
  // the 0, and the caller then rejects the 1 as a stray character.
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return Unexpected(BadChar(s, i, "in numeric literal"));
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return Unexpected(BadChar(s, i, "after decimal point in numeric literal"));
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return Unexpected(BadChar(s, i, "in exponent of numeric literal"));
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

}  // namespace

// Uses an explicit stack instead of recursion, so deep nesting does not consume the call stack.
// For {"a":[1]} the open levels go from none to object, to object and array, and back to none,
// where the offset past the last brace is returned.
Result<size_t> ScanJSONValue(std::string_view s, size_t pos, int max_depth) {
  // One entry per open level: true for an object, false for an array.
  std::vector<bool> open;
  size_t i = SkipSpace(s, pos);
  // Within a container: whether a value (or, in an object, a key) is expected next.
  enum class Want { kValue, kValueOrClose, kKeyOrClose, kKey, kAfterValue } want = Want::kValue;
  for (;;) {
    // A finished top-level value ends where its last character does, before any white space.
    if (want == Want::kAfterValue && open.empty()) return i;
    i = SkipSpace(s, i);
    if (want == Want::kAfterValue) {
      if (i >= s.size()) return Unexpected(Error("unexpected end of JSON input"));
      const bool object = open.back();
      if (s[i] == ',') {
        ++i;
        // After a comma a closing bracket is no longer accepted, which is what rejects [1,]
        // although [] is fine.
        want = object ? Want::kKey : Want::kValue;
        continue;
      }
      if (s[i] == (object ? '}' : ']')) {
        ++i;
        // The state stays at kAfterValue, because the container just closed is itself a finished
        // value of the level around it.
        open.pop_back();
        continue;
      }
      return Unexpected(BadChar(s, i, object ? "after object key:value pair" : "after array element"));
    }
    if (i >= s.size()) return Unexpected(Error("unexpected end of JSON input"));
    if (want == Want::kKey || want == Want::kKeyOrClose) {
      if (want == Want::kKeyOrClose && s[i] == '}') {
        ++i;
        open.pop_back();
        want = Want::kAfterValue;
        continue;
      }
      if (s[i] != '"') return Unexpected(BadChar(s, i, "looking for beginning of object key string"));
      OSTREL_ASSIGN_OR_RETURN(i, ScanString(s, i));
      i = SkipSpace(s, i);
      if (i >= s.size()) return Unexpected(Error("unexpected end of JSON input"));
      if (s[i] != ':') return Unexpected(BadChar(s, i, "after object key"));
      ++i;
      want = Want::kValue;
      continue;
    }
    if (want == Want::kValueOrClose && s[i] == ']') {
      ++i;
      open.pop_back();
      want = Want::kAfterValue;
      continue;
    }
    const char c = s[i];
    if (c == '{' || c == '[') {
      // Tested before the push, so exactly max_depth levels are accepted; a limit of 0 admits
      // scalars only.
      if (static_cast<int>(open.size()) >= max_depth) {
        return Unexpected(Errorf("JSON nested deeper than %d levels at offset %d", max_depth, static_cast<int64_t>(i)));
      }
      open.push_back(c == '{');
      ++i;
      want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
      continue;
    }
    if (c == '"') {
      OSTREL_ASSIGN_OR_RETURN(i, ScanString(s, i));
    } else if (c == '-' || IsDigit(c)) {
      OSTREL_ASSIGN_OR_RETURN(i, ScanNumber(s, i));
    } else {
      bool matched = false;
      for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        // Only the prefix is compared: "truex" passes as true, and the x is then rejected by
        // whatever looks at the next character.
        if (s.substr(i, lit.size()) == lit) {
          i += lit.size();
          matched = true;
          break;
        }
      }
      if (!matched) {
        // A literal cut short by the end of the text is an unexpected end, not a bad character.
        for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
          // With "tru" at the end, 3 bytes remain against 4 and they match the start of "true", so
          // more input could have completed it.
          if (s.size() - i < lit.size() && lit.substr(0, s.size() - i) == s.substr(i)) {
            return Unexpected(Error("unexpected end of JSON input"));
          }
        }
        return Unexpected(BadChar(s, i, "looking for beginning of value"));
      }
    }
    want = Want::kAfterValue;
  }
}

Status CheckJSONDocument(std::string_view s, int max_depth) {
  OSTREL_ASSIGN_OR_RETURN(size_t end, ScanJSONValue(s, 0, max_depth));
  end = SkipSpace(s, end);
  if (end < s.size()) return Unexpected(BadChar(s, end, "after top-level value"));
  return OkStatus();
}

}  // namespace ostrel
