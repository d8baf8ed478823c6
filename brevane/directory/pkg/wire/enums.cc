/*
 * Looks enum values up in the generated protobuf descriptors, so the names follow the schema
 * without a table here.
 */
#include "brevane/directory/pkg/wire/enums.h"

#include <google/protobuf/descriptor.h>

#include "brevane/directory/exporter/v3/exporter.pb.h"
#include "brevane/directory/importer/v3/importer.pb.h"

namespace ostrel::directory::wire {

namespace {
// Takes int64_t so that signed and unsigned callers both fit. The range check precedes the cast:
// 4294967295 prints as that number instead of being looked up as -1.
std::string NameOrNumber(const google::protobuf::EnumDescriptor* d, int64_t value) {
  if (value >= INT32_MIN && value <= INT32_MAX) {
    if (const auto* v = d->FindValueByNumber(static_cast<int>(value))) return v->name();
  }
  return std::to_string(value);
}
}  // namespace

std::string OpcodeString(int32_t value) {
  return NameOrNumber(brevane::directory::importer::v3::Opcode_descriptor(), value);
}
std::string OptionString(uint32_t value) {
  return NameOrNumber(brevane::directory::exporter::v3::Option_descriptor(), value);
}

}  // namespace ostrel::directory::wire
