// Fuzz target: no plan may crash, hang or leak the WebAssembly compiler. The input is a plan in its
// JSON form; one that reads must either fail to compile with an error, or give a module whose bytes
// read back and write out unchanged (the compiler has checked every generated body against the typing
// rules on the way).
//
// Seed corpus: pexo/compiler/wasm/testdata/compiler_fuzz (plans the planner makes):
//
//   build/fuzz/pexo/compiler/wasm/pexo_compiler_wasm_fuzzer -rss_limit_mb=2048 -max_len=16384 \
//       NEW_CORPUS_DIR pexo/compiler/wasm/testdata/compiler_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pexo/compiler/wasm/compiler.h"
#include "pexo/compiler/wasm/module.h"
#include "pexo/ir/json.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "compiler fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  using namespace pexo;
  ir::Policy plan;
  if (!ir::UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size), &plan)) return 0;
  auto m = compiler::wasm::New().WithPolicy(plan).Compile();
  if (!m) return 0;
  auto bytes = compiler::wasm::EncodeModule(*m);
  if (!bytes) Fail("a compiled module does not encode");
  auto back = compiler::wasm::DecodeModule(*bytes);
  if (!back) Fail("a compiled module does not read back");
  auto again = compiler::wasm::EncodeModule(*back);
  if (!again || *again != *bytes) Fail("a compiled module reads back changed");
  return 0;
}
