#include "pexo/ast/builtins.h"

#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pexo/ast/builtins_internal.h"
#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Names(const std::vector<BuiltinPtr>& list) {
  std::vector<std::string> out;
  for (const BuiltinPtr& b : list) out.push_back(b->Name);
  return out;
}

TEST(BuiltinTables, RowsAndRegistrationOrderNameTheSame206Builtins) {
  std::set<std::string_view> rows;
  for (const detail::BuiltinRow& r : detail::DefaultBuiltinRows()) {
    EXPECT_TRUE(rows.insert(r.name).second) << "duplicate row " << r.name;
  }
  std::set<std::string_view> order;
  for (std::string_view n : detail::DefaultRegistrationOrder()) {
    EXPECT_TRUE(order.insert(n).second) << "registered twice: " << n;
  }
  EXPECT_EQ(rows.size(), 206u);
  EXPECT_EQ(rows, order);
  ASSERT_EQ(DefaultBuiltinList().size(), 206u);
  for (size_t i = 0; i < 206; ++i) {
    EXPECT_EQ(DefaultBuiltinList()[i]->Name, detail::DefaultRegistrationOrder()[i]);
  }
}

TEST(BuiltinTables, FlagAndCategoryCounts) {
  int needs_context = 0, nondeterministic = 0, deprecated = 0, relation = 0, one_category = 0;
  std::map<std::string, int> per_category;
  std::vector<std::string> no_description;
  for (const BuiltinPtr& b : DefaultBuiltinList()) {
    needs_context += b->NeedsBuiltInContext();
    nondeterministic += b->IsNondeterministic();
    deprecated += b->IsDeprecated();
    relation += b->Relation;
    if (b->Categories.size() == 1) {
      ++one_category;
      ++per_category[b->Categories[0]];
    }
    if (b->Description.empty()) no_description.push_back(b->Name);
  }
  EXPECT_EQ(needs_context, 46);
  EXPECT_EQ(nondeterministic, 11);
  EXPECT_EQ(deprecated, 11);
  EXPECT_EQ(relation, 1);
  EXPECT_TRUE(Walk().Relation);
  EXPECT_EQ(one_category, 103);
  EXPECT_EQ(per_category, (std::map<std::string, int>{{"comparison", 6},
                                                      {"numbers", 9},
                                                      {"sets", 4},
                                                      {"aggregates", 6},
                                                      {"conversions", 1},
                                                      {"strings", 25},
                                                      {"object", 5},
                                                      {"encoding", 19},
                                                      {"tokens", 15},
                                                      {"tokensign", 2},
                                                      {"graph", 1},
                                                      {"types", 8},
                                                      {"providers.aws", 1},
                                                      {"tracing", 1}}));
  EXPECT_THAT(DefaultBuiltin("minus")->Categories, ElementsAre("sets", "numbers"));
  std::sort(no_description.begin(), no_description.end());
  EXPECT_THAT(no_description,
              ElementsAre("all", "any", "assign", "cast_array", "cast_boolean", "cast_null", "cast_object",
                          "cast_set", "cast_string", "eq", "equal", "gt", "gte", "internal.member_2",
                          "internal.member_3", "internal.print", "internal.template_string", "internal.test_case",
                          "lt", "lte", "neq", "net.cidr_overlap", "print", "re_match", "set_diff"));
}

TEST(BuiltinTables, FlagsOfSingleBuiltins) {
  struct Case {
    std::string_view name;
    bool needs_context, nondeterministic, deprecated;
  };
  static constexpr Case kCases[] = {
      {"plus", false, false, false},          {"http.send", true, true, false},
      {"io.jwt.decode", false, false, false}, {"io.jwt.verify_hs256", true, false, false},
      {"numbers.range", true, false, false},  {"units.parse", false, false, false},
      {"json.verify_schema", true, true, false}, {"re_match", true, false, true},
      {"cast_array", false, false, true},     {"time.now_ns", true, true, false},
      {"regex.is_valid", false, false, false}, {"strings.replace_n", true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Builtin* b = DefaultBuiltin(c.name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->NeedsBuiltInContext(), c.needs_context);
    EXPECT_EQ(b->IsNondeterministic(), c.nondeterministic);
    EXPECT_EQ(b->IsDeprecated(), c.deprecated);
  }
}

TEST(Registry, NamesAndInfixOperatorsLeadToTheirRecords) {
  struct Case {
    std::string_view key, name;
  };
  static constexpr Case kCases[] = {
      {"in", "internal.member_3"}, {"=", "eq"},   {":=", "assign"}, {"==", "equal"}, {"|", "or"},
      {"&", "and"},                {"%", "rem"},  {"count", "count"}, {"io.jwt.decode", "io.jwt.decode"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const Builtin* b = LookupBuiltin(c.key);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Name, c.name);
  }
  EXPECT_EQ(LookupBuiltin("no.such.builtin"), nullptr);
  EXPECT_EQ(&Equality(), LookupBuiltin("eq"));
  EXPECT_EQ(Member().Name, "internal.member_2");
  EXPECT_EQ(MemberWithKey().Name, "internal.member_3");
}

TEST(Registry, DefaultsComeFirstInRegistrationOrder) {
  std::vector<BuiltinPtr> all = RegisteredBuiltins();
  ASSERT_GE(all.size(), 206u);
  for (size_t i = 0; i < 206; ++i) EXPECT_EQ(all[i], DefaultBuiltinList()[i]);
}

// A second record under a known name replaces the first everywhere, so that the compiler (which reads
// the registration list through capabilities) and the evaluator (which looks names up) agree.
TEST(Registry, SecondRegistrationReplacesTheFirstEverywhere) {
  const BuiltinPtr original = LookupBuiltinPtr("count");
  const size_t before = RegisteredBuiltins().size();
  auto replacement = std::make_shared<Builtin>();
  replacement->Name = "count";
  RegisterBuiltin(replacement);
  EXPECT_EQ(LookupBuiltin("count"), replacement.get());
  std::vector<BuiltinPtr> all = RegisteredBuiltins();
  EXPECT_EQ(all.size(), before);
  EXPECT_EQ(all[27], replacement);  // count's place among the defaults
  const std::vector<std::string> names = Names(all);
  EXPECT_EQ(std::count(names.begin(), names.end(), "count"), 1);
  // The default list itself is fixed.
  EXPECT_EQ(DefaultBuiltin("count"), original.get());
  RegisterBuiltin(original);
  EXPECT_EQ(LookupBuiltin("count"), original.get());

  // Replacing a record drops the infix key it no longer carries.
  auto plain = std::make_shared<Builtin>();
  plain->Name = "test.infix_owner";
  plain->Infix = "<test-op>";
  RegisterBuiltin(plain);
  EXPECT_EQ(LookupBuiltin("<test-op>"), plain.get());
  auto without = std::make_shared<Builtin>();
  without->Name = "test.infix_owner";
  RegisterBuiltin(without);
  EXPECT_EQ(LookupBuiltin("<test-op>"), nullptr);
  EXPECT_EQ(LookupBuiltin("test.infix_owner"), without.get());
}

TEST(Registry, LaterRegistrationsAreAppendedAndInterned) {
  auto b = std::make_shared<Builtin>();
  b->Name = "zzkq.widget.spin";
  RegisterBuiltin(b);
  std::vector<BuiltinPtr> all = RegisteredBuiltins();
  EXPECT_EQ(all.back(), b);
  EXPECT_TRUE(HasInternedValue("zzkq"));
  EXPECT_TRUE(HasInternedValue("widget"));
  EXPECT_TRUE(HasInternedValue("spin"));
  // Default names were interned at set-up.
  EXPECT_TRUE(HasInternedValue("jwt"));
  EXPECT_TRUE(HasInternedValue("decode"));
}

TEST(Builtin, RefExprAndCall) {
  Rc<Ref> r = DefaultBuiltin("io.jwt.decode")->Ref();
  ASSERT_EQ(r->size(), 3u);
  ASSERT_NE(r->terms()[0]->get()->As<Var>(), nullptr);
  EXPECT_EQ(r->terms()[0]->get()->As<Var>()->name(), "io");
  EXPECT_EQ(r->terms()[1]->get()->As<StringValue>()->text(), "jwt");
  EXPECT_EQ(r->terms()[2]->get()->As<StringValue>()->text(), "decode");
  EXPECT_EQ(r->String(), "io.jwt.decode");
  // Two references share the head value.
  EXPECT_EQ(DefaultBuiltin("io.jwt.decode")->Ref()->terms()[0]->get(), r->terms()[0]->get());

  Rc<Ref> c = DefaultBuiltin("count")->Ref();
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ(c->terms()[0]->get()->As<Var>()->name(), "count");

  ExprPtr e = Equality().Expr({VarTerm("x"), VarTerm("y")});
  ASSERT_TRUE(e->IsCall());
  EXPECT_EQ(e->CallTerms()->size(), 3u);
  EXPECT_EQ((*e->CallTerms())[0]->String(), "eq");
  EXPECT_EQ(e->Location, nullptr);
  EXPECT_FALSE(e->Negated);
  EXPECT_TRUE(e->With.empty());

  TermPtr call = DefaultBuiltin("plus")->Call({IntNumberTerm(1), IntNumberTerm(2)});
  ASSERT_NE(call->get()->As<ast::Call>(), nullptr);
  EXPECT_EQ(call->get()->As<ast::Call>()->size(), 3u);
  EXPECT_EQ(call->Loc(), nullptr);
}

TEST(Builtin, PartialEvalSkippedBuiltinsInOrder) {
  std::vector<std::string> names;
  for (const Builtin* b : PartialEvalSkippedBuiltins()) names.push_back(b->Name);
  EXPECT_THAT(names, ElementsAre("rand.intn", "uuid.rfc4122", "io.jwt.decode_verify", "io.jwt.encode_sign_raw",
                                 "io.jwt.encode_sign", "time.now_ns", "http.send", "pexo.runtime",
                                 "net.lookup_ip_addr"));
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

TEST(FrontEndTables, RootsAndPrecomputedReferences) {
  EXPECT_EQ(DataRootRef()->String(), "data");
  EXPECT_EQ(InputRootRef()->String(), "input");
  EXPECT_EQ(SchemaRootRef()->String(), "schema");
  EXPECT_EQ(FutureKeywordsRef()->String(), "future.keywords");
  EXPECT_EQ(LirraV1Ref()->String(), "lirra.v1");
  EXPECT_EQ(LirraV2Ref()->String(), "lirra.v2");
  EXPECT_TRUE(RootDocumentTerms()->Contains(*VarTerm("data")));
  EXPECT_TRUE(RootDocumentTerms()->Contains(*VarTerm("input")));
  EXPECT_FALSE(RootDocumentTerms()->Contains(*VarTerm("schema")));
  EXPECT_TRUE(RootDocumentRefTerms()->Contains(*NewTerm(DataRootRef())));
  EXPECT_TRUE(RootDocumentVars().Contains("data"));
  EXPECT_TRUE(RootDocumentVars().Contains("input"));
  EXPECT_EQ(RootDocumentVars().size(), 2u);
  EXPECT_TRUE(GlobWildcardTerm()->get()->As<Var>()->IsWildcard());
  EXPECT_EQ(DataRootTerm()->Loc(), nullptr);

  EXPECT_EQ(BuiltinRefs().Equal->String(), "equal");
  EXPECT_EQ(BuiltinRefs().InternalMember3->String(), "internal.member_3");
  EXPECT_EQ(BuiltinRefs().GlobMatch->size(), 2u);
  EXPECT_TRUE(IndexSkippedBuiltins()->Contains(*NewTerm(InternalPrint().Ref())));
  EXPECT_TRUE(IndexSkippedBuiltins()->Contains(*NewTerm(InternalTestCase().Ref())));
  EXPECT_FALSE(IndexSkippedBuiltins()->Contains(*NewTerm(Print().Ref())));
  EXPECT_EQ(RelationOutputPositions().at("walk"), 1);
  EXPECT_EQ(RelationOutputPositions().size(), 1u);
}

}  // namespace
}  // namespace pexo::ast
