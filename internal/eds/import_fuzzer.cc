// Fuzz target: arbitrary bytes as the lines of a directory import. Each line is decoded the way the
// client decodes import files (strictly, as an object or else a relation; a leading '-' makes it a
// delete, '=' a delete with relations) and the requests stream into the importer over a fresh store.
// The import must end with counters and per-record statuses, never a crash or a hang, and every
// relation it stored must be stored under both of its keys.
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "internal/eds/fuzz_store.h"
#include "internal/eds/importer.h"
#include "internal/grpc/service.h"

namespace {

namespace pb = google::protobuf;
namespace im = brevane::directory::importer::v3;
using namespace ostrel;  // NOLINT

class Lines final : public rpc::ServerStream {
 public:
  bool Read(std::string* msg) override {
    if (in.empty()) return false;
    *msg = std::move(in.front());
    in.pop_front();
    return true;
  }
  Status Write(std::string_view) override { return OkStatus(); }
  std::deque<std::string> in;
};

bool Decode(std::string_view line, im::ImportRequest* req) {
  im::Opcode op = im::OPCODE_SET;
  if (!line.empty() && (line[0] == '-' || line[0] == '=')) {
    op = line[0] == '-' ? im::OPCODE_DELETE : im::OPCODE_DELETE_WITH_RELATIONS;
    line.remove_prefix(1);
  }
  req->set_op_code(op);
  pb::util::JsonParseOptions strict;
  const pb::StringPiece text(line.data(), line.size());
  if (pb::util::JsonStringToMessage(text, req->mutable_object(), strict).ok()) return true;
  return pb::util::JsonStringToMessage(text, req->mutable_relation(), strict).ok();
}

size_t Count(eds::bdb::VornDB& store, const eds::bdb::Path& path) {
  size_t n = 0;
  (void)store.View([&](vornkv::Tx& tx) -> Status {
    auto* b = tx.Bucket(path[0]);
    if (b == nullptr) return OkStatus();
    auto c = b->Cursor();
    for (auto kv = c.First(); kv; kv = c.Next()) ++n;
    return OkStatus();
  });
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Lines lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    im::ImportRequest req;
    if (Decode(text.substr(at, end - at), &req)) lines.in.push_back(req.SerializeAsString());
    at = end + 1;
  }
  if (lines.in.empty()) return 0;
  auto store = eds::fuzzing::OpenStore("import_fuzzer");
  eds::Importer importer(logger::Logger(), store);
  directory::wire::Stream<im::ImportRequest, im::ImportResponse> stream(lines);
  (void)importer.Import(Context::Background(), stream);
  if (Count(*store, eds::bdb::RelationsObjPath()) != Count(*store, eds::bdb::RelationsSubPath())) std::abort();
  store->Close();
  return 0;
}
