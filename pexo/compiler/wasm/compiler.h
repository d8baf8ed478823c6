#pragma once
// The WebAssembly compiler: an intermediate plan (pexo/ir) becomes a WebAssembly module that extends
// the runtime module (runtime_module.h) with the plan's static data, one function per plan function,
// the entry functions "eval", "builtins" and "entrypoints", the function mapping of dynamic calls and
// the start function "_initialize". Unreached runtime code is replaced by stubs, and the module may be
// passed through the external optimiser "wasm-opt" when the environment asks for it.
//
//   wasm::Compiler c = wasm::New();
//   c.WithPolicy(plan);
//   OSTREL_ASSIGN_OR_RETURN(wasm::Module m, c.Compile());
//   OSTREL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, wasm::EncodeModule(m));
//
// A compiler serves one Compile on one thread; it only reads the plan, which must outlive it.
#include <iosfwd>
#include <memory>

#include "internal/core/result.h"
#include "pexo/compiler/wasm/module.h"
#include "pexo/ir/ir.h"

namespace pexo::compiler::wasm {

namespace detail {
struct CompilerState;
}  // namespace detail

class Compiler {
 public:
  Compiler();
  ~Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;

  // The plan to compile; kept by reference.
  Compiler& WithPolicy(const ir::Policy& policy);
  // Where the compiler's debug messages go (nullptr: nowhere, as after New); the stream must outlive
  // the compiler.
  Compiler& WithDebug(std::ostream* w);

  // Runs the pipeline. The first error ends it and no module is returned; the texts wrap their cause
  // after a colon ("func g0.data.p: block 1: undefined function: \"f\"").
  [[nodiscard]] ostrel::Result<Module> Compile();

 private:
  std::unique_ptr<detail::CompilerState> s_;
};

// A compiler with no plan whose debug messages go nowhere.
Compiler New();

}  // namespace pexo::compiler::wasm
