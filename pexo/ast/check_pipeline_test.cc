// The compiler's whole pipeline with this package's type checker and rule index: the compiler's corpus
// of small policies compiles with both in place, type errors reach the compiler's error list in their
// exact form, and the installed indices select the rules a lookup needs.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/core/testing.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/rule_index.h"
#include "pexo/ast/rule_tree.h"
#include "pexo/ast/term.h"
#include "pexo/ast/type_env.h"
#include "pexo/ast/value_json.h"
#include "pexo/types/types.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string SrcDir() {
  const char* d = std::getenv("OSTREL_TEST_SRCDIR");
  return d != nullptr ? d : ".";
}

ModulePtr Parse(const std::string& name, const std::string& text) {
  ParserOptions opts;
  if (name.rfind("v0_", 0) == 0) opts.lirraVersion = LirraVersion::kV0;
  if (name.rfind("v2_", 0) == 0) opts.lirraVersion = LirraVersion::kV2;
  opts.ProcessAnnotation = true;
  auto m = ParseModuleWithOpts(name, text, opts);
  return m ? *m : nullptr;
}

std::unique_ptr<Compiler> CompileAll(const std::vector<std::pair<std::string, std::string>>& srcs) {
  std::map<std::string, ModulePtr> mods;
  for (const auto& [name, text] : srcs) {
    ModulePtr m = Parse(name, text);
    if (m == nullptr) return nullptr;
    mods[name] = m;
  }
  auto c = NewCompiler();
  c->Compile(mods);
  return c;
}

Rc<Ref> MustParseRef(std::string_view text) {
  auto t = ParseRef(text);
  EXPECT_THAT(t, ostrel::IsOk()) << text;
  return StaticRcCast<Ref>((*t)->value());
}

std::vector<std::string> ErrorTexts(const Errors& errs) {
  std::vector<std::string> out;
  for (const ErrorPtr& e : errs) out.push_back(e->ErrorText());
  return out;
}

// Resolves references under input against one JSON document.
class InputResolver final : public ValueResolver {
 public:
  explicit InputResolver(std::string_view json) {
    auto v = ValueFromJSON(json);
    EXPECT_THAT(v, ostrel::IsOk()) << json;
    if (v) input_ = *v;
  }
  ostrel::Result<ValuePtr> Resolve(const Ref& ref) override {
    const Var* head = ref.empty() ? nullptr : ref[0]->get()->As<Var>();
    if (head == nullptr || head->name() != "input" || input_ == nullptr) return ValuePtr();
    auto v = input_->Find(ref.span().subspan(1));
    return v ? *v : ValuePtr();
  }

 private:
  ValuePtr input_;
};

// The non-default rules of a set with their else chains.
size_t IndexedRules(const std::vector<RulePtr>& rules) {
  size_t n = 0;
  for (const RulePtr& top : rules) {
    for (const Rule* r = top.get(); r != nullptr; r = r->Else.get()) n += r->Default ? 0 : 1;
  }
  return n;
}

// Every rule-tree node with rules has an index over them (a node whose rules have non-ground head
// references holds the rules below it too, as the compiler builds it), and that index returns every
// rule when the data are not consulted. Answers the number of indices checked.
int CheckIndices(TreeNode& root) {
  int checked = 0;
  root.DepthFirst([&](TreeNode* node) {
    if (node->External) return true;
    if (node->Values.empty()) return false;
    bool general = false;
    for (const RulePtr& r : node->Values) {
      for (const TermPtr& t : HeadRef(*r->Head)) general = general || !t->IsGround();
    }
    std::vector<RulePtr> rules;
    if (general) {
      node->DepthFirst([&](TreeNode* n) {
        rules.insert(rules.end(), n->Values.begin(), n->Values.end());
        return false;
      });
    } else {
      rules = node->Values;
    }
    EXPECT_NE(node->Index, nullptr);
    if (node->Index == nullptr) return general;
    InputResolver none("{}");
    auto all = node->Index->AllRules(none);
    EXPECT_THAT(all, ostrel::IsOk());
    if (all) {
      size_t n = all->Rules.size();
      for (const auto& [rule, chain] : all->Else) n += chain.size();
      EXPECT_EQ(n, IndexedRules(rules));
    }
    ++checked;
    return general;
  });
  return checked;
}

// Every policy of the compiler's corpus compiles through all stages with the type checker and the
// rule index in place: the compiler keeps a type environment in which rules have their types, and
// every rule set gets an index that knows all its rules.
TEST(Pipeline, CompilerCorpusRunsWithTypesAndIndices) {
  int compiled = 0, typed = 0, indices = 0;
  std::vector<std::filesystem::path> files;
  const std::string dir = SrcDir() + "/testdata/compiler";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "test data not found at " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    for (const YAML::Node& n : YAML::LoadFile(f.string())) {
      std::vector<std::pair<std::string, std::string>> srcs;
      if (n["module"]) srcs.emplace_back("m.lirra", n["module"].as<std::string>());
      if (n["modules"]) {
        for (const auto& m : n["modules"]) srcs.emplace_back(m.first.as<std::string>(), m.second.as<std::string>());
      }
      if (srcs.empty()) continue;
      SCOPED_TRACE(f.filename().string() + ": " + n["note"].as<std::string>());
      std::unique_ptr<Compiler> c = CompileAll(srcs);
      if (c == nullptr || c->Failed()) continue;  // cases that are about errors
      ++compiled;
      ASSERT_NE(c->TypeEnv, nullptr);
      for (const auto& [name, m] : c->Modules) {
        for (const RulePtr& r : m->Rules) {
          auto ref = RuleRef(*r);
          ASSERT_THAT(ref, ostrel::IsOk());
          Rc<Ref> path = (*ref)->get()->As<Ref>()->GroundPrefix();
          types::TypePtr t = c->TypeEnv->GetByRef(*path);
          EXPECT_NE(t, nullptr) << path->String();
          if (t != nullptr && t->String() != "any") ++typed;
        }
      }
      ASSERT_NE(c->RuleTree, nullptr);
      indices += CheckIndices(*c->RuleTree);
    }
  }
  EXPECT_GE(compiled, 20);
  EXPECT_GE(typed, 20);
  EXPECT_GE(indices, 20);
}

// The checker's errors reach the compiler's list with their detail lines, and the installed index of
// a rule set selects by the tests of the compiled bodies.
TEST(Pipeline, TypeErrorsAndLookupsThroughTheCompiler) {
  auto bad = CompileAll({{"m.lirra", "package p\n\nq if {\n  x := 1\n  x == \"a\"\n}\nr := count(1)\n"}});
  ASSERT_NE(bad, nullptr);
  EXPECT_THAT(ErrorTexts(bad->Errors),
              ElementsAre("m.lirra:5: lirra_type_error: match error\n\tleft  : number\n\tright : string",
                          "m.lirra:7: lirra_type_error: count: invalid argument(s)\n\thave: (number, ?\?\?)\n\twant: "
                          "(collection: any<...>, n: number)"));

  auto c = CompileAll({{"m.lirra", R"(package p

allow if input.user == "alice"

allow if {
  input.user == "bob"
  input.action in {"read", "list"}
}

allow if startswith(input.path, "/public/")

names := [n | some u in input.users; n := upper(u.name)]
)"}});
  ASSERT_NE(c, nullptr);
  ASSERT_THAT(ErrorTexts(c->Errors), IsEmpty());
  EXPECT_EQ(c->TypeEnv->GetByRef(*MustParseRef("data.p.allow"))->String(), "boolean");
  EXPECT_EQ(c->TypeEnv->GetByRef(*MustParseRef("data.p.names"))->String(), "array[string]");

  const RuleIndex* idx = c->RuleIndexOf(*MustParseRef("data.p.allow"));
  ASSERT_NE(idx, nullptr);
  const Module& m = *c->Modules.at("m.lirra");
  auto rule_numbers = [&](std::string_view input) {
    InputResolver res(input);
    auto r = idx->Lookup(res);
    EXPECT_THAT(r, ostrel::IsOk());
    std::vector<int> out;
    if (!r) return out;
    for (const Rule* rule : r->Rules) {
      for (size_t i = 0; i < m.Rules.size(); ++i) {
        if (m.Rules[i].get() == rule) out.push_back(static_cast<int>(i));
      }
    }
    return out;
  };
  EXPECT_THAT(rule_numbers(R"({"user": "alice"})"), ElementsAre(0));
  EXPECT_THAT(rule_numbers(R"({"user": "bob", "action": "list"})"), ElementsAre(1));
  EXPECT_THAT(rule_numbers(R"({"user": "bob", "action": "delete"})"), IsEmpty());
  EXPECT_THAT(rule_numbers(R"({"user": "carol", "path": "/public/x"})"), ElementsAre(2));
}

// Comprehensions nested ten deep in a rule, as generated policies nest them, compile without errors
// and with their types.
TEST(Pipeline, DeeplyNestedComprehensionsCompile) {
  std::string inner = "[w | some w in v10]";
  for (int i = 10; i >= 1; --i) {
    const std::string n = std::to_string(i);
    const std::string outer = i == 1 ? "input.groups" : "v" + std::to_string(i - 1);
    inner = "[y" + n + " | some v" + n + " in " + outer + "; y" + n + " := " + inner + "; count(y" + n + ") >= 0]";
  }
  auto c = CompileAll({{"m.lirra", "package p\n\nnested := " + inner + "\n"}});
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(ErrorTexts(c->Errors), IsEmpty());
  std::string want = "array[any]";
  for (int i = 0; i < 10; ++i) want = "array[" + want + "]";
  EXPECT_EQ(c->TypeEnv->GetByRef(*MustParseRef("data.p.nested"))->String(), want);
}

}  // namespace
}  // namespace pexo::ast
