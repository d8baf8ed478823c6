/*
 * Checks the default catalogue of built-ins, the registry that starts from it, and the constant
 * tables derived from it. Catalogue tests use exact counts, because the default list is fixed.
 * Registry tests change state shared by the whole process: names they add stay registered, so
 * checks on the full registry use 206 as a lower bound, and the test that replaces a default puts
 * it back. Declarations are compared as text, through the Signature helper or the type's own
 * String. The last test reads the catalogue from eight threads at once.
 */
#include "pexo/ast/builtins.h"

#include <map>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

#include "pexo/ast/builtins_internal.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/term.h"
#include "pexo/types/types.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;

// Keeps the order and any repeats of the list, so a caller can count how often a name occurs.
std::vector<std::string> Names(const std::vector<BuiltinPtr>& list) {
  std::vector<std::string> out;
  for (const BuiltinPtr& b : list) out.push_back(b->Name);
  return out;
}

// A built-in needs both a row and a place in the registration order; with only one of them the two
// sets differ. Sets hide repeats, so the result of each insert is checked as well.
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
  // ASSERT rather than EXPECT: the loop below indexes up to 205 and must not run on a shorter
  // list.
  ASSERT_EQ(DefaultBuiltinList().size(), 206u);
  for (size_t i = 0; i < 206; ++i) {
    EXPECT_EQ(DefaultBuiltinList()[i]->Name, detail::DefaultRegistrationOrder()[i]);
  }
}

// Totals over the whole default list, so a changed flag or category on one row shows up here even
// if no other test names that built-in. Adding a default built-in usually means updating these
// numbers.
TEST(BuiltinTables, FlagAndCategoryCounts) {
  int needs_context = 0, nondeterministic = 0, deprecated = 0, relation = 0, one_category = 0;
  std::map<std::string, int> per_category;
  std::vector<std::string> no_description;
  for (const BuiltinPtr& b : DefaultBuiltinList()) {
    // The flags are added as 0 or 1, so each sum is the number of built-ins that carry the flag.
    needs_context += b->NeedsBuiltInContext();
    nondeterministic += b->IsNondeterministic();
    deprecated += b->IsDeprecated();
    relation += b->Relation;
    // Only built-ins with exactly one category enter the map, so its values add up to
    // one_category: 6 + 9 + 4 and so on make 103. One with two categories, such as minus, is
    // counted in neither.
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
  // The names were collected in registration order, while the expected list is alphabetical.
  std::sort(no_description.begin(), no_description.end());
  EXPECT_THAT(no_description,
              ElementsAre("all", "any", "assign", "cast_array", "cast_boolean", "cast_null", "cast_object", "cast_set",
                          "cast_string", "eq", "equal", "gt", "gte", "internal.member_2", "internal.member_3",
                          "internal.print", "internal.template_string", "internal.test_case", "lt", "lte", "neq",
                          "net.cidr_overlap", "print", "re_match", "set_diff"));
}

TEST(BuiltinTables, FlagsOfSingleBuiltins) {
  struct Case {
    std::string_view name;
    bool needs_context, nondeterministic, deprecated;
  };
  // The rows show that the flags are separate: numbers.range needs the context yet is
  // deterministic, http.send has both flags, and re_match is deprecated and needs the context
  // while cast_array is deprecated and does not.
  static constexpr Case kCases[] = {
      {"plus", false, false, false},
      {"http.send", true, true, false},
      {"io.jwt.decode", false, false, false},
      {"io.jwt.verify_hs256", true, false, false},
      {"numbers.range", true, false, false},
      {"units.parse", false, false, false},
      {"json.verify_schema", true, true, false},
      {"re_match", true, false, true},
      {"cast_array", false, false, true},
      {"time.now_ns", true, true, false},
      {"regex.is_valid", false, false, false},
      {"strings.replace_n", true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Builtin* b = DefaultBuiltin(c.name);
    // A failed ASSERT ends the whole test, not just this case, so the rows after it are not
    // checked in that run.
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
  // One lookup serves both names and operators. `in` leads to the three-operand-style name
  // internal.member_3, not to internal.member_2, and `=`, `:=` and `==` lead to three different
  // records.
  static constexpr Case kCases[] = {
      {"in", "internal.member_3"},
      {"=", "eq"},
      {":=", "assign"},
      {"==", "equal"},
      {"|", "or"},
      {"&", "and"},
      {"%", "rem"},
      {"count", "count"},
      {"io.jwt.decode", "io.jwt.decode"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const Builtin* b = LookupBuiltin(c.key);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Name, c.name);
  }
  EXPECT_EQ(LookupBuiltin("no.such.builtin"), nullptr);
  // Compares addresses: the accessor and the registry must hand out the same record, not two equal
  // ones.
  EXPECT_EQ(&Equality(), LookupBuiltin("eq"));
  EXPECT_EQ(Member().Name, "internal.member_2");
  EXPECT_EQ(MemberWithKey().Name, "internal.member_3");
}

TEST(Registry, DefaultsComeFirstInRegistrationOrder) {
  std::vector<BuiltinPtr> all = RegisteredBuiltins();
  // A lower bound, because other tests in this process may already have registered more built-ins.
  ASSERT_GE(all.size(), 206u);
  // Compares pointers, so a default that was replaced and not restored would fail here. This is
  // why the test that replaces count has to put the original back.
  for (size_t i = 0; i < 206; ++i) EXPECT_EQ(all[i], DefaultBuiltinList()[i]);
}

// A second record under a known name replaces the first everywhere, so that the compiler (which reads
// the registration list through capabilities) and the evaluator (which looks names up) agree.
TEST(Registry, SecondRegistrationReplacesTheFirstEverywhere) {
  // The handle keeps the original record at hand for restoring it at the end of the test.
  const BuiltinPtr original = LookupBuiltinPtr("count");
  const size_t before = RegisteredBuiltins().size();
  // The record has only a name. That is enough here, since nothing evaluates a call of count
  // before the original is restored.
  auto replacement = std::make_shared<Builtin>();
  replacement->Name = "count";
  ASSERT_THAT(RegisterBuiltin(replacement), ostrel::IsOk());
  EXPECT_EQ(LookupBuiltin("count"), replacement.get());
  std::vector<BuiltinPtr> all = RegisteredBuiltins();
  // Same size and same slot: the replacement takes over the place of the old record instead of
  // being appended.
  EXPECT_EQ(all.size(), before);
  EXPECT_EQ(all[27], replacement);  // count's place among the defaults
  const std::vector<std::string> names = Names(all);
  EXPECT_EQ(std::count(names.begin(), names.end(), "count"), 1);
  // The default list itself is fixed.
  EXPECT_EQ(DefaultBuiltin("count"), original.get());
  // Registering the original again undoes the change for the tests that follow. The lookup
  // confirms that a second replacement works like the first.
  ASSERT_THAT(RegisterBuiltin(original), ostrel::IsOk());
  EXPECT_EQ(LookupBuiltin("count"), original.get());

  // Replacing a record drops the infix key it no longer carries.
  auto plain = std::make_shared<Builtin>();
  plain->Name = "test.infix_owner";
  plain->Infix = "<test-op>";
  ASSERT_THAT(RegisterBuiltin(plain), ostrel::IsOk());
  EXPECT_EQ(LookupBuiltin("<test-op>"), plain.get());
  auto without = std::make_shared<Builtin>();
  without->Name = "test.infix_owner";
  ASSERT_THAT(RegisterBuiltin(without), ostrel::IsOk());
  // The new record has no infix, so the old operator must lead nowhere; if the key stayed, it
  // would still reach the replaced record.
  EXPECT_EQ(LookupBuiltin("<test-op>"), nullptr);
  EXPECT_EQ(LookupBuiltin("test.infix_owner"), without.get());
}

TEST(Registry, LaterRegistrationsAreAppendedAndInterned) {
  auto b = std::make_shared<Builtin>();
  // The name is split at its dots and each part is interned. The parts are unusual on purpose of
  // the check: a common word could already be interned, and the test would then pass without the
  // registration doing anything.
  b->Name = "zzkq.widget.spin";
  ASSERT_THAT(RegisterBuiltin(b), ostrel::IsOk());
  std::vector<BuiltinPtr> all = RegisteredBuiltins();
  // Holds because the name is new to the registry; a known name would keep its earlier slot.
  EXPECT_EQ(all.back(), b);
  EXPECT_TRUE(HasInternedValue("zzkq"));
  EXPECT_TRUE(HasInternedValue("widget"));
  EXPECT_TRUE(HasInternedValue("spin"));
  // Default names were interned at set-up.
  EXPECT_TRUE(HasInternedValue("jwt"));
  EXPECT_TRUE(HasInternedValue("decode"));
}

TEST(Builtin, RefExprAndCall) {
  // A dotted name becomes one term per part, the first a variable and the rest strings:
  // io.jwt.decode gives the variable io, then "jwt" and "decode". A name without dots, such as
  // count below, gives a single variable.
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

  // The call terms start with the reference of the built-in, followed by the operands, so eq with
  // x and y makes three terms. The expression comes without a location, and the caller sets one if
  // it needs it.
  ExprPtr e = Equality().Expr({VarTerm("x"), VarTerm("y")});
  ASSERT_TRUE(e->IsCall());
  EXPECT_EQ(e->CallTerms()->size(), 3u);
  EXPECT_EQ((*e->CallTerms())[0]->String(), "eq");
  EXPECT_EQ(e->Location, nullptr);
  EXPECT_FALSE(e->Negated);
  EXPECT_TRUE(e->With.empty());

  // Call gives a term where Expr gives an expression, with the same layout inside: the operator,
  // then 1 and 2.
  TermPtr call = DefaultBuiltin("plus")->Call({IntNumberTerm(1), IntNumberTerm(2)});
  ASSERT_NE(call->get()->As<ast::Call>(), nullptr);
  EXPECT_EQ(call->get()->As<ast::Call>()->size(), 3u);
  EXPECT_EQ(call->Loc(), nullptr);
}

// ElementsAre compares position by position, so a reordered list fails as well as a changed one.
TEST(Builtin, PartialEvalSkippedBuiltinsInOrder) {
  std::vector<std::string> names;
  for (const Builtin* b : PartialEvalSkippedBuiltins()) names.push_back(b->Name);
  EXPECT_THAT(names,
              ElementsAre("rand.intn", "uuid.rfc4122", "io.jwt.decode_verify", "io.jwt.encode_sign_raw",
                          "io.jwt.encode_sign", "time.now_ns", "http.send", "pexo.runtime", "net.lookup_ip_addr"));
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
  // The term is built afresh around the reference, so the lookup has to match by value and not by
  // the identity of the term.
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
  // print and internal.print are different built-ins, and only the internal one keeps a body out
  // of the index.
  EXPECT_FALSE(IndexSkippedBuiltins()->Contains(*NewTerm(Print().Ref())));
  EXPECT_EQ(RelationOutputPositions().at("walk"), 1);
  EXPECT_EQ(RelationOutputPositions().size(), 1u);
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;

// The signature with names, as the catalogue writes it.
std::string Signature(const types::Function& f) {
  // Uses the named forms, so gt comes out as `(x: any, y: any) => result: boolean`. A declaration
  // without names, such as a minimised one, passes through the same code and gives `(any, any) =>
  // boolean`.
  types::FuncArgs args = f.NamedFuncArgs();
  std::string out = "(";
  for (size_t i = 0; i < args.Args.size(); ++i) {
    if (i > 0) out += ", ";
    out += args.Args[i]->String();
  }
  // The separator is needed only when fixed arguments come before the variadic tail; with none,
  // the text begins `(any...`.
  if (args.Variadic) out += (args.Args.empty() ? "" : ", ") + args.Variadic->String() + "...";
  out += ") => ";
  out += f.NamedResult() ? f.NamedResult()->String() : "void";
  return out;
}

// Checks a fresh parse of the row and also the declaration stored in the catalogue. The comparison
// is by text, so spacing and punctuation in a row must be just what Signature writes.
TEST(Declarations, EveryRowReadsBackToItsSignature) {
  for (const detail::BuiltinRow& row : detail::DefaultBuiltinRows()) {
    SCOPED_TRACE(row.name);
    auto decl = detail::ParseDecl(row);
    // Must come before the double dereference below, which needs a successful result.
    ASSERT_THAT(decl, IsOk());
    EXPECT_EQ(Signature(**decl), row.decl);
    const Builtin* b = DefaultBuiltin(row.name);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->Decl, nullptr);
    EXPECT_EQ(Signature(*b->Decl), row.decl);
  }
}

TEST(Declarations, TypeTextDropsNames) {
  struct Case {
    std::string_view name, text;
  };
  // In this notation `array[any]` has any number of elements of one type, while `array<array[any],
  // any>` has fixed positions, here two. `any<...>` lists alternatives, and an object can have
  // both fixed keys in angle brackets and a dynamic part in square brackets.
  static constexpr Case kCases[] = {
      {"gt", "(any, any) => boolean"},
      {"count", "(any<string, array[any], object[any: any], set[any]>) => number"},
      {"print", "(any...) => ???"},
      {"internal.print", "(array[set[any]]) => ???"},
      {"walk", "(any) => array<array[any], any>"},
      {"time.now_ns", "() => number"},
      {"regex.match", "(string, string) => boolean"},
      {"rand.intn", "(string, number) => number"},
      {"to_number", "(any<null, boolean, number, string>) => number"},
      {"net.cidr_merge", "(any<array[any<string>], set[string]>) => set[string]"},
      {"json.marshal_with_options",
       "(any, object<indent: string, prefix: string, pretty: boolean>[string: any]) => string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultBuiltin(c.name)->Decl->String(), c.text);
  }
}

TEST(Declarations, SharedTypeValues) {
  const auto& cidr = DefaultBuiltin("net.cidr_contains_matches")->Decl->FuncArgs();
  // These checks compare pointers, not structure: the two arguments of this declaration share one
  // type value, and simple types are the shared ones that the types library hands out.
  EXPECT_EQ(cidr.Args[0], cidr.Args[1]);
  EXPECT_EQ(DefaultBuiltin("gt")->Decl->FuncArgs().Args[0], types::AnyType());
  EXPECT_EQ(DefaultBuiltin("and")->Decl->FuncArgs().Args[0], types::AnySetType());
  EXPECT_EQ(DefaultBuiltin("net.cidr_expand")->Decl->Result(), types::StringSetType());
  // Equal compound types of two declarations are two values.
  EXPECT_NE(DefaultBuiltin("graph.reachable")->Decl->FuncArgs().Args[0],
            DefaultBuiltin("graph.reachable_paths")->Decl->FuncArgs().Args[0]);
}

TEST(Declarations, NamesAndDescriptionsOfArguments) {
  types::FuncArgs gt = DefaultBuiltin("gt")->Decl->NamedFuncArgs();
  // The cast is unchecked and is valid only because this argument is declared with a name. The
  // loop further down tests the kind first, since it also meets unnamed types.
  const auto* x = static_cast<const types::NamedType*>(gt.Args[0].get());
  EXPECT_EQ(x->Name, "x");
  EXPECT_EQ(x->Descr, "");
  const auto* count_n = static_cast<const types::NamedType*>(DefaultBuiltin("count")->Decl->NamedResult().get());
  EXPECT_EQ(count_n->Name, "n");
  EXPECT_EQ(count_n->Descr, "the count of elements, key/val pairs, or characters, respectively.");
  const auto* formatted =
      static_cast<const types::NamedType*>(DefaultBuiltin("time.format")->Decl->NamedResult().get());
  // A name may contain a space, so it cannot be treated as an identifier.
  EXPECT_EQ(formatted->Name, "formatted timestamp");
  // Every named argument and result of a documented built-in carries a description, except the
  // operands of the comparisons and of plus, minus, mul, rem and or.
  const std::set<std::string> undocumented_operands = {"gt",   "gte",   "lt",  "lte", "neq", "equal",
                                                       "plus", "minus", "mul", "rem", "or"};
  for (const BuiltinPtr& b : DefaultBuiltinList()) {
    types::FuncArgs args = b->Decl->NamedFuncArgs();
    std::vector<types::TypePtr> named = args.Args;
    // The result goes last, so an index below args.Args.size() means an operand. For gt, x and y
    // are at 0 and 1 and the result is at 2. A variadic tail is not added and so is not checked.
    if (b->Decl->NamedResult()) named.push_back(b->Decl->NamedResult());
    for (size_t i = 0; i < named.size(); ++i) {
      if (named[i]->kind() != types::TypeKind::kNamed) continue;
      const auto* n = static_cast<const types::NamedType*>(named[i].get());
      const bool operand = i < args.Args.size();
      // The exception covers operands only: the results of these built-ins must still have a
      // description. The first branch also requires the operand text to be empty, so documenting
      // one means removing its built-in from the set.
      if (operand && undocumented_operands.count(b->Name)) {
        EXPECT_EQ(n->Descr, "") << b->Name << " " << n->Name;
      } else {
        EXPECT_NE(n->Descr, "") << b->Name << " " << n->Name;
      }
    }
  }
}

TEST(Builtin, MinimalDropsDocumentationAndNames) {
  // Minimal returns a Result because it can refuse a declaration, so each use below checks for
  // success before dereferencing.
  ostrel::Result<BuiltinPtr> print = Print().Minimal();
  ASSERT_THAT(print, IsOk());
  // Arity counts fixed arguments only; print takes just a variadic tail, so it is 0.
  EXPECT_EQ((*print)->Decl->Arity(), 0u);
  EXPECT_EQ((*print)->Decl->Variadic(), types::AnyType());
  EXPECT_EQ((*print)->Decl->NamedResult(), nullptr);

  const Builtin* gt = DefaultBuiltin("gt");
  ostrel::Result<BuiltinPtr> min_gt = gt->Minimal();
  ASSERT_THAT(min_gt, IsOk());
  EXPECT_EQ(Signature(*(*min_gt)->Decl), "(any, any) => boolean");
  EXPECT_TRUE((*min_gt)->Description.empty());
  EXPECT_TRUE((*min_gt)->Categories.empty());
  // The operator survives, unlike the description, the categories and the argument names.
  EXPECT_EQ((*min_gt)->Infix, ">");
  // Minimal must work on a copy. The default record is shared by the whole process, so it has to
  // keep its categories and names afterwards.
  EXPECT_THAT(gt->Categories, ::testing::ElementsAre("comparison"));
  EXPECT_EQ(Signature(*gt->Decl), "(x: any, y: any) => result: boolean");

  ostrel::Result<BuiltinPtr> paths = DefaultBuiltin("graph.reachable_paths")->Minimal();
  ASSERT_THAT(paths, IsOk());
  EXPECT_EQ(Signature(*(*paths)->Decl),
            "(object[any: any<array[any], set[any]>], any<array[any], set[any]>) => set[array[any]]");
  EXPECT_TRUE((*paths)->Description.empty());
}

// A declaration with both a variadic tail and a result cannot be called consistently; registering or
// minimising one is an error, never a process stop.
TEST(Builtin, NonVoidVariadicDeclarationsAreRefused) {
  auto b = std::make_shared<Builtin>();
  b->Name = "test.bad_variadic";
  // The constructor takes the fixed arguments, the result and the variadic tail, in that order: no
  // arguments, a number result and a tail of any, which is the refused combination.
  b->Decl = std::make_shared<types::Function>(std::vector<types::TypePtr>{}, types::NumberType(), types::AnyType());
  EXPECT_THAT(b->Minimal(), HasMessage("illegal value: non-void variadic functions not supported"));
  EXPECT_THAT(RegisterBuiltin(b), HasMessage("illegal value: non-void variadic functions not supported"));
  // A refused registration leaves nothing behind under the name.
  EXPECT_EQ(LookupBuiltin("test.bad_variadic"), nullptr);
}

// The target position is the one just after the declared arguments, where a call may carry an
// extra operand for its result. gt has two arguments, so it is 2; time.now_ns has none, so it is
// 0.
TEST(Builtin, IsTargetPos) {
  const Builtin* gt = DefaultBuiltin("gt");
  EXPECT_FALSE(gt->IsTargetPos(0));
  EXPECT_FALSE(gt->IsTargetPos(1));
  EXPECT_TRUE(gt->IsTargetPos(2));
  EXPECT_TRUE(DefaultBuiltin("time.now_ns")->IsTargetPos(0));
}

TEST(Builtin, JSONForm) {
  EXPECT_THAT(DefaultBuiltin("gt")->MarshalJSON(),
              ostrel::IsOkAndHolds(
                  R"({"name":"gt","categories":["comparison"],"decl":{"args":[{"name":"x","type":"any"},)"
                  R"({"name":"y","type":"any"}],"result":{"description":"true if `x` is greater than `y`; false )"
                  R"(otherwise","name":"result","type":"boolean"},"type":"function"},"infix":"\u003e"})"));
  // The minimal record loses its description, categories and argument names but keeps the relation
  // flag, a key that does not appear for gt, where it is false.
  EXPECT_THAT(Walk().Minimal()->get()->MarshalJSON(),
              ostrel::IsOkAndHolds(
                  R"({"name":"walk","decl":{"args":[{"type":"any"}],"result":{"static":[{"dynamic":{"type":"any"},)"
                  R"("type":"array"},{"type":"any"}],"type":"array"},"type":"function"},"relation":true})"));
  // With neither fixed arguments nor a result, both keys are missing from the declaration instead
  // of being empty.
  EXPECT_THAT(Print().MarshalJSON(),
              ostrel::IsOkAndHolds(R"({"name":"print","decl":{"type":"function","variadic":{"type":"any"}}})"));
  EXPECT_THAT(DefaultBuiltin("cast_null")->MarshalJSON(),
              ostrel::IsOkAndHolds(
                  R"({"name":"cast_null","decl":{"args":[{"type":"any"}],"result":{"type":"null"},"type":"function"},)"
                  R"("deprecated":true})"));
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// The catalogue is built by whichever thread uses it first; concurrent first readers wait for that one
// set-up and see the same records.
TEST(Registry, ConcurrentFirstUse) {
  // Within a full run, earlier tests have normally built the catalogue already, so the race for
  // the first use happens only when this test runs first or alone.
  std::vector<std::thread> threads;
  // Both vectors get their full size before any thread starts, and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<const Builtin*> seen(8);
  std::vector<size_t> sizes(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      seen[i] = LookupBuiltin("io.jwt.decode");
      sizes[i] = CapabilitiesForThisVersion().Builtins.size();
      EXPECT_NE(BuiltinRefs().Eq, nullptr);
    });
  }
  // All threads are joined before the results are read, which makes their writes visible here.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], DefaultBuiltin("io.jwt.decode"));
    EXPECT_GE(sizes[i], 206u);
  }
}

}  // namespace
}  // namespace pexo::ast
