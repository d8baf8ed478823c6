// Fuzz target: arbitrary bytes as the body of a REST call. The gateway's check of the body and its
// decoding into the requests of the authorizer, directory and AuthZEN routes must end with a request
// or an error, never a crash or a hang. The gateway's own JSON walker must agree with the protobuf
// library wherever it takes a body (or a message) on: same request parsed, same text printed.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "brevane/authorizer/v2/authorizer.pb.h"
#include "brevane/authzen/access/v1/access.pb.h"
#include "brevane/directory/reader/v3/reader.pb.h"
#include "brevane/directory/writer/v3/writer.pb.h"
#include "ostreld/service/builder/body.h"
#include "ostreld/service/builder/pbjson.h"

namespace {

namespace pb = google::protobuf;

std::unique_ptr<pb::Message> Request(uint8_t kind) {
  switch (kind % 6) {
    case 0:
      return std::make_unique<brevane::authorizer::v2::IsRequest>();
    case 1:
      return std::make_unique<brevane::authorizer::v2::QueryRequest>();
    case 2:
      return std::make_unique<brevane::directory::writer::v3::SetObjectRequest>();
    case 3:
      return std::make_unique<brevane::directory::reader::v3::CheckRequest>();
    case 4:
      return std::make_unique<authzen::access::v1::EvaluationRequest>();
    default:
      return std::make_unique<authzen::access::v1::EvaluationsRequest>();
  }
}

// Where the walker takes a body on, the library must take it too, into the same message; where it
// prints a message, the library must print the same text.
void Agree(std::string_view json, const pb::Message& prototype) {
  std::unique_ptr<pb::Message> ours(prototype.New());
  if (!ostrel::builder::pbjson::Parse(json, ours.get())) return;
  std::unique_ptr<pb::Message> theirs(prototype.New());
  pb::util::JsonParseOptions in;
  in.ignore_unknown_fields = true;
  if (!pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), theirs.get(), in).ok()) std::abort();
  if (!pb::util::MessageDifferencer::Equals(*ours, *theirs)) std::abort();
  for (bool unpopulated : {false, true}) {
    std::string printed;
    if (!ostrel::builder::pbjson::Print(*ours, unpopulated, &printed)) continue;
    pb::util::JsonPrintOptions out;
    out.preserve_proto_field_names = true;
    out.always_print_primitive_fields = unpopulated;
    std::string expected;
    if (!pb::util::MessageToJsonString(*ours, &expected, out).ok() || printed != expected) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool stream = (data[0] & 0x80) != 0;
  std::unique_ptr<pb::Message> req = Request(data[0]);
  if (!ostrel::builder::CheckRequestBody(body, stream)) return 0;
  if (!stream) {
    if (ostrel::builder::DecodeRequestJSON(body, req.get())) (void)req->SerializeAsString();
    Agree(body, *req);
  }
  return 0;
}
