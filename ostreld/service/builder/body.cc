/*
 * Checks and decodes JSON request bodies in two separate steps: CheckRequestBody only scans the
 * text, and DecodeRequestJSON fills a message from one value, trying the pbjson parser before the
 * protobuf library.
 */
#include "ostreld/service/builder/body.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "internal/core/json_scan.h"
#include "internal/core/text.h"
#include "internal/grpc/status.h"
#include "ostreld/service/builder/pbjson.h"

namespace ostrel::builder {

namespace pb = google::protobuf;
using rpc::Code;

// An empty body is an empty request.
Status CheckRequestBody(std::string_view body, bool stream) {
  auto bad = [](const Error& err) {
    return Unexpected(rpc::NewStatusError(Code::kInvalidArgument, "invalid JSON body: " + err.message()));
  };
  if (!stream) {
    if (TrimSpace(body).empty()) return OkStatus();
    if (auto st = CheckJSONDocument(body, kMaxBodyNesting); !st) return bad(st.error());
    return OkStatus();
  }
  size_t at = 0;
  while (!TrimSpace(body.substr(at)).empty()) {
    auto end = ScanJSONValue(body, at, kMaxBodyNesting);
    if (!end) return bad(end.error());
    // Continues right behind the value just scanned: for "{}{}" at goes from 0 to 2 to 4, where
    // the empty rest ends the loop.
    at = *end;
  }
  return OkStatus();
}

Status DecodeRequestJSON(std::string_view json, pb::Message* m) {
  if (pbjson::Parse(json, m)) return OkStatus();
  // Drops whatever the declined parse may have written, so the library starts from an empty
  // message.
  m->Clear();
  pb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  auto st = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), m, o);
  if (!st.ok()) return Unexpected(rpc::NewStatusError(Code::kInvalidArgument, std::string(st.message())));
  return OkStatus();
}

}  // namespace ostrel::builder
