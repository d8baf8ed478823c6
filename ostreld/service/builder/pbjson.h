#pragma once
// Direct JSON ↔ protobuf conversion for the gateway's common shapes. The protobuf library's own JSON
// functions go through type descriptions rebuilt on every call and dominate a forwarded call's cost;
// these walk the message by reflection instead. Each handles a conservative subset (plain fields,
// repeated fields, nested messages, Struct/Value/ListValue, and Timestamp when writing) and declines
// everything else (maps, Any, other well-known types, bytes, floats, null outside Struct values,
// duplicate or unknown keys …), so that the caller falls back to the library and every answer and
// error stays the library's. A text to escape is written with the library's own escaping; the writer
// goes as deep as the protobuf reader does, deeper than the library's writer. Used by the gateway
// (gateway.cc, body.cc) only.

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace ostrel::builder::pbjson {

// Parses a JSON object into *m (which must be empty). False when the text or a member is outside the
// subset; *m is then in an unspecified state and must be cleared before another parse.
bool Parse(std::string_view json, google::protobuf::Message* m);

// Renders m as the library renders it with the proto field names (and, when emit_unpopulated, the
// unset scalar and repeated fields): compact, or with `indent` laid out as the gateway answers (two
// spaces per level, one member or element per line), in one pass. False when m holds something
// outside the subset.
bool Print(const google::protobuf::Message& m, bool emit_unpopulated, std::string* out, bool indent = false);

// Appends `s` (UTF-8) quoted as the library quotes a text; false when the library refuses it.
bool AppendQuoted(std::string_view s, std::string* out);
// Appends a finite double as the library writes it.
void AppendDouble(double d, std::string* out);

}  // namespace ostrel::builder::pbjson
