#pragma once
// The JSON records of the engine's v1 REST interface: loaded policies, partial-evaluation results and
// the data request and response. The data request and response keep the top-level members they do not
// declare (extra members, in Metadata) and write them back out.
//
// Known-member registry: the declared member names of each record with extra members, registered once
// at start-up (RegisterJSONFields) and only read afterwards.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/policy_module.h"
#include "pexo/server/types/trace.h"
#include "pexo/util/native.h"

namespace pexo::server::types {

struct PolicyV1 {
  std::string ID;
  std::string Raw;
  ast::ModulePtr AST;

  // Same id and source, and the same module or equal ones.
  bool Equal(const PolicyV1& other) const;
  // {"id", "raw", "ast"}.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};

struct PartialEvaluationResultV1 {
  std::vector<ast::BodyPtr> Queries;
  std::vector<ast::ModulePtr> Support;
  // {"queries", "support"}, each left out when empty.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};

using MetricsV1 = util::NativeMap;

// One field of a record as its JSON tag names it: the name part (up to the first comma) is the member
// name, an empty name part stands for the field's own name, and the tag "-" leaves the field out.
struct JSONField {
  std::string_view Field;
  std::string_view Tag;
};

namespace detail {
void RegisterJSONFields(std::type_index type, const std::vector<JSONField>& fields);
// Stops the process when the type was never registered: the registrations at start-up rule it out.
const std::set<std::string, std::less<>>& KnownJSONFields(std::type_index type, std::string_view name);
// The raw text of a top-level member of a valid JSON object, or an empty view when it is missing.
std::string_view RawMember(std::string_view object, std::string_view name);
}  // namespace detail

template <class T>
void RegisterJSONFields(const std::vector<JSONField>& fields) {
  static_assert(std::is_class_v<T>, "types: RegisterJSONFields: not a struct");
  detail::RegisterJSONFields(std::type_index(typeid(T)), fields);
}
template <class T>
const std::set<std::string, std::less<>>& KnownJSONFields() {
  return detail::KnownJSONFields(std::type_index(typeid(T)), typeid(T).name());
}

// The declared members' JSON text with the extra members added (never replacing a declared one); with
// extra members the members come out in ascending order of their names.
[[nodiscard]] ostrel::Result<std::string> MarshalExtras(std::string declared,
                                                        const std::optional<util::NativeMap>& extras,
                                                        const std::set<std::string, std::less<>>& known);
// The extra members of an object whose declared members the caller has read: none when every member
// is known. The text must be one JSON object.
[[nodiscard]] ostrel::Result<std::optional<util::NativeMap>> UnmarshalExtras(
    std::string_view bytes, const std::set<std::string, std::less<>>& known);
// Whether every top-level member name of the object text is known (a name with an escape, or text
// that ends inside a string, counts as unknown).
bool topLevelKeysKnown(std::string_view bytes, const std::set<std::string, std::less<>>& known);

struct DataRequestV1 {
  std::optional<util::Native> Input;
  std::optional<util::NativeMap> Metadata;

  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

struct ProvenanceBundleV1 {
  std::string Revision;
};

struct ProvenanceV1 {
  std::string Version;
  std::string Vcs;
  std::string Timestamp;
  std::string Hostname;
  std::string Revision;
  std::map<std::string, ProvenanceBundleV1> Bundles;
};

struct Warning {
  std::string Code;
  std::string Message;
};

struct DataResponseV1 {
  std::string DecisionID;
  std::optional<ProvenanceV1> Provenance;
  TraceV1 Explanation;
  MetricsV1 Metrics;
  std::optional<util::Native> Result;
  std::vector<util::NativeMap> RuleLabels;
  std::optional<types::Warning> Warning;
  std::optional<util::NativeMap> Metadata;

  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

// Registers the member names of the data request and response; idempotent, run by the first use of
// either record's JSON conversion.
void RegisterDataRecords();

}  // namespace pexo::server::types
