#pragma once
// The registry of configuration key specs: which keys an object at a given place of the engine
// configuration may hold. Specs come from the configuration policy's own table and from packages that
// register the records of their sections at start-up, derived from a field table of the record type.
// The registry is process-wide and safe to use from any thread.

#include <string>
#include <vector>

#include "pexo/util/native.h"

namespace pexo::config {

// The keys allowed in the object at Pattern ("*" matches any key or list index; empty: the top level).
struct ConfigSpec {
  std::vector<std::string> Pattern;
  std::vector<std::string> Keys;
  friend bool operator==(const ConfigSpec&, const ConfigSpec&) = default;
};

struct RecordType;

// One field of a record type, in declaration order, as its JSON encoding sees it.
struct FieldType {
  enum class Shape { kScalar, kRecord, kListOfRecord, kMapOfRecord };
  std::string Name;       // the field's own name, used when the tag gives no JSON name
  std::string Tag;        // the JSON tag ("name,omitempty", "-", or empty)
  bool Exported = true;   // unexported fields contribute nothing
  bool Embedded = false;  // an embedded record without a JSON name lends its keys
  Shape Kind = Shape::kScalar;
  const RecordType* Record = nullptr;  // for kRecord, kListOfRecord, kMapOfRecord (pointers followed)
};

// A record type described by its fields.
struct RecordType {
  std::vector<FieldType> Fields;
};

// Appends the specs to the registry.
void RegisterConfigSpec(const std::vector<ConfigSpec>& specs);

// The specs of a record type rooted at the prefix: nested records first, then the record itself.
std::vector<ConfigSpec> SpecsFromStruct(const RecordType& type, const std::vector<std::string>& prefix);

// A snapshot of the registry as a list of {pattern, keys} objects in registration order.
util::Native registeredConfigSpecs();

}  // namespace pexo::config
