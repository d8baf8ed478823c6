/*
 * Streams protocol-buffer messages to and from a JSON object that holds one array, one element per
 * call. NewWriter puts down the opening, Write appends an element with its separating comma, and
 * Close adds the closing brackets and reports framing failures noted on the way. For reading,
 * NewReader consumes the text up to and including the opening bracket; after that each Read cuts
 * out the raw text of one element, checks it as JSON and decodes it. The position in the stream's
 * buffer links these steps, so each must leave it exactly where the next one expects it.
 */
#include "ostrel/jsonstream/jsonstream.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "internal/core/format.h"

namespace ostrel::jsonstream {
namespace {
using json = nlohmann::ordered_json;

// Dumping through the JSON library adds the quotes and the escapes, so a key that itself holds a
// quote still gives valid JSON.
std::string Quoted(const std::string& s) { return json(s).dump(); }
}  // namespace

// Allocated on first use and not deleted, so the reference stays valid while static objects are
// destroyed at exit.
const Error& ErrEOF() {
  static const Error* e = new Error("EOF");
  return *e;
}

const Error& ErrUnknownField() {
  static const Error* e = new Error("unknown field");
  return *e;
}

Result<std::unique_ptr<Writer>> NewWriter(const std::string& path, const std::string& key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  auto w = std::unique_ptr<Writer>(new Writer());
  w->f_ = f;
  std::string head = "{\n" + Quoted(key) + ":\n[\n";
  // A short write does not fail this call; the flag carries it to Close.
  if (std::fwrite(head.data(), 1, head.size(), f) != head.size()) w->failed_ = true;
  return w;
}

// Just releases the handle. The closing brackets come from Close, which must be called to get a
// complete file.
Writer::~Writer() {
  if (f_ != nullptr) std::fclose(f_);
}

Status Writer::Write(const google::protobuf::Message& msg) {
  if (f_ == nullptr) return Unexpected(Error("write on a closed file"));
  std::string text;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  // Converted before anything goes to the file, so a message that cannot be converted leaves no
  // stray comma behind.
  auto st = google::protobuf::util::MessageToJsonString(msg, &text, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  if (written_ && std::fputc(',', f_) == EOF) failed_ = true;
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) {
    failed_ = true;
    return Unexpected(Errorf("write: %s", std::strerror(errno)));
  }
  written_ = true;
  return {};
}

Status Writer::Close() {
  // A further call finds no file and succeeds without doing anything, whatever the first one
  // returned.
  if (f_ == nullptr) return {};
  const char tail[] = "]\n}\n";
  if (std::fwrite(tail, 1, sizeof tail - 1, f_) != sizeof tail - 1) failed_ = true;
  written_ = false;
  bool flush_failed = std::fflush(f_) != 0;
  int rc = std::fclose(f_);
  // fclose gives up the handle even when it fails, so the pointer is cleared before the result is
  // looked at; otherwise the destructor would close it twice.
  f_ = nullptr;
  // A framing write that failed (a full disk) fails the file as a whole.
  if (rc != 0 || flush_failed || failed_) return Unexpected(Errorf("close: %s", std::strerror(errno)));
  return {};
}

namespace {

// Lies outside the values that sgetc and sbumpc return for bytes, so a 0xFF byte in the input is
// not taken for the end.
constexpr int kEOF = std::char_traits<char>::eof();

// The character as the decoder's messages show it.
std::string Shown(int c) {
  if (c == kEOF) return "EOF";
  std::string s(1, static_cast<char>(c));
  return "'" + s + "'";
}

Error Syntax(int c, std::string_view context) {
  if (c == kEOF) return Error("unexpected EOF");
  return Errorf("invalid character %s %s", Shown(c), context);
}

}  // namespace

// Skips white space and returns the next character without consuming it, or kEOF. Callers take it
// with sbumpc once they have decided that it is theirs.
int Reader::Peek() {
  for (;;) {
    int c = in_->sgetc();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      in_->sbumpc();
      continue;
    }
    return c;
  }
}

// A member name: the quoted text at the current position, its escapes decoded.
Result<std::string> Reader::ReadKey() {
  std::string raw = "\"";
  in_->sbumpc();
  for (;;) {
    int c = in_->sbumpc();
    if (c == kEOF) return Unexpected(Error("unexpected EOF"));
    if (raw.size() > kMaxElement) return Unexpected(Errorf("member name longer than %d bytes", kMaxElement));
    raw.push_back(static_cast<char>(c));
    if (c == '\\') {
      // The character after a backslash is taken along unexamined, so an escaped quote does not
      // end the name.
      int e = in_->sbumpc();
      if (e == kEOF) return Unexpected(Error("unexpected EOF"));
      raw.push_back(static_cast<char>(e));
    } else if (c == '"') {
      break;
    }
  }
  // With exceptions turned off, a bad escape gives a discarded value, which becomes an ordinary
  // error below.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return Unexpected(Error("invalid member name in file"));
  return j.get<std::string>();
}

// The raw text of the next value, with its brackets balanced and its strings closed; the value's own
// syntax is checked by the decoder that reads it.
Result<std::string> Reader::RawValue() {
  std::string out;
  std::string stack;  // the open brackets
  int c = Peek();
  if (c == kEOF) return Unexpected(Error("unexpected EOF"));
  if (c == ']' || c == '}' || c == ',' || c == ':') return Unexpected(Syntax(c, "looking for beginning of value"));
  for (;;) {
    c = in_->sgetc();
    if (c == kEOF) {
      if (!stack.empty() || out.empty()) return Unexpected(Error("unexpected EOF"));
      return out;
    }
    // A number or a word such as true has no closing mark of its own: it ends before a delimiter,
    // which stays in the input for Read to examine.
    if (stack.empty() && !out.empty() &&
        (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return out;
    }
    in_->sbumpc();
    if (out.size() >= kMaxElement) return Unexpected(Errorf("element larger than %d bytes", kMaxElement));
    out.push_back(static_cast<char>(c));
    // Strings are copied in a loop of their own, so brackets and commas inside them do not count:
    // in {"a":"]"} the square bracket leaves the stack alone.
    if (c == '"') {
      for (;;) {
        int s = in_->sbumpc();
        if (s == kEOF) return Unexpected(Error("unexpected EOF"));
        if (out.size() >= kMaxElement) return Unexpected(Errorf("element larger than %d bytes", kMaxElement));
        out.push_back(static_cast<char>(s));
        if (s == '\\') {
          int e = in_->sbumpc();
          if (e == kEOF) return Unexpected(Error("unexpected EOF"));
          out.push_back(static_cast<char>(e));
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '{' || c == '[') {
      if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
        return Unexpected(Errorf("element nested deeper than %d levels", kMaxDepth));
      }
      // The stack holds the closers still expected, innermost last. After [{ it is ]} and the next
      // closer must be a curly one.
      stack.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (stack.empty() || stack.back() != c) return Unexpected(Syntax(c, "after element value"));
      stack.pop_back();
    }
    // Here c is still the character this round began with, so a quote means that a whole string
    // outside any bracket has been copied.
    if (stack.empty() && (c == '}' || c == ']' || c == '"')) return out;
  }
}

Result<std::unique_ptr<Reader>> NewReader(std::istream& in) {
  // The reader keeps a pointer to the stream's buffer, so the stream must outlive it.
  auto r = std::unique_ptr<Reader>(new Reader(in));
  int c = r->Peek();
  if (c == kEOF) return Unexpected(ErrEOF());
  if (c != '{') return Unexpected(Error("unsupported file format"));
  r->in_->sbumpc();
  c = r->Peek();
  if (c == kEOF) return Unexpected(ErrEOF());
  if (c == '"') {
    OSTREL_ASSIGN_OR_RETURN(r->root_key_, r->ReadKey());
    c = r->Peek();
    if (c != ':') return Unexpected(Syntax(c, "after object key"));
    r->in_->sbumpc();
  } else if (c == '}') {
    r->in_->sbumpc();
  } else {
    return Unexpected(Syntax(c, "looking for beginning of object key string"));
  }
  c = r->Peek();
  if (c == kEOF) return Unexpected(ErrEOF());
  if (c != '[') return Unexpected(Error("file does not contain a JSON array"));
  r->in_->sbumpc();
  return r;
}

Status Reader::Read(google::protobuf::Message* msg) {
  if (done_) return Unexpected(ErrEOF());
  int c = Peek();
  if (c == ']') {
    in_->sbumpc();
    // Set before the rest is looked at, so later calls return ErrEOF without touching the input
    // again.
    done_ = true;
    c = Peek();
    if (c == kEOF) return Unexpected(ErrEOF());
    in_->sbumpc();
    if (c != '}') {
      // A further member: its name (or the character found) is shown, the rest is not read.
      std::string token = Shown(c);
      if (c == ',') {
        int n = Peek();
        if (n == '"') {
          auto key = ReadKey();
          token = key ? *key : std::string("\"");
        } else {
          token = n == kEOF ? "EOF" : std::string(1, static_cast<char>(n));
        }
      }
      std::cerr << Format("detected addition data [%s] in file, ignoring.", token);
      std::cerr.flush();
    }
    return Unexpected(ErrEOF());
  }
  if (!first_) {
    if (c != ',') return Unexpected(Syntax(c, "after array element"));
    // The comma is consumed together with the element after it, so for a trailing comma RawValue
    // meets the closing bracket and reports it.
    in_->sbumpc();
  }
  first_ = false;
  OSTREL_ASSIGN_OR_RETURN(std::string text, RawValue());
  // Counted before decoding, so that errors name the failing element. Its text is already consumed
  // in full, which lets the next Read go on with the element after it.
  ++index_;
  // The protocol-buffer reader lets some malformed JSON pass (a trailing comma), so the text is
  // checked as JSON first; the reason is looked for only when it fails.
  if (!nlohmann::json::accept(text)) {
    std::string why = "invalid JSON";
    try {
      auto ignored = nlohmann::json::parse(text);
      (void)ignored;
    } catch (const nlohmann::json::exception& e) {
      why = e.what();
    }
    return Unexpected(Errorf("element %d: %s", index_, why));
  }
  google::protobuf::util::JsonParseOptions strict;
  auto st = google::protobuf::util::JsonStringToMessage(text, msg, strict);
  if (st.ok()) return {};
  // Told apart from a broken element: the element decodes once undeclared members are ignored.
  std::unique_ptr<google::protobuf::Message> probe(msg->New());
  google::protobuf::util::JsonParseOptions lenient;
  lenient.ignore_unknown_fields = true;
  if (google::protobuf::util::JsonStringToMessage(text, probe.get(), lenient).ok()) {
    return Unexpected(Errorf("%w in element %d: %s", ErrUnknownField(), index_, std::string(st.message())));
  }
  return Unexpected(Errorf("element %d: %s", index_, std::string(st.message())));
}

}  // namespace ostrel::jsonstream
