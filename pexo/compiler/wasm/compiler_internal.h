#pragma once
// The state of one WebAssembly compilation, shared by the pipeline (compiler.cc), statement
// compilation (statements.cc) and pruning and the optimiser (prune.cc). Not for other users.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/compiler/wasm/module.h"
#include "pexo/ir/ir.h"

namespace pexo::compiler::wasm::detail {

// A generated body waiting to be encoded: its function, its local count and its instructions.
struct FuncCode {
  std::string name;
  uint32_t locals = 0;
  std::vector<Instr> instrs;
};

// A built-in the host supplies: its position in the plan's built-in list and its declaration.
struct ExternalFunc {
  int32_t ID = 0;
  std::shared_ptr<const types::Function> Decl;
};

// Codes of the fixed messages that generated code hands to the runtime's error routines.
constexpr int kVarAssignConflict = 0;
constexpr int kObjectInsertConflict = 1;
constexpr int kIllegalEntrypoint = 2;

// Type codes of the runtime's pexo_value_type.
constexpr int kTypeArray = 5;
constexpr int kTypeObject = 6;
constexpr int kTypeSet = 7;

// An instruction with an immediate operand, and one holding a nested body (block, loop, if).
inline Instr I(Opcode op, int64_t imm = 0) {
  Instr in;
  in.op = op;
  in.imm = imm;
  return in;
}
inline Instr Wrapped(Opcode op, std::vector<Instr> body) {
  Instr in;
  in.op = op;
  in.body = std::move(body);
  return in;
}

// True when the list holds a br or br_if at any depth.
bool WithControlInstr(const std::vector<Instr>& instrs);

// Checks a generated body of function `index`, which declares `locals` locals of type i32 after its
// parameters, against the typing rules of WebAssembly (operand types, branch depths, locals, callees).
[[nodiscard]] ostrel::Status ValidateBody(const Module& m, uint32_t index, uint32_t locals,
                                          const std::vector<Instr>& body);

struct CompilerState {
  std::vector<ostrel::Error> errors;
  const ir::Policy* policy = nullptr;
  Module module;
  std::vector<Instr> code;
  std::vector<FuncCode> funcsCode;
  std::map<int, uint32_t> builtinStringAddrs;
  std::map<std::string, uint32_t> externalFuncNameAddrs;
  std::map<std::string, ExternalFunc> externalFuncs;
  std::map<std::string, uint32_t> entrypointNameAddrs;
  std::map<std::string, int32_t> entrypoints;
  uint32_t stringOffset = 0;
  std::vector<uint32_t> stringAddrs;
  std::vector<uint32_t> pexoStringAddrs;
  std::map<bool, uint32_t> pexoBoolAddrs;
  std::vector<uint32_t> fileAddrs;
  std::map<std::string, uint32_t> funcs;
  uint32_t nextLocal = 0;
  std::map<int64_t, uint32_t> locals;
  uint32_t lctx = 0;
  uint32_t lrs = 0;
  std::ostream* debug = nullptr;
  // The index of the first function the compiler declares; those below are the runtime's.
  uint32_t firstDeclared = 0;
  // While a block is compiled: how many levels of blocks around the statement a branch may end (the
  // plan's levels, each one WebAssembly structure), and how deeply the plan nests there.
  int levels = 0;
  int nesting = 0;

  [[nodiscard]] ostrel::Result<Module> Compile();

  // Stages, in pipeline order.
  [[nodiscard]] ostrel::Status initModule();
  [[nodiscard]] ostrel::Status compileStringsAndBooleans();
  [[nodiscard]] ostrel::Status addImportMemoryDecl();
  [[nodiscard]] ostrel::Status compileExternalFuncDecls();
  [[nodiscard]] ostrel::Status compileEntrypointDecls();
  [[nodiscard]] ostrel::Status compileFuncs();
  [[nodiscard]] ostrel::Status compilePlans();
  [[nodiscard]] ostrel::Status emitABIVersionGlobals();
  [[nodiscard]] ostrel::Status removeUnusedCode();
  [[nodiscard]] ostrel::Status emitFuncs();
  [[nodiscard]] ostrel::Status optimizeBinaryen();

  // Pipeline helpers.
  void Debugf(const std::string& line);
  // The index of a named function; a name the module lacks is a fault of the runtime build and ends
  // the process.
  uint32_t function(const std::string& name) const;
  uint32_t genLocal();
  uint32_t local(ir::Local l);
  void resetBody();
  void recordError(ostrel::Error err);
  [[nodiscard]] ostrel::Status storeFunc(const std::string& name, std::vector<Instr> instrs);
  uint32_t emitFunctionType(const std::vector<ValType>& params, const std::vector<ValType>& results);
  void emitFunctionDecl(const std::string& name, const std::vector<ValType>& params,
                        const std::vector<ValType>& results, bool exported);
  [[nodiscard]] ostrel::Result<uint32_t> getLowestFreeDataSegmentOffset() const;
  [[nodiscard]] ostrel::Result<uint32_t> getLowestFreeElementSegmentOffset() const;
  [[nodiscard]] ostrel::Result<uint32_t> stringAddr(int64_t i) const;
  [[nodiscard]] ostrel::Result<uint32_t> pexoStringAddr(int64_t i) const;
  [[nodiscard]] ostrel::Result<uint32_t> fileAddr(int64_t i) const;
  [[nodiscard]] ostrel::Status compileNameObject(const std::string& fn,
                                                 const std::vector<std::pair<uint32_t, int64_t>>& entries);
  [[nodiscard]] ostrel::Status compileFunc(const ir::Func& fn);
  [[nodiscard]] ostrel::Status emitMappingAndStartFunc();
  [[nodiscard]] ostrel::Status replaceBooleanFunc();

  // Statement compilation: appends to `out`.
  // A block nested `extra` levels below the statement being compiled.
  [[nodiscard]] ostrel::Result<std::vector<Instr>> compileNested(const ir::Block* b, int extra);
  [[nodiscard]] ostrel::Result<std::vector<Instr>> compileBlock(const ir::Block& b);
  // Fails when a statement (`what`) that may end `n` levels of blocks stands inside fewer.
  [[nodiscard]] ostrel::Status mayEnd(std::string_view what, int64_t n) const;
  [[nodiscard]] ostrel::Status compileStmt(const ir::Stmt& s, std::vector<Instr>& out);
  [[nodiscard]] ostrel::Result<Instr> instrRead(const ir::Operand& op);
  [[nodiscard]] ostrel::Result<std::vector<Instr>> runtimeErrorAbort(const ir::Location& loc, int code);
  [[nodiscard]] ostrel::Status compileScan(const ir::ScanStmt& s, std::vector<Instr>& out);
  [[nodiscard]] ostrel::Status compileNot(const ir::NotStmt& s, std::vector<Instr>& out);
  [[nodiscard]] ostrel::Status compileWithStmt(const ir::WithStmt& s, std::vector<Instr>& out);
  [[nodiscard]] ostrel::Status compileUpsert(uint32_t target, const std::vector<int64_t>& path,
                                             const ir::Operand& value, std::vector<Instr>& out);
  [[nodiscard]] ostrel::Status compileCallStmt(const ir::CallStmt& s, std::vector<Instr>& out);
  [[nodiscard]] ostrel::Status compileCallDynamicStmt(const ir::CallDynamicStmt& s, std::vector<Instr>& out);
};

}  // namespace pexo::compiler::wasm::detail
