#include "brevane/directory/pkg/wire/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/core/format.h"

namespace ostrel::directory::wire {

namespace pb = google::protobuf;

namespace {

// "object_type" → "ObjectType", as the codec's texts name fields.
std::string CamelName(const std::string& name) {
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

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

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  size_t pos() const { return pos_; }

  // A varint; an error text on failure.
  std::string Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0, i = 0;; shift += 7, ++i) {
      if (i >= 10) return "proto: integer overflow";
      if (pos_ >= data_.size()) return "unexpected EOF";
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      if (shift < 64) *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return "";
    }
  }
  // A length and the bytes it covers.
  std::string Bytes(std::string_view* out) {
    uint64_t len = 0;
    if (auto e = Varint(&len); !e.empty()) return e;
    if (static_cast<int64_t>(len) < 0) return "proto: negative length found during unmarshaling";
    if (len > data_.size() - pos_) return "unexpected EOF";
    *out = data_.substr(pos_, len);
    pos_ += len;
    return "";
  }
  std::string Skip(size_t n) {
    if (n > data_.size() - pos_) return "unexpected EOF";
    pos_ += n;
    return "";
  }
  // Skips one field whose key was read; groups nest.
  std::string SkipField(int wire_type, int depth) {
    switch (wire_type) {
      case 0: {
        uint64_t v;
        return Varint(&v);
      }
      case 1:
        return Skip(8);
      case 5:
        return Skip(4);
      case 2: {
        std::string_view b;
        return Bytes(&b);
      }
      case 3: {
        if (depth > kMaxDepth) return "proto: exceeded maximum recursion depth";
        for (;;) {
          uint64_t key;
          if (auto e = Varint(&key); !e.empty()) return e;
          int wt = static_cast<int>(key & 7);
          if (wt == 4) return "";
          if (auto e = SkipField(wt, depth + 1); !e.empty()) return e;
        }
      }
      case 4:
        return "";
      default:
        return Format("proto: illegal wireType %d", wire_type);
    }
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > s.size() - i) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string Check(const pb::Descriptor* d, std::string_view data, int depth);

// The entry of a map field: key and value are taken as length-delimited, whatever the key says;
// other fields are skipped.
std::string CheckMapEntry(const pb::Descriptor* entry, std::string_view data, int depth) {
  Reader r(data);
  while (!r.done()) {
    uint64_t key;
    if (auto e = r.Varint(&key); !e.empty()) return e;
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

std::string Check(const pb::Descriptor* d, std::string_view data, int depth) {
  if (depth > kMaxDepth) return "proto: exceeded maximum recursion depth";
  Reader r(data);
  while (!r.done()) {
    uint64_t key;
    if (auto e = r.Varint(&key); !e.empty()) return e;
    int wt = static_cast<int>(key & 7);
    if (wt == 4) return Format("proto: %s: wiretype end group for non-group", d->name());
    int num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (num <= 0) return Format("proto: %s: illegal tag %d (wire type %d)", d->name(), num, wt);
    const pb::FieldDescriptor* f = d->FindFieldByNumber(num);
    if (f == nullptr) {
      if (auto e = r.SkipField(wt, depth); !e.empty()) return e;
      continue;
    }
    int want = WireTypeOf(f);
    bool packed = f->is_repeated() && want != 2 && wt == 2;
    if (wt != want && !packed) return Format("proto: wrong wireType = %d for field %s", wt, CamelName(f->name()));
    if (wt != 2) {
      if (auto e = r.SkipField(wt, depth); !e.empty()) return e;
      continue;
    }
    std::string_view b;
    if (auto e = r.Bytes(&b); !e.empty()) return e;
    if (f->is_map()) {
      if (auto e = CheckMapEntry(f->message_type(), b, depth); !e.empty()) return e;
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (auto e = Check(f->message_type(), b, depth + 1); !e.empty()) return e;
    } else if (f->type() == pb::FieldDescriptor::TYPE_STRING && !ValidUTF8(b)) {
      return Format("proto: field %s contains invalid UTF-8", f->full_name());
    }
  }
  return "";
}

}  // namespace

std::string DecodeErrorText(const pb::Descriptor* d, std::string_view data) { return Check(d, data, 0); }

Status ParseRequest(std::string_view data, pb::Message* msg) {
  std::string why;
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    why = "proto: message too large";
  } else if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    why = DecodeErrorText(msg->GetDescriptor(), data);
    if (why.empty()) why = "proto: cannot parse invalid wire-format data";
  }
  if (why.empty()) return OkStatus();
  return Unexpected(
      rpc::NewStatusError(rpc::Code::kInternal, "grpc: failed to unmarshal the received message: " + why));
}

Error Unimplemented(std::string_view method) {
  return derr::ErrNotImplemented().Msgf("method %s not implemented", method).error();
}

}  // namespace ostrel::directory::wire
