#include "pexo/ast/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/annotation_set.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/term.h"
#include "pexo/ast/type_env.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using types::TypePtr;

std::unordered_map<std::string, const Builtin*> AllBuiltins() {
  std::unordered_map<std::string, const Builtin*> m;
  for (const BuiltinPtr& b : RegisteredBuiltins()) m[b->Name] = b.get();
  return m;
}

util::Native JSONDoc(std::string_view text) {
  util::Native n;
  EXPECT_THAT(util::UnmarshalJSON(text, &n), ostrel::IsOk()) << text;
  return n;
}

TypePtr SchemaType(std::string_view json) {
  util::Native doc = JSONDoc(json);
  auto t = loadSchema(&doc, std::nullopt);
  EXPECT_THAT(t, ostrel::IsOk()) << json;
  return t ? *t : nullptr;
}

// One error as its message followed by its detail lines, joined by newlines.
std::string Text(const ErrorPtr& e) {
  std::string out = e->Message;
  if (e->Details != nullptr) {
    for (const std::string& l : e->Details->Lines()) out += "\n" + l;
  }
  return out;
}

std::vector<std::string> Texts(const Errors& errs) {
  std::vector<std::string> out;
  for (const ErrorPtr& e : errs) out.push_back(Text(e));
  return out;
}

Rc<Ref> MustRef(std::string_view text) {
  auto t = ParseRef(text);
  EXPECT_THAT(t, ostrel::IsOk()) << text;
  return StaticRcCast<Ref>((*t)->value());
}

// Checks modules (rules in the order written) and bodies; the fixture's methods return printable values.
class CheckTest : public ::testing::Test {
 protected:
  TypeChecker Checker() {
    TypeChecker tc;
    tc.WithBuiltins(AllBuiltins()).WithRequiredCapabilities(required_).WithInputType(input_);
    if (allow_undefined_) tc.WithAllowUndefinedFunctionCalls(true);
    if (resolver_) tc.WithDependentsResolver(resolver_);
    if (replaced_) tc.WithReplacedRules(replaced_);
    return tc;
  }

  // Type-checks the rules of one module; keeps the environment.
  std::vector<std::string> CheckModule(std::string_view source) {
    auto mod = ParseModule("test.lirra", source);
    EXPECT_THAT(mod, ostrel::IsOk()) << source;
    if (!mod) return {"parse failed"};
    module_ = *mod;
    std::vector<const Rule*> rules;
    for (const RulePtr& r : module_->Rules) rules.push_back(r.get());
    TypeChecker tc = Checker();
    auto root = tc.Env(AllBuiltins());
    CheckResult r = tc.CheckTypes(root, rules, nullptr);
    env_ = r.env;
    return Texts(r.errors);
  }

  // Type-checks one body on top of the environment of the last module (or the root).
  std::vector<std::string> CheckBody(std::string_view text, const ParserOptions& opts = {}) {
    auto body = ParseBodyWithOpts(text, opts);
    EXPECT_THAT(body, ostrel::IsOk()) << text;
    if (!body) return {"parse failed"};
    body_ = *body;
    TypeChecker tc = Checker();
    std::shared_ptr<TypeEnv> base = env_ != nullptr ? env_ : tc.Env(AllBuiltins());
    CheckResult r = tc.CheckBody(base, *body_);
    body_env_ = r.env;
    return Texts(r.errors);
  }

  // The type text of a reference in the last module's environment.
  std::string TypeOf(std::string_view ref) { return types::TypeString(env_->GetByRef(*MustRef(ref))); }
  // The type text of a variable in the last body's environment.
  std::string VarType(std::string_view name) { return types::TypeString(body_env_->Get(*VarTerm(name))); }

  std::shared_ptr<Capabilities> required_ = std::make_shared<Capabilities>();
  TypePtr input_;
  bool allow_undefined_ = false;
  DependentsResolver resolver_;
  ReplacedRules replaced_;
  ModulePtr module_;
  BodyPtr body_;
  std::shared_ptr<TypeEnv> env_;
  std::shared_ptr<TypeEnv> body_env_;
};

// Rules.

TEST_F(CheckTest, RuleTypes) {
  EXPECT_THAT(CheckModule(R"(package t
f(x) := y if { plus(x, 1, y) }
g(x, z) := 1 if { true }
s contains x if { x = 1 }
o[k] := v if { k = "a"; v = [1] }
n[k] := 1 if { true }
e := {} if { true }
c := 1 if { true }
c := "a" if { true }
)"),
              IsEmpty());
  EXPECT_EQ(TypeOf("data.t.f"), "(number) => number");
  EXPECT_EQ(TypeOf("data.t.g"), "(any, any) => number");
  EXPECT_EQ(TypeOf("data.t.s"), "set[number]");
  EXPECT_EQ(TypeOf("data.t.o"), "object[string: array<number>]");
  // A variable key without type gives the rule no type; a path without rules under data reads as any.
  EXPECT_EQ(TypeOf("data.t.n"), "any");
  EXPECT_EQ(TypeOf("data.t.e"), "object");
  EXPECT_EQ(TypeOf("data.t.c"), "any<number, string>");
  EXPECT_EQ(TypeOf("data.t"),
            "object<c: any<number, string>, e: object, f: (number) => number, g: (any, any) => number, o: "
            "object[string: array<number>], s: set[number]>[string: any]");
}

TEST_F(CheckTest, RuleWithBodyErrorsGetsAnyAndSilencesItsCallers) {
  EXPECT_THAT(
      CheckModule(R"(package t
f(x) := y if { y = x; count(1, n) }
p := r if { data.t.f(1, r); r = "a"; upper(r, u) }
)"),
      ElementsAre("count: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (collection: any<...>, n: number)"));
  EXPECT_EQ(TypeOf("data.t.f"), "any");
  EXPECT_EQ(TypeOf("data.t.p"), "string");
}

TEST_F(CheckTest, FunctionRuleWithoutResultType) {
  EXPECT_THAT(CheckModule("package t\nf(x) := y if { data.nothing.here = y }\n"), IsEmpty());
  EXPECT_EQ(TypeOf("data.t.f"), "(any) => any");
  EXPECT_THAT(CheckModule("package t\nf(x) := y if { true }\n"), IsEmpty());
  EXPECT_EQ(TypeOf("data.t.f"), "(any) => ?\?\?");
  allow_undefined_ = true;
  EXPECT_THAT(CheckModule("package t\nf(x) := y if { true }\n"), IsEmpty());
  EXPECT_EQ(TypeOf("data.t.f"), "(any) => any");
}

TEST_F(CheckTest, ReplacedRulesWithEmptyCollectionsReadAsAny) {
  replaced_ = [this] {
    std::unordered_set<const Rule*> out;
    for (const RulePtr& r : module_->Rules) {
      if (r->Head->Name == "p") out.insert(r.get());
    }
    return out;
  };
  EXPECT_THAT(CheckModule("package t\np := {} if { true }\nq := {} if { true }\n"), IsEmpty());
  EXPECT_EQ(TypeOf("data.t.p"), "any");
  EXPECT_EQ(TypeOf("data.t.q"), "object");
}

TEST_F(CheckTest, ErrorsAreSortedByLocation) {
  EXPECT_THAT(
      CheckModule("package t\np if { x = 1; x = \"a\" }\nq if { count(1, n) }\n"),
      ElementsAre("match error\nleft  : number\nright : string",
                  "count: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (collection: any<...>, n: number)"));
}

// Expressions.

TEST_F(CheckTest, CallArguments) {
  struct Case {
    std::string_view body;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"count(1, n)", {"count: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (collection: any<...>, n: number)"}},
      {"xs = [1]; count(xs, n, m)",
       {"count: too many arguments\nhave: (array<number>, ?\?\?, ?\?\?)\nwant: (collection: any<...>, n: number)"}},
      {"time.weekday()",
       {"time.weekday: too few arguments\nhave: ()\nwant: (x: any<number, array<number, string>>, day: string)"}},
      {"xs = [1]; count(xs)", {}},
      {"xs = [1]; count(xs, n); n > 1", {}},
      {"upper(\"a\", 1)", {"upper: invalid argument(s)\nhave: (string, number)\nwant: (x: string, y: string)"}},
      {"foo(1)", {"undefined function foo"}},
      {"x = 1; x = \"a\"", {"match error\nleft  : number\nright : string"}},
      {"x = {\"a\": 1}; x = [1]", {"match error\nleft  : object<a: number>\nright : array<number>"}},
      {"x = {\"a\": 1}; x = {\"b\": 1}",
       {"match error\nleft  : object<a: number>\nright : object<b: number>\nhint  : both sides are objects but "
        "their types differ, so they can never be equal (see https://docs.ostrel.example/docs/errors/"
        "lirra-type-error/match-error)"}},
      {"1 in [\"a\"]", {"match error\nleft  : number\nright : string"}},
      {"k = 1; internal.member_3(k, v, {\"a\": 1})", {"match error\nleft  : number\nright : string"}},
      {"x = 1; y = 1; x = y", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(CheckBody(c.body), c.want);
  }
}

TEST_F(CheckTest, UndefinedFunctionsMayBeAllowed) {
  allow_undefined_ = true;
  EXPECT_THAT(CheckBody("foo(1)"), IsEmpty());
}

TEST_F(CheckTest, BuiltinsCalledAreRecordedEvenWhenTheyFail) {
  EXPECT_THAT(CheckBody("count(1, n); xs = [\"a\"]; upper(\"a\", y); [1 | lower(\"A\", z)]; "
                        "v = [1 | w = [2 | trim_space(\" a \", t)]]"),
              ::testing::SizeIs(1));
  EXPECT_TRUE(required_->ContainsBuiltin("count"));
  EXPECT_TRUE(required_->ContainsBuiltin("upper"));
  EXPECT_TRUE(required_->ContainsBuiltin("lower"));       // inside a comprehension
  EXPECT_TRUE(required_->ContainsBuiltin("trim_space"));  // inside a comprehension inside another
  EXPECT_TRUE(required_->ContainsBuiltin("eq"));
}

TEST_F(CheckTest, WithModifiers) {
  resolver_ = [](const Ref& r) -> std::vector<Rc<Ref>> {
    if (r.String() == "data.t.p") return {MustRef("data.t.p"), MustRef("data.t.q")};
    if (r.String() == "data.t.f") return {MustRef("data.t.f"), MustRef("data.t.h")};
    return {};
  };
  ASSERT_THAT(CheckModule(R"(package t
p := "s" if { true }
q := 1 if { data.t.p = _ }
f(x) := 1 if { true }
h := 1 if { data.t.f(1, _) }
)"),
              IsEmpty());
  // Inside the expression data.p is widened by the value's type and its dependent q is any; the next
  // expression sees the normal types again.
  EXPECT_THAT(CheckBody("data.t.q = \"a\" with data.t.p as 7; data.t.p = 7 with data.t.p as 7"), IsEmpty());
  EXPECT_THAT(CheckBody("data.t.q = \"a\""), ElementsAre("match error\nleft  : number\nright : string"));
  // Replacing a one-argument function by a two-argument one.
  EXPECT_THAT(CheckModule(R"(package t
f(x) := 1 if { true }
g(x, y) := 1 if { true }
p if { data.t.f(1, _) with data.t.f as data.t.g }
r if { data.t.f(1, _) with data.t.f as 7 }
)"),
              ElementsAre("data.t.f: arity mismatch\nhave: (any, any)\nwant: (any)"));
}

TEST_F(CheckTest, ArityMismatchOfWithIsNotRecorded) {
  ASSERT_THAT(CheckModule("package t\nf(x) := 1 if { true }\ng(x, y) := 1 if { true }\n"), IsEmpty());
  required_ = std::make_shared<Capabilities>();
  EXPECT_THAT(CheckBody("upper(\"a\", x) with data.t.f as data.t.g"), ::testing::SizeIs(1));
  EXPECT_FALSE(required_->ContainsBuiltin("upper"));
}

// References.

TEST_F(CheckTest, FunctionReadAsValue) {
  EXPECT_THAT(
      CheckModule("package t\nf(x) := 1 if { true }\np if { x = data.t.f }\n"),
      ElementsAre("function data.t.f used as reference, not called\ndata.t.f\n^^^^^^^^\nhave: (any) => number"));
}

TEST_F(CheckTest, ReferencesThroughTypes) {
  input_ = SchemaType(R"({"type": "object", "properties": {"a": {"type": "number"}}})");
  ASSERT_THAT(CheckModule("package t\np := 1 if { true }\ne := {} if { true }\nstrs[k] := 1 if { k = \"a\" }\n"),
              IsEmpty());
  struct Case {
    std::string_view body;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"x = data[1]",
       {"undefined ref: data[1]\ndata[1]\n     ^\n     have (type): number\n     want (one of): [\"t\"]"}},
      {"x = input.b", {"undefined ref: input.b\ninput.b\n      ^\n      have: \"b\"\n      want (one of): [\"a\"]"}},
      {"x = input.a.b", {"undefined ref: input.a.b\ninput.a.b\n^^^^^^^\nhave: number"}},
      {"x = data.t.e.q",
       {"undefined ref: data.t.e.q\ndata.t.e.q\n         ^\n         have: \"q\"\n         want (one of): []"}},
      {"x = data.t.e[y]", {}},
      {"y = 1; x = data.t.strs[y]",
       {"undefined ref: data.t.strs[y]\ndata.t.strs[y]\n            ^\n            have (type): number\n            "
        "want "
        "(type): string"}},
      {"local[y] = 1", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(CheckBody(c.body), c.want);
  }
  EXPECT_THAT(CheckBody("x = data.t.strs[y]"), IsEmpty());
  EXPECT_EQ(VarType("y"), "string");
  EXPECT_THAT(CheckBody("x = data.t.e[y]"), IsEmpty());
  EXPECT_EQ(VarType("y"), "any");
}

// Values typed by one self-referring schema compare without end.
TEST_F(CheckTest, RecursiveInputTypesCompare) {
  input_ = SchemaType(R"({"definitions": {"node": {"type": "object", "properties": {
                           "name": {"type": "string"},
                           "children": {"type": "array", "items": {"$ref": "#/definitions/node"}}}}},
                         "type": "object", "properties": {
                           "tree": {"$ref": "#/definitions/node"},
                           "forest": {"type": "array", "items": {"$ref": "#/definitions/node"}}}})");
  EXPECT_THAT(CheckBody("input.tree == input.tree.children[0]"), IsEmpty());
  EXPECT_THAT(CheckBody("x = input.tree; x = input.tree.children[0].children[1]"), IsEmpty());
  EXPECT_THAT(CheckBody("input.tree in input.forest"), IsEmpty());
  EXPECT_THAT(CheckBody("input.tree.children[0].name = 1"), ElementsAre("match error\nleft  : string\nright : number"));
}

// Closures and nested bodies.

TEST_F(CheckTest, ClosureErrors) {
  // Of two failing comprehensions in one expression only the last one's errors are kept; the call that
  // then fails on the absent type is not reported again.
  EXPECT_THAT(CheckBody("count([x | x = 1; x = \"a\"], n1); y = [z | upper(1, z)]"),
              ElementsAre("match error\nleft  : number\nright : string",
                          "upper: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (x: string, y: string)"));
  EXPECT_THAT(CheckBody("z = {1 | true}; [a | a = 1; a = \"a\"] = [b | upper(1, b)]"),
              ElementsAre("upper: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (x: string, y: string)"));
  // A reference error and the call that fails on its absent type: only the reference error.
  ASSERT_THAT(CheckModule("package t\ne := {} if { true }\n"), IsEmpty());
  EXPECT_THAT(CheckBody("upper(data.t.e.x, y)"),
              ElementsAre("undefined ref: data.t.e.x\ndata.t.e.x\n         ^\n         have: \"x\"\n         want "
                          "(one of): []"));
}

// The bodies of every, not, and and or are checked as bodies: their calls are recorded and their type
// errors reported.
TEST_F(CheckTest, NestedStatementBodiesAreChecked) {
  EXPECT_THAT(CheckBody("xs = [1]; every x in xs { upper(x, y) }"),
              ElementsAre("upper: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (x: string, y: string)"));
  EXPECT_TRUE(required_->ContainsBuiltin("upper"));
  EXPECT_THAT(CheckBody("xs = [\"a\"]; every x in xs { upper(x, y) }"), IsEmpty());
  EXPECT_THAT(CheckBody("x = 1; not upper(x, _)"),
              ElementsAre("upper: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (x: string, y: string)"));
  // Both operands of the logical forms of the newest language version.
  ParserOptions v2;
  v2.lirraVersion = LirraVersion::kV2;
  for (std::string_view body : {"x = 1; upper(x, _) or true", "x = 1; true or upper(x, _)",
                                "x = 1; upper(x, _) and true", "x = 1; true and { upper(x, _) }"}) {
    SCOPED_TRACE(body);
    EXPECT_THAT(CheckBody(body, v2),
                ElementsAre("upper: invalid argument(s)\nhave: (number, ?\?\?)\nwant: (x: string, y: string)"));
  }
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Type-checks one module with its METADATA annotations; every error as message and detail lines.
std::vector<std::string> CheckAnnotated(std::string_view source, std::shared_ptr<const SchemaSet> ss,
                                        TypePtr input = nullptr) {
  ParserOptions opts;
  opts.ProcessAnnotation = true;
  auto mod = ParseModuleWithOpts("test.lirra", source, opts);
  EXPECT_THAT(mod, ostrel::IsOk()) << source;
  if (!mod) return {"parse failed"};
  auto as = AnnotationSet::Build({mod->get()});
  EXPECT_THAT(as, ostrel::IsOk());
  if (!as) return {"annotations failed"};
  std::vector<const Rule*> rules;
  for (const RulePtr& r : (*mod)->Rules) rules.push_back(r.get());
  TypeChecker tc;
  tc.WithBuiltins(AllBuiltins()).WithSchemaSet(std::move(ss)).WithInputType(std::move(input));
  CheckResult r = tc.CheckTypes(tc.Env(AllBuiltins()), rules, as->get());
  std::vector<std::string> out;
  for (const ErrorPtr& e : r.errors) {
    out.push_back((e->Location != nullptr ? std::to_string(e->Location->Row) + ": " : std::string()) + Text(e));
  }
  return out;
}

TEST(SchemaAnnotations, NamedSchemas) {
  constexpr std::string_view kSource = R"(package t

# METADATA
# schemas:
#   - input: schema.x
p if { input.a = 1 }
)";
  // No schema set: the annotation has no effect.
  EXPECT_THAT(CheckAnnotated(kSource, nullptr), IsEmpty());
  auto ss = std::make_shared<SchemaSet>();
  ss->Put(*MustRef("schema.y"), JSONDoc(R"({"type": "string"})"));
  EXPECT_THAT(CheckAnnotated(kSource, ss), ElementsAre("6: undefined schema: schema.x"));
  ss->Put(*MustRef("schema.x"), JSONDoc(R"({"type": "object", "properties": {"a": {"type": "string"}}})"));
  EXPECT_THAT(CheckAnnotated(kSource, ss), ElementsAre("6: match error\nleft  : string\nright : number"));
}

TEST(SchemaAnnotations, LaterScopesWinAndRefineEarlierOnes) {
  constexpr std::string_view kRuleOverPackage = R"(# METADATA
# scope: package
# schemas:
#   - input.a: {"type": "number"}
package t

# METADATA
# schemas:
#   - input.a: {"type": "string"}
p if { input.a = "s" }

q if { input.a = "s" }
)";
  EXPECT_THAT(CheckAnnotated(kRuleOverPackage, nullptr),
              ElementsAre("12: match error\nleft  : number\nright : string"));

  // A package schema for the whole input, refined by a rule schema at input.a.b.
  constexpr std::string_view kRefined = R"(# METADATA
# scope: package
# schemas:
#   - input: {"type": "object", "properties": {"a": {"type": "object", "properties": {"b": {"type": "number"}}}, "c": {"type": "string"}}}
package t

# METADATA
# schemas:
#   - input.a.b: {"type": "string"}
p if { input.a.b = "s"; input.c = 1 }

# METADATA
# schemas:
#   - input.a.z: {"type": "boolean"}
q if { input.a.z = 1; input.a.b = 1 }
)";
  EXPECT_THAT(CheckAnnotated(kRefined, nullptr), ElementsAre("10: match error\nleft  : string\nright : number",
                                                             "15: match error\nleft  : boolean\nright : number"));
}

// A rule typed from part of a self-referring annotation schema keeps a complete type after the
// annotation's own type is gone: later rules select through it as through the schema.
TEST(SchemaAnnotations, RecursiveSchemaTypesOutliveTheirAnnotation) {
  constexpr std::string_view kSource = R"(package t

# METADATA
# schemas:
#   - input: {"definitions": {"node": {"type": "object", "properties": {"name": {"type": "string"}, "children": {"type": "array", "items": {"$ref": "#/definitions/node"}}}}}, "$ref": "#/definitions/node"}
p := input.children if { true }

q if { data.t.p[0].children[0].name = 1 }
)";
  EXPECT_THAT(CheckAnnotated(kSource, nullptr), ElementsAre("8: match error\nleft  : string\nright : number"));
}

TEST(SchemaAnnotations, PathsWithoutTypedPrefixAndErrors) {
  // Without an input schema the annotated path gets nested objects with open dynamic parts.
  constexpr std::string_view kNested = R"(package t

# METADATA
# schemas:
#   - input.x.y: {"type": "string"}
p if { input.x.y = 1 }

# METADATA
# schemas:
#   - data.t.q: {"type": "string"}
r if { data.t.q = 1 }

q := 7 if { true }
)";
  EXPECT_THAT(CheckAnnotated(kNested, nullptr), ElementsAre("6: match error\nleft  : string\nright : number",
                                                            "11: match error\nleft  : string\nright : number"));
  EXPECT_THAT(CheckAnnotated("package t\n\n# METADATA\n# schemas:\n#   - input: {\"allOf\": [{\"type\": \"string\"}, "
                             "{\"type\": \"number\"}]}\np if { true }\n",
                             nullptr),
              ElementsAre("6: type checking: unable to merge these schemas: type mismatch: string and number"));
  // A variable in the annotated path has no key to place the type under.
  EXPECT_THAT(
      CheckAnnotated("package t\n\n# METADATA\n# schemas:\n#   - input[x].y: {\"type\": \"string\"}\np if { true }\n",
                     nullptr),
      ElementsAre("6: error getting key from value: var requires evaluation"));
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Deeply nested input ends with a clear error or an unknown type, never with an exhausted stack.
TEST(CheckDepth, DeeplyNestedComprehensionsAndValues) {
  TermPtr inner = IntNumberTerm(1);
  for (int i = 0; i < 300; ++i) {
    Body body;
    body.push_back(NewExpr({NewTerm(Equality().Ref()), VarTerm("x"), inner}));
    inner = ArrayComprehensionTerm(VarTerm("x"), std::move(body));
  }
  Body outer;
  outer.push_back(NewExpr({NewTerm(Equality().Ref()), VarTerm("y"), inner}));
  TypeChecker tc;
  CheckResult r = tc.CheckBody(tc.Env(AllBuiltins()), outer);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0]->Message, "type check: bodies nested too deeply");

  // A few levels check in full.
  auto body = ParseBody("x = [a | a = [b | b = [c | c = [d | d = [e | e = 1]]]]]");
  ASSERT_THAT(body, ostrel::IsOk());
  r = tc.CheckBody(tc.Env(AllBuiltins()), **body);
  EXPECT_THAT(Texts(r.errors), IsEmpty());
  EXPECT_EQ(types::TypeString(r.env->Get(*VarTerm("x"))), "array[array[array[array[array[number]]]]]");

  TermPtr arr = IntNumberTerm(1);
  for (int i = 0; i < 3 * detail::kMaxValueDepth; ++i) arr = ArrayTerm({arr});
  Body values;
  values.push_back(NewExpr({NewTerm(Equality().Ref()), VarTerm("z"), arr}));
  r = tc.CheckBody(tc.Env(AllBuiltins()), values);
  EXPECT_THAT(Texts(r.errors), IsEmpty());
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// `depth` comprehensions nested in one another the way rules nest them: each level iterates over an
// element of the level above, binds the next level and uses it in a call.
std::string NestedComprehensions(int depth) {
  std::string inner = "[w | w = v" + std::to_string(depth) + "[_]]";
  for (int i = depth; i >= 1; --i) {
    const std::string n = std::to_string(i);
    const std::string outer = i == 1 ? "input.xs" : "v" + std::to_string(i - 1);
    inner = "[v" + n + " | v" + n + " = " + outer + "[_]; y" + n + " = " + inner + "; count(y" + n + ", n" + n +
            "); n" + n + " >= 0]";
  }
  return "x = " + inner + "; count(x, n0)";
}

// A comprehension nested in others is checked once per environment it is checked in, so the work
// grows with the nesting rather than exponentially, and deep nesting checks in full without errors.
TEST(CheckDepth, NestedComprehensionsAreCheckedOncePerLevel) {
  for (int depth : {3, 12, 60}) {
    SCOPED_TRACE(depth);
    auto body = ParseBody(NestedComprehensions(depth));
    ASSERT_THAT(body, ostrel::IsOk());
    TypeChecker tc;
    tc.WithBuiltins(AllBuiltins());
    const uint64_t before = detail::BodyChecksForTesting();
    CheckResult r = tc.CheckBody(tc.Env(AllBuiltins()), **body);
    const uint64_t checks = detail::BodyChecksForTesting() - before;
    EXPECT_THAT(Texts(r.errors), IsEmpty());
    EXPECT_LE(checks, static_cast<uint64_t>(2 * depth + 2));
    EXPECT_EQ(types::TypeString(r.env->Get(*VarTerm("x"))), "array[any]");
  }
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// A body whose environment changes between the check of a comprehension and the typing of its value
// at every level is checked again at every level. The work below one expression is bounded: the
// check ends with the nesting error for that expression, not with an error the bound caused further
// down.
TEST(CheckDepth, RepeatedChecksEndWithTheNestingError) {
  std::string inner = "[w | w = 1]";
  for (int i = 40; i >= 1; --i) {
    const std::string n = std::to_string(i);
    inner = "[v" + n + " | o" + n + "[k" + n + "] = " + inner + "; v" + n + " = 1]";
  }
  auto body = ParseBody("x = " + inner + "; y = 1; y = \"a\"");
  ASSERT_THAT(body, ostrel::IsOk());
  TypeChecker tc;
  const uint64_t before = detail::BodyChecksForTesting();
  CheckResult r = tc.CheckBody(tc.Env(AllBuiltins()), **body);
  EXPECT_LE(detail::BodyChecksForTesting() - before, static_cast<uint64_t>(detail::kMaxNestedChecks + 100));
  EXPECT_THAT(Texts(r.errors),
              ElementsAre("type check: bodies nested too deeply", "match error\nleft  : number\nright : string"));
}

}  // namespace
}  // namespace pexo::ast
