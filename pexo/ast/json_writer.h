#pragma once
// JsonWriter: the streaming JSON writer the JSON forms of terms and nodes are written into. Compact
// output; strings escaped as the engine writes them everywhere (control characters, and by default <,
// > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, bytes that are not UTF-8 as \ufffd).
// Numbers are written from their text. Not thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "internal/core/text.h"

namespace pexo::ast {

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit JsonWriter(std::string* out, bool escape_html = true) : out_(out), escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next object member.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(int64_t i);
  // A number from its text; fails for a text that is not a JSON number (the empty text writes 0).
  [[nodiscard]] ostrel::Status Number(std::string_view text);
  // A value already in JSON form.
  void Raw(std::string_view json);

  std::string& out() { return *out_; }

 private:
  void BeforeValue();

  std::string* out_;
  bool escape_html_;
  // Per open container: whether an element was written (or, after Key, that a member value follows).
  std::vector<uint8_t> state_;
};

// Whether `text` is one JSON number literal.
using ostrel::IsJSONNumber;

}  // namespace pexo::ast
