// Fuzz target: arbitrary bytes as GraphQL text. The bytes are parsed as a query and as a schema
// document; when they hold a NUL, the part before it is a schema (built over the prelude, or a
// fixed schema when it does not build) and the part after it a query validated against it.
// Parsing, building and validating must end with a result or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pexo/topdown/builtins/graphql/graphql.h"

namespace {

constexpr const char* kFallback = R"(
interface Node { id: ID! }
type User implements Node { id: ID! name: String friends(first: Int = 3): [User!]! pet: Pet role: Role }
type Dog implements Node { id: ID! barks: Boolean }
union Pet = Dog | User
enum Role { ADMIN MEMBER }
input Filter { role: Role! name: String }
type Query { user(id: ID!): User users(filter: Filter): [User] node(id: ID!): Node }
type Mutation { rename(id: ID!, name: String!): User }
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace gql = pexo::graphql;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  gql::QueryParse whole_query = gql::ParseQuery(in);
  gql::SchemaParse whole_schema = gql::ParseSchema(in);
  if (whole_schema.doc) (void)gql::BuildSchema({&gql::Prelude(), whole_schema.doc.get()});

  static const std::shared_ptr<const gql::Schema> fallback = [] {
    gql::SchemaParse p = gql::ParseSchema(kFallback);
    return gql::BuildSchema({&gql::Prelude(), p.doc.get()}).schema;
  }();
  std::shared_ptr<const gql::Schema> schema = fallback;
  std::string_view query = in;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    gql::SchemaParse p = gql::ParseSchema(in.substr(0, nul));
    if (p.doc) {
      gql::SchemaBuild b = gql::BuildSchema({&gql::Prelude(), p.doc.get()});
      if (b.schema) schema = b.schema;
    }
    query = in.substr(nul + 1);
  }
  gql::QueryParse q = gql::ParseQuery(query);
  if (q.doc) (void)gql::Validate(*schema, *q.doc);
  if (whole_query.doc) (void)gql::Validate(*fallback, *whole_query.doc);
  return 0;
}
