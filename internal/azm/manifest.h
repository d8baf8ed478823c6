#pragma once
// Loading of version-3 manifests: a YAML document naming the object types and, per type, its relations
// and permissions as expressions. Load decodes it strictly, checks the names, parses every definition
// (collecting all failures) and validates the resulting model.
//
//   model:
//     version: 3
//   types:
//     user: {}
//     doc:
//       relations:   {owner: user, viewer: user | group#member | user:*}
//       permissions: {can_view: owner | viewer}

#include <string_view>

#include "errors/errors.h"
#include "internal/azm/model.h"
#include "internal/core/result.h"

namespace ostrel::azm {

// "E10000" invalid or unsupported schema version (gRPC 3, HTTP 400); registered when the process
// starts (and again, harmlessly, by RegisterErrors).
const errors::CodedError& ErrInvalidSchemaVersion();
void RegisterErrors();

// Whether `name` is a valid type, relation or permission name: a letter, 1 to 62 letters, digits,
// '.', '_' or '-', then a letter or digit. The whole text must match.
bool ValidIdentifier(std::string_view name);

// The model of a manifest document. On an error the model is present only when the failure came after
// the types were built (expression or validation failures); callers must treat any error as rejection.
struct LoadResult {
  std::optional<Model> model;
  std::optional<Error> error;
};
LoadResult Load(std::string_view document);

}  // namespace ostrel::azm
