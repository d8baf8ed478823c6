#pragma once
// The engine's JSON reader and writer over Native values. The reader keeps every number as its exact
// decimal text, checks it against the JSON grammar and a magnitude bound (so that no later arithmetic
// expands an absurd exponent), requires valid UTF-8, rejects duplicate object keys and nesting deeper
// than kMaxNestingDepth, and never recurses beyond that bound. The writer is compact, writes map
// members in ascending key order, writes exact numbers from their text and escapes strings as
// AppendJSONString does. Everything here is reentrant and keeps no state between calls.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::util {

// The deepest nesting of lists and maps the reader accepts.
inline constexpr int kMaxNestingDepth = 1000;

// "EOF": the input holds no value at all (empty or only white space).
const ostrel::Error& ErrEOF();
// "unexpected EOF": the input ends inside a value.
const ostrel::Error& ErrUnexpectedEOF();

// A bound of the engine's own stopped a reader or a conversion (the nesting depth, alias expansion):
// the input is not known to be wrong, only too large for the engine. Whoever must tell a fault of the
// input from a limit of the engine tests for this kind (the policy evaluator ends the evaluation with
// it instead of treating the input as bad).
class LimitError final : public ostrel::ErrorRep {
 public:
  explicit LimitError(std::string text) : ErrorRep(std::move(text)) {}
};
// A new LimitError with the text.
ostrel::Error NewLimitError(std::string text);
// The first LimitError in err's chain, or nullptr.
const LimitError* AsLimitError(const ostrel::Error& err);

// The kind of the reader's syntax errors; offset() is the byte offset of the offending character.
class JSONSyntaxError final : public ostrel::ErrorRep {
 public:
  JSONSyntaxError(std::string text, size_t offset) : ErrorRep(std::move(text)), offset_(offset) {}
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

// Checks that `text` is one JSON number literal whose magnitude is within the engine's bounds: zero,
// or m × 2^e with 0.5 ≤ |m| < 1 and -100000 ≤ e ≤ 100000. Never expands the number.
[[nodiscard]] ostrel::Status ValidateJSONNumber(std::string_view text);

// Decodes the first JSON value of `data` into *out. White space may follow it; anything else fails,
// a second value with "error: invalid character '%s' after top-level value" (the placeholder is that
// token's text), stray characters with the syntax error for them; in both cases *out already holds
// the first value. Errors: ErrEOF for no value, ErrUnexpectedEOF for truncated input, JSONSyntaxError,
// LimitError for too deep nesting, and plain errors for a bad number, invalid UTF-8 or a duplicate key.
// A text nested deeper than kMaxNestingDepth fails with the error it would give without that bound
// when it has one, and with a LimitError only when it is one valid JSON value.
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view data, Native* out);

// Checks that `data` is what UnmarshalJSON reads, at any depth, without building the value: no
// error exactly when UnmarshalJSON would succeed or fail only for the depth; otherwise its error.
[[nodiscard]] ostrel::Status CheckJSON(std::string_view data);

// A reader of consecutive JSON values (JSON Lines, concatenated documents) from bytes in memory or
// from a stream, read as needed. Not thread-safe.
class JSONDecoder {
 public:
  // Over bytes that must outlive the decoder.
  explicit JSONDecoder(std::string_view data);
  // Over a stream that must outlive the decoder.
  explicit JSONDecoder(std::istream& in);

  // Decodes the next value into *out; ErrEOF when only white space remains.
  [[nodiscard]] ostrel::Status Decode(Native* out);
  // Whether another value follows (white space is skipped). A read error of the stream counts as the
  // end of the input.
  bool More();
  // The number of input bytes consumed so far.
  size_t InputOffset() const { return dropped_ + pos_; }

 private:
  bool Fill();
  void SkipSpace();

  std::istream* in_ = nullptr;
  bool at_eof_ = true;
  std::string buf_;        // bytes read from in_ and not yet dropped
  std::string_view data_;  // the bytes being decoded (buf_ when reading a stream)
  size_t pos_ = 0;         // offset into data_
  size_t dropped_ = 0;     // bytes dropped from the front of buf_
};

inline JSONDecoder NewJSONDecoder(std::istream& in) { return JSONDecoder(in); }

// Appends the JSON text of `v`. Fails for a float that is not finite ("json: unsupported value: NaN"),
// an exact number whose text is not a JSON number, a list or map that contains itself (checked from
// depth 1000: "json: unsupported value: encountered a cycle via %T"), nesting deeper than 10000, or a
// record whose MarshalJSON fails. On failure `out` may hold a partial text.
[[nodiscard]] ostrel::Status AppendJSON(std::string& out, const Native& v);
[[nodiscard]] ostrel::Result<std::string> MarshalJSON(const Native& v);
// MarshalJSON for values that always encode; a failure is a programming error and stops the process.
std::string MustMarshalJSON(const Native& v);

}  // namespace pexo::util
