#include "brevane/directory/pkg/pb/pb.h"

#include <iterator>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace ostrel::directory::pb {

namespace gpb = google::protobuf;

Status ProtoToBuf(std::ostream& out, const gpb::Message& msg) {
  gpb::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = false;
  o.always_print_enums_as_ints = false;
  o.add_whitespace = false;
  std::string text;
  if (auto st = gpb::util::MessageToJsonString(msg, &text, o); !st.ok()) return Unexpected(Error(std::string(st.message())));
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return Unexpected(Error("write failed"));
  return OkStatus();
}

Status BufToProto(std::istream& in, gpb::Message* msg) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(Error("read failed"));
  gpb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  msg->Clear();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Unexpected(Error("unexpected end of JSON input"));
  if (auto st = gpb::util::JsonStringToMessage(text, msg, o); !st.ok()) return Unexpected(Error(std::string(st.message())));
  return OkStatus();
}

}  // namespace ostrel::directory::pb
