#include "ostreld/service/builder/pbjson.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/strutil.h>
#include <nlohmann/json.hpp>

namespace ostrel::builder::pbjson {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// Messages nested deeper than this are read and written by the library, which also keeps its own
// bound on nesting: the two then answer alike, and no walk here goes deep.
constexpr size_t kMaxNesting = 64;

}  // namespace

namespace {

// The largest magnitude every integer up to which a double holds exactly: the library refuses an
// integer it cannot convert without loss.
constexpr uint64_t kExactDouble = uint64_t{1} << 53;

bool IsWellKnown(const pb::Descriptor* d) { return d->file()->package() == "google.protobuf"; }

const FD* FindField(const pb::Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == key) return d->field(i);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->name() == key) return d->field(i);
  }
  return nullptr;
}

// --- Parsing ----------------------------------------------------------------------------------------

// A SAX receiver writing straight into the message. Any event outside the subset stops the parse.
class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(pb::Message* root) : root_(root) {}

  bool null() {
    pb::Value* v = NextValue();
    if (v == nullptr) return false;
    v->set_null_value(pb::NULL_VALUE);
    return true;
  }
  bool boolean(bool b) {
    if (pb::Value* v = NextValue()) {
      v->set_bool_value(b);
      return true;
    }
    const FD* f = NextScalar();
    if (f == nullptr || f->cpp_type() != FD::CPPTYPE_BOOL) return false;
    Frame& fr = frames_.back();
    const pb::Reflection* r = fr.msg->GetReflection();
    f->is_repeated() ? r->AddBool(fr.msg, f, b) : r->SetBool(fr.msg, f, b);
    return true;
  }
  bool number_integer(json::number_integer_t n) { return Integer(n < 0, static_cast<uint64_t>(n), n); }
  bool number_unsigned(json::number_unsigned_t n) {
    return Integer(false, n, n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(n) : 0);
  }
  bool number_float(json::number_float_t d, const std::string& /*text*/) {
    if (!std::isfinite(d)) return false;
    if (pb::Value* v = NextValue()) {
      v->set_number_value(d);
      return true;
    }
    const FD* f = NextScalar();
    if (f == nullptr || f->type() != FD::TYPE_DOUBLE) return false;
    Frame& fr = frames_.back();
    const pb::Reflection* r = fr.msg->GetReflection();
    f->is_repeated() ? r->AddDouble(fr.msg, f, d) : r->SetDouble(fr.msg, f, d);
    return true;
  }
  bool string(std::string& s) {
    if (pb::Value* v = NextValue()) {
      v->set_string_value(std::move(s));
      return true;
    }
    const FD* f = NextScalar();
    if (f == nullptr) return false;
    Frame& fr = frames_.back();
    const pb::Reflection* r = fr.msg->GetReflection();
    if (f->type() == FD::TYPE_STRING) {
      f->is_repeated() ? r->AddString(fr.msg, f, std::move(s)) : r->SetString(fr.msg, f, std::move(s));
      return true;
    }
    if (f->type() == FD::TYPE_ENUM) {
      const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByName(s);
      if (ev == nullptr) return false;
      f->is_repeated() ? r->AddEnum(fr.msg, f, ev) : r->SetEnum(fr.msg, f, ev);
      return true;
    }
    return false;
  }
  bool binary(json::binary_t& /*unused*/) { return false; }

  bool start_object(std::size_t /*unused*/) {
    if (frames_.empty()) {
      if (started_) return false;
      started_ = true;
      return Push(Frame::kMessage, root_);
    }
    if (pb::Value* v = NextValue()) return Push(Frame::kStruct, v->mutable_struct_value());
    Frame& fr = frames_.back();
    if (fr.kind != Frame::kMessage && fr.kind != Frame::kRepeated) return false;
    const FD* f = Take(fr);
    if (f == nullptr || f->cpp_type() != FD::CPPTYPE_MESSAGE) return false;
    const pb::Descriptor* d = f->message_type();
    if (d != pb::Struct::descriptor() && IsWellKnown(d)) return false;
    const pb::Reflection* r = fr.msg->GetReflection();
    pb::Message* sub = f->is_repeated() ? r->AddMessage(fr.msg, f) : r->MutableMessage(fr.msg, f);
    return Push(d == pb::Struct::descriptor() ? Frame::kStruct : Frame::kMessage, sub);
  }
  bool key(std::string& k) {
    Frame& fr = frames_.back();
    if (fr.kind == Frame::kStruct) {
      auto* fields = static_cast<pb::Struct*>(fr.msg)->mutable_fields();
      if (fields->count(k) != 0) return false;
      fr.pending_value = &(*fields)[k];
      return true;
    }
    const FD* f = FindField(fr.msg->GetDescriptor(), k);
    if (f == nullptr || f->is_map()) return false;
    for (const FD* s : fr.seen) {
      if (s == f) return false;
    }
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      if (fr.msg->GetReflection()->HasOneof(*fr.msg, o)) return false;
    }
    fr.seen.push_back(f);
    fr.pending = f;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*unused*/) {
    if (frames_.empty()) return false;
    if (pb::Value* v = NextValue()) return Push(Frame::kList, v->mutable_list_value());
    Frame& fr = frames_.back();
    if (fr.kind != Frame::kMessage || fr.pending == nullptr || !fr.pending->is_repeated()) return false;
    const FD* f = fr.pending;
    fr.pending = nullptr;
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      const pb::Descriptor* d = f->message_type();
      if (d != pb::Struct::descriptor() && IsWellKnown(d)) return false;
    } else if (f->type() != FD::TYPE_STRING && f->type() != FD::TYPE_ENUM && f->type() != FD::TYPE_BOOL &&
               f->type() != FD::TYPE_DOUBLE && !IsInteger(f)) {
      return false;
    }
    Frame rep;
    rep.kind = Frame::kRepeated;
    rep.msg = fr.msg;
    rep.pending = f;
    if (frames_.size() >= kMaxNesting) return false;
    frames_.push_back(std::move(rep));
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*unused*/, const std::string& /*unused*/,
                   const nlohmann::detail::exception& /*unused*/) {
    return false;
  }

 private:
  struct Frame {
    enum Kind { kMessage, kStruct, kList, kRepeated } kind = kMessage;
    pb::Message* msg = nullptr;
    const FD* pending = nullptr;         // kMessage: the field the next value fills; kRepeated: the field
    pb::Value* pending_value = nullptr;  // kStruct: the entry the next value fills
    std::vector<const FD*> seen;
  };

  static bool IsInteger(const FD* f) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
      case FD::CPPTYPE_INT64:
      case FD::CPPTYPE_UINT32:
      case FD::CPPTYPE_UINT64:
        return true;
      default:
        return false;
    }
  }

  bool Push(Frame::Kind kind, pb::Message* msg) {
    if (frames_.size() >= kMaxNesting) return false;
    Frame fr;
    fr.kind = kind;
    fr.msg = msg;
    frames_.push_back(std::move(fr));
    return true;
  }

  // The field the next value fills (consumed), for message and repeated frames.
  static const FD* Take(Frame& fr) {
    if (fr.kind == Frame::kRepeated) return fr.pending;
    const FD* f = fr.pending;
    fr.pending = nullptr;
    if (f != nullptr && f->is_repeated()) return nullptr;  // a repeated field takes an array only
    return f;
  }

  // The Value the next JSON value fills, when it goes into a Struct, a ListValue or a Value field.
  pb::Value* NextValue() {
    if (frames_.empty()) return nullptr;
    Frame& fr = frames_.back();
    switch (fr.kind) {
      case Frame::kStruct: {
        pb::Value* v = fr.pending_value;
        fr.pending_value = nullptr;
        return v;
      }
      case Frame::kList:
        return static_cast<pb::ListValue*>(fr.msg)->add_values();
      default:
        return nullptr;
    }
  }

  // The scalar field the next value fills; null when the value has no scalar field to go to.
  const FD* NextScalar() {
    if (frames_.empty()) return nullptr;
    Frame& fr = frames_.back();
    if (fr.kind != Frame::kMessage && fr.kind != Frame::kRepeated) return nullptr;
    const FD* f = Take(fr);
    if (f == nullptr || f->cpp_type() == FD::CPPTYPE_MESSAGE) return nullptr;
    return f;
  }

  bool Integer(bool negative, uint64_t u, int64_t i) {
    const uint64_t magnitude = negative ? static_cast<uint64_t>(-(i + 1)) + 1 : u;
    if (pb::Value* v = NextValue()) {
      if (magnitude > kExactDouble) return false;
      v->set_number_value(negative ? static_cast<double>(i) : static_cast<double>(u));
      return true;
    }
    const FD* f = NextScalar();
    if (f == nullptr) return false;
    Frame& fr = frames_.back();
    const pb::Reflection* r = fr.msg->GetReflection();
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        if (negative ? i < INT32_MIN : u > static_cast<uint64_t>(INT32_MAX)) return false;
        rep ? r->AddInt32(fr.msg, f, static_cast<int32_t>(negative ? i : static_cast<int64_t>(u)))
            : r->SetInt32(fr.msg, f, static_cast<int32_t>(negative ? i : static_cast<int64_t>(u)));
        return true;
      case FD::CPPTYPE_INT64:
        if (!negative && u > static_cast<uint64_t>(INT64_MAX)) return false;
        rep ? r->AddInt64(fr.msg, f, negative ? i : static_cast<int64_t>(u))
            : r->SetInt64(fr.msg, f, negative ? i : static_cast<int64_t>(u));
        return true;
      case FD::CPPTYPE_UINT32:
        if (negative || u > UINT32_MAX) return false;
        rep ? r->AddUInt32(fr.msg, f, static_cast<uint32_t>(u)) : r->SetUInt32(fr.msg, f, static_cast<uint32_t>(u));
        return true;
      case FD::CPPTYPE_UINT64:
        if (negative) return false;
        rep ? r->AddUInt64(fr.msg, f, u) : r->SetUInt64(fr.msg, f, u);
        return true;
      case FD::CPPTYPE_DOUBLE: {
        if (f->type() != FD::TYPE_DOUBLE) return false;
        if (magnitude > kExactDouble) return false;
        double d = negative ? static_cast<double>(i) : static_cast<double>(u);
        rep ? r->AddDouble(fr.msg, f, d) : r->SetDouble(fr.msg, f, d);
        return true;
      }
      default:
        return false;
    }
  }

  pb::Message* root_;
  bool started_ = false;
  std::vector<Frame> frames_;
};

// --- Printing ---------------------------------------------------------------------------------------

// Appends s quoted; false when it holds a character whose escaping is left to the library.
bool Quote(const std::string& s, std::string* out) {
  out->push_back('"');
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'' || c == '=') {
      return false;
    }
  }
  out->append(s);
  out->push_back('"');
  return true;
}

void Double(double d, std::string* out) { out->append(pb::SimpleDtoa(d)); }

bool PrintMessage(const pb::Message& m, bool emit, std::string* out);

bool PrintValue(const pb::Value& v, std::string* out);

// The nesting of the message being printed on this thread: deeper ones are left to the library.
thread_local size_t print_nesting = 0;
struct NestingGuard {
  NestingGuard() { ++print_nesting; }
  ~NestingGuard() { --print_nesting; }
  bool ok() const { return print_nesting <= kMaxNesting; }
};

bool PrintStruct(const pb::Struct& s, std::string* out) {
  NestingGuard nesting;
  if (!nesting.ok()) return false;
  out->push_back('{');
  bool first = true;
  for (const auto& [k, v] : s.fields()) {
    if (!first) out->push_back(',');
    first = false;
    if (!Quote(k, out)) return false;
    out->push_back(':');
    if (!PrintValue(v, out)) return false;
  }
  out->push_back('}');
  return true;
}

bool PrintList(const pb::ListValue& l, std::string* out) {
  NestingGuard nesting;
  if (!nesting.ok()) return false;
  out->push_back('[');
  for (int i = 0; i < l.values_size(); ++i) {
    if (i > 0) out->push_back(',');
    if (!PrintValue(l.values(i), out)) return false;
  }
  out->push_back(']');
  return true;
}

bool PrintValue(const pb::Value& v, std::string* out) {
  switch (v.kind_case()) {
    case pb::Value::kNullValue:
      out->append("null");
      return true;
    case pb::Value::kNumberValue:
      if (!std::isfinite(v.number_value())) return false;
      Double(v.number_value(), out);
      return true;
    case pb::Value::kStringValue:
      return Quote(v.string_value(), out);
    case pb::Value::kBoolValue:
      out->append(v.bool_value() ? "true" : "false");
      return true;
    case pb::Value::kStructValue:
      return PrintStruct(v.struct_value(), out);
    case pb::Value::kListValue:
      return PrintList(v.list_value(), out);
    default:
      return false;
  }
}

// One element (or the single value) of a field.
bool PrintElement(const pb::Message& m, const FD* f, int index, bool emit, std::string* out) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      out->append(std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      return true;
    case FD::CPPTYPE_UINT32:
      out->append(std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
      return true;
    case FD::CPPTYPE_INT64:
      out->append("\"" + std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)) + "\"");
      return true;
    case FD::CPPTYPE_UINT64:
      out->append("\"" + std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)) + "\"");
      return true;
    case FD::CPPTYPE_FLOAT:
      return false;
    case FD::CPPTYPE_DOUBLE: {
      double d = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      if (!std::isfinite(d)) return false;
      Double(d, out);
      return true;
    }
    case FD::CPPTYPE_BOOL:
      out->append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
      return true;
    case FD::CPPTYPE_ENUM: {
      const pb::EnumValueDescriptor* ev = rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f);
      return Quote(ev->name(), out);
    }
    case FD::CPPTYPE_STRING:
      if (f->type() != FD::TYPE_STRING) return false;
      return Quote(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f), out);
    case FD::CPPTYPE_MESSAGE: {
      const pb::Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      const pb::Descriptor* d = f->message_type();
      if (d == pb::Struct::descriptor()) return PrintStruct(static_cast<const pb::Struct&>(sub), out);
      if (IsWellKnown(d)) return false;
      return PrintMessage(sub, emit, out);
    }
  }
  return false;
}

bool PrintMessage(const pb::Message& m, bool emit, std::string* out) {
  NestingGuard nesting;
  if (!nesting.ok()) return false;
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  if (d->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) return false;
  out->push_back('{');
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_map()) {
      if (f->is_repeated() && r->FieldSize(m, f) == 0 && !emit) continue;
      return false;
    }
    bool present = f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
    if (!present) {
      // Unset message fields and members of a oneof stay out; the library's choices for the rest of
      // the unset fields are followed when emitting them.
      if (!emit || f->containing_oneof() != nullptr) continue;
      if (!f->is_repeated() && f->cpp_type() == FD::CPPTYPE_MESSAGE) continue;
    }
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    out->append(f->name());
    out->append("\":");
    if (f->is_repeated()) {
      out->push_back('[');
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        if (j > 0) out->push_back(',');
        if (!PrintElement(m, f, j, emit, out)) return false;
      }
      out->push_back(']');
    } else if (!PrintElement(m, f, 0, emit, out)) {
      return false;
    }
  }
  out->push_back('}');
  return true;
}

}  // namespace

bool Parse(std::string_view json, pb::Message* m) {
  if (m->GetDescriptor()->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 || IsWellKnown(m->GetDescriptor())) {
    return false;
  }
  Reader reader(m);
  return nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
}

bool Print(const pb::Message& m, bool emit_unpopulated, std::string* out) {
  if (IsWellKnown(m.GetDescriptor())) return false;
  out->clear();
  return PrintMessage(m, emit_unpopulated, out);
}

}  // namespace ostrel::builder::pbjson
