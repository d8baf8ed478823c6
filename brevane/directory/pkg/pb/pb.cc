/*
 * Turns messages into JSON text on a stream and back, through the protobuf library's JSON
 * utilities. Both directions hold the whole text in memory, so encoding can fail before the stream
 * is touched. Library errors come back as a Status carrying the library's message.
 */
#include "brevane/directory/pkg/pb/pb.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace ostrel::directory::pb {

namespace gpb = google::protobuf;

namespace {
// The JSON form has no text for a NaN or an infinite number: such a value inside a Struct (or any
// google.protobuf.Value) makes the message unencodable.
bool HasNonFiniteValue(const gpb::Message& m, int depth) {
  if (depth > 100) return false;  // the encoder refuses such nesting itself
  const gpb::Descriptor* d = m.GetDescriptor();
  const gpb::Reflection* r = m.GetReflection();
  if (d->full_name() == "google.protobuf.Value") {
    const gpb::FieldDescriptor* num = d->FindFieldByName("number_value");
    // number_value is one member of a oneof, so HasField comes first: a Value holding a string or
    // a list has no number to test.
    if (r->HasField(m, num) && !std::isfinite(r->GetDouble(m, num))) return true;
  }
  std::vector<const gpb::FieldDescriptor*> fields;
  // ListFields returns just the fields that are set, so the walk skips absent submessages. A map
  // such as Struct.fields shows up as a repeated field of entry messages, which is how the loop
  // below reaches the values in it.
  r->ListFields(m, &fields);
  for (const gpb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != gpb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (HasNonFiniteValue(r->GetRepeatedMessage(m, f, i), depth + 1)) return true;
      }
    } else if (HasNonFiniteValue(r->GetMessage(m, f), depth + 1)) {
      return true;
    }
  }
  return false;
}
}  // namespace

Status ProtoToBuf(std::ostream& out, const gpb::Message& msg) {
  gpb::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = false;
  o.always_print_enums_as_ints = false;
  o.add_whitespace = false;
  if (HasNonFiniteValue(msg, 0)) return Unexpected(Error("json: unsupported value: NaN or infinite number"));
  std::string text;
  if (auto st = gpb::util::MessageToJsonString(msg, &text, o); !st.ok())
    return Unexpected(Error(std::string(st.message())));
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return Unexpected(Error("write failed"));
  return OkStatus();
}

Status BufToProto(std::istream& in, gpb::Message* msg) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(Error("read failed"));
  gpb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  // Cleared before the blank check, so input of nothing but white space fails with the message
  // already emptied.
  msg->Clear();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Unexpected(Error("unexpected end of JSON input"));
  if (auto st = gpb::util::JsonStringToMessage(text, msg, o); !st.ok())
    return Unexpected(Error(std::string(st.message())));
  return OkStatus();
}

}  // namespace ostrel::directory::pb
