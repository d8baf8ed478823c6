#pragma once
// Parts of the JSON Schema validator: the built-in meta-schemas and the "format" checks.
#include <string_view>
#include <vector>

namespace pexo::topdown::builtins {

struct MetaSchemaText {
  std::string_view uri;  // without the empty fragment
  int draft;
  std::string_view json;
};

const std::vector<MetaSchemaText>& MetaSchemaTexts();

// Whether s has the named format. Formats this validator does not know always match, as the drafts
// ask of validators.
bool MatchesFormat(std::string_view format, std::string_view s);

}  // namespace pexo::topdown::builtins
