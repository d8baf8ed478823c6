#include "pexo/ast/type_env.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/check.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/term.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using types::TypePtr;

// Types from the schema notation of the Parts' examples, built with the type package.
TypePtr N() { return types::NumberType(); }
TypePtr S() { return types::StringType(); }
TypePtr B() { return types::BooleanType(); }
TypePtr Any() { return types::AnyType(); }
TypePtr Union(std::vector<TypePtr> ts) { return types::NewAny(std::move(ts)); }
TypePtr ArrOf(TypePtr t) { return types::NewArray({}, std::move(t)); }
TypePtr Tuple(std::vector<TypePtr> ts) { return types::NewArray(std::move(ts), nullptr); }
TypePtr SetOf(TypePtr t) { return types::NewSet(std::move(t)); }
TypePtr Obj(std::vector<std::pair<std::string, TypePtr>> props, TypePtr dk = nullptr, TypePtr dv = nullptr) {
  std::vector<types::StaticProperty> sp;
  for (auto& [k, v] : props) sp.push_back(types::NewStaticProperty(util::Native::String(k), v));
  return types::NewObject(std::move(sp), dk ? types::NewDynamicProperty(dk, dv) : nullptr);
}
TypePtr Fn(std::vector<TypePtr> args, TypePtr result) { return types::NewFunction(std::move(args), std::move(result)); }

std::vector<ValuePtr> Path(std::string_view ref) {
  auto t = ParseRef(ref);
  EXPECT_THAT(t, ostrel::IsOk());
  std::vector<ValuePtr> out;
  for (const TermPtr& term : (*t)->get()->As<Ref>()->terms()) out.push_back(term->value());
  return out;
}

std::string TypeAt(const TypeEnv& env, std::string_view ref) {
  auto t = ParseRef(ref);
  return types::TypeString(env.GetByRef(*(*t)->get()->As<Ref>()));
}

TEST(Unify, Table) {
  struct Case {
    std::string name;
    TypePtr a, b;
    bool want;
  };
  const Case kCases[] = {
      {"number/any", N(), Any(), true},
      {"any/number", Any(), N(), true},
      {"any/function", Any(), Fn({N()}, N()), false},
      {"union/boolean", Union({N(), S()}), B(), false},
      {"set/set[number]", types::NewSet(nullptr), SetOf(N()), true},
      {"set/array", types::NewSet(nullptr), ArrOf(N()), false},
      {"array<number>/array[number]", Tuple({N()}), ArrOf(N()), true},
      {"array<number>/array[string]", Tuple({N()}), ArrOf(S()), false},
      {"array<number>/array<number, number>", Tuple({N()}), Tuple({N(), N()}), false},
      {"object<a: number>/object[string: number]", Obj({{"a", N()}}), Obj({}, S(), N()), true},
      {"object<a>/object<b>", Obj({{"a", N()}}), Obj({{"b", N()}}), false},
      {"functions of one argument", Fn({N()}, N()), Fn({N()}, S()), true},
      {"functions of one and two arguments", Fn({N()}, N()), Fn({N(), N()}, N()), false},
      {"none", nullptr, N(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::unifies(c.a, c.b), c.want);
  }
}

// Types made from self-referring schemas are cyclic; comparing two of them ends.
TEST(Unify, RecursiveTypesEnd) {
  auto rec = types::NewRecursive("#/definitions/tree");
  TypePtr tree = Obj({{"children", ArrOf(rec)}, {"name", S()}});
  rec->SetType(tree);
  auto rec2 = types::NewRecursive("#/definitions/tree");
  TypePtr tree2 = Obj({{"children", ArrOf(rec2)}, {"name", S()}});
  rec2->SetType(tree2);
  EXPECT_TRUE(detail::unifies(tree, tree));
  EXPECT_TRUE(detail::unifies(tree, tree2));
  EXPECT_TRUE(detail::unifies(rec, Obj({{"name", S()}}, S(), Any())));
  EXPECT_FALSE(detail::unifies(tree, Obj({{"name", N()}})));
  rec->SetType(nullptr);
  rec2->SetType(nullptr);
}

TEST(Unify, TermsAgainstTypes) {
  TypeChecker tc;
  auto env = tc.Env({});
  auto term = [](std::string_view text) {
    auto t = ParseTerm(text);
    EXPECT_THAT(t, ostrel::IsOk());
    return *t;
  };
  // [x, 1] against any<array[number], array[string]>: x is widened by both tries.
  EXPECT_TRUE(detail::unify1(*env, *term("[x, 1]"), Union({ArrOf(N()), ArrOf(S())}), false));
  EXPECT_EQ(types::TypeString(env->Get(*VarTerm("x"))), "any<number, string>");
  // A variable with a type is checked, not changed.
  env->vars().PutOne(VarTerm("s")->value(), S());
  EXPECT_FALSE(detail::unify1(*env, *VarTerm("s"), N(), false));
  EXPECT_EQ(types::TypeString(env->Get(*VarTerm("s"))), "string");
  // Objects against a closed object type.
  EXPECT_FALSE(detail::unify1(*env, *term(R"({"b": 1})"), Obj({{"a", N()}}), false));
  EXPECT_TRUE(detail::unify1(*env, *term(R"({k: "v"})"), Obj({{"a", N()}}), false));
  EXPECT_EQ(types::TypeString(env->Get(*VarTerm("k"))), "?\?\?");
  // unify2 of arrays.
  EXPECT_FALSE(detail::unify2(*env, *term("[1, 2]"), Tuple({N(), N()}), *term("[y]"), nullptr));
  EXPECT_TRUE(detail::unify2(*env, *term("[z]"), Tuple({nullptr}), *term("[1]"), Tuple({N()})));
  EXPECT_EQ(types::TypeString(env->Get(*VarTerm("z"))), "number");
}

TEST(Unify, EmptyCollections) {
  TypePtr empty_obj = Obj({});
  TypePtr empty_set = types::NewSet(nullptr);
  TypePtr empty_arr = Tuple({});
  EXPECT_TRUE(detail::isEmptyCollectionType(empty_obj));
  EXPECT_TRUE(detail::isEmptyCollectionType(types::Named("x", empty_set)));
  EXPECT_FALSE(detail::isEmptyCollectionType(ArrOf(N())));
  EXPECT_EQ(detail::relaxEmptyCollections(Obj({{"a", empty_set}, {"b", ArrOf(N())}}))->String(),
            "object<a: any, b: array[number]>");
  EXPECT_EQ(detail::relaxEmptyCollections(Union({empty_arr, empty_obj}))->String(), "any<any, any>");
  auto rec = types::NewRecursive("r");
  rec->SetType(Obj({{"a", empty_obj}}));
  EXPECT_FALSE(detail::hasEmptyCollectionType(rec));
  EXPECT_TRUE(detail::hasEmptyCollectionType(Obj({{"a", empty_obj}})));
  rec->SetType(nullptr);
}

TEST(TypeEnv, LookupsAndInsertions) {
  TypeChecker tc;
  auto root = tc.Env({});
  auto env = TypeEnv::Wrap(root, nullptr);
  EXPECT_EQ(TypeAt(*env, "data.a.b"), "any");
  EXPECT_EQ(TypeAt(*env, "foo.bar"), "?\?\?");

  env->tree().Insert(Path("data.p.q"), N(), *env);
  EXPECT_EQ(TypeAt(*env, "data.p"), "object<q: number>[string: any]");
  EXPECT_EQ(TypeAt(*env, "data.p.q"), "number");
  EXPECT_EQ(TypeAt(*env, "data.p[x]"), "any");  // the values of that object: number or any

  env->tree().Insert(Path("data.arr"), ArrOf(S()), *env);
  EXPECT_EQ(TypeAt(*env, "data.arr[i]"), "string");
  env->tree().Insert(Path("data.empty"), Tuple({}), *env);
  EXPECT_EQ(TypeAt(*env, "data.empty[i].x.y"), "any");
  env->tree().Insert(Path("data.leaf"), Obj({{"r", B()}}), *env);
  EXPECT_EQ(TypeAt(*env, "data.leaf.r"), "boolean");
  EXPECT_EQ(TypeAt(*env, "data.leaf.s"), "?\?\?");

  // An object type inserted above a recorded leaf takes the leaf into its dynamic part.
  env->tree().Insert(Path("data.p"), Obj({}, S(), B()), *env);
  EXPECT_EQ(env->tree().Get(Path("data.p"))->String(), "object[string: any<boolean, number>]");
  EXPECT_EQ(TypeAt(*env, "data.p.q"), "number");
  // A leaf inserted below an object-typed node widens the object and gets a node of its own.
  env->tree().Insert(Path("data.o"), Obj({{"k", N()}}), *env);
  env->tree().Insert(Path("data.o.z"), S(), *env);
  EXPECT_EQ(env->tree().Get(Path("data.o"))->String(), "object<k: number>[string: string]");
  EXPECT_EQ(env->tree().Get(Path("data.o.z"))->String(), "string");
  // Two rules at one path.
  env->tree().Insert(Path("data.two"), N(), *env);
  env->tree().Insert(Path("data.two"), S(), *env);
  EXPECT_EQ(TypeAt(*env, "data.two"), "any<number, string>");
}

TEST(TypeEnv, TypesOfValues) {
  TypeChecker tc;
  auto env = tc.Env({});
  auto type_of = [&](std::string_view text) {
    auto t = ParseTerm(text);
    EXPECT_THAT(t, ostrel::IsOk()) << text;
    return types::TypeString(env->Get(**t));
  };
  env->vars().PutOne(VarTerm("x")->value(), S());
  EXPECT_EQ(type_of("[]"), "array");
  EXPECT_EQ(type_of("set()"), "set");
  EXPECT_EQ(type_of("{}"), "object");
  EXPECT_EQ(type_of(R"({"a": 1, x: "s"})"), "object<a: number>[string: string]");
  EXPECT_EQ(type_of("{1, \"a\"}"), "set[any<number, string>]");
  EXPECT_EQ(type_of("[1, x]"), "array<number, string>");
  EXPECT_EQ(type_of("[y | y = 1]"), "array[number]");
  EXPECT_EQ(type_of("{y: z | y = \"a\"; z = 1}"), "object[string: number]");
  EXPECT_EQ(type_of("[y | y = 1; y = \"a\"]"), "?\?\?");
  // A variable bound in a body is found from a comprehension inside it.
  EXPECT_EQ(type_of("{y | y = x}"), "set[string]");
}

// Widening a union recorded at a path builds a new union: the recorded one may be held by other
// environments and read by other threads.
TEST(TypeEnv, MergeNeverChangesSharedTypes) {
  TypePtr member = Obj({}, S(), N());
  TypePtr shared = Union({member, N()});
  const std::string before = shared->String();
  TypePtr merged = mergeTypes(Obj({}, N(), B()), shared);
  EXPECT_EQ(shared->String(), before);
  EXPECT_EQ(member->String(), "object[string: number]");
  EXPECT_EQ(merged->String(), "any<number, object[any<number, string>: any<boolean, number>]>");

  // Readers of a finished environment while another check merges into a child of it.
  TypeChecker tc;
  auto base = tc.Env({});
  base->tree().Insert(Path("data.u"), shared, *base);
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(TypeAt(*base, "data.u"), before);
  });
  for (int i = 0; i < 200; ++i) {
    auto child = TypeEnv::Wrap(base, nullptr);
    child->tree().Insert(Path("data.u"), shared, *child);
    child->tree().Insert(Path("data.u"), Obj({}, N(), B()), *child);
  }
  reader.join();
}

// The type of a comprehension read from a finished environment by several threads at once: the check
// behind it is remembered in the environment, and every reader gets the same type.
TEST(TypeEnv, ComprehensionTypesReadConcurrently) {
  TypeChecker tc;
  auto base = tc.Env({});
  base->vars().PutOne(VarTerm("xs")->value(), ArrOf(S()));
  auto t = ParseTerm("{k: [v | v = xs[_]] | k = xs[_]}");
  ASSERT_THAT(t, ostrel::IsOk());
  const TermPtr term = *t;
  std::vector<std::thread> readers;
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) got[i] = types::TypeString(base->Get(*term));
    });
  }
  for (auto& r : readers) r.join();
  for (const std::string& g : got) EXPECT_EQ(g, "object[string: array[string]]");
}

}  // namespace
}  // namespace pexo::ast
