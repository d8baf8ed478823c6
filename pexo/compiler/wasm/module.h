#pragma once
// The WebAssembly module model with its binary reader (`DecodeModule`) and writer (`EncodeModule`).
// Function bodies read from a module stay encoded bytes; bodies built by the compiler are instruction
// trees that `EncodeCodeEntry` turns into bytes. Custom sections other than "name" are kept verbatim
// at their place, so decoding and encoding a module gives back its bytes.
// A Module is a plain copyable value; nothing is shared between modules.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"

namespace pexo::compiler::wasm {

enum class ValType : uint8_t { I32 = 0x7f, I64 = 0x7e, F32 = 0x7d, F64 = 0x7c, FuncRef = 0x70, ExternRef = 0x6f };

enum class ExternalKind : uint8_t { Function = 0, Table = 1, Memory = 2, Global = 3 };

// Standard section ids, in the order the writer emits them.
enum class SectionId : uint8_t {
  Custom = 0,
  Type = 1,
  Import = 2,
  Function = 3,
  Table = 4,
  Memory = 5,
  Global = 6,
  Export = 7,
  Start = 8,
  Element = 9,
  Code = 10,
  Data = 11,
  DataCount = 12,
};

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

struct Limits {
  uint32_t min = 0;
  std::optional<uint32_t> max;
  bool operator==(const Limits&) const = default;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
  bool operator==(const TableType&) const = default;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
  bool operator==(const GlobalType&) const = default;
};

// The opcodes of the instruction model. The compiler emits the control, call, local, constant and
// comparison instructions; `Raw` carries any other instruction as its encoded bytes.
enum class Opcode : uint8_t {
  Unreachable = 0x00,
  Nop = 0x01,
  Block = 0x02,
  Loop = 0x03,
  If = 0x04,
  Br = 0x0c,
  BrIf = 0x0d,
  Return = 0x0f,
  Call = 0x10,
  CallIndirect = 0x11,
  Drop = 0x1a,
  Select = 0x1b,
  LocalGet = 0x20,
  LocalSet = 0x21,
  LocalTee = 0x22,
  GlobalGet = 0x23,
  GlobalSet = 0x24,
  I32Load = 0x28,
  I32Store = 0x36,
  I32Const = 0x41,
  I64Const = 0x42,
  I32Eqz = 0x45,
  I32Eq = 0x46,
  I32Ne = 0x47,
  I32Add = 0x6a,
  End = 0x0b,
  Raw = 0xff,
};

// One instruction. Structured instructions (block, loop, if) own their bodies; an if may have an else
// body. The block type is empty unless `result` is set.
struct Instr {
  Opcode op = Opcode::Nop;
  int64_t imm = 0;      // index, depth or constant
  uint32_t align = 0;   // memory instructions: alignment exponent; call_indirect: table index
  uint32_t offset = 0;  // memory instructions
  std::optional<ValType> result;
  std::vector<Instr> body;
  std::vector<Instr> elseBody;
  std::vector<uint8_t> raw;  // Opcode::Raw: the whole encoded instruction

  bool operator==(const Instr&) const = default;
};

// A constant expression (global initialiser, segment offset) as its instructions, without the end.
using ConstExpr = std::vector<Instr>;

struct Import {
  std::string module;
  std::string name;
  ExternalKind kind = ExternalKind::Function;
  uint32_t funcType = 0;  // kind Function
  TableType table;        // kind Table
  Limits memory;          // kind Memory
  GlobalType global;      // kind Global
  bool operator==(const Import&) const = default;
};

struct Global {
  GlobalType type;
  ConstExpr init;
  bool operator==(const Global&) const = default;
};

struct Export {
  std::string name;
  ExternalKind kind = ExternalKind::Function;
  uint32_t index = 0;
  bool operator==(const Export&) const = default;
};

// An active element segment of function indices (the only form the runtime and compiler use).
struct ElementSegment {
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<uint32_t> indices;
  bool operator==(const ElementSegment&) const = default;
};

struct DataSegment {
  uint32_t memory = 0;
  ConstExpr offset;
  std::vector<uint8_t> bytes;
  bool operator==(const DataSegment&) const = default;
};

// A local declaration group: `count` locals of one type.
struct LocalGroup {
  uint32_t count = 0;
  ValType type = ValType::I32;
  bool operator==(const LocalGroup&) const = default;
};

// A function body as written in the code section: local groups and the expression, encoded, without
// the size prefix.
struct CodeEntry {
  std::vector<uint8_t> bytes;
  bool operator==(const CodeEntry&) const = default;
};

struct NameEntry {
  uint32_t index = 0;
  std::string name;
  bool operator==(const NameEntry&) const = default;
};

// The "name" custom section: module name, function names; other subsections kept verbatim.
struct NameSection {
  std::optional<std::string> module;
  std::vector<NameEntry> functions;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> other;  // subsection id and payload, in order
  bool operator==(const NameSection&) const = default;
};

// A custom section other than "name", and the standard section it followed (Custom for the start).
struct CustomSection {
  std::string name;
  std::vector<uint8_t> payload;
  SectionId after = SectionId::Custom;
  bool operator==(const CustomSection&) const = default;
};

struct Module {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<uint32_t> functions;  // type index of each defined function
  std::vector<TableType> tables;
  std::vector<Limits> memories;
  std::vector<Global> globals;
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<ElementSegment> elements;
  std::vector<CodeEntry> code;
  std::vector<DataSegment> data;
  std::optional<NameSection> names;
  SectionId namesAfter = SectionId::Data;  // where the name section stands
  uint32_t namesBefore = 0;                // how many customs after the same section precede it
  std::vector<CustomSection> customs;

  // The number of imports of kind function: the index of the first defined function.
  uint32_t FunctionImportCount() const;
  // The type of a function by its index in the function index space; nullptr when out of range.
  const FuncType* FunctionType(uint32_t index) const;

  bool operator==(const Module&) const = default;
};

// Reads a module in the standard binary format. Errors name the byte offset and what was wrong.
[[nodiscard]] ostrel::Result<Module> DecodeModule(std::span<const uint8_t> bytes);

// Writes a module in the standard binary format.
[[nodiscard]] ostrel::Result<std::vector<uint8_t>> EncodeModule(const Module& m);

// Encodes a function body from its local groups and instructions.
[[nodiscard]] ostrel::Result<CodeEntry> EncodeCodeEntry(const std::vector<LocalGroup>& locals,
                                                        const std::vector<Instr>& instrs);

// A decoded function body.
struct DecodedCode {
  std::vector<LocalGroup> locals;
  std::vector<Instr> instrs;
};
// Decodes a function body into its local groups and instruction tree; instructions outside the model
// become Opcode::Raw.
[[nodiscard]] ostrel::Result<DecodedCode> DecodeCodeEntry(const CodeEntry& entry);

// The direct call targets of a function body, in order of appearance (indirect calls are not counted).
[[nodiscard]] ostrel::Result<std::vector<uint32_t>> CodeEntryCallees(const CodeEntry& entry);
// The same over an instruction tree, searching nested bodies where they stand.
std::vector<uint32_t> FindCallees(const std::vector<Instr>& instrs);

// LEB128, for callers that build encoded data of their own.
void AppendU32(std::vector<uint8_t>& out, uint32_t v);
void AppendS64(std::vector<uint8_t>& out, int64_t v);

}  // namespace pexo::compiler::wasm
