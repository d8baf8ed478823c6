// Fuzz target: no input may crash, hang or leak the parser, whatever the language version. Every module
// that parses is also printed, copied, compared, walked, checked and written as JSON and read back, and
// its text form, read back, must print the same. Seed it with the parser's test corpus:
//
//   build/fuzz/pexo/ast/pexo_ast_parser_fuzzer -rss_limit_mb=2048 CORPUS_DIR pexo/ast/testdata/parser
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pexo/ast/module_json.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/version_check.h"
#include "pexo/ast/visit.h"

namespace {

using namespace pexo::ast;

void Exercise(const Module& m, const ParserOptions& opts) {
  const std::string printed = String(m);
  auto cp = Copy(m);
  if (Compare(cp.get(), &m) != 0) std::abort();

  size_t nodes = 0;
  GenericVisitor([&](NodeRef) {
    ++nodes;
    return false;
  }).Walk(NodeRef(m));
  WalkVars(NodeRef(m), [](const Var&) { return false; });
  (void)CheckLirraV2Module(m, VersionCheckOptions::All());

  if (auto js = MarshalJSON(m)) {
    Module back;
    (void)UnmarshalJSON(*js, back);
  }

  // The text form is a fixed point: printed, read back and printed again, it does not change.
  auto again = ParseModuleWithOpts("fuzz.lirra", printed, opts);
  if (again && String(**again) != printed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto v : {LirraVersion::kV0, LirraVersion::kV1, LirraVersion::kV2}) {
    ParserOptions opts;
    opts.lirraVersion = v;
    opts.ProcessAnnotation = true;
    auto m = ParseModuleWithOpts("fuzz.lirra", text, opts);
    if (m) Exercise(**m, opts);
  }
  (void)ParseBody(text);
  (void)ParseTerm(text);
  return 0;
}
