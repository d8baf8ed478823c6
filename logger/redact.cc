#include "logger/redact.h"

#include <vector>

namespace ostrel::logger {

namespace {

// The end of the string whose opening quote `open` is at text[at] (the index of its closing quote),
// or npos when it is not closed. A template string's expressions may hold strings of their own.
size_t StringEnd(std::string_view text, size_t at, char open, bool templated) {
  int depth = 0;
  for (size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (open == '"' && c == '\\') {
      ++i;
    } else if (templated && c == '{') {
      ++depth;
    } else if (templated && c == '}' && depth > 0) {
      --depth;
    } else if (depth > 0 && (c == '"' || c == '`')) {
      const size_t end = StringEnd(text, i, c, false);
      if (end == std::string_view::npos) return end;
      i = end;
    } else if (c == open && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool IsKey(std::string_view text, size_t after) {
  size_t k = after;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  return k < text.size() && text[k] == ':' && (k + 1 == text.size() || text[k + 1] != '=');
}

// The longest length up to `n` at which `text` may be cut without splitting a UTF-8 sequence.
size_t CutAt(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The shortest start at or after `n` that does not fall inside a UTF-8 sequence.
size_t ResumeAt(std::string_view text, size_t n) {
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

std::string RedactStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"' && c != '`') {
      out += c;
      ++i;
      continue;
    }
    const bool templated = c == '"' && i > 0 && text[i - 1] == '$';
    const size_t end = StringEnd(text, i, c, templated);
    if (end == std::string_view::npos) {
      out += c;
      out += kRedacted;
      break;
    }
    if (IsKey(text, end + 1)) {
      out.append(text.substr(i, end + 1 - i));
    } else {
      out += c;
      out += kRedacted;
      out += c;
    }
    i = end + 1;
  }
  return out;
}

std::string Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(text.substr(0, CutAt(text, max_bytes)));
  out += Format("... [%d bytes]", static_cast<int64_t>(text.size()));
  return out;
}

std::string Excerpt(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const size_t half = max_bytes / 2;
  std::string out(text.substr(0, CutAt(text, half)));
  out += Format(" ... [%d bytes] ... ", static_cast<int64_t>(text.size()));
  out.append(text.substr(ResumeAt(text, text.size() - half)));
  return out;
}

Event& RedactedErr(Event& ev, std::string_view key, const Error& err) {
  if (!ev.active()) return ev;
  const auto* m = dynamic_cast<const LogObjectMarshaler*>(&err.rep());
  if (m == nullptr) return ev.Str(key, RedactedExcerpt(err.message()));
  ObjectEncoder enc;
  m->MarshalLogObject(enc);
  std::vector<detail::Field> fields = enc.fields();
  for (detail::Field& f : fields) {
    if (f.quoted) f.value = RedactedExcerpt(f.value);
  }
  return ev.RawJSON(key, detail::EncodeObject(fields));
}

Event& BoundedJSON(Event& ev, std::string_view key, std::string_view json, size_t max_bytes) {
  if (!ev.active()) return ev;
  if (json.size() <= max_bytes) {
    ev.RawJSON(key, json);
  } else {
    ev.Str(key, Prefix(json, max_bytes));
  }
  return ev.Uint(std::string(key) + "-size", json.size());
}

}  // namespace ostrel::logger
