#pragma once
// A GraphQL parser and validator for the query and schema languages: documents are parsed into the
// records of ast.h, schema documents are checked and assembled into a Schema over the built-in
// prelude, and query documents are validated against a Schema with the standard rule set.
//
// Errors name the source "input", the line and the column: "input:3:7: message". A validation run
// gives a list of such errors.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/topdown/builtins/graphql/ast.h"

namespace pexo::graphql {

// The deepest nesting (of selection sets, list and object values, list types) a document may have.
inline constexpr int kMaxDepth = 1000;

struct GqlError {
  std::string message;
  Position pos;
  // The parser's nesting bound or the validator's work bound stopped the run: no verdict on the
  // document.
  bool bound = false;
  // "input:L:C: message", or the message alone for an error without a position.
  std::string Text() const;
};

// The texts of a list of errors, each followed by a line feed.
std::string ListText(const std::vector<GqlError>& errs);

// Parsing gives the document or the first syntax error.
struct QueryParse {
  std::shared_ptr<QueryDocument> doc;
  std::optional<GqlError> err;
};
struct SchemaParse {
  std::shared_ptr<SchemaDocument> doc;
  std::optional<GqlError> err;
};
QueryParse ParseQuery(std::string_view src);
SchemaParse ParseSchema(std::string_view src);

// The built-in definitions every schema starts from: the scalars Int, Float, String, Boolean and
// ID, the directives include, skip, deprecated and specifiedBy, and the introspection types.
const SchemaDocument& Prelude();

// A schema assembled from checked schema documents: types by name with their extensions applied,
// directive definitions, and the root operation types.
class Schema {
 public:
  const Definition* Type(const std::string& name) const;
  const DirectiveDefinition* Directive(const std::string& name) const;
  // The root type of "query", "mutation" or "subscription"; nullptr when the schema has none.
  const Definition* Root(const std::string& operation) const;
  // Whether object type `obj` is a possible type of composite type `abstract` (itself included).
  bool IsPossibleType(const Definition& abstract, const Definition& obj) const;
  // The object types a composite type may resolve to.
  const std::vector<const Definition*>& PossibleTypes(const Definition& t) const;
  // Whether `sub` may stand where `super` is expected (same type, or an object or interface that
  // implements it, or a member of a union).
  bool IsSubType(const Definition& super, const Definition& sub) const;
  const std::map<std::string, std::shared_ptr<Definition>>& Types() const { return types_; }

 private:
  friend struct SchemaBuilder;
  std::map<std::string, std::shared_ptr<Definition>> types_;
  std::map<std::string, std::shared_ptr<DirectiveDefinition>> directives_;
  std::map<std::string, const Definition*> roots_;
  std::map<std::string, std::vector<const Definition*>> possible_;
  std::map<std::string, std::vector<std::string>> implemented_by_;  // interface -> implementers
};

// Checks the documents taken together (in order: the prelude first, then the operand's) and
// builds the schema; the first violation is the error.
struct SchemaBuild {
  std::shared_ptr<const Schema> schema;
  std::optional<GqlError> err;
};
SchemaBuild BuildSchema(const std::vector<const SchemaDocument*>& docs);

// The violations of a query document against a schema (empty when the query is valid).
std::vector<GqlError> Validate(const Schema& schema, const QueryDocument& doc);

}  // namespace pexo::graphql
