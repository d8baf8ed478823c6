#include "ostreld/authorizer/answer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "brevane/authorizer/pkg/aerr/aerr.h"
#include "internal/core/format.h"
#include "internal/core/memory.h"
#include "internal/core/text.h"
#include "ostreld/service/builder/pbjson.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/ast/object.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/set.h"
#include "pexo/ast/text.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"

namespace ostrel::authorizer {

namespace ast = pexo::ast;
namespace util = pexo::util;
namespace pb = google::protobuf;

AnswerSink::~AnswerSink() = default;

namespace {

// The error of a result that no response can carry: the query's doing, as before any answer existed.
Error Undeliverable(const Error& cause) { return aerr::ErrBadQuery().Msg("result cannot be returned").Err(cause); }

// --- values ----------------------------------------------------------------------------------------

// A text as a response carries it: valid UTF-8 as it is; otherwise every byte that is no UTF-8 as
// U+FFFD, as the engine's JSON writer gives it.
std::string_view Clean(std::string_view s, std::string& scratch) {
  if (IsValidUTF8(s)) return s;
  std::string quoted;
  util::AppendJSONString(quoted, s);
  util::Native back;
  if (!util::UnmarshalJSON(quoted, &back) || !back.is_string()) return "";
  scratch = back.text();
  return scratch;
}

// A JSON number's text as the double a Struct holds: integers that 64 bits hold through the integer,
// the rest as the nearest double; beyond a double's range it cannot be carried.
Result<double> NumberValue(std::string_view text) {
  if (text.find_first_of(".eE") == std::string_view::npos && !text.empty()) {
    const char* end = text.data() + text.size();
    if (text.front() == '-') {
      int64_t i = 0;
      auto r = std::from_chars(text.data(), end, i);
      if (r.ec == std::errc() && r.ptr == end) return static_cast<double>(i);
    } else {
      uint64_t u = 0;
      auto r = std::from_chars(text.data(), end, u);
      if (r.ec == std::errc() && r.ptr == end) return static_cast<double>(u);
    }
  }
  const std::string z(text);
  char* end = nullptr;
  const double d = std::strtod(z.c_str(), &end);
  if (z.empty() || end != z.c_str() + z.size()) return Unexpected(Undeliverable(Error("Unable to parse number.")));
  if (!std::isfinite(d)) return Unexpected(Undeliverable(Error("Number exceeds the range of double.")));
  return d;
}

Status WriteNumberText(std::string_view text, AnswerSink& out) {
  OSTREL_ASSIGN_OR_RETURN(double d, NumberValue(text));
  return out.Number(d);
}

Status WriteNode(util::DocNode n, AnswerSink& out) {
  switch (n.kind()) {
    case util::DocNode::Kind::kNull:
      return out.Null();
    case util::DocNode::Kind::kBool:
      return out.Bool(n.bool_value());
    case util::DocNode::Kind::kNumber: {
      int64_t i = 0;
      if (n.int_value(&i)) return out.Number(static_cast<double>(i));
      return WriteNumberText(n.number_view(), out);
    }
    case util::DocNode::Kind::kString: {
      std::string scratch;
      return out.String(Clean(n.string_value(), scratch));
    }
    case util::DocNode::Kind::kArray: {
      OSTREL_RETURN_IF_ERROR(out.BeginArray());
      const uint32_t count = n.size();
      for (uint32_t i = 0; i < count; ++i) OSTREL_RETURN_IF_ERROR(WriteNode(n.element(i), out));
      return out.EndArray();
    }
    case util::DocNode::Kind::kObject: {
      OSTREL_RETURN_IF_ERROR(out.BeginObject());
      const uint32_t count = n.size();
      std::string scratch;
      for (uint32_t i = 0; i < count; ++i) {
        OSTREL_RETURN_IF_ERROR(out.Key(Clean(n.key(i), scratch)));
        OSTREL_RETURN_IF_ERROR(WriteNode(n.value(i), out));
      }
      return out.EndObject();
    }
  }
  return out.Null();
}

}  // namespace

Status WriteNative(const util::Native& v, AnswerSink& out) {
  using K = util::Native::Kind;
  switch (v.kind()) {
    case K::kNull:
      return out.Null();
    case K::kBool:
      return out.Bool(v.bool_value());
    case K::kNumber:
      return WriteNumberText(v.text(), out);
    case K::kString: {
      std::string scratch;
      return out.String(Clean(v.text(), scratch));
    }
    case K::kList: {
      const util::NativeList* l = v.list();
      if (l == nullptr) return out.Null();
      OSTREL_RETURN_IF_ERROR(out.BeginArray());
      for (const util::Native& e : *l) OSTREL_RETURN_IF_ERROR(WriteNative(e, out));
      return out.EndArray();
    }
    case K::kMap: {
      const util::NativeMap* m = v.map();
      if (m == nullptr) return out.Null();
      OSTREL_RETURN_IF_ERROR(out.BeginObject());
      std::string scratch;
      for (const util::NativeMap::Entry& e : *m) {
        OSTREL_RETURN_IF_ERROR(out.Key(Clean(e.key, scratch)));
        OSTREL_RETURN_IF_ERROR(WriteNative(e.value, out));
      }
      return out.EndObject();
    }
    case K::kInt:
      return out.Number(static_cast<double>(v.int_value()));
    case K::kUint:
      return out.Number(static_cast<double>(v.uint_value()));
    default:
      break;
  }
  if (const util::DocValue* d = util::AsDocValue(v)) return WriteNode(d->node(), out);
  if (const util::DocOverlay* o = util::AsDocOverlay(v)) {
    OSTREL_RETURN_IF_ERROR(out.BeginObject());
    Status st = OkStatus();
    std::string scratch;
    o->ForEach([&](std::string_view k, const util::Native& member) {
      if (!st) return;
      st = out.Key(Clean(k, scratch));
      if (st) st = WriteNative(member, out);
    });
    OSTREL_RETURN_IF_ERROR(st);
    return out.EndObject();
  }
  // Floats and other records: through their JSON text, as any writer of native data takes them.
  auto text = util::MarshalJSON(v);
  if (!text) return Unexpected(Undeliverable(text.error()));
  util::Native plain;
  if (auto st = util::UnmarshalJSON(*text, &plain); !st) return Unexpected(Undeliverable(st.error()));
  return WriteNative(plain, out);
}

Status WriteTerm(const ast::Value* v, AnswerSink& out) {
  if (v == nullptr) return out.Null();
  switch (v->kind()) {
    case ast::ValueKind::kNull:
      return out.Null();
    case ast::ValueKind::kBoolean:
      return out.Bool(static_cast<const ast::Boolean&>(*v).value());
    case ast::ValueKind::kNumber:
      return WriteNumberText(static_cast<const ast::Number&>(*v).text(), out);
    case ast::ValueKind::kString: {
      std::string scratch;
      return out.String(Clean(static_cast<const ast::StringValue&>(*v).text(), scratch));
    }
    case ast::ValueKind::kArray: {
      // An array read from a document is written from the document: its members are not made for it.
      if (util::DocNode node; ast::DocNodeOf(*v, &node)) return WriteNode(node, out);
      const auto& a = static_cast<const ast::Array&>(*v);
      OSTREL_RETURN_IF_ERROR(out.BeginArray());
      for (const ast::TermPtr& t : a.Elems()) OSTREL_RETURN_IF_ERROR(WriteTerm(t->get(), out));
      return out.EndArray();
    }
    case ast::ValueKind::kSet: {
      const auto& s = static_cast<const ast::Set&>(*v);
      OSTREL_RETURN_IF_ERROR(out.BeginArray());
      for (const ast::SetMember& m : s.sortedKeys()) OSTREL_RETURN_IF_ERROR(WriteTerm(m.term->get(), out));
      return out.EndArray();
    }
    case ast::ValueKind::kLazyObject: {
      const auto& l = static_cast<const ast::LazyObj&>(*v);
      if (!l.converted()) return WriteNative(l.NativeForm(), out);
      return WriteTerm(&l.Strict(), out);
    }
    case ast::ValueKind::kObject: {
      if (util::DocNode node; ast::DocNodeOf(*v, &node)) return WriteNode(node, out);
      const auto& o = static_cast<const ast::StrictObject&>(*v);
      bool text_keys = true;
      for (const ast::ObjectEntry& e : o.sortedKeys()) {
        if (e.key->get()->kind() != ast::ValueKind::kString) {
          text_keys = false;
          break;
        }
      }
      if (!text_keys) {
        // Other keys become their JSON text, which may meet a text key: the native form settles them.
        auto native = ast::JSON(*v);
        if (!native) return Unexpected(Undeliverable(native.error()));
        return WriteNative(*native, out);
      }
      OSTREL_RETURN_IF_ERROR(out.BeginObject());
      std::string scratch;
      for (const ast::ObjectEntry& e : o.sortedKeys()) {
        OSTREL_RETURN_IF_ERROR(out.Key(Clean(static_cast<const ast::StringValue&>(*e.key->get()).text(), scratch)));
        OSTREL_RETURN_IF_ERROR(WriteTerm(e.value->get(), out));
      }
      return out.EndObject();
    }
    default: {
      // References and what needs evaluation: the native conversion's own error.
      auto native = ast::JSON(*v);
      if (!native) return Unexpected(Undeliverable(native.error()));
      return WriteNative(*native, out);
    }
  }
}

Status WriteResultSet(const pexo::lirra::TermResultSet& rows, AnswerSink& out) {
  OSTREL_RETURN_IF_ERROR(out.BeginObject());
  OSTREL_RETURN_IF_ERROR(out.Key("result"));
  OSTREL_RETURN_IF_ERROR(out.BeginArray());
  std::string scratch;
  for (const pexo::lirra::TermResult& row : rows) {
    OSTREL_RETURN_IF_ERROR(out.BeginObject());
    OSTREL_RETURN_IF_ERROR(out.Key("expressions"));
    OSTREL_RETURN_IF_ERROR(out.BeginArray());
    for (const pexo::lirra::TermExpression& e : row.Expressions) {
      OSTREL_RETURN_IF_ERROR(out.BeginObject());
      OSTREL_RETURN_IF_ERROR(out.Key("value"));
      OSTREL_RETURN_IF_ERROR(WriteTerm(e.Value != nullptr ? e.Value->get() : nullptr, out));
      OSTREL_RETURN_IF_ERROR(out.Key("text"));
      OSTREL_RETURN_IF_ERROR(out.String(Clean(e.Text, scratch)));
      OSTREL_RETURN_IF_ERROR(out.Key("location"));
      if (e.Location) {
        OSTREL_RETURN_IF_ERROR(out.BeginObject());
        OSTREL_RETURN_IF_ERROR(out.Key("row"));
        OSTREL_RETURN_IF_ERROR(out.Number(e.Location->Row));
        OSTREL_RETURN_IF_ERROR(out.Key("col"));
        OSTREL_RETURN_IF_ERROR(out.Number(e.Location->Col));
        OSTREL_RETURN_IF_ERROR(out.EndObject());
      } else {
        OSTREL_RETURN_IF_ERROR(out.Null());
      }
      OSTREL_RETURN_IF_ERROR(out.EndObject());
    }
    OSTREL_RETURN_IF_ERROR(out.EndArray());
    if (!row.Bindings.empty()) {
      OSTREL_RETURN_IF_ERROR(out.Key("bindings"));
      OSTREL_RETURN_IF_ERROR(out.BeginObject());
      for (const auto& [name, value] : row.Bindings) {
        OSTREL_RETURN_IF_ERROR(out.Key(Clean(name, scratch)));
        OSTREL_RETURN_IF_ERROR(WriteTerm(value != nullptr ? value->get() : nullptr, out));
      }
      OSTREL_RETURN_IF_ERROR(out.EndObject());
    }
    OSTREL_RETURN_IF_ERROR(out.EndObject());
  }
  OSTREL_RETURN_IF_ERROR(out.EndArray());
  return out.EndObject();
}

namespace {

// --- nesting ---------------------------------------------------------------------------------------

// The nesting of one Struct of an answer, as the readers of the message count it: the protobuf reader
// refuses a message nested deeper than its recursion limit, each object taking three of its levels
// (a Value, the Struct, the map entry) and each array two (a Value and the ListValue); and a JSON
// reader of the protobuf library refuses text nested deeper than the same limit. Past either, no
// response can carry the Struct.
class Nesting {
 public:
  static constexpr int kLimit = 100;  // the protobuf reader's default recursion limit

  // The Struct begins (depth 0); its members sit two levels below it.
  void Begin() {
    levels_.clear();
    levels_.push_back(2);
    open_ = 1;
    deepest_ = 1;
    too_deep_ = false;
  }
  // A value inside the Struct: false once it is nested too deep for any reader.
  [[nodiscard]] Status Scalar() { return Note(levels_.back() + 1); }
  [[nodiscard]] Status Open(bool object) {
    const int at = levels_.back();
    levels_.push_back(at + (object ? 3 : 2));
    if (++open_ > kLimit) return Unexpected(Undeliverable(Error("Message too deep. Max recursion depth reached")));
    return Note(at + 2);
  }
  [[nodiscard]] Status Close() {
    levels_.pop_back();
    --open_;
    return OkStatus();
  }
  // The Struct ends: the error of a Struct nested too deep for the message's readers.
  [[nodiscard]] Status End() const {
    if (too_deep_) return Unexpected(Undeliverable(Error("nested too deep for a response")));
    return OkStatus();
  }

 private:
  Status Note(int depth) {
    deepest_ = std::max(deepest_, depth);
    // Kept going: text nested past the JSON reader's limit further on is refused as that.
    if (deepest_ > pb::io::CodedInputStream::GetDefaultRecursionLimit()) too_deep_ = true;
    return OkStatus();
  }
  std::vector<int> levels_;  // the level of the next value, per open container
  int open_ = 0;
  int deepest_ = 0;
  bool too_deep_ = false;
};

// --- the bytes an answer takes -----------------------------------------------------------------------

// Counts an answer's bytes as an encoder works them out: against the call's own bound as they come
// (`bound`, which stops a count that passes it), and against the budget once, for the whole answer
// (`count`, at Finish). Taken all at once, the budget gives a few large answers their room and refuses
// the others at once, where answers counted in steps would each take a part and all be refused.
class Meter {
 public:
  Meter(std::function<Status(int64_t)> bound, std::function<Status(int64_t)> count)
      : bound_(std::move(bound)), count_(std::move(count)) {}
  Status Add(size_t n) {
    total_ += static_cast<int64_t>(n);
    if (total_ - reported_ < kStep) return OkStatus();
    reported_ = total_;
    return bound_(total_);
  }
  Status Finish() {
    reported_ = total_;
    OSTREL_RETURN_IF_ERROR(bound_(total_));
    return count_(total_);
  }
  int64_t total() const { return total_; }

 private:
  static constexpr int64_t kStep = int64_t{256} << 10;
  std::function<Status(int64_t)> bound_, count_;
  int64_t total_ = 0;
  int64_t reported_ = 0;
};

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// --- the protobuf encoding -------------------------------------------------------------------------

// The encoding of google.protobuf.Struct values, in two runs over the same values: the first counts
// the length of every object and array (which precede their contents), the second writes.
class WireSink final : public AnswerSink {
 public:
  // Counting (out == nullptr) or writing with the lengths counted.
  WireSink(std::string* out, std::vector<uint64_t>* lengths, Meter* meter)
      : out_(out), lengths_(lengths), meter_(meter) {}

  // The next root object is the message field `number`.
  void Field(int number) { field_ = number; }

  Status BeginObject() override { return Open(true); }
  Status BeginArray() override { return Open(false); }
  Status EndObject() override { return Close(); }
  Status EndArray() override { return Close(); }
  Status Key(std::string_view key) override {
    frames_.back().key.assign(key);
    return OkStatus();
  }
  Status String(std::string_view s) override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    const uint64_t size = 1 + VarintSize(s.size()) + s.size();
    return Value(size, [&] {
      out_->push_back(0x1A);
      PutVarint(*out_, s.size());
      out_->append(s);
    });
  }
  Status Number(double d) override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    return Value(9, [&] {
      out_->push_back(0x11);
      char bytes[8];
      std::memcpy(bytes, &d, 8);
      out_->append(bytes, 8);
    });
  }
  Status Bool(bool b) override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    return Value(2, [&] {
      out_->push_back(0x20);
      out_->push_back(b ? 1 : 0);
    });
  }
  Status Null() override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    return Value(2, [&] {
      out_->push_back(0x08);
      out_->push_back(0);
    });
  }

 private:
  struct Frame {
    bool object;
    uint64_t length = 0;  // counting: the contents so far
    size_t slot = 0;      // counting: where its length goes
    std::string key;      // in an object: the key of the member being written
  };

  // The bytes a member takes in its container, around a Value of `size` bytes.
  uint64_t MemberSize(uint64_t size) const {
    const Frame& f = frames_.back();
    if (!f.object) return 1 + VarintSize(size) + size;
    const uint64_t entry = 1 + VarintSize(f.key.size()) + f.key.size() + 1 + VarintSize(size) + size;
    return 1 + VarintSize(entry) + entry;
  }
  // Writes the start of a member (its map entry and key, or its list element) whose Value takes `size`.
  void MemberHead(uint64_t size) {
    const Frame& f = frames_.back();
    if (f.object) {
      const uint64_t entry = 1 + VarintSize(f.key.size()) + f.key.size() + 1 + VarintSize(size) + size;
      out_->push_back(0x0A);
      PutVarint(*out_, entry);
      out_->push_back(0x0A);
      PutVarint(*out_, f.key.size());
      out_->append(f.key);
      out_->push_back(0x12);
      PutVarint(*out_, size);
    } else {
      out_->push_back(0x0A);
      PutVarint(*out_, size);
    }
  }
  template <class Write>
  Status Value(uint64_t size, Write write) {
    if (out_ == nullptr) {
      const uint64_t member = MemberSize(size);
      frames_.back().length += member;
      return meter_->Add(member);
    }
    MemberHead(size);
    write();
    return OkStatus();
  }
  Status Open(bool object) {
    const bool root = frames_.empty();
    if (root) {
      nesting_.Begin();
    } else {
      OSTREL_RETURN_IF_ERROR(nesting_.Open(object));
    }
    if (out_ == nullptr) {
      frames_.push_back(Frame{object, 0, lengths_->size(), {}});
      lengths_->push_back(0);
      return OkStatus();
    }
    const uint64_t length = (*lengths_)[next_++];
    if (root) {
      PutVarint(*out_, static_cast<uint64_t>(field_) << 3 | 2);
      PutVarint(*out_, length);
    } else {
      MemberHead(1 + VarintSize(length) + length);
      out_->push_back(object ? 0x2A : 0x32);
      PutVarint(*out_, length);
    }
    frames_.push_back(Frame{object, 0, 0, {}});
    return OkStatus();
  }
  Status Close() {
    const Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
      OSTREL_RETURN_IF_ERROR(nesting_.End());
      if (out_ == nullptr) {
        (*lengths_)[done.slot] = done.length;
        const uint64_t field = VarintSize(static_cast<uint64_t>(field_) << 3 | 2) + VarintSize(done.length);
        return meter_->Add(field);
      }
      return OkStatus();
    }
    OSTREL_RETURN_IF_ERROR(nesting_.Close());
    if (out_ == nullptr) {
      (*lengths_)[done.slot] = done.length;
      const uint64_t member = MemberSize(1 + VarintSize(done.length) + done.length);
      frames_.back().length += member;
      return meter_->Add(member - done.length);  // the contents were counted as they came
    }
    return OkStatus();
  }

  std::string* out_;
  std::vector<uint64_t>* lengths_;
  Meter* meter_;
  std::vector<Frame> frames_;
  size_t next_ = 0;
  int field_ = 0;
  Nesting nesting_;
};

// --- the gateway's JSON text --------------------------------------------------------------------------

// The JSON text of a message as the gateway writes it (builder::pbjson's layout: two spaces a level,
// one member or element per line, ": " after a key, "{}" and "[]" for empty ones), counted or written.
class JsonSink final : public AnswerSink {
 public:
  JsonSink(std::string* out, bool indent, Meter* meter) : out_(out), indent_(indent), meter_(meter) {}

  // Message level: the message's braces and its field names.
  Status OpenMessage() { return Open('{'); }
  Status CloseMessage() { return Close('}'); }
  Status FieldName(std::string_view name) { return QuotedKey(name); }
  Status OpenList() { return Open('['); }
  Status CloseList() { return Close(']'); }
  // A root object is one Struct.
  Status BeginObject() override {
    if (roots_ == depth_) {
      nesting_.Begin();
    } else {
      OSTREL_RETURN_IF_ERROR(nesting_.Open(true));
    }
    return Open('{');
  }
  Status BeginArray() override {
    OSTREL_RETURN_IF_ERROR(nesting_.Open(false));
    return Open('[');
  }
  Status EndObject() override {
    OSTREL_RETURN_IF_ERROR(Close('}'));
    if (roots_ == depth_) return nesting_.End();
    return nesting_.Close();
  }
  Status EndArray() override {
    OSTREL_RETURN_IF_ERROR(nesting_.Close());
    return Close(']');
  }
  Status Key(std::string_view key) override { return QuotedKey(key); }
  Status String(std::string_view s) override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    OSTREL_RETURN_IF_ERROR(Item());
    return Quoted(s);
  }
  Status Number(double d) override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    OSTREL_RETURN_IF_ERROR(Item());
    scratch_.clear();
    builder::pbjson::AppendDouble(d, &scratch_);
    return Put(scratch_);
  }
  Status Bool(bool b) override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    OSTREL_RETURN_IF_ERROR(Item());
    return Put(b ? "true" : "false");
  }
  Status Null() override {
    OSTREL_RETURN_IF_ERROR(nesting_.Scalar());
    OSTREL_RETURN_IF_ERROR(Item());
    return Put("null");
  }
  // The depth at which the fields' Structs begin: the message's object, and a repeated field's list.
  void RootsAt(int depth) { roots_ = depth; }
  // A text of the message (not inside a Struct).
  Status Text(std::string_view s) {
    OSTREL_RETURN_IF_ERROR(Item());
    return Quoted(s);
  }

 private:
  Status Put(std::string_view s) {
    if (out_ != nullptr) {
      out_->append(s);
      return OkStatus();
    }
    return meter_->Add(s.size());
  }
  Status PutChar(char c) {
    if (out_ != nullptr) {
      out_->push_back(c);
      return OkStatus();
    }
    return meter_->Add(1);
  }
  Status Line(int depth) {
    if (!indent_) return OkStatus();
    if (out_ != nullptr) {
      out_->push_back('\n');
      out_->append(static_cast<size_t>(depth) * 2, ' ');
      return OkStatus();
    }
    return meter_->Add(1 + static_cast<size_t>(depth) * 2);
  }
  Status Item() {
    if (after_key_) {
      after_key_ = false;
      return OkStatus();
    }
    if (depth_ == 0) return OkStatus();
    if (!first_) OSTREL_RETURN_IF_ERROR(PutChar(','));
    first_ = false;
    return Line(depth_);
  }
  Status Open(char c) {
    OSTREL_RETURN_IF_ERROR(Item());
    OSTREL_RETURN_IF_ERROR(PutChar(c));
    ++depth_;
    first_ = true;
    return OkStatus();
  }
  Status Close(char c) {
    --depth_;
    if (!first_) OSTREL_RETURN_IF_ERROR(Line(depth_));
    OSTREL_RETURN_IF_ERROR(PutChar(c));
    first_ = false;
    return OkStatus();
  }
  Status Quoted(std::string_view s) {
    scratch_.clear();
    if (!builder::pbjson::AppendQuoted(s, &scratch_)) {
      return Unexpected(Undeliverable(Error("a text cannot be written as JSON")));
    }
    return Put(scratch_);
  }
  Status QuotedKey(std::string_view k) {
    OSTREL_RETURN_IF_ERROR(Item());
    OSTREL_RETURN_IF_ERROR(Quoted(k));
    OSTREL_RETURN_IF_ERROR(Put(indent_ ? ": " : ":"));
    after_key_ = true;
    return OkStatus();
  }

  std::string* out_;
  const bool indent_;
  Meter* meter_;
  int depth_ = 0;
  int roots_ = 1;
  bool first_ = true;
  bool after_key_ = false;
  std::string scratch_;
  Nesting nesting_;
};

// A repeated field or a set Struct field has something to write.
bool Present(const AnswerField& f) {
  switch (f.kind) {
    case AnswerField::Kind::kStruct:
      return f.present;
    case AnswerField::Kind::kStrings:
      return f.strings != nullptr && !f.strings->empty();
    case AnswerField::Kind::kText:
      return !f.text.empty();
    case AnswerField::Kind::kStructs:
      return f.elements > 0 && f.source;
  }
  return false;
}

Status WriteJson(std::span<const AnswerField> fields, JsonSink& out, bool emit_unpopulated) {
  OSTREL_RETURN_IF_ERROR(out.OpenMessage());
  for (const AnswerField& f : fields) {
    const bool present = Present(f);
    if (!present) {
      // Unset message fields stay out; the unset repeated and text fields are written when asked.
      if (!emit_unpopulated || f.kind == AnswerField::Kind::kStruct) continue;
    }
    OSTREL_RETURN_IF_ERROR(out.FieldName(f.name));
    switch (f.kind) {
      case AnswerField::Kind::kStruct:
        out.RootsAt(1);
        OSTREL_RETURN_IF_ERROR(f.source(out));
        break;
      case AnswerField::Kind::kStructs:
        OSTREL_RETURN_IF_ERROR(out.OpenList());
        out.RootsAt(2);
        if (present) OSTREL_RETURN_IF_ERROR(f.source(out));
        OSTREL_RETURN_IF_ERROR(out.CloseList());
        break;
      case AnswerField::Kind::kStrings:
        OSTREL_RETURN_IF_ERROR(out.OpenList());
        if (f.strings != nullptr) {
          for (const std::string& s : *f.strings) OSTREL_RETURN_IF_ERROR(out.Text(s));
        }
        OSTREL_RETURN_IF_ERROR(out.CloseList());
        break;
      case AnswerField::Kind::kText:
        OSTREL_RETURN_IF_ERROR(out.Text(f.text));
        break;
    }
  }
  return out.CloseMessage();
}

// The fields' protobuf encoding: with out == nullptr counted, else written.
Status WriteWire(std::span<const AnswerField> fields, WireSink& sink, std::string* out, Meter* meter) {
  auto text = [&](int number, std::string_view s) -> Status {
    const uint64_t tag = static_cast<uint64_t>(number) << 3 | 2;
    if (out == nullptr) return meter->Add(VarintSize(tag) + VarintSize(s.size()) + s.size());
    PutVarint(*out, tag);
    PutVarint(*out, s.size());
    out->append(s);
    return OkStatus();
  };
  for (const AnswerField& f : fields) {
    switch (f.kind) {
      case AnswerField::Kind::kStruct:
        if (!f.present) break;
        sink.Field(f.number);
        OSTREL_RETURN_IF_ERROR(f.source(sink));
        break;
      case AnswerField::Kind::kStructs:
        if (!Present(f)) break;
        sink.Field(f.number);
        OSTREL_RETURN_IF_ERROR(f.source(sink));
        break;
      case AnswerField::Kind::kStrings:
        if (f.strings == nullptr) break;
        for (const std::string& s : *f.strings) OSTREL_RETURN_IF_ERROR(text(f.number, s));
        break;
      case AnswerField::Kind::kText:
        if (!f.text.empty()) OSTREL_RETURN_IF_ERROR(text(f.number, f.text));
        break;
    }
  }
  return OkStatus();
}

// An answer this large gives the heap's free memory back once it has been sent.
constexpr int64_t kReleaseAfterBytes = int64_t{64} << 20;

}  // namespace

// What one answer is charged to, kept by the transport until it has sent the answer.
struct Answer::Held {
  explicit Held(MemoryBudget* budget) : charge(budget) {}
  ~Held() {
    charge.Release();
    // (A large evaluation whose answer was refused gave its memory back as it ended.)
    if (answer >= kReleaseAfterBytes) ReleaseFreeMemory();
  }
  MemoryCharge charge;
  int64_t answer = 0;  // the bytes of the answer written
};

Answer::Answer(AnswerBounds bounds)
    : slot_(rpc::CurrentAnswerSlot()), bounds_(bounds), held_(std::make_shared<Held>(bounds.Memory)) {}

Error Answer::Refusal(bool budget) const {
  if (budget) {
    return aerr::ErrServerBusy().Err(Errorf("%w: the answer would take more than the %s of memory for answers left",
                                            ErrMemoryBudget(), ByteSizeText(bounds_.Memory->Available())));
  }
  const std::string text = Format("the answer would take more than %s", ByteSizeText(bounds_.MaxBytes));
  if (bounds_.Evaluating) return aerr::ErrBadQuery().Msg(text);
  return aerr::ErrInvalidArgument().Msg(text + "; ask for fewer fields");
}

Status Answer::Count(int64_t total) {
  if (bounds_.MaxBytes > 0 && total > bounds_.MaxBytes) return Unexpected(Refusal(false));
  if (total > held_->charge.used() && !held_->charge.Grow(total - held_->charge.used())) {
    return Unexpected(Refusal(true));
  }
  return OkStatus();
}

MemoryCharge* Answer::Kept() { return &held_->charge; }

void Answer::Settle() {
  const int64_t extra = held_->charge.used() - counted_;
  if (extra > 0) held_->charge.Shrink(extra);
}

Status Answer::Hold(int64_t bytes) {
  counted_ += std::max<int64_t>(bytes, 0);
  return Count(counted_);
}

Status Answer::Write(std::span<const AnswerField> fields, pb::Message* message) {
  const bool json = slot_ != nullptr && slot_->form == rpc::AnswerSlot::Form::kJson;
  const int64_t base = counted_;
  Meter meter(
      [&](int64_t n) -> Status {
        if (bounds_.MaxBytes > 0 && base + n > bounds_.MaxBytes) return Unexpected(Refusal(false));
        return OkStatus();
      },
      [&](int64_t n) { return Count(base + n); });
  std::string local;
  std::string* out = slot_ != nullptr ? slot_->out : &local;
  out->clear();
  if (json) {
    // Counted first, then written into room of exactly that size.
    JsonSink count(nullptr, slot_->indent, &meter);
    OSTREL_RETURN_IF_ERROR(WriteJson(fields, count, slot_->emit_unpopulated));
    OSTREL_RETURN_IF_ERROR(meter.Finish());
    out->reserve(static_cast<size_t>(meter.total()));
    JsonSink write(out, slot_->indent, &meter);
    OSTREL_RETURN_IF_ERROR(WriteJson(fields, write, slot_->emit_unpopulated));
  } else {
    std::vector<uint64_t> lengths;
    WireSink count(nullptr, &lengths, &meter);
    OSTREL_RETURN_IF_ERROR(WriteWire(fields, count, nullptr, &meter));
    OSTREL_RETURN_IF_ERROR(meter.Finish());
    out->reserve(static_cast<size_t>(meter.total()));
    WireSink write(out, &lengths, &meter);
    OSTREL_RETURN_IF_ERROR(WriteWire(fields, write, out, &meter));
  }
  counted_ = base + meter.total();
  held_->answer = meter.total();
  Settle();
  if (slot_ == nullptr) {
    if (!message->ParseFromString(local)) return Unexpected(Error("failed to decode the answer"));
    return OkStatus();
  }
  slot_->written = true;
  slot_->held = held_;
  return OkStatus();
}

Status Answer::Deliver(pb::Message* message) {
  if (slot_ == nullptr) return OkStatus();
  std::string* out = slot_->out;
  out->clear();
  const auto size = static_cast<int64_t>(message->ByteSizeLong());
  if (slot_->form == rpc::AnswerSlot::Form::kWire) {
    OSTREL_RETURN_IF_ERROR(Hold(size));
    if (!message->SerializeToString(out)) return Unexpected(Error("failed to encode the answer"));
  } else {
    // The JSON text is about the encoding's size, texts escaped; counted again once written.
    OSTREL_RETURN_IF_ERROR(Hold(size + size / 4));
    if (!builder::pbjson::Print(*message, slot_->emit_unpopulated, out, slot_->indent)) {
      out->clear();
      return OkStatus();  // left to the gateway's own writer
    }
    OSTREL_RETURN_IF_ERROR(Hold(static_cast<int64_t>(out->capacity()) - (size + size / 4)));
  }
  held_->answer = static_cast<int64_t>(out->size());
  message->Clear();
  Settle();
  slot_->written = true;
  slot_->held = held_;
  return OkStatus();
}

}  // namespace ostrel::authorizer
