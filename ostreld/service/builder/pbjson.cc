#include "ostreld/service/builder/pbjson.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/util/json_util.h>
#include <simdjson.h>

#include "internal/core/timetext.h"
#include "ostreld/service/builder/body_parser.h"

namespace ostrel::builder::pbjson {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// Messages nested deeper than this are read by the library, which also keeps its own bound on
// nesting: the two then answer alike, and no walk here goes deep.
constexpr size_t kMaxNesting = 64;

// The deepest message written here. The library's writer refuses a message nested deeper than 64 of
// its levels, and a Struct takes two of them per object or array (a Value and its Struct or
// ListValue), so it cannot write every message that the protobuf reader takes (100 levels, counted
// the same way). Each level here is at least one of the reader's, so every message that reaches a
// reader (or is checked against its limit before it is answered) is written here, never by the
// library.
const size_t kMaxPrintNesting = static_cast<size_t>(pb::io::CodedInputStream::GetDefaultRecursionLimit());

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

// A parsed document walked straight into the message. Anything outside the subset (and any value the
// library might read otherwise) stops the walk, and the library decides instead.
class Reader {
 public:
  using Element = simdjson::dom::element;
  using Object = simdjson::dom::object;
  using Type = simdjson::dom::element_type;

  bool Root(Element e, pb::Message* m) {
    Object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    return MessageFrom(o, m, 1);
  }

 private:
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

  // The members of a message. `depth` counts the objects and arrays open, this one included.
  bool MessageFrom(Object o, pb::Message* m, size_t depth) {
    if (depth > kMaxNesting) return false;
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    const FD* seen_inline[8];
    std::vector<const FD*> seen_more;
    size_t seen = 0;
    for (auto [key, value] : o) {
      const FD* f = FindField(d, key);
      if (f == nullptr || f->is_map()) return false;
      for (size_t i = 0; i < seen; ++i) {
        if ((i < 8 ? seen_inline[i] : seen_more[i - 8]) == f) return false;
      }
      if (const pb::OneofDescriptor* of = f->real_containing_oneof()) {
        if (r->HasOneof(*m, of)) return false;
      }
      if (seen < 8) {
        seen_inline[seen] = f;
      } else {
        seen_more.push_back(f);
      }
      ++seen;
      if (value.type() == Type::ARRAY) {
        if (!f->is_repeated()) return false;
        if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
          const pb::Descriptor* md = f->message_type();
          if (md != pb::Struct::descriptor() && IsWellKnown(md)) return false;
        } else if (f->type() != FD::TYPE_STRING && f->type() != FD::TYPE_ENUM && f->type() != FD::TYPE_BOOL &&
                   f->type() != FD::TYPE_DOUBLE && !IsInteger(f)) {
          return false;
        }
        if (depth + 1 > kMaxNesting) return false;
        const simdjson::dom::array elems = value.get_array().value_unsafe();
        for (Element e : elems) {
          if (!Set(e, m, f, depth + 1)) return false;
        }
        continue;
      }
      // A repeated field takes an array only.
      if (f->is_repeated()) return false;
      if (!Set(value, m, f, depth)) return false;
    }
    return true;
  }

  // One value of field f of m (an element when f is repeated); `depth` counts the containers open.
  bool Set(Element e, pb::Message* m, const FD* f, size_t depth) {
    const pb::Reflection* r = m->GetReflection();
    const bool rep = f->is_repeated();
    switch (e.type()) {
      case Type::BOOL: {
        if (f->cpp_type() != FD::CPPTYPE_BOOL) return false;
        const bool b = e.get_bool().value_unsafe();
        rep ? r->AddBool(m, f, b) : r->SetBool(m, f, b);
        return true;
      }
      case Type::INT64: {
        const int64_t i = e.get_int64().value_unsafe();
        return Integer(m, f, i < 0, static_cast<uint64_t>(i), i);
      }
      case Type::UINT64: {
        const uint64_t u = e.get_uint64().value_unsafe();
        return Integer(m, f, false, u, u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0);
      }
      case Type::DOUBLE: {
        const double d = e.get_double().value_unsafe();
        if (!std::isfinite(d) || f->type() != FD::TYPE_DOUBLE) return false;
        rep ? r->AddDouble(m, f, d) : r->SetDouble(m, f, d);
        return true;
      }
      case Type::STRING: {
        const std::string_view s = e.get_string().value_unsafe();
        if (f->type() == FD::TYPE_STRING) {
          rep ? r->AddString(m, f, std::string(s)) : r->SetString(m, f, std::string(s));
          return true;
        }
        if (f->type() == FD::TYPE_ENUM) {
          const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByName(std::string(s));
          if (ev == nullptr) return false;
          rep ? r->AddEnum(m, f, ev) : r->SetEnum(m, f, ev);
          return true;
        }
        return false;
      }
      case Type::OBJECT: {
        if (f->cpp_type() != FD::CPPTYPE_MESSAGE) return false;
        const pb::Descriptor* d = f->message_type();
        if (d != pb::Struct::descriptor() && IsWellKnown(d)) return false;
        pb::Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        const Object o = e.get_object().value_unsafe();
        if (d == pb::Struct::descriptor()) return StructFrom(o, static_cast<pb::Struct*>(sub), depth + 1);
        return MessageFrom(o, sub, depth + 1);
      }
      default:  // null, and an array inside an array
        return false;
    }
  }

  bool StructFrom(Object o, pb::Struct* s, size_t depth) {
    if (depth > kMaxNesting) return false;
    auto* fields = s->mutable_fields();
    for (auto [key, value] : o) {
      const std::string k(key);
      if (fields->count(k) != 0) return false;
      if (!ValueFrom(value, &(*fields)[k], depth)) return false;
    }
    return true;
  }

  // A Value inside a Struct or a ListValue at `depth`.
  bool ValueFrom(Element e, pb::Value* v, size_t depth) {
    switch (e.type()) {
      case Type::NULL_VALUE:
        v->set_null_value(pb::NULL_VALUE);
        return true;
      case Type::BOOL:
        v->set_bool_value(e.get_bool().value_unsafe());
        return true;
      case Type::INT64: {
        const int64_t i = e.get_int64().value_unsafe();
        const uint64_t magnitude = i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
        if (magnitude > kExactDouble) return false;
        v->set_number_value(static_cast<double>(i));
        return true;
      }
      case Type::UINT64: {
        const uint64_t u = e.get_uint64().value_unsafe();
        if (u > kExactDouble) return false;
        v->set_number_value(static_cast<double>(u));
        return true;
      }
      case Type::DOUBLE: {
        const double d = e.get_double().value_unsafe();
        if (!std::isfinite(d)) return false;
        v->set_number_value(d);
        return true;
      }
      case Type::STRING:
        v->set_string_value(std::string(e.get_string().value_unsafe()));
        return true;
      case Type::OBJECT:
        return StructFrom(e.get_object().value_unsafe(), v->mutable_struct_value(), depth + 1);
      case Type::ARRAY: {
        if (depth + 1 > kMaxNesting) return false;
        pb::ListValue* l = v->mutable_list_value();
        const simdjson::dom::array elems = e.get_array().value_unsafe();
        for (Element x : elems) {
          if (!ValueFrom(x, l->add_values(), depth + 1)) return false;
        }
        return true;
      }
    }
    return false;
  }

  static bool Integer(pb::Message* m, const FD* f, bool negative, uint64_t u, int64_t i) {
    const uint64_t magnitude = negative ? static_cast<uint64_t>(-(i + 1)) + 1 : u;
    const pb::Reflection* r = m->GetReflection();
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        if (negative ? i < INT32_MIN : u > static_cast<uint64_t>(INT32_MAX)) return false;
        rep ? r->AddInt32(m, f, static_cast<int32_t>(negative ? i : static_cast<int64_t>(u)))
            : r->SetInt32(m, f, static_cast<int32_t>(negative ? i : static_cast<int64_t>(u)));
        return true;
      case FD::CPPTYPE_INT64:
        if (!negative && u > static_cast<uint64_t>(INT64_MAX)) return false;
        rep ? r->AddInt64(m, f, negative ? i : static_cast<int64_t>(u))
            : r->SetInt64(m, f, negative ? i : static_cast<int64_t>(u));
        return true;
      case FD::CPPTYPE_UINT32:
        if (negative || u > UINT32_MAX) return false;
        rep ? r->AddUInt32(m, f, static_cast<uint32_t>(u)) : r->SetUInt32(m, f, static_cast<uint32_t>(u));
        return true;
      case FD::CPPTYPE_UINT64:
        if (negative) return false;
        rep ? r->AddUInt64(m, f, u) : r->SetUInt64(m, f, u);
        return true;
      case FD::CPPTYPE_DOUBLE: {
        if (f->type() != FD::TYPE_DOUBLE) return false;
        if (magnitude > kExactDouble) return false;
        double d = negative ? static_cast<double>(i) : static_cast<double>(u);
        rep ? r->AddDouble(m, f, d) : r->SetDouble(m, f, d);
        return true;
      }
      default:
        return false;
    }
  }
};

// --- Printing ---------------------------------------------------------------------------------------

// The text being written: compact, or laid out as the gateway answers (two spaces per level, one
// member or element per line, ": " after a key, empty objects and arrays as "{}" and "[]"), the same
// bytes as the compact text re-indented afterwards.
class Out {
 public:
  Out(std::string* s, bool indent) : s_(s), indent_(indent) {}

  // Before a member's key or an element: the separator and line of the enclosing object or array.
  void Item() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!first_) s_->push_back(',');
    first_ = false;
    Line(depth_);
  }
  void Open(char c) {
    Item();
    s_->push_back(c);
    ++depth_;
    first_ = true;
  }
  void Close(char c) {
    --depth_;
    if (!first_) Line(depth_);
    s_->push_back(c);
    first_ = false;
  }
  // A key that needs no escapes.
  void Key(std::string_view k) {
    Item();
    s_->push_back('"');
    s_->append(k);
    s_->append(indent_ ? "\": " : "\":");
    after_key_ = true;
  }
  // A key already quoted.
  void QuotedKey(std::string_view k) {
    Item();
    s_->append(k);
    s_->append(indent_ ? ": " : ":");
    after_key_ = true;
  }
  // A scalar's text (a quoted text included).
  std::string* Scalar() {
    Item();
    return s_;
  }

 private:
  void Line(size_t depth) {
    if (!indent_) return;
    s_->push_back('\n');
    s_->append(depth * 2, ' ');
  }

  std::string* s_;
  const bool indent_;
  size_t depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

// True when s needs no escaping.
bool Plain(const std::string& s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'' || c == '=') {
      return false;
    }
  }
  return true;
}

// s quoted as the library quotes a text, a member's key included: a text with characters to escape
// is escaped by the library itself (as a lone string Value), so the bytes are its bytes. False when
// the library refuses the text.
bool QuoteTo(const std::string& s, std::string* o) {
  if (Plain(s)) {
    o->push_back('"');
    o->append(s);
    o->push_back('"');
    return true;
  }
  pb::Value v;
  v.set_string_value(s);
  std::string quoted;
  if (!pb::util::MessageToJsonString(v, &quoted).ok() || quoted.size() < 2 || quoted.front() != '"') return false;
  o->append(quoted);
  return true;
}

bool Quote(const std::string& s, Out& out) { return QuoteTo(s, out.Scalar()); }

void Double(double d, Out& out) { out.Scalar()->append(pb::SimpleDtoa(d)); }

bool IsTimestamp(const FD* f) {
  return f->cpp_type() == FD::CPPTYPE_MESSAGE && f->message_type()->full_name() == "google.protobuf.Timestamp";
}

// A google.protobuf.Timestamp as the library writes it: RFC 3339 in UTC with 0, 3, 6 or 9 digits of
// fraction. False for one the library refuses (before year 1, after year 9999, nanoseconds out of
// range), which it then answers itself.
bool PrintTimestamp(const pb::Message& t, Out& out) {
  constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
  const pb::Descriptor* d = t.GetDescriptor();
  const FD* sf = d->FindFieldByNumber(1);
  const FD* nf = d->FindFieldByNumber(2);
  if (sf == nullptr || nf == nullptr || sf->cpp_type() != FD::CPPTYPE_INT64 || nf->cpp_type() != FD::CPPTYPE_INT32) {
    return false;
  }
  const int64_t seconds = t.GetReflection()->GetInt64(t, sf);
  const int32_t nanos = t.GetReflection()->GetInt32(t, nf);
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos < 0 || nanos > 999999999) return false;
  std::string* o = out.Scalar();
  o->push_back('"');
  o->append(timetext::FormatRFC3339(seconds, nanos, 0, timetext::Fraction::kGrouped));
  o->push_back('"');
  return true;
}

bool PrintMessage(const pb::Message& m, bool emit, Out& out);

bool PrintValue(const pb::Value& v, Out& out);

// The nesting of the message being printed on this thread: deeper ones are left to the library.
thread_local size_t print_nesting = 0;
struct NestingGuard {
  NestingGuard() { ++print_nesting; }
  ~NestingGuard() { --print_nesting; }
  bool ok() const { return print_nesting <= kMaxPrintNesting; }
};

bool PrintStruct(const pb::Struct& s, Out& out) {
  NestingGuard nesting;
  if (!nesting.ok()) return false;
  out.Open('{');
  for (const auto& [k, v] : s.fields()) {
    if (Plain(k)) {
      out.Key(k);
    } else {
      std::string quoted;
      if (!QuoteTo(k, &quoted)) return false;
      out.QuotedKey(quoted);
    }
    if (!PrintValue(v, out)) return false;
  }
  out.Close('}');
  return true;
}

bool PrintList(const pb::ListValue& l, Out& out) {
  NestingGuard nesting;
  if (!nesting.ok()) return false;
  out.Open('[');
  for (int i = 0; i < l.values_size(); ++i) {
    if (!PrintValue(l.values(i), out)) return false;
  }
  out.Close(']');
  return true;
}

bool PrintValue(const pb::Value& v, Out& out) {
  switch (v.kind_case()) {
    case pb::Value::kNullValue:
      out.Scalar()->append("null");
      return true;
    case pb::Value::kNumberValue:
      if (!std::isfinite(v.number_value())) return false;
      Double(v.number_value(), out);
      return true;
    case pb::Value::kStringValue:
      return Quote(v.string_value(), out);
    case pb::Value::kBoolValue:
      out.Scalar()->append(v.bool_value() ? "true" : "false");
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
bool PrintElement(const pb::Message& m, const FD* f, int index, bool emit, Out& out) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      out.Scalar()->append(std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      return true;
    case FD::CPPTYPE_UINT32:
      out.Scalar()->append(std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
      return true;
    case FD::CPPTYPE_INT64:
      out.Scalar()->append("\"" + std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)) + "\"");
      return true;
    case FD::CPPTYPE_UINT64:
      out.Scalar()->append("\"" + std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)) + "\"");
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
      out.Scalar()->append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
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
      if (IsTimestamp(f)) return PrintTimestamp(sub, out);
      if (IsWellKnown(d)) return false;
      return PrintMessage(sub, emit, out);
    }
  }
  return false;
}

bool PrintMessage(const pb::Message& m, bool emit, Out& out) {
  NestingGuard nesting;
  if (!nesting.ok()) return false;
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  if (d->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) return false;
  out.Open('{');
  // Emitting the unset fields, the library writes the set time stamps after every other field.
  const FD* times_inline[4];
  std::vector<const FD*> times_more;
  size_t times = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (IsTimestamp(f)) {
      if (f->is_repeated()) return false;
      if (emit && r->HasField(m, f)) {
        if (times < 4) {
          times_inline[times] = f;
        } else {
          times_more.push_back(f);
        }
        ++times;
        continue;
      }
    }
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
    out.Key(f->name());
    if (f->is_repeated()) {
      out.Open('[');
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        if (!PrintElement(m, f, j, emit, out)) return false;
      }
      out.Close(']');
    } else if (!PrintElement(m, f, 0, emit, out)) {
      return false;
    }
  }
  for (size_t i = 0; i < times; ++i) {
    const FD* f = i < 4 ? times_inline[i] : times_more[i - 4];
    out.Key(f->name());
    if (!PrintElement(m, f, 0, emit, out)) return false;
  }
  out.Close('}');
  return true;
}

}  // namespace

bool Parse(std::string_view json, pb::Message* m) {
  if (m->GetDescriptor()->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 || IsWellKnown(m->GetDescriptor())) {
    return false;
  }
  BodyParser parser;
  simdjson::dom::element root;
  if (!parser.Parse(json, &root)) return false;
  return Reader().Root(root, m);
}

bool AppendQuoted(std::string_view s, std::string* out) {
  // Printable ASCII, as the library writes it: only the quote, the backslash and the angle brackets
  // are escaped. Anything else is the library's to write.
  bool ascii = true;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) {
      ascii = false;
      break;
    }
  }
  if (!ascii) return QuoteTo(std::string(s), out);
  out->push_back('"');
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* esc = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : nullptr;
    if (esc == nullptr) continue;
    out->append(s.data() + from, i - from);
    out->append(esc);
    from = i + 1;
  }
  out->append(s.data() + from, s.size() - from);
  out->push_back('"');
  return true;
}

void AppendDouble(double d, std::string* out) { out->append(pb::SimpleDtoa(d)); }

bool Print(const pb::Message& m, bool emit_unpopulated, std::string* out, bool indent) {
  if (IsWellKnown(m.GetDescriptor())) return false;
  out->clear();
  Out o(out, indent);
  return PrintMessage(m, emit_unpopulated, o);
}

}  // namespace ostrel::builder::pbjson
