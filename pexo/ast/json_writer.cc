/*
 * Appends compact JSON to the caller's string, using a stack with one state byte per open
 * container to place commas. Begin calls push a state and End calls pop it, so they must pair up.
 * Values pass through BeforeValue first, while Key writes its own comma and marks that a value is
 * due.
 */
#include "pexo/ast/json_writer.h"

#include <charconv>

#include "pexo/util/json_string.h"

namespace pexo::ast {
namespace {

constexpr uint8_t kEmpty = 0;
constexpr uint8_t kHasElement = 1;
constexpr uint8_t kAfterKey = 2;

}  // namespace

void JsonWriter::BeforeValue() {
  if (state_.empty()) return;
  uint8_t& st = state_.back();
  // Key has already written the comma, so in {"a":1,"b":2} the value 2 adds none.
  if (st == kAfterKey) {
    st = kHasElement;
    return;
  }
  if (st == kHasElement) *out_ += ',';
  st = kHasElement;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  *out_ += '{';
  state_.push_back(kEmpty);
}

void JsonWriter::EndObject() {
  *out_ += '}';
  state_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  *out_ += '[';
  state_.push_back(kEmpty);
}

void JsonWriter::EndArray() {
  *out_ += ']';
  state_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  uint8_t& st = state_.back();
  if (st == kHasElement) *out_ += ',';
  util::AppendJSONString(*out_, name, escape_html_);
  *out_ += ':';
  st = kAfterKey;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  util::AppendJSONString(*out_, s, escape_html_);
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  *out_ += b ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  *out_ += "null";
}

void JsonWriter::Int(int64_t i) {
  BeforeValue();
  // The longest int64_t text, -9223372036854775808, has 20 characters, so it fits.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), i);
  out_->append(buf, static_cast<size_t>(p - buf));
}

ostrel::Status JsonWriter::Number(std::string_view text) {
  if (text.empty()) text = "0";
  if (!IsJSONNumber(text)) {
    return ostrel::Unexpected(ostrel::Errorf("json: invalid number literal %q", text));
  }
  // Runs only after the check, so a refused number leaves no stray comma.
  BeforeValue();
  out_->append(text);
  return ostrel::OkStatus();
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_->append(json);
}

}  // namespace pexo::ast
