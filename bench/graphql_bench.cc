// graphql.is_valid and graphql.parse of a typical query (variables, a fragment, nested fields,
// about 25 selections) against a schema of a dozen types, through the registered implementations:
// with the "graphql" named value cache warm (the schema is neither parsed nor validated again) and
// without a cache (the reference in the same run: every call parses the schema, merges it with the
// prelude and checks it). Beside them the parser and validator alone on the query with a built
// schema, the floor of any call. Goal: the cached call costs a fraction of the uncached one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/graphql/graphql.h"
#include "pexo/topdown/cache/cache.h"
#include "pexo/topdown/topdown.h"

namespace {

using pexo::ast::TermPtr;

constexpr const char* kSchema = R"(
schema { query: Query mutation: Mutation }
interface Node { id: ID! }
scalar DateTime
enum Role { ADMIN EDITOR VIEWER }
enum Visibility { PUBLIC PRIVATE }
type User implements Node {
  id: ID!
  name: String!
  email: String
  role: Role!
  createdAt: DateTime
  groups(first: Int = 10, after: String): GroupConnection!
  documents(visibility: Visibility): [Document!]!
}
type Group implements Node { id: ID! name: String! members(first: Int): [User!]! parent: Group }
type GroupEdge { cursor: String! node: Group! }
type PageInfo { hasNextPage: Boolean! endCursor: String }
type GroupConnection { edges: [GroupEdge!]! pageInfo: PageInfo! totalCount: Int! }
type Document implements Node {
  id: ID!
  title: String!
  owner: User!
  visibility: Visibility!
  tags: [String!]
  updatedAt: DateTime
}
union SearchResult = User | Group | Document
input DocumentFilter { visibility: Visibility ownerId: ID titleContains: String }
type Query {
  me: User
  user(id: ID!): User
  node(id: ID!): Node
  search(text: String!, limit: Int = 20): [SearchResult!]!
  documents(filter: DocumentFilter, first: Int): [Document!]!
}
type Mutation { shareDocument(id: ID!, with: [ID!]!): Document }
)";

constexpr const char* kQuery = R"(
query Dashboard($uid: ID!, $first: Int = 5, $vis: Visibility) {
  user(id: $uid) {
    ...UserBasics
    groups(first: $first) {
      edges { cursor node { id name parent { id name } } }
      pageInfo { hasNextPage endCursor }
      totalCount
    }
    documents(visibility: $vis) { id title visibility tags updatedAt owner { id name } }
  }
  search(text: "plan", limit: 3) {
    __typename
    ... on Document { id title }
    ... on Group { id name }
  }
}
fragment UserBasics on User { id name email role createdAt }
)";

struct Fixture {
  const pexo::topdown::BuiltinFunc* is_valid;
  const pexo::topdown::BuiltinFunc* parse;
  std::vector<TermPtr> ops{pexo::ast::StringTerm(kQuery), pexo::ast::StringTerm(kSchema)};
};

const Fixture& Get() {
  static Fixture* f = [] {
    pexo::topdown::builtins::RegisterGraphQLBuiltins();
    auto* x = new Fixture;
    x->is_valid = pexo::topdown::GetBuiltinFunc("graphql.is_valid");
    x->parse = pexo::topdown::GetBuiltinFunc("graphql.parse");
    return x;
  }();
  return *f;
}

void Run(benchmark::State& state, bool parse, bool cached) {
  const Fixture& f = Get();
  const pexo::topdown::BuiltinFunc* fn = parse ? f.parse : f.is_valid;
  if (fn == nullptr) {
    state.SkipWithError("graphql built-ins not registered");
    return;
  }
  pexo::topdown::cache::InterQueryValueCache vc(std::make_shared<pexo::topdown::cache::Config>());
  pexo::topdown::BuiltinContext bctx;
  if (cached) bctx.InterQueryBuiltinValueCache = &vc;
  bool ok = false;
  auto iter = [&](const TermPtr& r) -> ostrel::Status {
    const auto* b = r->get()->As<pexo::ast::Boolean>();
    ok = b != nullptr ? b->value() : r->get()->As<pexo::ast::Array>() != nullptr;
    return ostrel::OkStatus();
  };
  for (auto _ : state) {
    auto st = (*fn)(bctx, f.ops, iter);
    benchmark::DoNotOptimize(st);
  }
  if (!ok) state.SkipWithError("the query did not validate");
}

void BM_GraphQLIsValidCached(benchmark::State& s) { Run(s, false, true); }
void BM_GraphQLIsValidUncached(benchmark::State& s) { Run(s, false, false); }
void BM_GraphQLParseCached(benchmark::State& s) { Run(s, true, true); }
void BM_GraphQLParseUncached(benchmark::State& s) { Run(s, true, false); }

void BM_GraphQLParseAndValidateLibrary(benchmark::State& state) {
  namespace gql = pexo::graphql;
  gql::SchemaParse sp = gql::ParseSchema(kSchema);
  gql::SchemaBuild sb = gql::BuildSchema({&gql::Prelude(), sp.doc.get()});
  if (!sb.schema) {
    state.SkipWithError("schema does not build");
    return;
  }
  for (auto _ : state) {
    gql::QueryParse qp = gql::ParseQuery(kQuery);
    auto errs = gql::Validate(*sb.schema, *qp.doc);
    benchmark::DoNotOptimize(errs);
  }
}

BENCHMARK(BM_GraphQLIsValidCached);
BENCHMARK(BM_GraphQLIsValidUncached);
BENCHMARK(BM_GraphQLParseCached);
BENCHMARK(BM_GraphQLParseUncached);
BENCHMARK(BM_GraphQLParseAndValidateLibrary);

}  // namespace
