#include "internal/eds/exporter.h"

#include <cstring>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/util/json_util.h>

#include "internal/eds/ds.h"
#include "internal/eds/services.h"

namespace ostrel::eds {

namespace {

using ExportStream = directory::wire::Stream<directory::ExportRequest, directory::ExportResponse>;

std::string RequestJSON(const directory::ExportRequest& req) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(req, &out, o).ok()) return "{}";
  return out;
}

// Stored records go out as they are stored when their bytes are already in the one form the encoder
// gives them: every field known, in ascending order, of its declared type, no empty string, every
// varint at its shortest, text valid UTF-8. Decoding and encoding such a record again gives the same
// bytes, so they are framed into the response as they are, with neither a decode nor the reflective
// pass that drops unknown fields. Any other record, and every object whose properties are not empty
// (its display name may come from them), goes the general way.
namespace canonical {

size_t PutVarint(uint64_t v, char* out) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

// Reads a varint from the front of `in`; false unless it is there in its shortest encoding (no
// trailing zero group, at most ten bytes, the tenth holding only the top bit).
bool Varint(std::string_view& in, uint64_t* v) {
  if (!in.empty() && static_cast<uint8_t>(in[0]) < 0x80) {
    *v = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return true;
  }
  uint64_t x = 0;
  for (size_t n = 0; n < in.size() && n < 10; ++n) {
    const auto b = static_cast<uint8_t>(in[n]);
    x |= static_cast<uint64_t>(b & 0x7f) << (7 * n);
    if ((b & 0x80) != 0) continue;
    if (b == 0 || (n == 9 && b != 1)) return false;
    in.remove_prefix(n + 1);
    *v = x;
    return true;
  }
  return false;
}

// A Timestamp: seconds (1, int64) and nanos (2, int32), each only when not zero.
bool Timestamp(std::string_view in) {
  uint64_t v = 0;
  if (!in.empty() && in[0] == 0x08) {
    in.remove_prefix(1);
    if (!Varint(in, &v) || v == 0) return false;
  }
  if (!in.empty() && in[0] == 0x10) {
    in.remove_prefix(1);
    const std::string_view at = in;
    if (!Varint(in, &v)) return false;
    // An int32 is encoded sign-extended to 64 bits.
    const auto nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
    char again[10];
    const size_t n = PutVarint(static_cast<uint64_t>(static_cast<int64_t>(nanos)), again);
    if (nanos == 0 || n != at.size() - in.size() || std::memcmp(again, at.data(), n) != 0) return false;
  }
  return in.empty();
}

// The length-delimited fields of a record: bit f of `strings` marks field f a string, of `stamps` a
// Timestamp; field `empty_ok` (when not 0) may be there only as an empty message.
bool Record(std::string_view in, uint32_t strings, uint32_t stamps, uint64_t empty_ok) {
  uint64_t last = 0;
  while (!in.empty()) {
    uint64_t tag = 0, len = 0;
    if (!Varint(in, &tag) || (tag & 7) != 2) return false;
    const uint64_t field = tag >> 3;
    if (field <= last || field >= 32 || !Varint(in, &len) || len > in.size()) return false;
    last = field;
    const std::string_view value = in.substr(0, len);
    in.remove_prefix(len);
    if (field == empty_ok) {
      if (!value.empty()) return false;
    } else if ((strings >> field & 1) != 0) {
      if (value.empty() || !google::protobuf::internal::IsStructurallyValidUTF8(value.data(), static_cast<int>(len))) {
        return false;
      }
    } else if ((stamps >> field & 1) == 0 || !Timestamp(value)) {
      return false;
    }
  }
  return true;
}

constexpr uint32_t kStamps = 1u << 20 | 1u << 21;
// Object: type, id, display_name, etag; properties (4) only when empty, which names no display name.
constexpr uint32_t kObjectStrings = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 23;
// Relation: the six identifier fields and etag.
constexpr uint32_t kRelationStrings = 0x7eu | 1u << 23;
constexpr uint64_t kObjectProperties = 4;

}  // namespace canonical

// Responses, encoded end to end, sent a batch at a time so that the stream takes them with one turn
// of its lock and one copy rather than per record.
class Batch {
 public:
  explicit Batch(ExportStream& stream) : stream_(stream) {}
  std::string& bytes() { return bytes_; }
  // The response appended to bytes() since the last one is complete; sends the batch once it is full.
  [[nodiscard]] Status Close() {
    ends_.push_back(bytes_.size());
    if (ends_.size() < kMessages && bytes_.size() < kBytes) return OkStatus();
    return Flush();
  }
  [[nodiscard]] Status Flush() {
    Status st = stream_.SendEncodedMany(bytes_, ends_);
    bytes_.clear();
    ends_.clear();
    return st;
  }

 private:
  static constexpr size_t kMessages = 128;
  static constexpr size_t kBytes = size_t{64} << 10;
  ExportStream& stream_;
  std::string bytes_;
  std::vector<size_t> ends_;
};

// One bucket's records, each in its own response: `field` is the response's field for them (2 an
// object, 4 a relation). A stored value that does not decode ends the export with its error, after
// the records before it: a blank record in its place would reach backups and peers as if it were data.
template <class M, class Fill>
Status ExportBucket(const Context& ctx, vornkv::Tx& tx, const bdb::Path& path, ExportStream& stream, int field,
                    uint32_t strings, uint64_t empty_ok, Fill fill) {
  OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<M>::New(ctx, tx, path));
  directory::ExportResponse msg;
  Batch batch(stream);
  std::string& out = batch.bytes();
  while (it->Next()) {
    const std::string_view raw = it->RawValue();
    if (canonical::Record(raw, strings, canonical::kStamps, empty_ok)) {
      char len[10];
      out.push_back(static_cast<char>(field << 3 | 2));
      out.append(len, canonical::PutVarint(raw.size(), len));
      out.append(raw);
    } else {
      auto v = it->Value();
      if (!v) {
        OSTREL_RETURN_IF_ERROR(batch.Flush());
        return Unexpected(Wrap(v.error(), "key %q", it->Key()));
      }
      fill(std::move(*v), &msg);
      msg.AppendToString(&out);
    }
    OSTREL_RETURN_IF_ERROR(batch.Close());
  }
  return batch.Flush();
}

Status ExportObjects(const Context& ctx, vornkv::Tx& tx, ExportStream& stream) {
  return ExportBucket<bdb::Object>(ctx, tx, bdb::ObjectsPath(), stream, 2, canonical::kObjectStrings,
                                   canonical::kObjectProperties, [](bdb::Object o, directory::ExportResponse* msg) {
                                     ds::PatchObjectRead(&o);
                                     *msg->mutable_object() = std::move(o);
                                   });
}

Status ExportRelations(const Context& ctx, vornkv::Tx& tx, ExportStream& stream) {
  return ExportBucket<bdb::Relation>(
      ctx, tx, bdb::RelationsObjPath(), stream, 4, canonical::kRelationStrings, 0,
      [](bdb::Relation r, directory::ExportResponse* msg) { *msg->mutable_relation() = std::move(r); });
}

Status ExportStats(const Context& ctx, vornkv::Tx& tx, ExportStream& stream, uint32_t options) {
  ds::Stats s;
  if (options & kOptionDataObjects) OSTREL_RETURN_IF_ERROR(s.CountObjects(ctx, tx));
  if (options & kOptionDataRelations) OSTREL_RETURN_IF_ERROR(s.CountRelations(ctx, tx));
  directory::ExportResponse msg;
  const std::string json = s.record().JSON();
  auto st = google::protobuf::util::JsonStringToMessage(json, msg.mutable_stats());
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return stream.Send(msg);
}

}  // namespace

Exporter::Exporter(logger::Logger logger, std::shared_ptr<bdb::VornDB> store, std::chrono::milliseconds idle_timeout)
    : logger_(std::move(logger)), store_(std::move(store)), idle_timeout_(idle_timeout) {}

Status Exporter::Export(const Context& ctx, const directory::ExportRequest& req, ExportStream& stream) {
  const logger::Logger log = logger_.With().Str("method", "Export").RawJSON("req", RequestJSON(req)).Logger();
  const uint32_t options = req.options();
  // A client that stops reading would otherwise keep the stream, and the state it reads, for ever.
  stream.SetWriteIdleTimeout(idle_timeout_);
  return store_->View([&](vornkv::Tx& tx) -> Status {
    if (options & kOptionStats) {
      if (auto st = ExportStats(ctx, tx, stream, options); !st) {
        log.Error().Err(st.error()).Msg("export_stats");
        return st;
      }
      return OkStatus();
    }
    if (options & kOptionDataObjects) {
      if (auto st = ExportObjects(ctx, tx, stream); !st) {
        log.Error().Err(st.error()).Msg("export_objects");
        return st;
      }
    }
    if (options & kOptionDataRelations) {
      if (auto st = ExportRelations(ctx, tx, stream); !st) {
        log.Error().Err(st.error()).Msg("export_relations");
        return st;
      }
    }
    return OkStatus();
  });
}

std::shared_ptr<directory::ExporterServer> NewExporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store,
                                                       std::chrono::milliseconds idle_timeout) {
  return std::make_shared<Exporter>(log, std::move(store), idle_timeout);
}

}  // namespace ostrel::eds
