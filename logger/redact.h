#pragma once
// Texts that came with a request (a query, an input document, an error that quotes them), as records
// show them. Every quoted string that is not an object key loses its contents, so a token, header
// value or password written as a string literal never reaches a record, whatever the key beside it;
// and a long text is cut to a bounded excerpt that says how long the whole was. Both work on the text
// alone, by its quoting, so they serve a query that did not parse and an error that quotes one alike.
//
//   ev.Str("query", logger::RedactedPrefix(query)).Uint("query-size", query.size());

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "logger/logger.h"

namespace ostrel::logger {

// The most bytes of one request text that a record holds.
inline constexpr size_t kMaxRequestTextBytes = 1024;
// The most bytes of a request's input document that a debug record holds whole.
inline constexpr size_t kMaxRequestDocumentBytes = 16 * 1024;

// `text` with the contents of every string replaced by "[REDACTED]": double-quoted ("…", with
// backslash escapes; a template string $"…{…}…" up to its own closing quote), back-quoted (`…`). A
// string followed by ":" (not ":=") is an object key or a field name and stays. An unterminated
// string loses everything after its opening quote.
std::string RedactStrings(std::string_view text);

// The first `max_bytes` of `text`, never cutting a UTF-8 sequence, followed by "... [N bytes]" (the
// size of the whole) when it was cut.
std::string Prefix(std::string_view text, size_t max_bytes = kMaxRequestTextBytes);

// The first and the last half of `max_bytes` of `text` with " ... [N bytes] ... " between them when
// it is longer: for an error text, whose cause comes last.
std::string Excerpt(std::string_view text, size_t max_bytes = kMaxRequestTextBytes);

inline std::string RedactedPrefix(std::string_view text, size_t max_bytes = kMaxRequestTextBytes) {
  return Prefix(RedactStrings(text), max_bytes);
}
inline std::string RedactedExcerpt(std::string_view text, size_t max_bytes = kMaxRequestTextBytes) {
  return Excerpt(RedactStrings(text), max_bytes);
}

// Sets `key` of the record to `err` as Event::AnErr would (a coded error as its nested object), with
// every text in it redacted and cut to an excerpt.
Event& RedactedErr(Event& ev, std::string_view key, const Error& err);

// Sets `key` to the JSON document `json` when it has at most `max_bytes`, else to its prefix as a
// text; "<key>-size" is its size in bytes either way.
Event& BoundedJSON(Event& ev, std::string_view key, std::string_view json, size_t max_bytes);

}  // namespace ostrel::logger
