// Fuzz target: no input may crash, hang or leak the compiler. The input holds one or more modules
// separated by lines "===" and, after a line "---", a query (without one, the last line of the input is
// the query); a first line "# v0" or "# v2" picks the language version. Every set of modules that parses is compiled
// through all stages three ways: plainly, in strict mode with type-check annotations, and against an input schema; each
// compiled policy then compiles the query with and without the first module's package as context.
//
// The seed corpus is pexo/ast/testdata/compiler_fuzz (modules and queries of the compiler's and the
// parser's test corpora):
//
//   build/fuzz/pexo/ast/pexo_ast_compiler_fuzzer -rss_limit_mb=2048 -max_len=8192 \
//       NEW_CORPUS_DIR pexo/ast/testdata/compiler_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/term.h"
#include "pexo/util/json.h"

namespace {

using namespace pexo::ast;

// Input schemas the checker is run against; the last is picked when the input says nothing.
constexpr std::string_view kSchemas[] = {
    R"({"type":"object","properties":{"user":{"type":"string"}},"additionalProperties":false})",
    R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"number"}},)"
    R"("b":{"type":"object","properties":{"c":{"type":["string","null"]}}},)"
    R"("d":{"$ref":"#/definitions/d"}},"definitions":{"d":{"anyOf":[{"type":"boolean"},{"type":"integer"}]}}})",
    R"({"type":"object","additionalProperties":{"type":"object","properties":{"x":{"enum":[1,"a",true]}}}})",
};

std::shared_ptr<SchemaSet> Schemas(size_t pick) {
  static const auto sets = [] {
    std::vector<std::shared_ptr<SchemaSet>> out;
    const Rc<Ref> root = NewRef(TermList({VarTerm("schema")}));
    const Rc<Ref> named = NewRef(TermList({VarTerm("schema"), StringTerm("s")}));
    for (std::string_view text : kSchemas) {
      pexo::util::Native doc;
      if (!pexo::util::UnmarshalJSON(text, &doc)) std::abort();
      auto ss = std::make_shared<SchemaSet>();
      ss->Put(*root, doc);
      ss->Put(*named, doc);
      out.push_back(std::move(ss));
    }
    return out;
  }();
  return sets[pick % sets.size()];
}

std::vector<std::string_view> SplitLines(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

void CompileQuery(Compiler& c, const Body& query, const PackagePtr& pkg) {
  (void)c.QueryCompiler()->Compile(query);
  if (pkg) {
    auto qc = c.QueryCompiler();
    qc->WithContext(QueryContext().WithPackage(pkg)).WithStrict(true);
    (void)qc->Compile(query);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 14)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t hash = 2166136261u;
  for (uint8_t b : std::string_view(text.substr(0, 64))) hash = (hash ^ b) * 16777619u;

  std::string_view modules_text = text;
  std::string_view query_text;
  if (size_t q = text.find("\n---\n"); q != std::string_view::npos) {
    modules_text = text.substr(0, q);
    query_text = text.substr(q + 5);
  } else if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) {
    query_text = text.substr(nl + 1);
  } else {
    query_text = text;
  }

  ParserOptions opts;
  // A first line "# v0" or "# v2" picks the language version; else the input's hash picks one.
  if (text.starts_with("# v0\n")) {
    opts.lirraVersion = LirraVersion::kV0;
  } else if (text.starts_with("# v2\n")) {
    opts.lirraVersion = LirraVersion::kV2;
  } else {
    opts.lirraVersion = (hash % 5 == 0) ? LirraVersion::kV0 : (hash % 5 == 1) ? LirraVersion::kV2 : LirraVersion::kV1;
  }
  opts.ProcessAnnotation = true;
  std::map<std::string, ModulePtr> modules;
  for (std::string_view src : SplitLines(modules_text, "\n===\n")) {
    const std::string name = "m" + std::to_string(modules.size()) + ".lirra";
    auto m = ParseModuleWithOpts(name, src, opts);
    if (m) modules.emplace(name, *m);
  }
  if (modules.empty()) return 0;
  const PackagePtr pkg = modules.begin()->second->Package;

  auto query = ParseBody(query_text);
  for (int way = 0; way < 3; ++way) {
    auto c = NewCompiler();
    c->SetErrorLimit(0);
    if (way == 1) c->WithStrict(true).WithUseTypeCheckAnnotations(true);
    if (way == 2) c->WithSchemas(Schemas(hash >> 8)).WithUseTypeCheckAnnotations(true);
    c->Compile(modules);
    if (query && !(*query)->empty()) CompileQuery(*c, **query, pkg);
  }
  return 0;
}
