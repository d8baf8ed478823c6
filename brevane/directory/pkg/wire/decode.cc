/*
 * Turns request bytes into a message and each refusal into one status text: the protobuf parser
 * decides, and the scan in rpc::DecodeFault is asked for a reason only after it refuses.
 */
#include "brevane/directory/pkg/wire/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>

#include "brevane/directory/pkg/derr/derr.h"

namespace ostrel::directory::wire {

namespace pb = google::protobuf;

std::string DecodeErrorText(const pb::Descriptor* d, std::string_view data) { return rpc::DecodeFault(d, data); }

Status ParseRequest(std::string_view data, pb::Message* msg) {
  std::string why;
  // Checked before the cast below, since ParseFromArray takes an int length.
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    why = "proto: message too large";
  } else if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    why = DecodeErrorText(msg->GetDescriptor(), data);
    // An empty why means success further down, so a refusal the scan finds no fault for needs this
    // text.
    if (why.empty()) why = "proto: cannot parse invalid wire-format data";
  }
  if (why.empty()) return OkStatus();
  // Bytes that do not decode are the caller's mistake, not a fault of the server.
  return Unexpected(
      rpc::NewStatusError(rpc::Code::kInvalidArgument, "grpc: failed to unmarshal the received message: " + why));
}

Error Unimplemented(std::string_view method) {
  return derr::ErrNotImplemented().Msgf("method %s not implemented", method).error();
}

}  // namespace ostrel::directory::wire
