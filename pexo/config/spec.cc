/*
 * Flattens the field tables of record types into key specs and keeps them in one process-wide list
 * behind a reader-writer lock. SpecsFromStruct walks a table recursively and gives a spec to each
 * nested record that has a place of its own; RegisterConfigSpec appends specs, and
 * registeredConfigSpecs copies the list out as native values. The list starts with the decoding
 * and encoding specs of the server section, put in on first use.
 */
#include "pexo/config/spec.h"

#include "internal/core/mutex.h"

namespace pexo::config {
namespace {

struct Registry {
  ostrel::SharedMutex mu;
  std::vector<ConfigSpec> specs;
};

// The request-decoding and response-encoding settings of the engine's server section.
const RecordType& GzipDecodingType() {
  static const RecordType t{{{"MaxLength", "max_length,omitempty"}}};
  return t;
}
const RecordType& DecodingType() {
  static const RecordType t{{{"MaxLength", "max_length,omitempty"},
                             {"Gzip", "gzip,omitempty", true, false, FieldType::Shape::kRecord, &GzipDecodingType()}}};
  return t;
}
const RecordType& GzipEncodingType() {
  static const RecordType t{
      {{"MinLength", "min_length,omitempty"}, {"CompressionLevel", "compression_level,omitempty"}}};
  return t;
}
const RecordType& EncodingType() {
  static const RecordType t{{{"Gzip", "gzip,omitempty", true, false, FieldType::Shape::kRecord, &GzipEncodingType()}}};
  return t;
}

Registry& TheRegistry() {
  // The static's initialisation runs once even under concurrent first calls, so the seeding needs
  // no lock. The object is not deleted and stays usable during process exit.
  static Registry* r = [] {
    auto* reg = new Registry;
    for (const auto& s : SpecsFromStruct(DecodingType(), {"server", "decoding"})) reg->specs.push_back(s);
    for (const auto& s : SpecsFromStruct(EncodingType(), {"server", "encoding"})) reg->specs.push_back(s);
    return reg;
  }();
  return *r;
}

std::string JSONName(const FieldType& f) {
  auto comma = f.Tag.find(',');
  return comma == std::string::npos ? f.Tag : f.Tag.substr(0, comma);
}

void CollectStructSpec(const RecordType& type, const std::vector<std::string>& path, std::vector<ConfigSpec>& out);

// Adds the keys of one object to keys and the specs of nested records to out. The field tables
// must not form a cycle, as nothing else ends the recursion.
void StructKeys(const RecordType& type, const std::vector<std::string>& path, std::vector<std::string>& keys,
                std::vector<ConfigSpec>& out) {
  for (const FieldType& f : type.Fields) {
    std::string name = JSONName(f);
    if (name == "-") continue;
    if (f.Embedded && name.empty() && f.Kind == FieldType::Shape::kRecord && f.Record != nullptr) {
      // Same path and same key list: the embedded record's fields become keys of the enclosing
      // object, and it gets no spec of its own.
      StructKeys(*f.Record, path, keys, out);
      continue;
    }
    if (!f.Exported) continue;
    std::string key = name.empty() ? f.Name : name;
    keys.push_back(key);
    std::vector<std::string> sub = path;
    sub.push_back(key);
    if (f.Record == nullptr) continue;
    switch (f.Kind) {
      case FieldType::Shape::kRecord:
        CollectStructSpec(*f.Record, sub, out);
        break;
      case FieldType::Shape::kListOfRecord:
      case FieldType::Shape::kMapOfRecord:
        // The wildcard stands for the list index or map key between the field and its records.
        sub.push_back("*");
        CollectStructSpec(*f.Record, sub, out);
        break;
      case FieldType::Shape::kScalar:
        break;
    }
  }
}

// The record's own spec is added after its fields are walked, which puts nested ones first: the
// decoding table yields server/decoding/gzip with max_length, then server/decoding with max_length
// and gzip.
void CollectStructSpec(const RecordType& type, const std::vector<std::string>& path, std::vector<ConfigSpec>& out) {
  std::vector<std::string> keys;
  StructKeys(type, path, keys, out);
  out.push_back(ConfigSpec{path, std::move(keys)});
}

util::Native TextList(const std::vector<std::string>& v) {
  util::NativeList l;
  l.reserve(v.size());
  for (const auto& s : v) l.push_back(util::Native::String(s));
  return util::Native::List(std::move(l));
}

}  // namespace

void RegisterConfigSpec(const std::vector<ConfigSpec>& specs) {
  Registry& r = TheRegistry();
  ostrel::MutexLock lock(r.mu);
  r.specs.insert(r.specs.end(), specs.begin(), specs.end());
}

std::vector<ConfigSpec> SpecsFromStruct(const RecordType& type, const std::vector<std::string>& prefix) {
  std::vector<ConfigSpec> out;
  CollectStructSpec(type, prefix, out);
  return out;
}

util::Native registeredConfigSpecs() {
  Registry& r = TheRegistry();
  ostrel::SharedLock lock(r.mu);
  util::NativeList l;
  for (const ConfigSpec& s : r.specs) {
    util::NativeMap m;
    m.Set("pattern", TextList(s.Pattern));
    m.Set("keys", TextList(s.Keys));
    l.push_back(util::Native::Map(std::move(m)));
  }
  return util::Native::List(std::move(l));
}

}  // namespace pexo::config
