/*
 * Exercises the binary codec for WebAssembly modules and pins down the runtime module that the
 * compiler builds on. The codec tests decode and encode again, comparing bytes or models, feed
 * malformed and truncated input, and run a hand-built module in a host. The contract tests find
 * functions through the name section and compare signatures, globals, table, segments and call
 * graph with what is written here. Tests that need the runtime or a host skip when it is absent.
 */
#include "pexo/compiler/wasm/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "pexo/compiler/wasm/builtin_table.h"
#include "pexo/compiler/wasm/runtime_module.h"
#include "pexo/compiler/wasm/testhost.h"

namespace pexo::compiler::wasm {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would end only the helper, and the test would go on without a runtime.
#define SKIP_WITHOUT_RUNTIME()                                                                           \
  if (!RuntimeModuleAvailable()) {                                                                       \
    GTEST_SKIP() << "the build had no wasm32 tool chain (clang-14, wasm-ld, libclang-rt-14-dev-wasm32)"; \
  }

std::vector<uint8_t> RuntimeBytes() {
  auto b = RuntimeModuleBytes();
  return {b.begin(), b.end()};
}

// The bytes have to agree exactly, so a section that is moved, lost or given another length
// encoding fails here even when the module would mean the same.
TEST(WasmModule, RuntimeRoundTripsByteForByte) {
  SKIP_WITHOUT_RUNTIME();
  std::vector<uint8_t> in = RuntimeBytes();
  auto m = DecodeModule(in);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  auto out = EncodeModule(*m);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // This must be an assertion: std::mismatch below takes no end for the second range and would
  // read past a shorter output.
  ASSERT_EQ(out->size(), in.size());
  auto diff = std::mismatch(in.begin(), in.end(), out->begin());
  EXPECT_EQ(diff.first, in.end()) << "first difference at offset " << (diff.first - in.begin());
  auto again = DecodeModule(*out);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *m);
  std::string v = testhost::Validate(*out);
  if (v.empty()) GTEST_SKIP() << "wasm-validate (Debian wabt) is not installed";
  EXPECT_EQ(v, "ok");
}

// Covers the instruction trees, which the module round trip does not touch because bodies pass
// through it as bytes.
TEST(WasmModule, EveryRuntimeBodyDecodesAndReencodes) {
  SKIP_WITHOUT_RUNTIME();
  auto m = DecodeModule(RuntimeBytes());
  ASSERT_TRUE(m.has_value());
  for (size_t i = 0; i < m->code.size(); ++i) {
    auto d = DecodeCodeEntry(m->code[i]);
    ASSERT_TRUE(d.has_value()) << "body " << i << ": " << d.error().message();
    // Bodies re-encode to instructions that decode to the same tree (immediates may be written
    // shorter than the linker's padded forms).
    auto e = EncodeCodeEntry(d->locals, d->instrs);
    ASSERT_TRUE(e.has_value());
    auto d2 = DecodeCodeEntry(*e);
    ASSERT_TRUE(d2.has_value());
    // Trees are compared, not bytes: an index 1 padded as 81 80 80 80 00 may come back as the
    // single byte 01 and still means the same.
    EXPECT_EQ(d2->instrs, d->instrs) << "body " << i;
  }
}

TEST(WasmModule, MalformedInputFailsWithAMessage) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // The header is the magic and version 1. With these eight bytes in front, a tail's section id is
  // at offset 8, its size at 9 when that takes one byte, and its payload begins at 10, which is
  // how the offsets in the table come about.
  const std::vector<uint8_t> head = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  auto with = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // An offset may lie just behind the bad value. In the vector case the count 5 stands at 10, and
  // 11 is reported once it has been read. In the last case the five bytes from 10 to 14 all ask
  // for another one, but a u32 may take no more than five, so 15 is reported.
  const std::vector<Case> cases = {
      {{}, "wasm: offset 0: unexpected end"},
      {{0x00, 0x61, 0x73, 0x6e, 1, 0, 0, 0}, "wasm: not a WebAssembly module (bad magic)"},
      {{0x00, 0x61, 0x73, 0x6d, 2, 0, 0, 0}, "wasm: unsupported module version"},
      {with({0x01, 0x05, 0x01}), "wasm: offset 10: unexpected end"},                // section past the end
      {with({0x01, 0x02, 0x01, 0x61}), "wasm: offset 11: bad function type form"},  // type form
      {with({0x01, 0x01, 0x05}), "wasm: offset 11: vector length beyond the section"},
      {with({0x0e, 0x00}), "wasm: offset 8: unknown section id"},
      {with({0x03, 0x02, 0x01, 0x00}), "wasm: function and code section counts differ"},
      {with({0x03, 0x01, 0x00, 0x01, 0x01, 0x00}), "wasm: offset 11: section out of order"},
      {with({0x01, 0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), "wasm: offset 15: integer representation too long"},
  };
  for (const Case& c : cases) {
    auto m = DecodeModule(c.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST(WasmModule, EveryTruncationOfTheRuntimeFailsCleanly) {
  SKIP_WITHOUT_RUNTIME();
  std::vector<uint8_t> in = RuntimeBytes();
  // A cut between two sections leaves a shorter well-formed module as long as no code section
  // goes missing after a function section; every other cut is malformed.
  std::set<size_t> boundaries = {8};
  // Walks the section headers without the decoder under test: one id byte, a LEB128 size, then
  // that many payload bytes. Size bytes 85 01 give 5 | 1 << 7 = 133, and the next section starts
  // 133 bytes after them.
  for (size_t at = 8; at < in.size();) {
    uint32_t size = 0;
    size_t p = at + 1;
    for (int shift = 0;; shift += 7) {
      uint8_t b = in[p++];
      size |= static_cast<uint32_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    at = p + size;
    boundaries.insert(at);
  }
  ASSERT_TRUE(boundaries.count(in.size()));
  // Prefixes across the whole module, densely at the start where the small sections are.
  for (size_t n = 0; n < in.size(); n += n < 2048 ? 1 : 997) {
    auto m = DecodeModule(std::span<const uint8_t>(in.data(), n));
    // Only a successful decode is judged. A cut on a boundary may still be refused, for instance
    // between the function section and the code section.
    if (!m.has_value()) continue;
    EXPECT_TRUE(boundaries.count(n)) << "prefix of " << n << " bytes decoded";
  }
}

// A module built from nothing with the instructions compiled code uses: it validates and computes
// what its code says in a real host.
TEST(WasmModule, EncodedInstructionsRunInTheHost) {
  if (std::string why = testhost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Module m;
  m.types.push_back(FuncType{{ValType::I32}, {ValType::I32}});
  m.types.push_back(FuncType{{}, {}});
  // These are type indices: functions 0 and 1 take and return an i32, and function 2 has the empty
  // type that a start function needs. The bodies have to go into `code` in the same order.
  m.functions = {0, 0, 1};
  m.tables.push_back(TableType{ValType::FuncRef, Limits{2, 2}});
  m.memories.push_back(Limits{1, std::nullopt});
  m.globals.push_back(Global{GlobalType{ValType::I32, false}, {Instr{Opcode::I32Const, 7}}});
  m.exports.push_back(Export{"sum_to", ExternalKind::Function, 0});
  m.exports.push_back(Export{"memory", ExternalKind::Memory, 0});
  m.elements.push_back(ElementSegment{0, {Instr{Opcode::I32Const, 1}}, {1}});
  // Read as a little-endian i32 at address 16, these four bytes are 0x04030201, the constant the
  // body compares with.
  m.data.push_back(DataSegment{0, {Instr{Opcode::I32Const, 16}}, {1, 2, 3, 4}});
  m.start = 2;
  auto I = [](Opcode op, int64_t imm = 0) { return Instr{op, imm}; };
  // sum_to(n): acc := 0; loop { if n == 0 break; acc += n via the table (identity + add); n -= 1 }
  Instr loop{Opcode::Loop};
  // Local 0 is n and local 1 is acc. Depth 0 names the loop and depth 1 the block around it, so
  // BrIf 1 leaves and Br 0 repeats. The I32Const 1 before CallIndirect is the table slot, filled
  // with function 1 above, while the instruction's own immediate 0 is the type index.
  loop.body = {I(Opcode::LocalGet, 0),         I(Opcode::I32Eqz),       I(Opcode::BrIf, 1),
               I(Opcode::LocalGet, 1),         I(Opcode::LocalGet, 0),  I(Opcode::I32Const, 1),
               Instr{Opcode::CallIndirect, 0}, I(Opcode::I32Add),       I(Opcode::LocalSet, 1),
               I(Opcode::LocalGet, 0),         I(Opcode::I32Const, -1), I(Opcode::I32Add),
               I(Opcode::LocalSet, 0),         I(Opcode::Br, 0)};
  Instr block{Opcode::Block};
  block.body = {loop};
  Instr load{Opcode::I32Load};
  load.align = 2;
  load.offset = 16;
  // The LocalGet 1 after the block pushes the result, which stays at the bottom of the stack while
  // the later instructions drop whatever they push. Those exercise further encodings: INT64_MIN,
  // for one, needs ten bytes, the longest signed LEB128 of 64 bits.
  std::vector<Instr> sum = {I(Opcode::I32Const, 0),
                            I(Opcode::LocalSet, 1),
                            block,
                            I(Opcode::LocalGet, 1),
                            I(Opcode::I32Const, 0),
                            load,
                            I(Opcode::I32Const, 0x04030201),
                            I(Opcode::I32Ne),
                            I(Opcode::Drop),
                            I(Opcode::GlobalGet, 0),
                            I(Opcode::Drop),
                            I(Opcode::I64Const, INT64_MIN),
                            I(Opcode::Drop),
                            I(Opcode::Nop)};
  Instr ifi{Opcode::If};
  ifi.body = {I(Opcode::Unreachable)};
  sum.insert(sum.end(), {I(Opcode::I32Const, 0), ifi});
  auto c0 = EncodeCodeEntry({LocalGroup{1, ValType::I32}}, sum);
  auto c1 = EncodeCodeEntry({}, {I(Opcode::LocalGet, 0)});
  auto c2 = EncodeCodeEntry({}, {});
  ASSERT_TRUE(c0 && c1 && c2);
  m.code = {*c0, *c1, *c2};
  m.names = NameSection{"t", {{0, "sum_to"}, {1, "id"}, {2, "start"}}, {}};
  auto bytes = EncodeModule(m);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto back = DecodeModule(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Equality covers the place of the name section too: the defaults say after the data section
  // with no custom section before it, and the decoder has to find it there.
  EXPECT_EQ(*back, m);
  // The only call goes through the table, and indirect calls are not counted.
  EXPECT_EQ(FindCallees(sum), std::vector<uint32_t>{});
  std::string v = testhost::Validate(*bytes);
  if (!v.empty()) {
    EXPECT_EQ(v, "ok");
  }
  // 10 + 9 + ... + 1 = 55; for 0 the first BrIf leaves the block with acc still 0.
  auto out = testhost::Run(*bytes, {{"sum_to", {testhost::I32(10)}, "i32"}, {"sum_to", {testhost::I32(0)}, "i32"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), "i32:55");
  EXPECT_EQ((*out)[1].String(), "i32:0");
}

TEST(WasmModule, EncoderRejectsWhatItCannotWrite) {
  // The immediate is 64 bits wide whatever the opcode, so 1 << 40 fits the field but not an i32,
  // and cutting it down would silently change the program.
  Instr bad{Opcode::I32Const, int64_t{1} << 40};
  auto c = EncodeCodeEntry({}, {bad});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "wasm: i32 constant out of range");
  Instr elseInBlock{Opcode::Block};
  elseInBlock.elseBody = {Instr{Opcode::Nop}};
  auto e = EncodeCodeEntry({}, {elseInBlock});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "wasm: else body outside if");
}

// The shape the compiler relies on: imports, exports and their types, the named functions, the
// globals, the table, the segments and the name section.
TEST(WasmRuntimeContract, ImportsExportsAndNamedFunctions) {
  SKIP_WITHOUT_RUNTIME();
  auto m = DecodeModule(RuntimeBytes());
  ASSERT_TRUE(m.has_value());
  const auto I = ValType::I32;
  const auto J = ValType::I64;
  using Sig = FuncType;
  // Imports, in order, with their names in the name section.
  const std::vector<std::tuple<std::string, std::string, Sig>> imports = {
      {"pexo_builtin0", "pexo_builtin0", Sig{{I, I}, {I}}},
      {"pexo_builtin1", "pexo_builtin1", Sig{{I, I, I}, {I}}},
      {"pexo_builtin2", "pexo_builtin2", Sig{{I, I, I, I}, {I}}},
      {"pexo_builtin3", "pexo_builtin3", Sig{{I, I, I, I, I}, {I}}},
      {"pexo_builtin4", "pexo_builtin4", Sig{{I, I, I, I, I, I}, {I}}},
      {"pexo_abort", "pexo_abort_", Sig{{I}, {}}},
  };
  ASSERT_TRUE(m->names.has_value());
  std::map<std::string, uint32_t> byName;
  std::map<uint32_t, std::string> names;
  for (const auto& e : m->names->functions) {
    byName.emplace(e.name, e.index);
    names.emplace(e.index, e.name);
  }
  ASSERT_EQ(m->imports.size(), imports.size());
  // Function imports come first in the function index space, so while all imports are functions,
  // position i is also the function index. In the last row field and debug name differ: the field
  // pexo_abort is named pexo_abort_, and the name pexo_abort is looked up separately further down.
  for (size_t i = 0; i < imports.size(); ++i) {
    const auto& [field, name, sig] = imports[i];
    EXPECT_EQ(m->imports[i].module, "env");
    EXPECT_EQ(m->imports[i].name, field);
    EXPECT_EQ(names[static_cast<uint32_t>(i)], name);
    EXPECT_EQ(m->types[m->imports[i].funcType], sig) << field;
  }
  // Every function has a name.
  EXPECT_EQ(names.size(), m->imports.size() + m->functions.size());
  // The exports and their types.
  const std::map<std::string, Sig> exports = {
      {"pexo_eval_ctx_new", Sig{{}, {I}}},
      {"pexo_eval_ctx_set_input", Sig{{I, I}, {}}},
      {"pexo_eval_ctx_set_data", Sig{{I, I}, {}}},
      {"pexo_eval_ctx_set_entrypoint", Sig{{I, I}, {}}},
      {"pexo_eval_ctx_get_result", Sig{{I}, {I}}},
      {"pexo_eval", Sig{{I, I, I, I, I, I, I}, {I}}},
      {"pexo_malloc", Sig{{I}, {I}}},
      {"pexo_free", Sig{{I}, {}}},
      {"pexo_heap_ptr_get", Sig{{}, {I}}},
      {"pexo_heap_ptr_set", Sig{{I}, {}}},
      {"pexo_heap_blocks_stash", Sig{{}, {}}},
      {"pexo_heap_stash_clear", Sig{{}, {}}},
      {"pexo_heap_blocks_restore", Sig{{}, {}}},
      {"pexo_json_parse", Sig{{I, I}, {I}}},
      {"pexo_value_parse", Sig{{I, I}, {I}}},
      {"pexo_json_dump", Sig{{I}, {I}}},
      {"pexo_value_dump", Sig{{I}, {I}}},
      {"pexo_value_free", Sig{{I}, {}}},
      {"pexo_value_add_path", Sig{{I, I, I}, {I}}},
      {"pexo_value_remove_path", Sig{{I, I}, {I}}},
  };
  std::set<std::string> seen;
  for (const Export& e : m->exports) {
    seen.insert(e.name);
    if (e.kind != ExternalKind::Function) continue;
    auto it = exports.find(e.name);
    ASSERT_NE(it, exports.end()) << "unexpected export " << e.name;
    EXPECT_EQ(*m->FunctionType(e.index), it->second) << e.name;
    EXPECT_EQ(names[e.index], e.name);
  }
  // Twenty functions, the memory and __heap_base. As an unlisted function export fails above and
  // export names are unique, the total also shows that none of the twenty is missing.
  EXPECT_EQ(m->exports.size(), 22u);
  EXPECT_TRUE(seen.count("memory"));
  // The functions generated code calls by name, with their types.
  const std::map<std::string, Sig> named = {
      {"pexo_malloc_init", Sig{{I}, {}}},
      {"pexo_mpd_init", Sig{{}, {}}},
      {"pexo_mapping_init", Sig{{I, I}, {}}},
      {"pexo_mapping_lookup", Sig{{I}, {I}}},
      {"pexo_memoize_init", Sig{{}, {}}},
      {"pexo_memoize_get", Sig{{I}, {I}}},
      {"pexo_memoize_insert", Sig{{I, I}, {}}},
      {"pexo_memoize_push", Sig{{}, {}}},
      {"pexo_memoize_pop", Sig{{}, {}}},
      {"pexo_abort", Sig{{I}, {}}},
      {"pexo_runtime_error", Sig{{I, I, I, I}, {}}},
      {"pexo_object", Sig{{}, {I}}},
      {"pexo_set", Sig{{}, {I}}},
      {"pexo_array_with_cap", Sig{{I}, {I}}},
      {"pexo_null", Sig{{}, {I}}},
      {"pexo_string_terminated", Sig{{I}, {I}}},
      {"pexo_number_int", Sig{{J}, {I}}},
      {"pexo_number_ref", Sig{{I, I}, {I}}},
      {"pexo_number_size", Sig{{I}, {I}}},
      {"pexo_boolean", Sig{{I}, {I}}},
      {"pexo_object_insert", Sig{{I, I, I}, {}}},
      {"pexo_set_add", Sig{{I, I}, {}}},
      {"pexo_array_append", Sig{{I, I}, {}}},
      {"pexo_value_get", Sig{{I, I}, {I}}},
      {"pexo_value_iter", Sig{{I, I}, {I}}},
      {"pexo_value_length", Sig{{I}, {I}}},
      {"pexo_value_compare", Sig{{I, I}, {I}}},
      {"pexo_value_type", Sig{{I}, {I}}},
      {"pexo_value_merge", Sig{{I, I}, {I}}},
      {"pexo_value_number_set_int", Sig{{I, J}, {}}},
      {"pexo_value_shallow_copy", Sig{{I}, {I}}},
      {"eval", Sig{{I}, {I}}},
  };
  for (const auto& [name, sig] : named) {
    auto it = byName.find(name);
    ASSERT_NE(it, byName.end()) << name;
    EXPECT_EQ(*m->FunctionType(it->second), sig) << name;
  }
  // Globals: the last one is the exported heap base with a constant initialiser.
  ASSERT_FALSE(m->globals.empty());
  const Global& hb = m->globals.back();
  ASSERT_EQ(hb.init.size(), 1u);
  EXPECT_EQ(hb.init[0].op, Opcode::I32Const);
  bool heapBaseExported = false;
  for (const Export& e : m->exports) {
    if (e.name == "__heap_base") {
      // An export's index counts imported globals first, so this equality also needs that no
      // global is imported.
      heapBaseExported = e.kind == ExternalKind::Global && e.index == m->globals.size() - 1;
    }
  }
  EXPECT_TRUE(heapBaseExported);
  // Data ends below the heap base; segment offsets are constants.
  for (const DataSegment& d : m->data) {
    ASSERT_EQ(d.offset.size(), 1u);
    ASSERT_EQ(d.offset[0].op, Opcode::I32Const);
    // The size is cast so that the signed offset is not converted to unsigned. With a heap base of
    // 2048, 1000 bytes at 1024 end at 2024 and pass; 1100 would end at 2124 and fail.
    EXPECT_LE(d.offset[0].imm + static_cast<int64_t>(d.bytes.size()), hb.init[0].imm);
  }
  // One element segment fills the table from slot 1: slot 0 stays empty, so the compiler's segment
  // after it never gives a plan function index 0, which the mapping lookup answers for "none".
  ASSERT_EQ(m->elements.size(), 1u);
  const ElementSegment& elem = m->elements[0];
  ASSERT_EQ(elem.offset.size(), 1u);
  EXPECT_EQ(elem.offset[0].op, Opcode::I32Const);
  EXPECT_EQ(elem.offset[0].imm, 1);
  EXPECT_FALSE(elem.indices.empty());
  ASSERT_EQ(m->tables.size(), 1u);
  // Slot 0 plus one slot per index: 50 functions need 51 slots, and the next free one is 51. The
  // maximum equals the minimum, so anything that adds slots has to raise both.
  EXPECT_EQ(m->tables[0].limits.min, 1 + elem.indices.size());
  EXPECT_EQ(m->tables[0].limits.max, m->tables[0].limits.min);
  ASSERT_EQ(m->memories.size(), 1u);
}

// Every runtime function of the built-in table exists and takes one value per operand.
TEST(WasmRuntimeContract, BuiltinTableFunctionsExist) {
  SKIP_WITHOUT_RUNTIME();
  auto m = DecodeModule(RuntimeBytes());
  ASSERT_TRUE(m.has_value());
  std::map<std::string, uint32_t> byName;
  for (const auto& e : m->names->functions) byName.emplace(e.name, e.index);
  // The 96 built-ins map to 94 distinct functions, counted after the loop, so some share one.
  // Whoever adds a built-in has to adjust the numbers here.
  EXPECT_EQ(NativeBuiltins().size(), 96u);
  std::set<std::string> distinct;
  for (const auto& [builtin, fn] : NativeBuiltins()) {
    distinct.insert(fn);
    auto it = byName.find(fn);
    if (it == byName.end()) {
      ADD_FAILURE() << builtin << ": runtime lacks " << fn;
      continue;
    }
    const FuncType* t = m->FunctionType(it->second);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->results, std::vector<ValType>{ValType::I32}) << fn;
    for (ValType p : t->params) EXPECT_EQ(p, ValType::I32) << fn;
  }
  EXPECT_EQ(distinct.size(), 94u);
  EXPECT_EQ(PatternFunctions(), (std::vector<std::string>{"pexo_regex_is_valid", "pexo_regex_match", "pexo_regex_match",
                                                          "pexo_regex_find_all_string_submatch", "pexo_glob_match"}));
  EXPECT_EQ(NativeBuiltinFunction("sprintf"), nullptr);
  ASSERT_NE(NativeBuiltinFunction("net.cidr_overlap"), nullptr);
  EXPECT_EQ(*NativeBuiltinFunction("net.cidr_overlap"), "pexo_cidr_contains");
}

// The call-graph table lists exactly the direct calls of the module, by names of its name section.
TEST(WasmRuntimeContract, CallGraphTableMatchesTheModule) {
  SKIP_WITHOUT_RUNTIME();
  auto m = DecodeModule(RuntimeBytes());
  ASSERT_TRUE(m.has_value());
  std::map<std::string, uint32_t> byName;
  std::map<uint32_t, std::string> names;
  for (const auto& e : m->names->functions) {
    byName.emplace(e.name, e.index);
    names.emplace(e.index, e.name);
  }
  // C++ function names may hold commas and brackets, so the table writes such bytes as a backslash
  // and two hexadecimal digits: `f\28int\29` reads as `f(int)`.
  auto unescape = [](std::string_view f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == '\\' && i + 2 < f.size()) {
        out += static_cast<char>(std::stoi(std::string(f.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += f[i];
      }
    }
    return out;
  };
  std::set<std::pair<uint32_t, uint32_t>> fromTable;
  std::string_view csv = RuntimeCallGraph();
  size_t records = 0;
  while (!csv.empty()) {
    size_t nl = csv.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << "last record without a line end";
    std::string_view line = csv.substr(0, nl);
    csv.remove_prefix(nl + 1);
    size_t comma = line.find(',');
    ASSERT_NE(comma, std::string_view::npos);
    ASSERT_EQ(line.find(',', comma + 1), std::string_view::npos) << line;
    auto caller = byName.find(unescape(line.substr(0, comma)));
    auto callee = byName.find(unescape(line.substr(comma + 1)));
    ASSERT_NE(caller, byName.end()) << line;
    ASSERT_NE(callee, byName.end()) << line;
    EXPECT_TRUE(fromTable.emplace(caller->second, callee->second).second) << "repeated record " << line;
    ++records;
  }
  std::set<std::pair<uint32_t, uint32_t>> fromCode;
  // `code` holds only the defined functions: with six imports, body 0 is function 6.
  const uint32_t base = m->FunctionImportCount();
  for (uint32_t i = 0; i < m->code.size(); ++i) {
    auto callees = CodeEntryCallees(m->code[i]);
    ASSERT_TRUE(callees.has_value());
    // The set folds repeated calls within one body into one edge, which matches a table that lists
    // each pair once.
    for (uint32_t c : *callees) fromCode.emplace(base + i, c);
  }
  // Both directions matter: pruning relies on the table, so a missing edge could turn a needed
  // body into a trap, and an edge too many could keep code for nothing.
  EXPECT_EQ(fromTable, fromCode);
  // Two empty sets would be equal too, so the table must also be of some size.
  EXPECT_GT(records, 100u);
}

}  // namespace
}  // namespace pexo::compiler::wasm
