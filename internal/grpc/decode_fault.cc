// What is wrong with the bytes of a request the protocol-buffer runtime refused, told in wire-format
// terms.
#include <google/protobuf/descriptor.h>

#include <cctype>
#include <cstdint>

#include "internal/core/format.h"
#include "internal/core/protowire.h"
#include "internal/core/utf8.h"
#include "internal/grpc/service.h"

namespace ostrel::rpc {

namespace pb = google::protobuf;

namespace {

// "object_type" → "ObjectType", as the codec's texts name fields.
std::string CamelName(const std::string& name) {
  std::string out;
  // Starts true so that the first letter is raised too; underscores are dropped, and several in a
  // row act as one.
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

// The wire type a single value of the field is written with: 1 is eight bytes, 5 is four bytes, 2
// is a length and its bytes, 3 opens a group. The default, 0, covers the varint types: integers,
// bool and enums.
int WireTypeOf(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case pb::FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

// The wire reader with the codec's texts for its faults.
class Reader {
 public:
  explicit Reader(std::string_view data) : r_(data) {}
  bool done() const { return r_.done(); }

  // A varint; an error text on failure.
  std::string Varint(uint64_t* v) { return Text(r_.Varint(v)); }
  // A length and the bytes it covers.
  std::string Bytes(std::string_view* out) { return Text(r_.Bytes(out)); }
  // Skips one field whose key was read; groups nest.
  std::string SkipField(int wire_type, int depth) {
    protowire::Fault f = protowire::Fault::kNone;
    // A true result means the wire type was dealt with here, successfully or not, and Text turns
    // kNone into the empty string that stands for success. Groups and unknown wire types fall
    // through to the switch.
    if (r_.SkipScalar(wire_type, &f)) return Text(f);
    switch (wire_type) {
      case protowire::kStartGroup: {
        if (depth > kMaxDecodeDepth) return "proto: exceeded maximum recursion depth";
        // A group carries no length, so its fields are skipped one by one until an end-group key
        // or a fault stops the loop.
        for (;;) {
          uint64_t key;
          if (auto e = Varint(&key); !e.empty()) return e;
          int wt = static_cast<int>(key & 7);
          if (wt == protowire::kEndGroup) return "";
          if (auto e = SkipField(wt, depth + 1); !e.empty()) return e;
        }
      }
      case protowire::kEndGroup:
        return "";
      default:
        return Format("proto: illegal wireType %d", wire_type);
    }
  }

 private:
  static std::string Text(protowire::Fault f) {
    switch (f) {
      case protowire::Fault::kNone:
        return "";
      case protowire::Fault::kTruncated:
        return "unexpected EOF";
      case protowire::Fault::kOverflow:
        return "proto: integer overflow";
      case protowire::Fault::kNegativeLength:
        return "proto: negative length found during unmarshaling";
    }
    return "";
  }

  protowire::Reader r_;
};

// Declared ahead because Check and CheckMapEntry call each other.
std::string Check(const pb::Descriptor* d, std::string_view data, int depth);

// The entry of a map field, a level of nesting of its own as for the runtime's parser: key and value
// are taken as length-delimited, whatever the key says; other fields are skipped.
std::string CheckMapEntry(const pb::Descriptor* entry, std::string_view data, int depth) {
  if (depth > kMaxDecodeDepth) return "proto: exceeded maximum recursion depth";
  Reader r(data);
  while (!r.done()) {
    uint64_t key;
    if (auto e = r.Varint(&key); !e.empty()) return e;
    // The low three bits of a key are the wire type and the rest the field number: key 18 gives
    // number 2 and wire type 2.
    int num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (num == 1 || num == 2) {
      std::string_view b;
      if (auto e = r.Bytes(&b); !e.empty()) return e;
      const pb::FieldDescriptor* f = entry->FindFieldByNumber(num);
      if (f != nullptr && f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        if (auto e = Check(f->message_type(), b, depth + 1); !e.empty()) return e;
      }
      continue;
    }
    if (auto e = r.SkipField(static_cast<int>(key & 7), depth); !e.empty()) return e;
  }
  return "";
}

// Walks the fields in the order they were sent and returns the text of the first fault, or an
// empty string if it finds none. Nested messages are checked by recursion over just the bytes
// their length covers.
std::string Check(const pb::Descriptor* d, std::string_view data, int depth) {
  if (depth > kMaxDecodeDepth) return "proto: exceeded maximum recursion depth";
  Reader r(data);
  while (!r.done()) {
    uint64_t key;
    if (auto e = r.Varint(&key); !e.empty()) return e;
    int wt = static_cast<int>(key & 7);
    // SkipField consumes the end key of each group it skips, so one met here closes nothing.
    if (wt == 4) return Format("proto: %s: wiretype end group for non-group", d->name());
    int num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    // Key 2 gives number 0. The narrowing to 32 bits can also make the number negative: a key of
    // 2^34 shifts to 2^31, which becomes -2^31.
    if (num <= 0) return Format("proto: %s: illegal tag %d (wire type %d)", d->name(), num, wt);
    const pb::FieldDescriptor* f = d->FindFieldByNumber(num);
    if (f == nullptr) {
      // A number the descriptor does not know is no fault as long as its value can be skipped.
      if (auto e = r.SkipField(wt, depth); !e.empty()) return e;
      continue;
    }
    int want = WireTypeOf(f);
    // A repeated scalar may arrive as one length-delimited block: a repeated int32 wants 0 but is
    // also accepted with 2. Strings, bytes and messages are left out because 2 is already their
    // own wire type.
    bool packed = f->is_repeated() && want != 2 && wt == 2;
    if (wt != want && !packed) return Format("proto: wrong wireType = %d for field %s", wt, CamelName(f->name()));
    if (wt != 2) {
      if (auto e = r.SkipField(wt, depth); !e.empty()) return e;
      continue;
    }
    std::string_view b;
    if (auto e = r.Bytes(&b); !e.empty()) return e;
    // Must come before the message test: a map field is itself of TYPE_MESSAGE, and would
    // otherwise be checked as an ordinary message.
    if (f->is_map()) {
      if (auto e = CheckMapEntry(f->message_type(), b, depth + 1); !e.empty()) return e;
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (auto e = Check(f->message_type(), b, depth + 1); !e.empty()) return e;
    } else if (f->type() == pb::FieldDescriptor::TYPE_STRING && !IsValidUTF8(b)) {
      return Format("proto: field %s contains invalid UTF-8", f->full_name());
    }
  }
  return "";
}

}  // namespace

// The outermost message is depth 0. A nested message adds one level and a map entry another, so a
// message held as a map value directly below the top is checked at depth 2.
std::string DecodeFault(const pb::Descriptor* d, std::string_view data) { return Check(d, data, 0); }

Error BadRequestMessage(const pb::Descriptor* d, std::string_view data) {
  std::string why = DecodeFault(d, data);
  // The walk can come back without a fault for bytes the runtime refused; the caller then gets
  // this general text instead of an empty reason.
  if (why.empty()) why = "proto: cannot parse invalid wire-format data";
  return NewStatusError(Code::kInvalidArgument,
                        Format("grpc: error unmarshalling request of type %s: %s", d->full_name(), why));
}

}  // namespace ostrel::rpc
