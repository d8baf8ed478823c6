#pragma once
// Messages through byte streams as protocol-buffer JSON: ProtoToBuf writes one single-line document
// (protocol-buffer field names, default values left out), BufToProto reads a whole stream into a
// message (unknown keys skipped, the message cleared first). Neither closes its stream.

#include <istream>
#include <ostream>

#include "internal/core/result.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace ostrel::directory::pb {

// Encodes first and writes the whole text in one write; nothing is written when encoding fails.
[[nodiscard]] Status ProtoToBuf(std::ostream& out, const google::protobuf::Message& msg);
// Reads `in` to its end, then decodes; a read error leaves `msg` as it was.
[[nodiscard]] Status BufToProto(std::istream& in, google::protobuf::Message* msg);

}  // namespace ostrel::directory::pb
