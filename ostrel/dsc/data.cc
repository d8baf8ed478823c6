// Directory data moved between the service and local files: JSON Lines export and import, and the
// backup archive (a gzip-compressed tar stream holding the manifest and the data).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <deque>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "brevane/directory/exporter/v3/exporter.grpc.pb.h"
#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "client/client.h"
#include "errors/grpc_status.h"
#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "ostrel/dsc/archive.h"
#include "ostrel/dsc/call.h"
#include "ostrel/dsc/dsc.h"
#include "ostrel/dsc/progress.h"

namespace ostrel::dsc {

namespace gpb = google::protobuf;
namespace fs = std::filesystem;
namespace ex = brevane::directory::exporter::v3;
namespace im = brevane::directory::importer::v3;
namespace cv3 = brevane::directory::common::v3;

namespace {

// Moves the top-level "etag" member of a one-line JSON object to the end, behind the time stamps
// (the encoder writes the fields it always prints first).
void EtagLast(std::string& line) {
  std::vector<std::pair<size_t, size_t>> members;  // [begin, end) of each top-level member
  size_t depth = 0, start = 0;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth == 1) start = i + 1;
    } else if (c == '}' || c == ']') {
      if (depth-- == 1 && i > start) members.emplace_back(start, i);
    } else if (c == ',' && depth == 1) {
      members.emplace_back(start, i);
      start = i + 1;
    }
  }
  constexpr std::string_view kKey = "\"etag\":";
  auto is_etag = [&](const std::pair<size_t, size_t>& m) {
    return std::string_view(line).substr(m.first, m.second - m.first).substr(0, kKey.size()) == kKey;
  };
  auto etag = std::find_if(members.begin(), members.end(), is_etag);
  if (etag == members.end() || etag + 1 == members.end()) return;
  std::string out = "{";
  for (const auto& m : members) {
    if (is_etag(m)) continue;
    out.append(line, m.first, m.second - m.first).push_back(',');
  }
  out.append(line, etag->first, etag->second - etag->first).push_back('}');
  line = std::move(out);
}

// One line: protocol field names, every field present, the etag after the time stamps.
Result<std::string> Line(const gpb::Message& m) {
  gpb::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = true;
  std::string out;
  if (auto st = gpb::util::MessageToJsonString(m, &out, o); !st.ok())
    return Unexpected(Error(std::string(st.message())));
  EtagLast(out);
  return out;
}

// Whether the general encoder writes every byte of s as itself inside its quotes.
bool Plain(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>') return false;
  }
  return true;
}

// `,"key":"value"`, the comma left out for the first member.
void PutMember(std::string* out, std::string_view key, std::string_view value) {
  if (out->back() != '{') out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":\"");
  out->append(value);
  out->push_back('"');
}

// A time stamp as the general encoder writes it (UTC, a fraction of 3, 6 or 9 digits when there is
// one), for the years 1970 to 9999; false for others, nothing written.
bool PutTime(std::string* out, std::string_view key, const gpb::Timestamp& t) {
  constexpr int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  if (t.seconds() < 0 || t.seconds() > kLast || t.nanos() < 0 || t.nanos() > 999999999) return false;
  PutMember(out, key, timetext::FormatRFC3339(t.seconds(), t.nanos(), 0, timetext::Fraction::kGrouped));
  return true;
}

// The time stamps that are set and the etag, which close both kinds of record.
bool PutTail(std::string* out, bool has_created, const gpb::Timestamp& created, bool has_updated,
             const gpb::Timestamp& updated, std::string_view etag) {
  if (!Plain(etag)) return false;
  if (has_created && !PutTime(out, "created_at", created)) return false;
  if (has_updated && !PutTime(out, "updated_at", updated)) return false;
  PutMember(out, "etag", etag);
  out->push_back('}');
  return true;
}

// The line of a record written straight from its fields, for the records that have the common shape
// (printable ASCII text without characters the encoder escapes, no properties beyond an empty set,
// time stamps from 1970 on); false for any other, which the general encoder serves. The records'
// fields marked deprecated are written here, as every field is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool FastLine(const cv3::Object& o, std::string* out) {
  if (!Plain(o.type()) || !Plain(o.id()) || !Plain(o.display_name())) return false;
  if (o.has_properties() && o.properties().fields_size() != 0) return false;
  out->push_back('{');
  PutMember(out, "type", o.type());
  PutMember(out, "id", o.id());
  PutMember(out, "display_name", o.display_name());
  if (o.has_properties()) out->append(",\"properties\":{}");
  return PutTail(out, o.has_created_at(), o.created_at(), o.has_updated_at(), o.updated_at(), o.etag());
}

bool FastLine(const cv3::Relation& r, std::string* out) {
  for (const std::string* s :
       {&r.object_type(), &r.object_id(), &r.relation(), &r.subject_type(), &r.subject_id(), &r.subject_relation()}) {
    if (!Plain(*s)) return false;
  }
  out->push_back('{');
  PutMember(out, "object_type", r.object_type());
  PutMember(out, "object_id", r.object_id());
  PutMember(out, "relation", r.relation());
  PutMember(out, "subject_type", r.subject_type());
  PutMember(out, "subject_id", r.subject_id());
  PutMember(out, "subject_relation", r.subject_relation());
  return PutTail(out, r.has_created_at(), r.created_at(), r.has_updated_at(), r.updated_at(), r.etag());
}
#pragma GCC diagnostic pop

// A failed write of an output stream, with the system's reason when there is one.
Error StreamWriteError() {
  const int e = errno;
  return e != 0 ? Errorf("write error: %s", std::strerror(e)) : Error("write error");
}

}  // namespace

Result<bool> LineReader::Next(std::istream& in, std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      auto more = Fill(in);
      if (!more) return Unexpected(more.error());
      if (!*more) break;
    }
    any = true;
    const char* from = buf_.data() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - from) : end_ - pos_;
    if (line->size() + take >= kMaxLine) return Unexpected(Error("bufio.Scanner: token too long"));
    line->append(from, take);
    pos_ += take;
    if (nl != nullptr) {
      ++pos_;
      break;
    }
  }
  if (!any) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Takes the next block of input; false at its end. A block is never more than the stream has ready,
// so that input from a pipe is read as it comes.
Result<bool> LineReader::Fill(std::istream& in) {
  using Traits = std::char_traits<char>;
  pos_ = end_ = 0;
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr || !in.good()) return in.bad() ? Result<bool>(Unexpected(Error("read error"))) : false;
  try {
    std::streamsize ready = sb->in_avail();
    if (ready <= 0) {
      if (Traits::eq_int_type(sb->sgetc(), Traits::eof())) {
        in.setstate(std::ios::eofbit);
        return false;
      }
      ready = std::max<std::streamsize>(sb->in_avail(), 1);
    }
    if (buf_.empty()) buf_.resize(kBlock);
    const std::streamsize n = sb->sgetn(buf_.data(), std::min<std::streamsize>(ready, kBlock));
    if (n <= 0) {
      in.setstate(std::ios::eofbit);
      return false;
    }
    end_ = static_cast<size_t>(n);
  } catch (const std::exception&) {
    return Unexpected(Error("read error"));
  }
  return true;
}

Result<std::string> GeneralRecordLine(const gpb::Message& record) { return Line(record); }

Status AppendRecordLine(const gpb::Message& record, std::string* out) {
  const size_t start = out->size();
  const gpb::Descriptor* d = record.GetDescriptor();
  if (d == cv3::Object::descriptor()) {
    if (FastLine(static_cast<const cv3::Object&>(record), out)) return OkStatus();
  } else if (d == cv3::Relation::descriptor()) {
    if (FastLine(static_cast<const cv3::Relation&>(record), out)) return OkStatus();
  }
  out->resize(start);
  OSTREL_ASSIGN_OR_RETURN(std::string line, Line(record));
  out->append(line);
  return OkStatus();
}

namespace {

// A call's completion queue that only the thread driving the call polls, so that a message sent or
// received wakes no other thread. Operations are told apart by their bit in `pending`.
class OwnQueue {
 public:
  // The transport takes several locks per message; the lock library's order checks would cost the
  // driving thread about a tenth of its time.
  OwnQueue() { client::IgnoreLockOrderChecks(); }
  ~OwnQueue() {
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;

  grpc::CompletionQueue* queue() { return &cq_; }
  // The tag of operation `op`, now under way.
  void* Start(unsigned op) {
    pending |= op;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(op));
  }
  // Waits for one operation to complete: its bit, and whether it succeeded; 0 once the queue is shut
  // down (nothing is under way then).
  unsigned Next(bool* ok) {
    void* tag = nullptr;
    if (!cq_.Next(&tag, ok)) {
      pending = 0;
      return 0;
    }
    const auto op = static_cast<unsigned>(reinterpret_cast<uintptr_t>(tag));
    pending &= ~op;
    return op;
  }

  unsigned pending = 0;  // the operations under way

 private:
  grpc::CompletionQueue cq_;
};

// The export's stream, driven from the calling thread: its start, reads and end complete on a
// completion queue no other thread polls, so that a message received wakes no other thread.
class ExportCall {
 public:
  ExportCall(ex::Exporter::Stub* stub, grpc::ClientContext* call, const ex::ExportRequest& req) : call_(call) {
    reader_ = stub->PrepareAsyncExport(call, req, q_.queue());
    reader_->StartCall(q_.Start(kStart));
  }
  ~ExportCall() {
    if (!finished_) {
      call_->TryCancel();
      (void)Finish();
    }
  }
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;

  // The next response; false at the end of the stream (or when the call broke).
  bool Read(ex::ExportResponse* resp) {
    if (ended_) return false;
    reader_->Read(resp, q_.Start(kRead));
    while ((q_.pending & kRead) != 0) Step();
    return !ended_;
  }

  // The call's status, once every operation under way is done.
  grpc::Status Finish() {
    finished_ = true;
    while (q_.pending != 0) Step();
    grpc::Status st;
    reader_->Finish(&st, q_.Start(kFinish));
    while (q_.pending != 0) Step();
    return st;
  }

 private:
  enum Op : unsigned { kStart = 1, kRead = 2, kFinish = 4 };

  void Step() {
    bool ok = false;
    const unsigned op = q_.Next(&ok);
    if (op == 0 || (op != kFinish && !ok)) ended_ = true;
  }

  grpc::ClientContext* call_;
  OwnQueue q_;
  std::unique_ptr<grpc::ClientAsyncReader<ex::ExportResponse>> reader_;
  bool ended_ = false;
  bool finished_ = false;
};

}  // namespace

Status Client::ExportToFile(const Context& ctx, std::ostream& out, uint32_t options, ProgressLine* progress) {
  auto stub = ex::Exporter::NewStub(conn_);
  grpc::ClientContext call;
  auto reg = BindCall(ctx, &call);
  ex::ExportRequest req;
  req.set_options(options);
  req.mutable_start_from();
  ExportCall reader(stub.get(), &call, req);
  ex::ExportResponse resp;
  std::string line;
  Status failed = OkStatus();
  while (reader.Read(&resp)) {
    const gpb::Message* rec = nullptr;
    if (resp.has_object()) {
      rec = &resp.object();
    } else if (resp.has_relation()) {
      rec = &resp.relation();
    } else {
      std::cerr << "unknown message type\n";
      continue;
    }
    line.clear();
    if (auto st = AppendRecordLine(*rec, &line); !st) {
      failed = st;
      break;
    }
    line.push_back('\n');
    errno = 0;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!out) {
      failed = Unexpected(StreamWriteError());
      break;
    }
    if (progress != nullptr) resp.has_object() ? progress->Object() : progress->Relation();
  }
  if (progress != nullptr) progress->Done();
  // Lines still buffered reach the file only here: a full disk shows up now, and fails the export.
  errno = 0;
  if (failed && !out.flush()) failed = Unexpected(StreamWriteError());
  if (!failed) {
    call.TryCancel();
    (void)reader.Finish();
    return failed;
  }
  grpc::Status st = reader.Finish();
  if (!st.ok()) return Unexpected(GRPCError(st));
  return OkStatus();
}

namespace {

// The members of the two record kinds, as bits of a mask.
enum Member : uint32_t {
  kType = 1u << 0,
  kId = 1u << 1,
  kDisplayName = 1u << 2,
  kProperties = 1u << 3,
  kObjectType = 1u << 4,
  kObjectId = 1u << 5,
  kRelation = 1u << 6,
  kSubjectType = 1u << 7,
  kSubjectId = 1u << 8,
  kSubjectRelation = 1u << 9,
  kCreatedAt = 1u << 10,
  kUpdatedAt = 1u << 11,
  kEtag = 1u << 12,
};
constexpr uint32_t kObjectOnly = kType | kId | kDisplayName | kProperties;
constexpr uint32_t kRelationOnly = kObjectType | kObjectId | kRelation | kSubjectType | kSubjectId | kSubjectRelation;

uint32_t MemberOf(std::string_view name) {
  static const std::pair<std::string_view, Member> kMembers[] = {
      {"type", kType},
      {"id", kId},
      {"display_name", kDisplayName},
      {"properties", kProperties},
      {"object_type", kObjectType},
      {"object_id", kObjectId},
      {"relation", kRelation},
      {"subject_type", kSubjectType},
      {"subject_id", kSubjectId},
      {"subject_relation", kSubjectRelation},
      {"created_at", kCreatedAt},
      {"updated_at", kUpdatedAt},
      {"etag", kEtag},
  };
  for (const auto& [n, m] : kMembers) {
    if (n == name) return m;
  }
  return 0;
}

// A time stamp in the one form an export writes: "YYYY-MM-DDTHH:MM:SS", up to nine fractional
// digits, "Z".
bool ExportedTime(std::string_view v, gpb::Timestamp* out) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (v.size() < kShape.size() + 1 || v.back() != 'Z') return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (v[i] < '0' || v[i] > '9') : v[i] != kShape[i]) return false;
  }
  std::string_view frac = v.substr(kShape.size(), v.size() - kShape.size() - 1);
  if (!frac.empty()) {
    if (frac.size() < 2 || frac.size() > 10 || frac[0] != '.') return false;
    for (char c : frac.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return gpb::util::TimeUtil::FromString(std::string(v), out);
}

// The common shape of an exported line, read without the general JSON parser: one object without
// white space whose members are known members of one kind, each once, strings of printable ASCII
// without escapes, time stamps in the exported form, null for unset messages. A line of another
// shape goes to the general parser, which decides (also for every refusal).
struct ExportedLine {
  struct Value {
    uint32_t member;
    std::string_view text;
    bool null;
  };
  Value values[13];  // in the line's order
  size_t n = 0;
  uint32_t seen = 0;  // the members present
  bool object = false;
};

// The members of a line of the common shape; false when it has another shape.
bool ParseExportedLine(std::string_view line, ExportedLine* out) {
  auto& values = out->values;
  size_t& n = out->n;
  uint32_t& seen = out->seen;
  size_t i = 0;
  auto at = [&](char c) { return i < line.size() && line[i] == c; };
  auto quoted = [&](std::string_view* out) {
    if (!at('"')) return false;
    const size_t start = ++i;
    while (i < line.size() && line[i] != '"') {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++i;
    }
    if (i == line.size()) return false;
    *out = line.substr(start, i - start);
    ++i;
    return true;
  };
  if (!at('{')) return false;
  ++i;
  for (;;) {
    std::string_view name;
    if (!quoted(&name) || !at(':')) return false;
    ++i;
    const uint32_t m = MemberOf(name);
    if (m == 0 || (seen & m) != 0 || n == std::size(values)) return false;
    seen |= m;
    ExportedLine::Value& v = values[n++];
    v.member = m;
    v.null = line.substr(i, 4) == "null";
    if (v.null) {
      i += 4;
    } else if (!quoted(&v.text)) {
      return false;
    }
    if (at('}') && i + 1 == line.size()) break;
    if (!at(',')) return false;
    ++i;
  }
  out->object = (seen & kRelationOnly) == 0;
  return out->object || (seen & kObjectOnly) == 0;
}

// A line of the common shape decoded into its request; false sends it to the general parser.
// The records' fields marked deprecated are still read and written here, as every field is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool DecodeExportedLine(std::string_view line, im::ImportRequest* req) {
  ExportedLine e;
  if (!ParseExportedLine(line, &e)) return false;
  const bool object = e.object;
  const auto& values = e.values;
  const size_t n = e.n;
  cv3::Object* obj = object ? req->mutable_object() : nullptr;
  cv3::Relation* rel = object ? nullptr : req->mutable_relation();
  for (size_t k = 0; k < n; ++k) {
    const ExportedLine::Value& v = values[k];
    if (v.member == kCreatedAt || v.member == kUpdatedAt) {
      if (v.null) continue;
      gpb::Timestamp t;
      if (!ExportedTime(v.text, &t)) return false;
      *(v.member == kCreatedAt ? (object ? obj->mutable_created_at() : rel->mutable_created_at())
                               : (object ? obj->mutable_updated_at() : rel->mutable_updated_at())) = t;
      continue;
    }
    if (v.member == kProperties) {
      if (!v.null) return false;
      continue;
    }
    if (v.null) return false;
    const std::string text(v.text);
    switch (v.member) {
      case kType:
        obj->set_type(text);
        break;
      case kId:
        obj->set_id(text);
        break;
      case kDisplayName:
        obj->set_display_name(text);
        break;
      case kObjectType:
        rel->set_object_type(text);
        break;
      case kObjectId:
        rel->set_object_id(text);
        break;
      case kRelation:
        rel->set_relation(text);
        break;
      case kSubjectType:
        rel->set_subject_type(text);
        break;
      case kSubjectId:
        rel->set_subject_id(text);
        break;
      case kSubjectRelation:
        rel->set_subject_relation(text);
        break;
      case kEtag:
        if (object) {
          obj->set_etag(text);
        } else {
          rel->set_etag(text);
        }
        break;
      default:
        return false;
    }
  }
  return true;
}
#pragma GCC diagnostic pop

void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// A length-delimited field: its tag, length and bytes.
void PutBytes(std::string* out, int field, std::string_view bytes) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  PutVarint(out, bytes.size());
  out->append(bytes);
}

// A line of the common shape encoded as its request goes on the wire: the bytes the protocol's
// encoder writes for what DecodeExportedLine decodes (fields in the order of their numbers, strings
// and numbers left out when empty or zero, a time stamp present even when zero). False sends it to
// the general parser.
bool EncodeExportedLine(std::string_view line, std::string* out, bool* object) {
  ExportedLine e;
  if (!ParseExportedLine(line, &e)) return false;
  const ExportedLine::Value* by[13] = {};
  for (size_t k = 0; k < e.n; ++k) {
    const ExportedLine::Value& v = e.values[k];
    // Null stands only for an unset message; the properties of a line of this shape are unset.
    if (v.member == kProperties) {
      if (!v.null) return false;
      continue;
    }
    if (v.null) {
      if (v.member != kCreatedAt && v.member != kUpdatedAt) return false;
      continue;
    }
    by[std::countr_zero(v.member)] = &v;
  }
  // The record's own fields, written first for the request to give their length.
  thread_local std::string body;
  body.clear();
  auto text = [&](uint32_t m) { return by[std::countr_zero(m)] != nullptr ? by[std::countr_zero(m)]->text : ""; };
  auto stamp = [&](uint32_t m, int field) {
    const ExportedLine::Value* v = by[std::countr_zero(m)];
    if (v == nullptr) return true;
    gpb::Timestamp t;
    if (!ExportedTime(v->text, &t)) return false;
    std::string ts;
    if (t.seconds() != 0) {
      PutVarint(&ts, uint64_t{gpb::Timestamp::kSecondsFieldNumber} << 3);
      PutVarint(&ts, static_cast<uint64_t>(t.seconds()));
    }
    if (t.nanos() != 0) {
      PutVarint(&ts, uint64_t{gpb::Timestamp::kNanosFieldNumber} << 3);
      PutVarint(&ts, static_cast<uint64_t>(static_cast<int64_t>(t.nanos())));
    }
    PutBytes(&body, field, ts);
    return true;
  };
  auto str = [&](uint32_t m, int field) {
    if (const std::string_view t = text(m); !t.empty()) PutBytes(&body, field, t);
  };
  if (e.object) {
    str(kType, cv3::Object::kTypeFieldNumber);
    str(kId, cv3::Object::kIdFieldNumber);
    str(kDisplayName, cv3::Object::kDisplayNameFieldNumber);
    if (!stamp(kCreatedAt, cv3::Object::kCreatedAtFieldNumber)) return false;
    if (!stamp(kUpdatedAt, cv3::Object::kUpdatedAtFieldNumber)) return false;
    str(kEtag, cv3::Object::kEtagFieldNumber);
  } else {
    str(kObjectType, cv3::Relation::kObjectTypeFieldNumber);
    str(kObjectId, cv3::Relation::kObjectIdFieldNumber);
    str(kRelation, cv3::Relation::kRelationFieldNumber);
    str(kSubjectType, cv3::Relation::kSubjectTypeFieldNumber);
    str(kSubjectId, cv3::Relation::kSubjectIdFieldNumber);
    str(kSubjectRelation, cv3::Relation::kSubjectRelationFieldNumber);
    if (!stamp(kCreatedAt, cv3::Relation::kCreatedAtFieldNumber)) return false;
    if (!stamp(kUpdatedAt, cv3::Relation::kUpdatedAtFieldNumber)) return false;
    str(kEtag, cv3::Relation::kEtagFieldNumber);
  }
  out->clear();
  PutVarint(out, uint64_t{im::ImportRequest::kOpCodeFieldNumber} << 3);
  PutVarint(out, im::OPCODE_SET);
  PutBytes(out, e.object ? im::ImportRequest::kObjectFieldNumber : im::ImportRequest::kRelationFieldNumber, body);
  *object = e.object;
  return true;
}

}  // namespace

bool DecodeRecordLine(std::string_view line, im::ImportRequest* req) {
  // What the request held is emptied rather than let go of: the buffers of its strings serve a next
  // line of the same kind.
  if (req->has_object()) {
    req->mutable_object()->Clear();
  } else if (req->has_relation()) {
    req->mutable_relation()->Clear();
  }
  req->set_op_code(im::OPCODE_SET);
  if (DecodeExportedLine(line, req)) return true;
  req->clear_object();
  req->clear_relation();
  // Both kinds are decoded strictly: a line with a misspelt member is no record of either kind. A
  // line naming "object_type" can only be a relation, so it is tried as one first (the answer is the
  // same, with one decode instead of two).
  gpb::util::JsonParseOptions strict;
  const gpb::StringPiece text(line.data(), line.size());
  auto as_object = [&] { return gpb::util::JsonStringToMessage(text, req->mutable_object(), strict).ok(); };
  auto as_relation = [&] { return gpb::util::JsonStringToMessage(text, req->mutable_relation(), strict).ok(); };
  if (line.find("\"object_type\"") != std::string_view::npos) {
    if (as_relation()) return true;
    return as_object();
  }
  if (as_object()) return true;
  return as_relation();
}

bool EncodeRecordLine(std::string_view line, std::string* out, bool* object, im::ImportRequest* scratch) {
  if (EncodeExportedLine(line, out, object)) return true;
  if (!DecodeRecordLine(line, scratch)) return false;
  *object = scratch->has_object();
  out->clear();
  return scratch->AppendToString(out);
}

namespace {

// An import request encoded as it goes on the wire. The write that sends it takes its bytes instead of
// copying them: each is written once.
struct EncodedRequest {
  mutable grpc::ByteBuffer bytes;
};

}  // namespace
}  // namespace ostrel::dsc

template <>
class grpc::SerializationTraits<ostrel::dsc::EncodedRequest> {
 public:
  static grpc::Status Serialize(const ostrel::dsc::EncodedRequest& req, grpc::ByteBuffer* out, bool* own_buffer) {
    out->Clear();
    out->Swap(&req.bytes);
    *own_buffer = true;
    return grpc::Status::OK;
  }
};

namespace ostrel::dsc {
namespace {

// Lines of the input decoded into import requests on several threads and handed back in input order:
// the decoding of JSON and the encoding of the requests are most of the client's work in an import,
// and the lines are independent. A batch's buffers are used again for a later batch once its
// requests are sent.
class LineDecoder {
 public:
  // One batch of consecutive lines and what became of them.
  struct Batch {
    // The lines, one after another, and where each ends in `text`.
    std::string text;
    std::vector<size_t> ends;
    // The requests of the lines as they go on the wire, and whether each sets an object (else a
    // relation).
    std::vector<EncodedRequest> msgs;
    std::vector<bool> objects;
    // The first line that is no record: the requests before it are sent, then the import ends.
    std::optional<std::string> bad;
    // Why each record too deep to decode was refused; the import goes on past them, as it does past
    // the records the service refuses.
    std::vector<std::string> refused;
    // A read error after the batch's lines.
    Status read = OkStatus();

    std::string_view Line(size_t i) const {
      const size_t from = i == 0 ? 0 : ends[i - 1];
      return std::string_view(text).substr(from, ends[i] - from);
    }
  };
  struct Job {
    Batch batch;
    bool done = false;  // guarded by mu_
  };

  LineDecoder() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~LineDecoder() {
    {
      ostrel::MutexLock lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Reads up to one batch of lines and queues it for decoding; false once the input has ended (or
  // failed) and nothing more is queued.
  bool ReadBatch(std::istream& in) {
    if (input_done_) return false;
    std::unique_ptr<Job> b;
    if (free_.empty()) {
      b = std::make_unique<Job>();
    } else {
      b = std::move(free_.back());
      free_.pop_back();
      b->done = false;
      b->batch.text.clear();
      b->batch.ends.clear();
    }
    Batch& batch = b->batch;
    while (batch.ends.size() < kBatchLines && batch.text.size() < kBatchBytes) {
      auto more = lines_.Next(in, &line_);
      if (!more) {
        batch.read = Unexpected(more.error());
        input_done_ = true;
        break;
      }
      if (!*more) {
        input_done_ = true;
        break;
      }
      batch.text.append(line_);
      batch.ends.push_back(batch.text.size());
    }
    if (batch.ends.empty() && batch.read) {
      free_.push_back(std::move(b));
      return false;
    }
    Job* job = b.get();
    window_.push_back(std::move(b));
    {
      ostrel::MutexLock lock(mu_);
      todo_.push_back(job);
    }
    work_cv_.notify_one();
    return true;
  }

  // How many batches are queued or being decoded; the caller keeps a few ahead of the sender.
  size_t Pending() const { return window_.size(); }
  static size_t Ahead() { return 2 * kMaxThreads; }

  // The oldest queued batch, once decoded; empty when none is queued. Handed back with Recycle.
  std::unique_ptr<Job> Next() {
    if (window_.empty()) return nullptr;
    std::unique_ptr<Job> b = std::move(window_.front());
    window_.pop_front();
    ostrel::UniqueLock lock(mu_);
    done_cv_.wait(lock, [&] { return b->done; });
    return b;
  }
  // A batch whose requests are sent, for its buffers to serve a later batch.
  void Recycle(std::unique_ptr<Job> b) { free_.push_back(std::move(b)); }

 private:
  static constexpr unsigned kMaxThreads = 8;
  static constexpr size_t kBatchLines = 2048;
  static constexpr size_t kBatchBytes = size_t{1} << 20;

  void Work() {
    im::ImportRequest scratch;
    std::string wire;
    for (;;) {
      Job* b = nullptr;
      {
        ostrel::UniqueLock lock(mu_);
        work_cv_.wait(lock, [&]() REQUIRES(mu_) { return stop_ || !todo_.empty(); });
        if (todo_.empty()) return;
        b = todo_.front();
        todo_.pop_front();
      }
      Batch& batch = b->batch;
      // The requests a recycled batch held are let go of here, off the sending thread.
      batch.msgs.clear();
      batch.objects.clear();
      batch.bad.reset();
      batch.refused.clear();
      for (size_t i = 0; i < batch.ends.size(); ++i) {
        bool object = false;
        if (!EncodeRecordLine(batch.Line(i), &wire, &object, &scratch)) {
          if (auto deep = TooDeepToDecode(batch.Line(i))) {
            batch.refused.push_back(std::move(*deep));
            continue;
          }
          batch.bad = std::string(batch.Line(i));
          break;
        }
        grpc::Slice slice(wire.data(), wire.size());
        grpc::ByteBuffer bytes(&slice, 1);
        batch.msgs.emplace_back().bytes.Swap(&bytes);
        batch.objects.push_back(object);
      }
      {
        ostrel::MutexLock lock(mu_);
        b->done = true;
      }
      done_cv_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  LineReader lines_;
  std::string line_;
  std::deque<std::unique_ptr<Job>> window_;  // the caller's batches in input order
  std::vector<std::unique_ptr<Job>> free_;   // batches sent, their buffers kept
  bool input_done_ = false;
  ostrel::Mutex mu_;
  ostrel::CondVar work_cv_, done_cv_;
  std::deque<Job*> todo_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

// The import stream, driven by the one thread that sends: its writes, its reads of the service's
// answers and its end complete on a completion queue that no other thread polls, so that a message
// sent wakes no other thread. The requests go out as encoded; the answers are decoded as the stream's
// own.
// Whether an import whose every request was sent and whose client's side was closed may have been
// applied although its call failed: the call ended without the service's answer (interrupted here,
// its deadline passed, the connection lost, the server stopped) rather than with a refusal in which
// the service says that it kept nothing.
bool MayHaveBeenApplied(const grpc::Status& st) {
  switch (st.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::UNKNOWN:
      return st.error_message().find("nothing of the stream was applied") == std::string::npos;
    default:
      return false;
  }
}

class ImportCall {
 public:
  using OnResponse = std::function<void(const im::ImportResponse&)>;

  ImportCall(const std::shared_ptr<grpc::Channel>& conn, grpc::ClientContext* call, OnResponse on_response)
      : stub_(conn), on_response_(std::move(on_response)) {
    static const std::string kMethod = std::string("/") + im::Importer::service_full_name() + "/Import";
    stream_ = stub_.PrepareCall(call, kMethod, q_.queue());
    stream_->StartCall(q_.Start(kStart));
    stream_->Read(&resp_, q_.Start(kRead));
  }
  ~ImportCall() {
    if (!finished_) (void)Finish();
  }
  ImportCall(const ImportCall&) = delete;
  ImportCall& operator=(const ImportCall&) = delete;

  // Sends one request and waits until the transport has taken it; false when the stream has ended.
  // `more` tells the transport that another request follows at once, so it may hold this one back
  // and write several in one go.
  bool Write(const EncodedRequest& msg, bool more) {
    // The call's start sends its headers with the operation set that writes use.
    while ((q_.pending & kStart) != 0) Step();
    if (broken_) return false;
    grpc::WriteOptions opts;
    if (more) opts.set_buffer_hint();
    stream_->Write(msg, opts, q_.Start(kWrite));
    while ((q_.pending & kWrite) != 0) Step();
    return !broken_;
  }

  // Ends the sending, reads the answers to the end of the stream and returns the call's status.
  grpc::Status Finish() {
    finished_ = true;
    while ((q_.pending & kStart) != 0) Step();
    stream_->WritesDone(q_.Start(kWritesDone));
    while (q_.pending != 0) Step();
    grpc::Status st;
    stream_->Finish(&st, q_.Start(kFinish));
    while (q_.pending != 0) Step();
    return st;
  }

 private:
  enum Op : unsigned { kStart = 1, kWrite = 2, kRead = 4, kWritesDone = 8, kFinish = 16 };

  // Waits for one operation to complete and takes what it brought.
  void Step() {
    bool ok = false;
    const unsigned op = q_.Next(&ok);
    if ((op == kStart || op == kWrite) && !ok) broken_ = true;
    if (op == kRead && ok) {
      on_response_(resp_);
      stream_->Read(&resp_, q_.Start(kRead));
    }
  }

  grpc::TemplatedGenericStub<EncodedRequest, im::ImportResponse> stub_;
  OnResponse on_response_;
  OwnQueue q_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<EncodedRequest, im::ImportResponse>> stream_;
  im::ImportResponse resp_;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace

Status Client::ImportFromFile(const Context& ctx, std::istream& in, ProgressLine* progress, ImportCounts* counts) {
  grpc::ClientContext call;
  auto reg = BindCall(ctx, &call);
  // Answers are taken as they come: records the service refused are shown and fail the import once
  // the stream has ended.
  int64_t failed = 0;
  int64_t refused = 0;  // records refused here, never sent
  ImportCounts reported;
  ImportCall stream(conn_, &call, [&](const im::ImportResponse& resp) {
    if (resp.has_status()) {
      std::cerr << StatusLine(resp.status().msg(), resp.status().code());
      ++failed;
    } else if (resp.has_counter()) {
      // The service closes with one counter per kind (named in the singular; older ones in the plural).
      const im::ImportCounter& c = resp.counter();
      if (c.type() == "object" || c.type() == "objects") {
        reported.objects = static_cast<int64_t>(c.set());
        reported.rejected += static_cast<int64_t>(c.error());
      } else if (c.type() == "relation" || c.type() == "relations") {
        reported.relations = static_cast<int64_t>(c.set());
        reported.rejected += static_cast<int64_t>(c.error());
      }
    }
  });
  // A line that is no record, or input that cannot be read, ends the import with its error, but only
  // after the requests before it have reached the service and it has applied them. A request that
  // cannot be sent finds the call ended by the service, whose reason is the import's error.
  Status input = OkStatus();
  int64_t records = 0;  // sent
  Status sent = [&]() -> Status {
    LineDecoder decoder;
    for (;;) {
      while (decoder.Pending() < LineDecoder::Ahead() && decoder.ReadBatch(in)) {
      }
      std::unique_ptr<LineDecoder::Job> job = decoder.Next();
      if (!job) return OkStatus();
      const LineDecoder::Batch& b = job->batch;
      // The requests of a batch go out together: the transport may hold all but its last.
      for (size_t i = 0; i < b.msgs.size(); ++i) {
        if (!stream.Write(b.msgs[i], i + 1 < b.msgs.size()))
          return Unexpected(Error("failed to send the import request"));
        ++records;
        if (progress != nullptr) b.objects[i] ? progress->Object() : progress->Relation();
      }
      for (const std::string& why : b.refused) {
        std::cerr << StatusLine("invalid record: " + why, static_cast<uint32_t>(grpc::StatusCode::INVALID_ARGUMENT));
        ++refused;
      }
      if (b.bad) {
        input = Unexpected(GRPCError(grpc::StatusCode::INTERNAL, Format("unknown type %q", *b.bad)));
        return OkStatus();
      }
      if (!b.read) {
        input = b.read;
        return OkStatus();
      }
      decoder.Recycle(std::move(job));
    }
  }();
  if (progress != nullptr) progress->Done();
  grpc::Status st = stream.Finish();
  // Refusals the service reported one by one but not in its counters (an older service) still count.
  reported.rejected = std::max(reported.rejected, failed) + refused;
  failed += refused;
  if (counts != nullptr) *counts = reported;
  if (!sent) return st.ok() ? sent : Unexpected(GRPCError(st));
  if (!input) return input;
  if (!st.ok() && MayHaveBeenApplied(st)) {
    // Every request went out and the client's side was closed: the service may be committing the
    // stream, or have committed it, when the call ends without its answer.
    return Unexpected(Errorf(
        "the import was interrupted after all %d records were sent, and the server may have applied them "
        "(an import is applied whole or not at all): see whether it did with 'ostrel ds export' or a 'ostrel ds get' "
        "of a record it holds, or send it again, which is safe: an import applied twice leaves the same data (%s)",
        records, GRPCError(st).message()));
  }
  if (!st.ok()) return Unexpected(GRPCError(st));
  if (failed > 0) return Unexpected(Errorf("%d records could not be imported", failed));
  return OkStatus();
}

// ---- backup archive ----

namespace archive {

Result<std::unique_ptr<Staging>> MakeStaging(const std::string& name) {
  std::string tmpl = (fs::temp_directory_path() / "ostrelXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Unexpected(Errorf("mkdtemp: %s", std::strerror(errno)));
  auto s = std::make_unique<Staging>();
  s->root = tmpl;
  s->dir = s->root / name;
  if (::mkdir(s->dir.c_str(), 0700) != 0)
    return Unexpected(Errorf("mkdir %s: %s", s->dir.string(), std::strerror(errno)));
  return s;
}

Error ArchiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Errorf("%s: %s", what, msg != nullptr ? msg : "archive error");
}

namespace {

// A failed archive write, with the system's reason (a full disk) when the library kept one.
Error ArchiveWriteError(struct archive* a, std::string_view what) {
  Error e = ArchiveError(a, what);
  const int errnum = archive_errno(a);
  if (errnum <= 0) return e;
  // The library's own text may already give the reason.
  const std::string reason = std::strerror(errnum);
  const char* text = archive_error_string(a);
  if (text != nullptr && std::string_view(text).find(reason) != std::string_view::npos) return e;
  return Error(e.message() + ": " + reason);
}

// The kinds of target a backup is moved over once complete; anything else is written through.
bool ReplaceableTarget(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return errno == ENOENT;
  return S_ISREG(sb.st_mode);
}

}  // namespace

Status WriteArchiveFile(const std::string& path, const std::function<Status(int fd)>& write) {
  // A symbolic link stays a link: its final target is the file replaced (or written through).
  std::string target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    auto resolved = fs::canonical(path, ec);
    target = ec ? std::string() : resolved.string();  // a link to nothing yet: opening it creates its target
  }
  if (target.empty() || !ReplaceableTarget(target)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
    Status st = write(fd);
    if (::close(fd) != 0 && st) st = Unexpected(Errorf("close %s: %s", path, std::strerror(errno)));
    return st;
  }
  // Written beside the target and moved over it once complete: a failed backup leaves an earlier one
  // in place, and never a partial file.
  std::string tmp = target + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  Status st = write(fd);
  if (::close(fd) != 0 && st) st = Unexpected(Errorf("close %s: %s", path, std::strerror(errno)));
  if (st && std::rename(tmp.c_str(), target.c_str()) != 0) {
    st = Unexpected(Errorf("rename %s: %s", path, std::strerror(errno)));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Writes the files, in order, as a tar stream in one gzip member (level 9) to fd.
Status CreateTar(int fd, const std::vector<fs::path>& files) {
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "9");
  archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    Error e = ArchiveError(a, "archive");
    archive_write_free(a);
    return Unexpected(e);
  }
  Status result = OkStatus();
  for (const fs::path& p : files) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) {
      result = Unexpected(Errorf("stat %s: %s", p.string(), std::strerror(errno)));
      break;
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, p.filename().c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, sb.st_size);
    archive_entry_set_perm(e, sb.st_mode & 07777);
    archive_entry_set_mtime(e, sb.st_mtime, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      result = Unexpected(ArchiveWriteError(a, "write header"));
      archive_entry_free(e);
      break;
    }
    archive_entry_free(e);
    std::ifstream in(p, std::ios::binary);
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      if (archive_write_data(a, buf, static_cast<size_t>(in.gcount())) < 0) {
        result = Unexpected(ArchiveWriteError(a, "write data"));
        break;
      }
    }
    if (!result) break;
  }
  if (archive_write_close(a) != ARCHIVE_OK && result) result = Unexpected(ArchiveWriteError(a, "close archive"));
  archive_write_free(a);
  return result;
}

// Copies the current entry's bytes to path (mode 0600), refusing more than limit bytes.
Status WriteStreamToDisk(struct archive* a, const fs::path& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path.string(), std::strerror(errno)));
  char buf[4096];
  int64_t total = 0;
  Status st = OkStatus();
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      st = Unexpected(ArchiveError(a, "read"));
      break;
    }
    if (n == 0) break;
    if (total + n > limit) {
      st = Unexpected(
          GRPCError(grpc::StatusCode::ABORTED, Format("file size exceeded allowed limit of %d bytes", limit)));
      break;
    }
    total += n;
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = Unexpected(Errorf("write %s: %s", path.string(), std::strerror(errno)));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  if (::close(fd) != 0 && st) st = Unexpected(Errorf("close %s: %s", path.string(), std::strerror(errno)));
  return st;
}

}  // namespace archive

namespace {
using archive::ArchiveError;
using archive::MakeStaging;
using archive::WriteStreamToDisk;

// Lexical clean of an entry name ("." and ".." elements, duplicate separators).
std::string CleanName(const std::string& name) { return fs::path(name).lexically_normal().generic_string(); }

Status Internal(const std::string& msg) { return Unexpected(GRPCError(grpc::StatusCode::INTERNAL, msg)); }

Status ExtractFiles(struct archive* a, const fs::path& dir) {
  std::set<std::string> seen;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return OkStatus();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Unexpected(Wrap(ArchiveError(a, "tar"), "failed reading tar header"));
    }
    const std::string name = archive_entry_pathname(e) != nullptr ? archive_entry_pathname(e) : "";
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) {
      return Internal("security violation: symbolic or hard links are strictly forbidden");
    }
    if (type != AE_IFREG) continue;
    const std::string clean = CleanName(name);
    if (clean.rfind("..", 0) == 0 || clean.rfind("/", 0) == 0) {
      return Internal(Format("security violation: invalid file path traversal detected: %s", name));
    }
    const std::string base = fs::path(clean).filename().string();
    int64_t limit = 0;
    if (base == "manifest.yaml") {
      limit = int64_t{4} << 20;
    } else if (base == "objects.jsonl" || base == "relations.jsonl") {
      limit = int64_t{4} << 30;
    } else {
      return Internal(Format("unexpected file type found in tarball: %s", base));
    }
    if (!seen.insert(base).second) return Internal(Format("duplicate file entry detected: %s", base));
    if (Status st = WriteStreamToDisk(a, dir / base, limit); !st) {
      return Internal(Format("failed writing %s to disk: %s", base, st.error().message()));
    }
  }
}

}  // namespace

Status Client::BackupToFile(const Context& ctx, int fd) {
  OSTREL_ASSIGN_OR_RETURN(auto staging, MakeStaging("backup"));
  const fs::path manifest = staging->dir / "manifest.yaml";
  const fs::path objects = staging->dir / "objects.jsonl";
  const fs::path relations = staging->dir / "relations.jsonl";
  {
    OSTREL_ASSIGN_OR_RETURN(std::string text, GetManifest(ctx));
    std::ofstream f(manifest, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) return Unexpected(Errorf("write %s: %s", manifest.string(), std::strerror(errno)));
  }
  {
    std::ofstream f(objects, std::ios::binary | std::ios::trunc);
    OSTREL_RETURN_IF_ERROR(ExportToFile(ctx, f, 8));
  }
  {
    std::ofstream f(relations, std::ios::binary | std::ios::trunc);
    OSTREL_RETURN_IF_ERROR(ExportToFile(ctx, f, 16));
  }
  return archive::CreateTar(fd, {manifest, objects, relations});
}

Status Client::RestoreFromFile(const Context& ctx, int fd) {
  OSTREL_ASSIGN_OR_RETURN(auto staging, MakeStaging("restore"));
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, fd, 65536) != ARCHIVE_OK) {
    Error e = ArchiveError(a, "gzip");
    archive_read_free(a);
    return Unexpected(e);
  }
  // Only a gzip member holding a tar stream is read.
  Status extracted = ExtractFiles(a, staging->dir);
  if (extracted && archive_filter_count(a) < 2) extracted = Unexpected(Error("gzip: invalid header"));
  archive_read_free(a);
  OSTREL_RETURN_IF_ERROR(extracted);
  // An archive without one of its entries is refused as a whole, before the manifest is replaced.
  for (const char* name : {"manifest.yaml", "objects.jsonl", "relations.jsonl"}) {
    std::error_code ec;
    if (!fs::exists(staging->dir / name, ec)) {
      return Unexpected(Errorf("the archive holds no %s: nothing was restored", name));
    }
  }
  {
    const fs::path p = staging->dir / "manifest.yaml";
    const int mfd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (mfd < 0) return Unexpected(Errorf("open %s: %s", p.string(), std::strerror(errno)));
    Status st = SetManifest(ctx, mfd);
    ::close(mfd);
    OSTREL_RETURN_IF_ERROR(st);
  }
  for (const char* name : {"objects.jsonl", "relations.jsonl"}) {
    const fs::path p = staging->dir / name;
    std::ifstream f(p, std::ios::binary);
    if (!f) return Unexpected(Errorf("open %s: %s", p.string(), std::strerror(errno)));
    OSTREL_RETURN_IF_ERROR(ImportFromFile(ctx, f));
  }
  return OkStatus();
}

}  // namespace ostrel::dsc
