/*
 * Compiles an IR policy to a WebAssembly module by extending a decoded runtime module with static
 * data, generated functions, a function mapping and a start function. Compiler is the public
 * handle: it sizes the stack from the plan's nesting and then runs CompilerState::Compile, which
 * goes through a fixed list of stages and stops at the first error. Early stages hand out function
 * indices and data addresses, and later ones embed these as constants in the bodies they generate.
 * Bodies gather in funcsCode through storeFunc and are encoded near the end. New data is placed
 * after the last existing segment, so a segment must be pushed before the next address is
 * computed.
 */
#include "pexo/compiler/wasm/compiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/fatal.h"
#include "internal/core/format.h"
#include "internal/core/stack_runner.h"
#include "internal/core/text.h"
#include "pexo/compiler/wasm/builtin_table.h"
#include "pexo/compiler/wasm/compiler_internal.h"
#include "pexo/compiler/wasm/runtime_module.h"
#include "pexo/ir/walk.h"
#include "pexo/types/types.h"

namespace pexo::compiler::wasm {

using ostrel::Error;
using ostrel::Errorf;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

namespace detail {

namespace {

// The position in this array is the message's code: compileStringsAndBooleans stores the address
// of entry i under key i in builtinStringAddrs, and kIllegalEntrypoint indexes both. A new message
// also needs the loop bound of 3 there raised.
constexpr const char* kFixedMessages[] = {"var assignment conflict", "object insert conflict",
                                          "internal: illegal entrypoint id"};

// Type codes of the interned records the compiler lays down in static data.
constexpr uint8_t kInternedString = 8;
constexpr uint8_t kInternedBoolean = 9;

// The alignment is an exponent, as in the WebAssembly encoding: 2 means 4 bytes, the natural
// alignment of the i32 loads and stores built with this helper.
Instr Mem(Opcode op, uint32_t offset) {
  Instr in;
  in.op = op;
  in.align = 2;
  in.offset = offset;
  return in;
}

// Lowest byte first, the byte order of WebAssembly memory: 6000 (0x1770) is appended as 70 17 00
// 00.
void AppendU32LE(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The JSON form of an object key: the minimal escapes, other bytes copied as they are.
void AppendJSONString(std::string& out, std::string_view s) {
  ostrel::AppendJSONString(out, s, {.keep_invalid_utf8 = true});
}

}  // namespace

// The function mapping: nested objects of path segments whose leaves are table slots.
struct MappingNode {
  // A node is either a leaf with a slot or an object with children, never both; MergePath keeps
  // this. The map sorts its keys, so the generated text does not depend on the order in which
  // functions were merged.
  std::map<std::string, MappingNode> children;
  std::optional<int64_t> slot;
};

// Merges the single-path object of `path` ending in `slot` into `into`: a segment present on both sides
// must hold objects on both.
bool MergePath(MappingNode& into, const std::vector<std::string>& path, size_t i, int64_t slot) {
  // The path must hold at least one segment, because path[i] is read before its length is looked
  // at; the caller checks this. With {"a","b"} merged as slot 5, {"a","c"} as slot 6 gives two
  // children under "a", but {"a"} or {"a","b","d"} fails, since a leaf and an object would meet at
  // one node.
  if (into.slot) return false;
  auto it = into.children.find(path[i]);
  if (i + 1 == path.size()) {
    if (it != into.children.end()) return false;
    into.children[path[i]].slot = slot;
    return true;
  }
  // Checked before the recursion so that a longer path cannot grow children below an existing
  // leaf.
  if (it != into.children.end() && it->second.slot) return false;
  return MergePath(into.children[path[i]], path, i + 1, slot);
}

// Writes JSON by recursion: the tree of {"a","b"} in slot 5 and {"a","c"} in slot 6 becomes {"a":
// {"b": 5, "c": 6}}. An empty root gives {}, which is what a policy without functions stores.
void MappingText(const MappingNode& n, std::string& out) {
  if (n.slot) {
    out += std::to_string(*n.slot);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : n.children) {
    if (!first) out += ", ";
    first = false;
    AppendJSONString(out, k);
    out += ": ";
    MappingText(v, out);
  }
  out += '}';
}

void CompilerState::Debugf(const std::string& line) {
  if (debug != nullptr) *debug << line << "\n";
}

// An absent name ends the process instead of returning an error, so this is for names that the
// runtime or an earlier declaration must provide. Where absence is an ordinary failure, as in
// compileFunc, funcs is searched directly.
uint32_t CompilerState::function(const std::string& name) const {
  auto it = funcs.find(name);
  if (it == funcs.end()) {
    ostrel::Fatal(ostrel::Format("function not found: %s", name));
  }
  return it->second;
}

uint32_t CompilerState::genLocal() { return nextLocal++; }

// Gives an IR local its WebAssembly index on first use and the same index from then on. Numbers
// follow the order of first use, and compileFunc depends on that to line its parameters up.
uint32_t CompilerState::local(ir::Local l) {
  auto it = locals.find(l.V);
  if (it != locals.end()) return it->second;
  uint32_t idx = genLocal();
  locals.emplace(l.V, idx);
  return idx;
}

// Has to run before a new body is generated: local indices restart at 0, and storeFunc later reads
// nextLocal as the body's local count. Leftover entries in locals would point at indices of the
// previous function.
void CompilerState::resetBody() {
  code.clear();
  locals.clear();
  nextLocal = 0;
}

// For failures met where no Status can be returned; Compile looks at the list after each stage and
// reports the first entry.
void CompilerState::recordError(Error err) { errors.push_back(std::move(err)); }

// Records the body together with the current nextLocal, so it must be called before the next
// resetBody. The name is resolved to an index only in emitFuncs, and a second body for one name is
// refused because it would overwrite the first there.
Status CompilerState::storeFunc(const std::string& name, std::vector<Instr> instrs) {
  for (const FuncCode& f : funcsCode) {
    if (f.name == name) return Unexpected(Errorf("duplicate function entry %s", name));
  }
  funcsCode.push_back({name, nextLocal, std::move(instrs)});
  return {};
}

// Reuses an equal signature if the module has one, so declaring many functions of the same shape
// adds a single type entry.
uint32_t CompilerState::emitFunctionType(const std::vector<ValType>& params, const std::vector<ValType>& results) {
  for (size_t i = 0; i < module.types.size(); ++i) {
    if (module.types[i].params == params && module.types[i].results == results) return static_cast<uint32_t>(i);
  }
  module.types.push_back({params, results});
  return static_cast<uint32_t>(module.types.size() - 1);
}

// Makes a function callable by index before its body exists. If the name is already known, its
// index is kept and the given signature is ignored; only the export and the name entry may still
// be added.
void CompilerState::emitFunctionDecl(const std::string& name, const std::vector<ValType>& params,
                                     const std::vector<ValType>& results, bool exported) {
  uint32_t idx = 0;
  if (auto it = funcs.find(name); it != funcs.end()) {
    idx = it->second;
    Debugf(ostrel::Format("function declaration for %s is being emitted multiple times (overwriting old index %d)",
                          name, idx));
  } else {
    const uint32_t t = emitFunctionType(params, results);
    // The function list and the code list run in parallel, so an empty code entry is pushed as a
    // placeholder for emitFuncs to fill.
    module.functions.push_back(t);
    module.code.push_back({});
    // Imported functions come first in the index space. With 2 function imports and 10 functions
    // before the push, the new function is the 11th and gets index 2 + 11 - 1 = 12.
    idx = module.FunctionImportCount() + static_cast<uint32_t>(module.functions.size()) - 1;
    funcs[name] = idx;
  }
  if (exported) module.exports.push_back({name, ExternalKind::Function, idx});
  if (!module.names) module.names.emplace();
  auto& names = module.names->functions;
  // The name section may carry an index once only, so an index that is already named keeps its
  // entry.
  if (std::none_of(names.begin(), names.end(), [&](const NameEntry& e) { return e.index == idx; })) {
    names.push_back({idx, name});
  }
}

namespace {

Result<int64_t> ConstOffset(const ConstExpr& e) {
  if (e.size() != 1) return Unexpected(Error("bad data segment offset instructions"));
  if (e[0].op != Opcode::I32Const) return Unexpected(Error("bad data segment offset expr"));
  // Addresses are stored as signed i32 constants, so one of 2^31 or more has a negative immediate.
  // Going through uint32_t restores it: -1 reads as 4294967295 and not as an offset below zero.
  return static_cast<int64_t>(static_cast<uint32_t>(e[0].imm));
}

}  // namespace

// Returns the end of the segment that reaches farthest, not the first gap. Segments of 100 bytes
// at 1024 and 50 bytes at 2000 give 2050; no segments give 0. A segment whose offset is not a
// single i32 constant is an error, since its place cannot be known here.
Result<uint32_t> CompilerState::getLowestFreeDataSegmentOffset() const {
  int64_t best = 0;
  for (const DataSegment& d : module.data) {
    OSTREL_ASSIGN_OR_RETURN(int64_t off, ConstOffset(d.offset));
    best = std::max<int64_t>(best, off + static_cast<int64_t>(d.bytes.size()));
  }
  return static_cast<uint32_t>(best);
}

// The same computation in table slots: an element segment at offset 1 with 39 functions makes 40
// the next free slot.
Result<uint32_t> CompilerState::getLowestFreeElementSegmentOffset() const {
  int64_t best = 0;
  for (const ElementSegment& e : module.elements) {
    OSTREL_ASSIGN_OR_RETURN(int64_t off, ConstOffset(e.offset));
    best = std::max<int64_t>(best, off + static_cast<int64_t>(e.indices.size()));
  }
  return static_cast<uint32_t>(best);
}

// Address of the plain zero-terminated bytes of a plan string; pexoStringAddr gives the interned
// record for the same index. Both tables are filled in the order of the plan's string list, so one
// index serves both.
Result<uint32_t> CompilerState::stringAddr(int64_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= stringAddrs.size()) {
    return Unexpected(Errorf("string index %d out of range", i));
  }
  return stringAddrs[static_cast<size_t>(i)];
}

Result<uint32_t> CompilerState::pexoStringAddr(int64_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= pexoStringAddrs.size()) {
    return Unexpected(Errorf("string index %d out of range", i));
  }
  return pexoStringAddrs[static_cast<size_t>(i)];
}

Result<uint32_t> CompilerState::fileAddr(int64_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= fileAddrs.size()) {
    // A location without a file (a statement planned where no source location was current) has file
    // index 0 in an empty file table: the message then names no file (the terminating 0 of a fixed
    // message serves as the empty name).
    if (i == 0 && fileAddrs.empty()) {
      return builtinStringAddrs.at(kIllegalEntrypoint) +
             static_cast<uint32_t>(std::string_view(kFixedMessages[kIllegalEntrypoint]).size());
    }
    return Unexpected(Errorf("file index %d out of range", i));
  }
  return fileAddrs[static_cast<size_t>(i)];
}

// Stage 1: the runtime module, the function names, the declarations of the plan's functions and the
// entry functions, the heap base, and the zero-filled area below it.
Status CompilerState::initModule() {
  OSTREL_ASSIGN_OR_RETURN(module, DecodeModule(RuntimeModuleBytes()));
  if (module.names) {
    for (const NameEntry& e : module.names->functions) {
      // When the runtime's name section repeats a name, the first function keeps the plain name
      // and a later one is entered with ".1" appended, so lookups of the plain name are not
      // redirected.
      if (funcs.contains(e.name)) {
        Debugf(ostrel::Format("function name duplicate: %s (%d)", e.name, e.index));
        funcs[e.name + ".1"] = e.index;
      } else {
        funcs[e.name] = e.index;
      }
    }
  }
  // Taken before anything is declared, so smaller indices belong to the runtime. compileFunc uses
  // the limit to detect a plan function whose name collided with a runtime function and received
  // its index.
  firstDeclared = module.FunctionImportCount() + static_cast<uint32_t>(module.functions.size());
  if (policy->Funcs) {
    // All plan functions are declared before any body is compiled, so a body can call a function
    // that comes later in the list. Each takes i32 parameters and returns one i32.
    for (const auto& f : *policy->Funcs) {
      emitFunctionDecl(f->Name, std::vector<ValType>(f->Params.size(), ValType::I32), {ValType::I32}, false);
    }
  }
  emitFunctionDecl("eval", {ValType::I32}, {ValType::I32}, true);
  emitFunctionDecl("builtins", {}, {ValType::I32}, true);
  emitFunctionDecl("entrypoints", {}, {ValType::I32}, true);

  int heapExport = -1;
  for (size_t i = 0; i < module.exports.size(); ++i) {
    if (module.exports[i].name == "__heap_base") heapExport = static_cast<int>(i);
  }
  if (heapExport < 0) return Unexpected(Error("runtime module has no heap base"));
  const uint32_t g = module.exports[static_cast<size_t>(heapExport)].index;
  if (g >= module.globals.size() || module.globals[g].init.size() != 1 ||
      module.globals[g].init[0].op != Opcode::I32Const) {
    ostrel::Fatal("heap base global is not an i32 constant");
  }
  const uint32_t heapBase = static_cast<uint32_t>(module.globals[g].init[0].imm);
  // The export goes together with its global; left behind, its index would name another global or
  // none.
  module.exports.erase(module.exports.begin() + heapExport);
  module.globals.erase(module.globals.begin() + g);
  OSTREL_ASSIGN_OR_RETURN(uint32_t low, getLowestFreeDataSegmentOffset());
  // Filling the gap up to the heap base makes the next free address start there, so static data
  // added later does not land in memory the runtime expects to be zero. With data ending at 5000
  // and a heap base of 6000, 1000 zero bytes are added and the next segment starts at 6000.
  if (heapBase > low) {
    DataSegment zeros;
    zeros.offset = {I(Opcode::I32Const, static_cast<int32_t>(low))};
    zeros.bytes.assign(heapBase - low, 0);
    module.data.push_back(std::move(zeros));
  }
  // Checked this early because emitMappingAndStartFunc uses the first table without looking.
  if (module.tables.empty()) {
    ostrel::Fatal("runtime module has no table");
  }
  return {};
}

// Stage 2: the static data segment.
Status CompilerState::compileStringsAndBooleans() {
  OSTREL_ASSIGN_OR_RETURN(stringOffset, getLowestFreeDataSegmentOffset());
  std::vector<uint8_t> buf;
  // Gives the final memory address of the next byte, not its position in the buffer. This holds
  // only as long as no other segment is added before this one is pushed. From 6000, the string
  // "ab" takes 6000 to 6002 with its terminator and the next item starts at 6003.
  auto here = [&] { return stringOffset + static_cast<uint32_t>(buf.size()); };
  auto cstring = [&](std::string_view s) {
    const uint32_t at = here();
    buf.insert(buf.end(), s.begin(), s.end());
    buf.push_back(0);
    return at;
  };
  const ir::Static* st = policy->Static.get();
  if (st != nullptr) {
    // The plain strings are laid down first because the interned records below contain their
    // addresses.
    for (const ir::StringConst& s : st->Strings) stringAddrs.push_back(cstring(s.Value));
  }
  // A boolean record is two bytes, the type code and then 1 or 0. Its address is what the replaced
  // pexo_boolean returns.
  for (bool b : {true, false}) {
    pexoBoolAddrs[b] = here();
    const size_t before = buf.size();
    buf.push_back(kInternedBoolean);
    buf.push_back(b ? 1 : 0);
    if (buf.size() - before != 2) {
      return Unexpected(
          Errorf("write interned bools: %w", Errorf("short write: %d (expected %d)", buf.size() - before, 2)));
    }
  }
  if (st != nullptr) {
    // A record is 12 bytes: type code, three zero bytes, length, address of the text. For "ab" at
    // 6000 that is 08 00 00 00, 02 00 00 00, 70 17 00 00. The length leaves out the terminator.
    for (size_t i = 0; i < st->Strings.size(); ++i) {
      pexoStringAddrs.push_back(here());
      const size_t before = buf.size();
      buf.push_back(kInternedString);
      buf.insert(buf.end(), 3, 0);
      AppendU32LE(buf, static_cast<uint32_t>(st->Strings[i].Value.size()));
      AppendU32LE(buf, stringAddrs[i]);
      if (buf.size() - before != 12) {
        return Unexpected(
            Errorf("write interned strings: %w", Errorf("short write: %d (expected %d)", buf.size() - before, 12)));
      }
    }
    for (const ir::StringConst& f : st->Files) fileAddrs.push_back(cstring(f.Value));
    for (const ir::BuiltinFunc& b : st->BuiltinFuncs) {
      // Only names without a native function are stored. compileExternalFuncDecls applies the same
      // test before it looks the address up with at(), so the two conditions must change together.
      if (NativeBuiltinFunction(b.Name) == nullptr) externalFuncNameAddrs[b.Name] = cstring(b.Name);
    }
  }
  if (policy->Plans) {
    for (const auto& p : *policy->Plans) entrypointNameAddrs[p->Name] = cstring(p->Name);
  }
  for (int code = 0; code < 3; ++code) builtinStringAddrs[code] = cstring(kFixedMessages[code]);
  DataSegment seg;
  seg.offset = {I(Opcode::I32Const, static_cast<int32_t>(stringOffset))};
  seg.bytes = std::move(buf);
  module.data.push_back(std::move(seg));
  return {};
}

// Stage 3: the memory comes from the host.
Status CompilerState::addImportMemoryDecl() {
  OSTREL_ASSIGN_OR_RETURN(uint32_t end, getLowestFreeDataSegmentOffset());
  Import imp;
  imp.module = "env";
  imp.name = "memory";
  imp.kind = ExternalKind::Memory;
  imp.memory.min = static_cast<uint32_t>((static_cast<uint64_t>(end) + 65534) / 65535);
  // Function indices are a separate index space, so importing a memory leaves the indices given
  // out by initModule valid. The runtime's own memory declaration is dropped because the imported
  // one takes its place.
  module.imports.push_back(std::move(imp));
  module.memories.clear();
  return {};
}

// The body of "builtins" or "entrypoints": an object of names to numbers.
Status CompilerState::compileNameObject(const std::string& fn,
                                        const std::vector<std::pair<uint32_t, int64_t>>& entries) {
  // Generates straight-line code: create the object, insert one pair per entry, return the object.
  // With no entries the function still returns an empty object.
  resetBody();
  const uint32_t obj = genLocal();
  std::vector<Instr> c = {I(Opcode::Call, function("pexo_object")), I(Opcode::LocalSet, obj)};
  for (const auto& [addr, id] : entries) {
    c.push_back(I(Opcode::LocalGet, obj));
    c.push_back(I(Opcode::I32Const, static_cast<int32_t>(addr)));
    c.push_back(I(Opcode::Call, function("pexo_string_terminated")));
    c.push_back(I(Opcode::I64Const, id));
    c.push_back(I(Opcode::Call, function("pexo_number_int")));
    c.push_back(I(Opcode::Call, function("pexo_object_insert")));
  }
  c.push_back(I(Opcode::LocalGet, obj));
  return storeFunc(fn, std::move(c));
}

// Stage 4: "builtins" maps each external built-in to its position in the plan's list.
Status CompilerState::compileExternalFuncDecls() {
  std::vector<std::pair<uint32_t, int64_t>> entries;
  if (policy->Static) {
    const auto& list = policy->Static->BuiltinFuncs;
    for (size_t i = 0; i < list.size(); ++i) {
      // Native built-ins are skipped but still count in the numbering. For the list plus,
      // http.send, count, time.now_ns the object holds http.send as 1 and time.now_ns as 3.
      if (NativeBuiltinFunction(list[i].Name) != nullptr) continue;
      entries.emplace_back(externalFuncNameAddrs.at(list[i].Name), static_cast<int64_t>(i));
      externalFuncs[list[i].Name] = {static_cast<int32_t>(i), list[i].Decl};
    }
  }
  return compileNameObject("builtins", entries);
}

// Stage 5: "entrypoints" maps each plan's name to its position.
Status CompilerState::compileEntrypointDecls() {
  std::vector<std::pair<uint32_t, int64_t>> entries;
  if (policy->Plans) {
    for (size_t i = 0; i < policy->Plans->size(); ++i) {
      const std::string& name = (*policy->Plans)[i]->Name;
      // The position given out here is the number that compilePlans compares with the context's
      // entry point id, so both must walk the plans in the same order.
      entries.emplace_back(entrypointNameAddrs.at(name), static_cast<int64_t>(i));
      entrypoints[name] = static_cast<int32_t>(i);
    }
  }
  return compileNameObject("entrypoints", entries);
}

// True if a branch occurs at any depth, including one that only targets an inner block. The answer
// may thus ask for a block that is not needed, but it never misses a branch that needs one.
bool WithControlInstr(const std::vector<Instr>& instrs) {
  for (const Instr& in : instrs) {
    if (in.op == Opcode::Br || in.op == Opcode::BrIf) return true;
    if ((in.op == Opcode::Block || in.op == Opcode::Loop || in.op == Opcode::If) &&
        (WithControlInstr(in.body) || WithControlInstr(in.elseBody))) {
      return true;
    }
  }
  return false;
}

// Generates one plan function: an optional cache lookup, the blocks in order, and a cache insert
// before a top-level return of the last block.
Status CompilerState::compileFunc(const ir::Func& fn) {
  auto it = funcs.find(fn.Name);
  if (it == funcs.end()) return Unexpected(Errorf("unknown function: %s", fn.Name));
  const uint32_t idx = it->second;
  // Without this test the generated body would replace the runtime function of that name in
  // emitFuncs.
  if (idx < firstDeclared) return Unexpected(Errorf("the runtime has a function named %s", fn.Name));
  if (fn.Params.empty()) return Unexpected(Error("illegal function: zero args"));
  resetBody();
  // Parameters are mapped first, straight after the reset, so that they take indices 0, 1 and so
  // on, which is where WebAssembly places the arguments. The return local and the rest follow.
  for (const ir::Local& p : fn.Params) local(p);
  const uint32_t ret = local(fn.Return);
  // Only functions with exactly two parameters are cached. The key is the function index alone, so
  // the arguments play no part in a lookup; eval calls pexo_memoize_init before it runs a plan.
  const bool memoize = fn.Params.size() == 2;
  std::vector<Instr> c;
  if (memoize) {
    c.push_back(I(Opcode::I32Const, idx));
    c.push_back(I(Opcode::Call, function("pexo_memoize_get")));
    // The tee stores the cached value in the return local and leaves it on the stack as the
    // condition: nonzero returns at once, zero falls through to the body.
    c.push_back(I(Opcode::LocalTee, ret));
    c.push_back(Wrapped(Opcode::If, {I(Opcode::LocalGet, ret), I(Opcode::Return)}));
  }
  bool returns = false;
  for (size_t k = 0; k < fn.Blocks.size(); ++k) {
    // Every block but the last is a level of its own; the last one is the function's body itself,
    // which nothing may end but its return.
    const bool last = k + 1 == fn.Blocks.size();
    levels = last ? 0 : 1;
    auto instrs = compileNested(fn.Blocks[k].get(), 0);
    if (!instrs) return Unexpected(Errorf("block %d: %w", k, instrs.error()));
    if (!last) {
      // A block's branches need a level to leave, so it is wrapped when it has any. Without
      // branches its instructions are appended directly, which saves the block.
      if (WithControlInstr(*instrs)) {
        c.push_back(Wrapped(Opcode::Block, std::move(*instrs)));
      } else {
        c.insert(c.end(), instrs->begin(), instrs->end());
      }
      continue;
    }
    // Only the top level of the last block is searched, so a Return inside a nested block neither
    // counts as the function's return nor gets a cache insert.
    for (Instr& in : *instrs) {
      returns = returns || in.op == Opcode::Return;
      if (memoize && in.op == Opcode::Return) {
        // The value to return is already on the stack at this point. The insert reads the return
        // local afresh, so that value stays in place beneath its two arguments for the Return that
        // follows.
        c.push_back(I(Opcode::I32Const, idx));
        c.push_back(I(Opcode::LocalGet, ret));
        c.push_back(I(Opcode::Call, function("pexo_memoize_insert")));
      }
      c.push_back(std::move(in));
    }
  }
  if (!returns) return Unexpected(Error("the last block of the function does not return"));
  return storeFunc(fn.Name, std::move(c));
}

// Gives plan function i the table slot base + i and writes the path-to-slot mapping as text into
// static data. With base 40, paths {"g","p"} and {"g","q"} produce {"g": {"p": 40, "q": 41}}. Then
// builds the start function that hands this text to the runtime.
Status CompilerState::emitMappingAndStartFunc() {
  OSTREL_ASSIGN_OR_RETURN(uint32_t base, getLowestFreeElementSegmentOffset());
  MappingNode mapping;
  std::vector<uint32_t> table;
  if (policy->Funcs) {
    for (size_t i = 0; i < policy->Funcs->size(); ++i) {
      const ir::Func& fn = *(*policy->Funcs)[i];
      table.push_back(function(fn.Name));
      // The empty path is tested first because MergePath reads the first segment unconditionally.
      if (fn.Path.empty() || !MergePath(mapping, fn.Path, 0, base + static_cast<int64_t>(i))) {
        return Unexpected(Errorf("mapping function %s failed", fn.Name));
      }
    }
  }
  std::string text;
  MappingText(mapping, text);
  OSTREL_ASSIGN_OR_RETURN(uint32_t at, getLowestFreeDataSegmentOffset());
  DataSegment seg;
  seg.offset = {I(Opcode::I32Const, static_cast<int32_t>(at))};
  seg.bytes.assign(text.begin(), text.end());
  module.data.push_back(std::move(seg));

  ElementSegment elem;
  elem.offset = {I(Opcode::I32Const, static_cast<int32_t>(base))};
  elem.indices = table;
  module.elements.push_back(std::move(elem));
  TableType& t = module.tables[0];
  // The table grows by the number of functions added; an element segment that reaches past the
  // table's size would make instantiation fail. The maximum exists only for some tables and has to
  // move along with the minimum.
  t.limits.min += static_cast<uint32_t>(table.size());
  if (t.limits.max) *t.limits.max += static_cast<uint32_t>(table.size());

  // Computed after the mapping segment has been pushed, so the heap starts behind the mapping
  // text. Taken earlier, it would give the allocator the memory that holds the text.
  OSTREL_ASSIGN_OR_RETURN(uint32_t heap, getLowestFreeDataSegmentOffset());
  // The memory's minimum was computed before the mapping was laid down beyond the static data; a host
  // that gives exactly the minimum must still hold the mapping, so the minimum covers it too.
  const auto pages = static_cast<uint32_t>((static_cast<uint64_t>(heap) + 65535) / 65536);
  // The minimum is only ever raised. With the data ending at 70000, pages is 2, so a minimum of 1
  // becomes 2 and one of 5 is left alone.
  for (Import& imp : module.imports) {
    if (imp.kind == ExternalKind::Memory && imp.memory.min < pages) imp.memory.min = pages;
  }
  resetBody();
  std::vector<Instr> c = {
      I(Opcode::I32Const, static_cast<int32_t>(heap)),
      I(Opcode::Call, function("pexo_malloc_init")),
      I(Opcode::Call, function("pexo_mpd_init")),
      I(Opcode::I32Const, static_cast<int32_t>(at)),
      I(Opcode::I32Const, static_cast<int32_t>(text.size())),
      I(Opcode::Call, function("pexo_mapping_init")),
  };
  // A start function must take and return nothing, and the host's instantiation runs it before any
  // export can be called. Should the runtime already have a function of this name, its index is
  // kept and its body replaced.
  emitFunctionDecl("_initialize", {}, {}, false);
  module.start = function("_initialize");
  return storeFunc("_initialize", std::move(c));
}

// Stores a new body under a runtime function's name, so existing calls keep their index and
// emitFuncs swaps the code. Select yields its first operand when the condition is nonzero, so the
// argument picks the address of one of the two static records and nothing is allocated.
Status CompilerState::replaceBooleanFunc() {
  resetBody();
  std::vector<Instr> c = {
      I(Opcode::I32Const, static_cast<int32_t>(pexoBoolAddrs.at(true))),
      I(Opcode::I32Const, static_cast<int32_t>(pexoBoolAddrs.at(false))),
      I(Opcode::LocalGet, 0),
      I(Opcode::Select),
  };
  return storeFunc("pexo_boolean", std::move(c));
}

// Stage 6: the plan's functions, the mapping and the start function, and the boolean constructor.
Status CompilerState::compileFuncs() {
  if (policy->Funcs) {
    for (const auto& fn : *policy->Funcs) {
      if (auto st = compileFunc(*fn); !st) return Unexpected(Errorf("func %s: %w", fn->Name, st.error()));
    }
  }
  if (auto st = emitMappingAndStartFunc(); !st) return Unexpected(Errorf("writing mapping: %w", st.error()));
  if (auto st = replaceBooleanFunc(); !st) return Unexpected(Errorf("replacing pexo_boolean: %w", st.error()));
  return {};
}

// Stage 7: "eval" runs the plan that the context's entry point id names.
Status CompilerState::compilePlans() {
  resetBody();
  lctx = 0;
  lrs = 1;
  // Index 0 is eval's parameter, the context, and 1 is the result set, so numbering resumes at 2.
  // IR locals 0 and 1 then get 2 and 3, filled from the context words at offsets 0 and 4, and the
  // entry point id gets 4.
  nextLocal = 2;
  std::vector<Instr> c = {I(Opcode::Call, function("pexo_memoize_init"))};
  c.push_back(I(Opcode::LocalGet, lctx));
  c.push_back(Mem(Opcode::I32Load, 0));
  c.push_back(I(Opcode::LocalSet, local(ir::Local(0))));
  c.push_back(I(Opcode::LocalGet, lctx));
  c.push_back(Mem(Opcode::I32Load, 4));
  c.push_back(I(Opcode::LocalSet, local(ir::Local(1))));
  c.push_back(I(Opcode::Call, function("pexo_set")));
  c.push_back(I(Opcode::LocalSet, lrs));
  c.push_back(I(Opcode::LocalGet, lctx));
  c.push_back(I(Opcode::LocalGet, lrs));
  // The result set is stored in the context at offset 8 before any plan runs, so the caller can
  // reach it there after eval returns.
  c.push_back(Mem(Opcode::I32Store, 8));
  const uint32_t ep = genLocal();
  c.push_back(I(Opcode::LocalGet, lctx));
  c.push_back(Mem(Opcode::I32Load, 12));
  c.push_back(I(Opcode::LocalSet, ep));
  std::vector<Instr> outer;
  if (policy->Plans) {
    for (size_t i = 0; i < policy->Plans->size(); ++i) {
      const ir::Plan& plan = *(*policy->Plans)[i];
      // Each plan sits in its own block, tried in turn. If the id differs from i, the branch to
      // depth 0 leaves this block and goes on to the next plan. The plans share one local mapping,
      // which is possible because a call runs only one of them.
      std::vector<Instr> b = {I(Opcode::LocalGet, ep), I(Opcode::I32Const, static_cast<int64_t>(i)), I(Opcode::I32Ne),
                              I(Opcode::BrIf, 0)};
      for (size_t k = 0; k < plan.Blocks.size(); ++k) {
        levels = 1;
        auto instrs = compileNested(plan.Blocks[k].get(), 0);
        if (!instrs) return Unexpected(Errorf("plan %d block %d: %w", i, k, instrs.error()));
        b.push_back(Wrapped(Opcode::Block, std::move(*instrs)));
      }
      // Depth 0 is the plan's block and depth 1 the outer one, so a finished plan jumps over the
      // remaining plans and the abort below.
      b.push_back(I(Opcode::Br, 1));
      outer.push_back(Wrapped(Opcode::Block, std::move(b)));
    }
  }
  // Reached only if no plan matched: with three plans the ids 0 to 2 are taken and 3 ends here.
  // Unreachable keeps control from running on into the normal return should the abort call come
  // back.
  outer.push_back(I(Opcode::I32Const, static_cast<int32_t>(builtinStringAddrs.at(kIllegalEntrypoint))));
  outer.push_back(I(Opcode::Call, function("pexo_abort")));
  outer.push_back(I(Opcode::Unreachable));
  c.push_back(Wrapped(Opcode::Block, std::move(outer)));
  c.push_back(I(Opcode::I32Const, 0));
  return storeFunc("eval", std::move(c));
}

// Stage 8: the ABI version 1.3 of compiled policies.
Status CompilerState::emitABIVersionGlobals() {
  // The two globals are appended, so their indices are n and n + 1. This has to follow initModule,
  // which removes a global and thereby shifts the ones behind it.
  const auto n = static_cast<uint32_t>(module.globals.size());
  module.globals.push_back({{ValType::I32, false}, {I(Opcode::I32Const, 1)}});
  module.globals.push_back({{ValType::I32, false}, {I(Opcode::I32Const, 3)}});
  module.exports.push_back({"pexo_wasm_abi_version", ExternalKind::Global, n});
  module.exports.push_back({"pexo_wasm_abi_minor_version", ExternalKind::Global, n + 1});
  return {};
}

// Stage 10: every stored body is encoded into its function's code entry.
Status CompilerState::emitFuncs() {
  const uint32_t imports = module.FunctionImportCount();
  for (const FuncCode& f : funcsCode) {
    // Validation comes before encoding so that a malformed body is reported with its function's
    // name.
    if (auto st = ValidateBody(module, function(f.name), f.locals, f.instrs); !st) {
      return Unexpected(Errorf("write function %s: %w", f.name, st.error()));
    }
    std::vector<LocalGroup> groups;
    if (f.locals > 0) groups.push_back({f.locals, ValType::I32});
    auto entry = EncodeCodeEntry(groups, f.instrs);
    if (!entry) return Unexpected(Errorf("write function %s: %w", f.name, entry.error()));
    const uint32_t idx = function(f.name);
    // The code list has no entries for imported functions, hence the subtraction: with 2 imports,
    // function 12 is entry 10.
    module.code[idx - imports] = std::move(*entry);
  }
  return {};
}

Result<Module> CompilerState::Compile() {
  using Stage = Status (CompilerState::*)();
  // The order is part of the design: addresses and indices must exist before the bodies that embed
  // them, the name tables need the static strings, and bodies are encoded only after unused code
  // has been removed.
  static constexpr Stage kStages[] = {
      &CompilerState::initModule,
      &CompilerState::compileStringsAndBooleans,
      &CompilerState::addImportMemoryDecl,
      &CompilerState::compileExternalFuncDecls,
      &CompilerState::compileEntrypointDecls,
      &CompilerState::compileFuncs,
      &CompilerState::compilePlans,
      &CompilerState::emitABIVersionGlobals,
      &CompilerState::removeUnusedCode,
      &CompilerState::emitFuncs,
      &CompilerState::optimizeBinaryen,
  };
  if (policy == nullptr) return Unexpected(Error("no policy to compile"));
  // The stages dereference functions and plans without testing them, so absent entries are refused
  // here, with their position in the message.
  if (policy->Funcs) {
    for (size_t i = 0; i < policy->Funcs->size(); ++i) {
      if ((*policy->Funcs)[i] == nullptr) return Unexpected(Errorf("func %d: absent", i));
    }
  }
  if (policy->Plans) {
    for (size_t i = 0; i < policy->Plans->size(); ++i) {
      if ((*policy->Plans)[i] == nullptr) return Unexpected(Errorf("plan %d: absent", i));
    }
  }
  if (!RuntimeModuleAvailable()) return Unexpected(Error("the WebAssembly runtime module is not part of this build"));
  // A stage can fail in two ways, by its Status or by recordError, and both are checked before the
  // next stage builds on its output.
  for (Stage s : kStages) {
    if (auto st = (this->*s)(); !st) return Unexpected(st.error());
    if (!errors.empty()) return Unexpected(errors.front());
  }
  return std::move(module);
}

}  // namespace detail

Compiler::Compiler() : s_(std::make_unique<detail::CompilerState>()) {}
// Defined here, where CompilerState is a complete type, as the unique_ptr needs for deleting it;
// the same goes for the move operations.
Compiler::~Compiler() = default;
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;

// Keeps only the address, so the policy must stay alive and unchanged until Compile has returned.
Compiler& Compiler::WithPolicy(const ir::Policy& policy) {
  s_->policy = &policy;
  return *this;
}

// The stream is not owned and must outlive the compilation; nullptr turns the debug lines off.
Compiler& Compiler::WithDebug(std::ostream* w) {
  s_->debug = w;
  return *this;
}

namespace {

// How deeply the plan's blocks nest (without recursion: this decides the stack the compilation needs).
size_t PlanNesting(const ir::Policy& p) {
  // An explicit work list replaces recursion. Top-level blocks count as depth 1, so a scan inside
  // a not inside a plan's block gives 3. Null blocks and statements are skipped, because this runs
  // before CompilerState::Compile has checked the policy.
  std::vector<std::pair<const ir::Block*, size_t>> todo;
  auto blocks = [&](const std::vector<ir::BlockPtr>& bs, size_t depth) {
    for (const ir::BlockPtr& b : bs) {
      if (b != nullptr) todo.emplace_back(b.get(), depth);
    }
  };
  if (p.Plans) {
    for (const ir::PlanPtr& plan : *p.Plans) {
      if (plan != nullptr) blocks(plan->Blocks, 1);
    }
  }
  if (p.Funcs) {
    for (const ir::FuncPtr& f : *p.Funcs) {
      if (f != nullptr) blocks(f->Blocks, 1);
    }
  }
  size_t deepest = 0;
  while (!todo.empty()) {
    auto [b, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (const ir::StmtPtr& s : b->Stmts) {
      if (s == nullptr) continue;
      const ir::Block* inner = nullptr;
      // A block statement holds several blocks and queues them all; the other three kinds hold a
      // single block, which may be null.
      if (const auto* bs = s->As<ir::BlockStmt>()) blocks(bs->Blocks, depth + 1);
      if (const auto* sc = s->As<ir::ScanStmt>()) inner = sc->Block.get();
      if (const auto* n = s->As<ir::NotStmt>()) inner = n->Block.get();
      if (const auto* w = s->As<ir::WithStmt>()) inner = w->Block.get();
      if (inner != nullptr) todo.emplace_back(inner, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

Result<Module> Compiler::Compile() {
  // Statement compilation recurses once per level of the plan's nesting. A plan that the calling
  // thread's stack holds compiles right here; a deeper one on a stack made for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kBytesPerLevel = size_t{32} << 10;
#else
  // An estimate of the stack used per nesting level; sanitizer builds enlarge the frames and
  // therefore reckon with four times as much.
  constexpr size_t kBytesPerLevel = size_t{8} << 10;
#endif
  constexpr size_t kBase = size_t{1} << 20;
  // Filled from inside the lambda, possibly on another stack, and empty until then. The failure
  // path below returns before it is read.
  std::optional<Result<Module>> out;
  auto run = [&] {
    out.emplace(s_->Compile());
    // The generated bodies nest as deeply as the plan; they are let go on this stack too.
    s_->funcsCode.clear();
    s_->code.clear();
  };
  // The cap bounds the stack that a plan can ask for: 10 levels need 1 MiB plus 80 KiB, while 5000
  // or more need 1 MiB plus 40000 KiB. Without a policy only the base is needed, since the
  // compilation then returns an error at once.
  const size_t levels = s_->policy != nullptr ? std::min(PlanNesting(*s_->policy), size_t{5000}) : 0;
  const size_t need = kBase + levels * kBytesPerLevel;
  if (ostrel::StackRoomLeft() >= need) {
    run();
  } else if (!ostrel::RunWithStack(need, run)) {
    return Unexpected(Error("cannot start the compiling thread"));
  }
  return std::move(*out);
}

Compiler New() { return Compiler(); }

}  // namespace pexo::compiler::wasm
