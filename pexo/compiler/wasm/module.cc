/*
 * Converts WebAssembly binary modules to and from a Module value, and function bodies to and from
 * trees of Instr. DecodeModule cuts the input into sections and gives each non-custom one its own
 * Reader, which DecodeSection uses to fill the matching part of the Module. EncodeModule goes the
 * other way, building each payload in a scratch buffer before writing its id and length. Function
 * bodies stay as bytes at the module level; DecodeCodeEntry and EncodeCodeEntry translate them
 * separately through DecodeInstrs and EncodeInstrs. Failures travel back as Result or Status
 * values, and decoding errors carry a byte offset.
 */
#include "pexo/compiler/wasm/module.h"

#include <algorithm>
#include <cstring>

namespace pexo::compiler::wasm {
namespace {

using ostrel::Error;
using ostrel::Errorf;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

constexpr uint8_t kMagic[] = {0x00, 0x61, 0x73, 0x6d};
constexpr uint8_t kVersion[] = {0x01, 0x00, 0x00, 0x00};
// Shared by DecodeInstrs and EncodeInstrs, which recurse once per nested block, so this bounds
// native stack use. The outermost sequence has depth 0; depth 10000 is accepted and 10001 is
// refused.
constexpr int kMaxNesting = 10000;

// A bounded cursor over the bytes being read; every read checks the end.
class Reader {
 public:
  // The base is the position of b's first byte within the larger input. A reader over a section
  // payload that starts at byte 50 then reports its own position 3 as offset 53. The span is not
  // owned, so the bytes must outlive the reader.
  Reader(std::span<const uint8_t> b, size_t base = 0) : b_(b), base_(base) {}

  bool done() const { return pos_ >= b_.size(); }
  size_t pos() const { return pos_; }
  size_t offset() const { return base_ + pos_; }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

  Error Fail(std::string_view what) const { return FailAt(offset(), what); }
  // For a fault in the byte just read.
  Error FailLast(std::string_view what) const { return FailAt(offset() - 1, what); }
  static Error FailAt(size_t at, std::string_view what) {
    return Errorf("wasm: offset %d: %s", static_cast<int64_t>(at), what);
  }

  Result<uint8_t> Byte() {
    if (pos_ >= b_.size()) return Unexpected(Fail("unexpected end"));
    return b_[pos_++];
  }
  Result<std::span<const uint8_t>> Bytes(size_t n) {
    // Comparing against the bytes left, rather than testing pos_ + n, cannot overflow: pos_ never
    // passes the end, so the subtraction stays non-negative.
    if (n > b_.size() - pos_) return Unexpected(Fail("unexpected end"));
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Reads an unsigned LEB128 integer: seven bits per byte, lowest group first, with the top bit
  // meaning that more follow. Bytes 0x80 0x02 give 0 | (2 << 7) = 256.
  Result<uint32_t> U32() {
    // Five bytes can carry 35 bits, so the value is gathered in 64 bits; in a 32-bit variable the
    // excess bits would be lost before the range check could see them.
    uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      OSTREL_ASSIGN_OR_RETURN(uint8_t c, Byte());
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) {
        if (v > UINT32_MAX) return Unexpected(Fail("integer too large"));
        return static_cast<uint32_t>(v);
      }
    }
    return Unexpected(Fail("integer representation too long"));
  }
  // Reads a signed LEB128 integer into 64 bits; the bits argument sets the longest encoding
  // accepted.
  Result<int64_t> S64(int bits) {
    int64_t v = 0;
    int shift = 0;
    uint8_t c = 0;
    // Rounds up to whole groups of seven: 32 bits allow (32 + 6) / 7 = 5 bytes and 64 bits allow
    // 70 / 7 = 10.
    int max = (bits + 6) / 7;
    for (int i = 0;; ++i) {
      if (i >= max) return Unexpected(Fail("integer representation too long"));
      OSTREL_ASSIGN_OR_RETURN(c, Byte());
      // The shift is done unsigned so that moving bits into the sign position is well defined.
      v |= static_cast<int64_t>(static_cast<uint64_t>(c & 0x7f) << shift);
      shift += 7;
      if ((c & 0x80) == 0) break;
    }
    // Bit 0x40 of the last byte is the sign, and it is copied into the bits above those read. The
    // single byte 0x7f gives v = 127 and shift = 7, and filling from bit 7 upwards makes -1. After
    // ten bytes shift is 70, so there is nothing left to fill and shifting by that much would be
    // undefined.
    if (shift < 64 && (c & 0x40) != 0) v |= static_cast<int64_t>(~uint64_t{0} << shift);
    return v;
  }
  // The length prefix counts bytes, not characters. The result is a copy, so it does not depend on
  // the input staying alive.
  Result<std::string> Name() {
    OSTREL_ASSIGN_OR_RETURN(uint32_t n, U32());
    OSTREL_ASSIGN_OR_RETURN(auto s, Bytes(n));
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
  Result<ValType> Type() {
    OSTREL_ASSIGN_OR_RETURN(uint8_t c, Byte());
    switch (c) {
      case 0x7f:
      case 0x7e:
      case 0x7d:
      case 0x7c:
      case 0x70:
      case 0x6f:
        return static_cast<ValType>(c);
      default:
        return Unexpected(FailLast("bad value type"));
    }
  }
  // Flag 0 means a minimum alone and flag 1 a minimum followed by a maximum. An absent maximum
  // leaves l.max unset, which is what AppendLimits later tests to choose the flag.
  Result<Limits> ReadLimits() {
    OSTREL_ASSIGN_OR_RETURN(uint8_t flag, Byte());
    if (flag > 1) return Unexpected(FailLast("bad limits flag"));
    Limits l;
    OSTREL_ASSIGN_OR_RETURN(l.min, U32());
    if (flag == 1) {
      OSTREL_ASSIGN_OR_RETURN(uint32_t mx, U32());
      l.max = mx;
    }
    return l;
  }

 private:
  std::span<const uint8_t> b_;
  // Added to pos_ for error offsets; it plays no part in the bounds checks.
  size_t base_;
  size_t pos_ = 0;
};

// Writes signed LEB128, the counterpart of Reader::S64.
void AppendS(std::vector<uint8_t>& out, int64_t v) {
  for (;;) {
    uint8_t c = v & 0x7f;
    v >>= 7;
    // Stopping needs both that the remaining bits are pure sign and that bit 0x40 of this byte
    // agrees with that sign. For 64 the first group is 0x40 and v becomes 0, but bit 0x40 would
    // read back as negative, so the output is 0xc0 0x00. For -1 the single byte 0x7f is enough.
    bool done = (v == 0 && (c & 0x40) == 0) || (v == -1 && (c & 0x40) != 0);
    out.push_back(done ? c : (c | 0x80));
    if (done) return;
  }
}

void AppendName(std::vector<uint8_t>& out, std::string_view s) {
  AppendU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void AppendLimits(std::vector<uint8_t>& out, const Limits& l) {
  out.push_back(l.max ? 1 : 0);
  AppendU32(out, l.min);
  if (l.max) AppendU32(out, *l.max);
}

// Skips the immediates of an instruction outside the model, given its opcode byte (already read).
Status SkipImmediates(Reader& r, uint8_t op) {
  if (op >= 0x28 && op <= 0x3e) {  // loads and stores
    // The empty lambda drops the value that was read and leaves the success or error that Status
    // carries; the same idiom is used throughout this function.
    OSTREL_RETURN_IF_ERROR(r.U32().transform([](uint32_t) {}));
    return r.U32().transform([](uint32_t) {});
  }
  switch (op) {
    case 0x0e: {  // br_table
      OSTREL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
      // The bound is inclusive because n labels are followed by one default label. With n = 2,
      // three integers are read. A huge count cannot run on past the input, since each read
      // consumes at least one byte or fails.
      for (uint32_t i = 0; i <= n; ++i) OSTREL_RETURN_IF_ERROR(r.U32().transform([](uint32_t) {}));
      return ostrel::OkStatus();
    }
    case 0x25:
    case 0x26:  // table.get, table.set
    case 0xd2:  // ref.func
      return r.U32().transform([](uint32_t) {});
    case 0x3f:
    case 0x40:  // memory.size, memory.grow
      return r.Byte().transform([](uint8_t) {});
    case 0x43:
      return r.Bytes(4).transform([](auto) {});
    case 0x44:
      return r.Bytes(8).transform([](auto) {});
    case 0x1c: {  // typed select
      OSTREL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
      for (uint32_t i = 0; i < n; ++i) OSTREL_RETURN_IF_ERROR(r.Type().transform([](ValType) {}));
      return ostrel::OkStatus();
    }
    case 0xd0:  // ref.null
      return r.Byte().transform([](uint8_t) {});
    case 0xfc: {
      // The 0xfc prefix is followed by a second opcode, itself a LEB128 integer, which decides
      // what immediates come next. Values 0 to 7 have none and are accepted in the default branch.
      OSTREL_ASSIGN_OR_RETURN(uint32_t sub, r.U32());
      switch (sub) {
        case 8:
          OSTREL_RETURN_IF_ERROR(r.U32().transform([](uint32_t) {}));
          return r.Byte().transform([](uint8_t) {});
        case 10:
          OSTREL_RETURN_IF_ERROR(r.Byte().transform([](uint8_t) {}));
          return r.Byte().transform([](uint8_t) {});
        case 11:
          return r.Byte().transform([](uint8_t) {});
        case 9:
        case 13:
        case 15:
        case 16:
        case 17:
          return r.U32().transform([](uint32_t) {});
        case 12:
        case 14:
          OSTREL_RETURN_IF_ERROR(r.U32().transform([](uint32_t) {}));
          return r.U32().transform([](uint32_t) {});
        default:
          if (sub <= 7) return ostrel::OkStatus();
          return Unexpected(r.Fail("unknown 0xfc instruction"));
      }
    }
    default:
      break;
  }
  // Numeric, comparison, conversion and parametric instructions without immediates.
  if ((op >= 0x45 && op <= 0xc4) || op == 0xd1) return ostrel::OkStatus();
  return Unexpected(r.FailLast(ostrel::Format("unknown instruction 0x%02x", op)));
}

// Reads instructions up to the end (or else) that closes the sequence; `closer` receives which.
Status DecodeInstrs(Reader& r, std::vector<Instr>& out, uint8_t& closer, int depth) {
  // Each block, loop or if body calls this function again with depth + 1. The closing byte is
  // consumed before returning, and input that ends without one fails in Byte, so a successful
  // return means that closer was set.
  if (depth > kMaxNesting) return Unexpected(r.Fail("instructions nested too deeply"));
  for (;;) {
    // Kept so that a raw instruction can be copied out whole, opcode included, after its
    // immediates have been skipped.
    size_t start = r.pos();
    OSTREL_ASSIGN_OR_RETURN(uint8_t op, r.Byte());
    if (op == 0x0b || op == 0x05) {
      closer = op;
      return ostrel::OkStatus();
    }
    Instr in;
    switch (op) {
      case 0x00:
      case 0x01:
      case 0x0f:
      case 0x1a:
      case 0x1b:
      case 0x45:
      case 0x46:
      case 0x47:
      case 0x6a:
        in.op = static_cast<Opcode>(op);
        break;
      case 0x02:
      case 0x03:
      case 0x04: {
        in.op = static_cast<Opcode>(op);
        OSTREL_ASSIGN_OR_RETURN(uint8_t bt, r.Byte());
        // 0x40 marks a block without a result; other values must be a value type that Type
        // accepts.
        if (bt != 0x40) {
          // The byte is already consumed, so it is checked again through a one-byte reader. Its
          // base is the byte's own offset, which makes an error from Type point at the right place
          // in the input.
          Reader tr(std::span<const uint8_t>(&bt, 1), r.offset() - 1);
          OSTREL_ASSIGN_OR_RETURN(ValType t, tr.Type());
          in.result = t;
        }
        uint8_t c = 0;
        OSTREL_RETURN_IF_ERROR(DecodeInstrs(r, in.body, c, depth + 1));
        // The inner call stops at either closer, so the caller decides whether an else is allowed:
        // only an if may have one, and its second arm must finish with end. An else arm with no
        // instructions leaves elseBody empty, and EncodeInstrs then writes no else byte.
        if (c == 0x05) {
          if (op != 0x04) return Unexpected(r.FailLast("else outside if"));
          OSTREL_RETURN_IF_ERROR(DecodeInstrs(r, in.elseBody, c, depth + 1));
          if (c != 0x0b) return Unexpected(r.FailLast("else after else"));
        }
        break;
      }
      case 0x0c:
      case 0x0d:
      case 0x10:
      case 0x20:
      case 0x21:
      case 0x22:
      case 0x23:
      case 0x24: {
        in.op = static_cast<Opcode>(op);
        OSTREL_ASSIGN_OR_RETURN(uint32_t v, r.U32());
        in.imm = v;
        break;
      }
      case 0x11: {
        in.op = Opcode::CallIndirect;
        OSTREL_ASSIGN_OR_RETURN(uint32_t t, r.U32());
        OSTREL_ASSIGN_OR_RETURN(uint32_t table, r.U32());
        // An indirect call has two indices. The type index goes in imm and the table index borrows
        // the align field; EncodeInstrs reads them back from the same places.
        in.imm = t;
        in.align = table;
        break;
      }
      case 0x28:
      case 0x36: {
        in.op = static_cast<Opcode>(op);
        OSTREL_ASSIGN_OR_RETURN(in.align, r.U32());
        OSTREL_ASSIGN_OR_RETURN(in.offset, r.U32());
        break;
      }
      case 0x41: {
        in.op = Opcode::I32Const;
        OSTREL_ASSIGN_OR_RETURN(in.imm, r.S64(32));
        break;
      }
      case 0x42: {
        in.op = Opcode::I64Const;
        OSTREL_ASSIGN_OR_RETURN(in.imm, r.S64(64));
        break;
      }
      default: {
        OSTREL_RETURN_IF_ERROR(SkipImmediates(r, op));
        in.op = Opcode::Raw;
        // The current position minus the bytes consumed since start is the opcode's address. An
        // opcode at position 10 with four immediate bytes leaves the reader at 15, so bytes 10 to
        // 14 are copied. EncodeInstrs writes them back unchanged.
        in.raw.assign(r.rest().data() - (r.pos() - start), r.rest().data());
        break;
      }
    }
    out.push_back(std::move(in));
  }
}

// Appends the instructions without the final end byte, which the caller adds. On failure, out may
// already hold part of the sequence, so callers should discard it, as EncodeModule and
// EncodeCodeEntry do by returning the error instead of their buffer.
Status EncodeInstrs(std::vector<uint8_t>& out, const std::vector<Instr>& instrs, int depth) {
  if (depth > kMaxNesting) return Unexpected(Error("wasm: instructions nested too deeply"));
  for (const Instr& in : instrs) {
    // Raw instructions carry their own opcode byte and must skip the push below, hence the
    // continue. End is refused because block ends are written from the tree structure; an extra
    // one would close the enclosing block early.
    switch (in.op) {
      case Opcode::Raw:
        if (in.raw.empty()) return Unexpected(Error("wasm: empty raw instruction"));
        out.insert(out.end(), in.raw.begin(), in.raw.end());
        continue;
      case Opcode::End:
        return Unexpected(Error("wasm: end is not an instruction of a body"));
      default:
        break;
    }
    out.push_back(static_cast<uint8_t>(in.op));
    switch (in.op) {
      case Opcode::Block:
      case Opcode::Loop:
      case Opcode::If:
        out.push_back(in.result ? static_cast<uint8_t>(*in.result) : 0x40);
        OSTREL_RETURN_IF_ERROR(EncodeInstrs(out, in.body, depth + 1));
        if (!in.elseBody.empty()) {
          if (in.op != Opcode::If) return Unexpected(Error("wasm: else body outside if"));
          out.push_back(0x05);
          OSTREL_RETURN_IF_ERROR(EncodeInstrs(out, in.elseBody, depth + 1));
        }
        out.push_back(0x0b);
        break;
      case Opcode::Br:
      case Opcode::BrIf:
      case Opcode::Call:
      case Opcode::LocalGet:
      case Opcode::LocalSet:
      case Opcode::LocalTee:
      case Opcode::GlobalGet:
      case Opcode::GlobalSet:
        // imm is wider than an index, so the range is checked before narrowing; otherwise a
        // negative or oversized value would wrap to some other valid-looking index.
        if (in.imm < 0 || in.imm > UINT32_MAX) return Unexpected(Error("wasm: index out of range"));
        AppendU32(out, static_cast<uint32_t>(in.imm));
        break;
      case Opcode::CallIndirect:
        if (in.imm < 0 || in.imm > UINT32_MAX) return Unexpected(Error("wasm: index out of range"));
        AppendU32(out, static_cast<uint32_t>(in.imm));
        AppendU32(out, in.align);
        break;
      case Opcode::I32Load:
      case Opcode::I32Store:
        AppendU32(out, in.align);
        AppendU32(out, in.offset);
        break;
      case Opcode::I32Const:
        // Both signed and unsigned spellings of a 32-bit constant are accepted. The casts below
        // fold them together: 4294967295 becomes -1 and is written as the single byte 0x7f.
        if (in.imm < INT32_MIN || in.imm > UINT32_MAX) return Unexpected(Error("wasm: i32 constant out of range"));
        AppendS(out, static_cast<int32_t>(static_cast<uint32_t>(in.imm)));
        break;
      case Opcode::I64Const:
        AppendS(out, in.imm);
        break;
      default:
        break;
    }
  }
  return ostrel::OkStatus();
}

// A constant expression is an instruction sequence closed by end. The end byte is consumed but not
// stored, and WriteConstExpr puts it back.
Result<ConstExpr> ReadConstExpr(Reader& r) {
  ConstExpr e;
  uint8_t c = 0;
  OSTREL_RETURN_IF_ERROR(DecodeInstrs(r, e, c, 0));
  if (c != 0x0b) return Unexpected(r.FailLast("else in constant expression"));
  return e;
}

Status WriteConstExpr(std::vector<uint8_t>& out, const ConstExpr& e) {
  OSTREL_RETURN_IF_ERROR(EncodeInstrs(out, e, 0));
  out.push_back(0x0b);
  return ostrel::OkStatus();
}

// Reads a count and then calls item that many times. The callback takes no reader, so it must
// capture the same one that is passed as r; the first failing item abandons the whole vector.
template <class T, class F>
Result<std::vector<T>> ReadVec(Reader& r, F&& item) {
  OSTREL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  // Each item takes at least one byte, so a count beyond the bytes left is malformed.
  if (n > r.rest().size()) return Unexpected(r.Fail("vector length beyond the section"));
  std::vector<T> out;
  // Must come after the length check, which keeps a malformed count from reserving far more items
  // than the input has bytes.
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    OSTREL_ASSIGN_OR_RETURN(T v, item());
    out.push_back(std::move(v));
  }
  return out;
}

// Reads subsections until the payload is used up. The module name (id 0) and function names (id 1)
// are parsed, and a repeated one replaces the earlier value. Other ids are kept as bytes, in
// order, for WriteNames to copy out after the two parsed kinds.
Result<NameSection> ReadNames(Reader& r) {
  NameSection ns;
  while (!r.done()) {
    OSTREL_ASSIGN_OR_RETURN(uint8_t id, r.Byte());
    OSTREL_ASSIGN_OR_RETURN(uint32_t size, r.U32());
    size_t at = r.offset();
    OSTREL_ASSIGN_OR_RETURN(auto payload, r.Bytes(size));
    Reader sr(payload, at);
    if (id == 0) {
      OSTREL_ASSIGN_OR_RETURN(std::string m, sr.Name());
      ns.module = std::move(m);
    } else if (id == 1) {
      OSTREL_ASSIGN_OR_RETURN(ns.functions, ReadVec<NameEntry>(sr, [&]() -> Result<NameEntry> {
                                NameEntry e;
                                OSTREL_ASSIGN_OR_RETURN(e.index, sr.U32());
                                OSTREL_ASSIGN_OR_RETURN(e.name, sr.Name());
                                return e;
                              }));
    } else {
      ns.other.emplace_back(id, std::vector<uint8_t>(payload.begin(), payload.end()));
      // The payload was copied without going through sr, so the leftover check below would wrongly
      // fail for it.
      continue;
    }
    if (!sr.done()) return Unexpected(sr.Fail("name subsection longer than its content"));
  }
  return ns;
}

// The length comes before the content, which is why callers finish the payload in a separate
// buffer first.
void WriteSection(std::vector<uint8_t>& out, SectionId id, const std::vector<uint8_t>& payload) {
  out.push_back(static_cast<uint8_t>(id));
  AppendU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Requires m.names to be set; WriteCustoms checks that before calling. The order written is module
// name, function names, then the other subsections. A module name that is present but empty is
// still written, while an empty function list is left out.
void WriteNames(std::vector<uint8_t>& out, const Module& m) {
  {
    std::vector<uint8_t> p;
    AppendName(p, "name");
    if (m.names->module) {
      std::vector<uint8_t> sub;
      AppendName(sub, *m.names->module);
      p.push_back(0);
      AppendU32(p, static_cast<uint32_t>(sub.size()));
      p.insert(p.end(), sub.begin(), sub.end());
    }
    if (!m.names->functions.empty()) {
      std::vector<uint8_t> sub;
      AppendU32(sub, static_cast<uint32_t>(m.names->functions.size()));
      for (const NameEntry& e : m.names->functions) {
        AppendU32(sub, e.index);
        AppendName(sub, e.name);
      }
      p.push_back(1);
      AppendU32(p, static_cast<uint32_t>(sub.size()));
      p.insert(p.end(), sub.begin(), sub.end());
    }
    for (const auto& [id, payload] : m.names->other) {
      p.push_back(id);
      AppendU32(p, static_cast<uint32_t>(payload.size()));
      p.insert(p.end(), payload.begin(), payload.end());
    }
    WriteSection(out, SectionId::Custom, p);
  }
}

// Writes the custom sections recorded as following the given section, and fits the name section
// back in among them.
void WriteCustoms(std::vector<uint8_t>& out, const Module& m, SectionId after) {
  uint32_t seen = 0;
  bool names = m.names && m.namesAfter == after;
  for (const CustomSection& c : m.customs) {
    if (c.after != after) continue;
    // seen counts the custom sections already passed at this anchor. With namesBefore = 1 and
    // sections A and B here, A is written, then the names, then B. Clearing the flag stops a
    // second copy.
    if (names && seen++ == m.namesBefore) {
      WriteNames(out, m);
      names = false;
    }
    std::vector<uint8_t> p;
    AppendName(p, c.name);
    p.insert(p.end(), c.payload.begin(), c.payload.end());
    WriteSection(out, SectionId::Custom, p);
  }
  // Covers the case where the names come after all the custom sections at this anchor, or where
  // there are none.
  if (names) WriteNames(out, m);
}

// Expects a reader limited to one section's payload. Each case must consume all of it, since
// leftover bytes are an error after the switch.
Status DecodeSection(Module& m, SectionId id, Reader& r) {
  switch (id) {
    case SectionId::Type: {
      OSTREL_ASSIGN_OR_RETURN(m.types, ReadVec<FuncType>(r, [&]() -> Result<FuncType> {
                                OSTREL_ASSIGN_OR_RETURN(uint8_t form, r.Byte());
                                if (form != 0x60) return Unexpected(r.FailLast("bad function type form"));
                                FuncType t;
                                OSTREL_ASSIGN_OR_RETURN(t.params, ReadVec<ValType>(r, [&] { return r.Type(); }));
                                OSTREL_ASSIGN_OR_RETURN(t.results, ReadVec<ValType>(r, [&] { return r.Type(); }));
                                return t;
                              }));
      break;
    }
    case SectionId::Import: {
      OSTREL_ASSIGN_OR_RETURN(m.imports, ReadVec<Import>(r, [&]() -> Result<Import> {
                                Import im;
                                OSTREL_ASSIGN_OR_RETURN(im.module, r.Name());
                                OSTREL_ASSIGN_OR_RETURN(im.name, r.Name());
                                OSTREL_ASSIGN_OR_RETURN(uint8_t kind, r.Byte());
                                switch (kind) {
                                  case 0: {
                                    OSTREL_ASSIGN_OR_RETURN(im.funcType, r.U32());
                                    break;
                                  }
                                  case 1: {
                                    OSTREL_ASSIGN_OR_RETURN(im.table.elem, r.Type());
                                    OSTREL_ASSIGN_OR_RETURN(im.table.limits, r.ReadLimits());
                                    break;
                                  }
                                  case 2: {
                                    OSTREL_ASSIGN_OR_RETURN(im.memory, r.ReadLimits());
                                    break;
                                  }
                                  case 3: {
                                    OSTREL_ASSIGN_OR_RETURN(im.global.type, r.Type());
                                    OSTREL_ASSIGN_OR_RETURN(uint8_t mut, r.Byte());
                                    if (mut > 1) return Unexpected(r.FailLast("bad mutability"));
                                    im.global.mut = mut == 1;
                                    break;
                                  }
                                  default:
                                    return Unexpected(r.FailLast("bad import kind"));
                                }
                                // The switch has already refused values above 3, so the cast
                                // yields a known kind. The kind tells later code which of the
                                // import's members was filled in.
                                im.kind = static_cast<ExternalKind>(kind);
                                return im;
                              }));
      break;
    }
    case SectionId::Function: {
      OSTREL_ASSIGN_OR_RETURN(m.functions, ReadVec<uint32_t>(r, [&] { return r.U32(); }));
      break;
    }
    case SectionId::Table: {
      OSTREL_ASSIGN_OR_RETURN(m.tables, ReadVec<TableType>(r, [&]() -> Result<TableType> {
                                TableType t;
                                OSTREL_ASSIGN_OR_RETURN(t.elem, r.Type());
                                OSTREL_ASSIGN_OR_RETURN(t.limits, r.ReadLimits());
                                return t;
                              }));
      break;
    }
    case SectionId::Memory: {
      OSTREL_ASSIGN_OR_RETURN(m.memories, ReadVec<Limits>(r, [&] { return r.ReadLimits(); }));
      break;
    }
    case SectionId::Global: {
      OSTREL_ASSIGN_OR_RETURN(m.globals, ReadVec<Global>(r, [&]() -> Result<Global> {
                                Global g;
                                OSTREL_ASSIGN_OR_RETURN(g.type.type, r.Type());
                                OSTREL_ASSIGN_OR_RETURN(uint8_t mut, r.Byte());
                                if (mut > 1) return Unexpected(r.FailLast("bad mutability"));
                                g.type.mut = mut == 1;
                                OSTREL_ASSIGN_OR_RETURN(g.init, ReadConstExpr(r));
                                return g;
                              }));
      break;
    }
    case SectionId::Export: {
      OSTREL_ASSIGN_OR_RETURN(m.exports, ReadVec<Export>(r, [&]() -> Result<Export> {
                                Export e;
                                OSTREL_ASSIGN_OR_RETURN(e.name, r.Name());
                                OSTREL_ASSIGN_OR_RETURN(uint8_t kind, r.Byte());
                                if (kind > 3) return Unexpected(r.FailLast("bad export kind"));
                                e.kind = static_cast<ExternalKind>(kind);
                                OSTREL_ASSIGN_OR_RETURN(e.index, r.U32());
                                return e;
                              }));
      break;
    }
    case SectionId::Start: {
      OSTREL_ASSIGN_OR_RETURN(uint32_t s, r.U32());
      m.start = s;
      break;
    }
    case SectionId::Element: {
      OSTREL_ASSIGN_OR_RETURN(m.elements, ReadVec<ElementSegment>(r, [&]() -> Result<ElementSegment> {
                                ElementSegment e;
                                OSTREL_ASSIGN_OR_RETURN(uint32_t flags, r.U32());
                                // Two forms are accepted. Form 0 names no table; form 2 gives a
                                // table index before the offset expression and an element kind
                                // byte after it, so flags has to be tested again once the offset
                                // is read.
                                if (flags == 2) {
                                  OSTREL_ASSIGN_OR_RETURN(e.table, r.U32());
                                } else if (flags != 0) {
                                  return Unexpected(r.Fail("unsupported element segment form"));
                                }
                                OSTREL_ASSIGN_OR_RETURN(e.offset, ReadConstExpr(r));
                                if (flags == 2) {
                                  OSTREL_ASSIGN_OR_RETURN(uint8_t kind, r.Byte());
                                  if (kind != 0) return Unexpected(r.FailLast("bad element kind"));
                                }
                                OSTREL_ASSIGN_OR_RETURN(e.indices, ReadVec<uint32_t>(r, [&] { return r.U32(); }));
                                return e;
                              }));
      break;
    }
    case SectionId::Code: {
      OSTREL_ASSIGN_OR_RETURN(m.code, ReadVec<CodeEntry>(r, [&]() -> Result<CodeEntry> {
                                OSTREL_ASSIGN_OR_RETURN(uint32_t size, r.U32());
                                OSTREL_ASSIGN_OR_RETURN(auto body, r.Bytes(size));
                                // The body is copied without parsing its instructions, so a
                                // malformed body passes here and is reported when DecodeCodeEntry
                                // reads it.
                                return CodeEntry{std::vector<uint8_t>(body.begin(), body.end())};
                              }));
      break;
    }
    case SectionId::Data: {
      OSTREL_ASSIGN_OR_RETURN(m.data, ReadVec<DataSegment>(r, [&]() -> Result<DataSegment> {
                                DataSegment d;
                                OSTREL_ASSIGN_OR_RETURN(uint32_t flags, r.U32());
                                // Form 0 leaves d.memory as constructed, while form 2 reads an
                                // explicit memory index before the offset expression.
                                if (flags == 2) {
                                  OSTREL_ASSIGN_OR_RETURN(d.memory, r.U32());
                                } else if (flags != 0) {
                                  return Unexpected(r.Fail("unsupported data segment form"));
                                }
                                OSTREL_ASSIGN_OR_RETURN(d.offset, ReadConstExpr(r));
                                OSTREL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
                                OSTREL_ASSIGN_OR_RETURN(auto b, r.Bytes(n));
                                d.bytes.assign(b.begin(), b.end());
                                return d;
                              }));
      break;
    }
    case SectionId::DataCount: {
      OSTREL_RETURN_IF_ERROR(r.U32().transform([](uint32_t) {}));
      break;
    }
    default:
      return Unexpected(r.Fail("unknown section id"));
  }
  // A payload with bytes left over means that the declared size and the content disagree.
  if (!r.done()) return Unexpected(r.Fail("section longer than its content"));
  return ostrel::OkStatus();
}

}  // namespace

// Testing after the body makes 0 produce one byte instead of none. 300 gives the low group 0x2c
// with the continuation bit, 0xac, then 0x02.
void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  do {
    uint8_t c = v & 0x7f;
    v >>= 7;
    out.push_back(v != 0 ? (c | 0x80) : c);
  } while (v != 0);
}

void AppendS64(std::vector<uint8_t>& out, int64_t v) { AppendS(out, v); }

// Function indices number the imported functions first, so this count is also the index of the
// first function defined in the module.
uint32_t Module::FunctionImportCount() const {
  uint32_t n = 0;
  for (const Import& im : imports) n += im.kind == ExternalKind::Function ? 1 : 0;
  return n;
}

// Looks up a signature by function index, returning null if either the function or its type index
// is out of range. The pointer leads into types, so changing that vector can invalidate it.
const FuncType* Module::FunctionType(uint32_t index) const {
  uint32_t seen = 0;
  uint32_t t = 0;
  bool found = false;
  for (const Import& im : imports) {
    if (im.kind != ExternalKind::Function) continue;
    if (seen++ == index) {
      t = im.funcType;
      found = true;
      break;
    }
  }
  if (!found) {
    // When no import matched, seen holds the total of function imports. With two of them, index 3
    // becomes local 1, the second entry of functions.
    uint32_t local = index - seen;
    if (index < seen || local >= functions.size()) return nullptr;
    t = functions[local];
  }
  return t < types.size() ? &types[t] : nullptr;
}

Result<Module> DecodeModule(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  OSTREL_ASSIGN_OR_RETURN(auto magic, r.Bytes(4));
  if (std::memcmp(magic.data(), kMagic, 4) != 0) return Unexpected(Error("wasm: not a WebAssembly module (bad magic)"));
  OSTREL_ASSIGN_OR_RETURN(auto version, r.Bytes(4));
  if (std::memcmp(version.data(), kVersion, 4) != 0) return Unexpected(Error("wasm: unsupported module version"));
  Module m;
  // Custom doubles as the marker for no ordinary section seen yet. Custom sections leave last
  // alone, so each one records the ordinary section it follows.
  SectionId last = SectionId::Custom;
  uint32_t functionCount = 0;
  bool sawFunction = false;
  while (!r.done()) {
    size_t start = r.offset();
    OSTREL_ASSIGN_OR_RETURN(uint8_t idb, r.Byte());
    OSTREL_ASSIGN_OR_RETURN(uint32_t size, r.U32());
    size_t at = r.offset();
    OSTREL_ASSIGN_OR_RETURN(auto payload, r.Bytes(size));
    // Limiting the reader to the payload keeps a damaged section from reading into the next one,
    // while the base keeps offsets relative to the whole module.
    Reader sr(payload, at);
    if (idb == 0) {
      OSTREL_ASSIGN_OR_RETURN(std::string name, sr.Name());
      // Only the first section called "name" is parsed. Later ones are kept as plain custom
      // sections, so their bytes are retained.
      if (name == "name" && !m.names) {
        OSTREL_ASSIGN_OR_RETURN(NameSection ns, ReadNames(sr));
        m.names = std::move(ns);
        m.namesAfter = last;
        // Counts the custom sections already stored at the same anchor, giving WriteCustoms the
        // position at which to put the names back.
        m.namesBefore = static_cast<uint32_t>(
            std::count_if(m.customs.begin(), m.customs.end(), [&](const CustomSection& c) { return c.after == last; }));
      } else {
        m.customs.push_back(CustomSection{name, std::vector<uint8_t>(sr.rest().begin(), sr.rest().end()), last});
      }
      continue;
    }
    if (idb > static_cast<uint8_t>(SectionId::DataCount))
      return Unexpected(Reader::FailAt(start, "unknown section id"));
    SectionId id = static_cast<SectionId>(idb);
    // DataCount stands between Element and Code; every other section follows the numeric order.
    auto rank = [](SectionId s) { return s == SectionId::DataCount ? 9.5 : static_cast<double>(s); };
    // Using <= refuses a repeated section as well as a misplaced one, so DecodeSection never
    // overwrites what an earlier section stored.
    if (last != SectionId::Custom && rank(id) <= rank(last))
      return Unexpected(Reader::FailAt(start, "section out of order"));
    OSTREL_RETURN_IF_ERROR(DecodeSection(m, id, sr));
    if (id == SectionId::Function) {
      sawFunction = true;
      functionCount = static_cast<uint32_t>(m.functions.size());
    }
    last = id;
  }
  // Signatures and bodies come from separate sections and are matched by position, so the counts
  // must agree. A code section with entries but no function section fails here too.
  if (m.code.size() != (sawFunction ? functionCount : 0)) {
    return Unexpected(Error("wasm: function and code section counts differ"));
  }
  return m;
}

Result<std::vector<uint8_t>> EncodeModule(const Module& m) {
  if (m.code.size() != m.functions.size()) return Unexpected(Error("wasm: function and code section counts differ"));
  std::vector<uint8_t> out;
  out.reserve(1024);
  for (uint8_t b : kMagic) out.push_back(b);
  for (uint8_t b : kVersion) out.push_back(b);
  // Custom sections that came before any ordinary section are anchored to Custom, so they go
  // straight after the header.
  WriteCustoms(out, m, SectionId::Custom);
  std::vector<uint8_t> p;
  // All ordinary sections share the buffer p, which is cleared after each use. Call this even for
  // an absent section: the custom sections anchored to it are written here and would otherwise be
  // lost. The calls below must keep the order that DecodeModule enforces.
  auto section = [&](SectionId id, bool present) {
    if (present) WriteSection(out, id, p);
    p.clear();
    WriteCustoms(out, m, id);
  };

  if (!m.types.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.types.size()));
    for (const FuncType& t : m.types) {
      p.push_back(0x60);
      AppendU32(p, static_cast<uint32_t>(t.params.size()));
      for (ValType v : t.params) p.push_back(static_cast<uint8_t>(v));
      AppendU32(p, static_cast<uint32_t>(t.results.size()));
      for (ValType v : t.results) p.push_back(static_cast<uint8_t>(v));
    }
  }
  section(SectionId::Type, !m.types.empty());

  if (!m.imports.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.imports.size()));
    for (const Import& im : m.imports) {
      AppendName(p, im.module);
      AppendName(p, im.name);
      p.push_back(static_cast<uint8_t>(im.kind));
      switch (im.kind) {
        case ExternalKind::Function:
          AppendU32(p, im.funcType);
          break;
        case ExternalKind::Table:
          p.push_back(static_cast<uint8_t>(im.table.elem));
          AppendLimits(p, im.table.limits);
          break;
        case ExternalKind::Memory:
          AppendLimits(p, im.memory);
          break;
        case ExternalKind::Global:
          p.push_back(static_cast<uint8_t>(im.global.type));
          p.push_back(im.global.mut ? 1 : 0);
          break;
      }
    }
  }
  section(SectionId::Import, !m.imports.empty());

  if (!m.functions.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.functions.size()));
    for (uint32_t t : m.functions) AppendU32(p, t);
  }
  section(SectionId::Function, !m.functions.empty());

  if (!m.tables.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.tables.size()));
    for (const TableType& t : m.tables) {
      p.push_back(static_cast<uint8_t>(t.elem));
      AppendLimits(p, t.limits);
    }
  }
  section(SectionId::Table, !m.tables.empty());

  if (!m.memories.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.memories.size()));
    for (const Limits& l : m.memories) AppendLimits(p, l);
  }
  section(SectionId::Memory, !m.memories.empty());

  if (!m.globals.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.globals.size()));
    for (const Global& g : m.globals) {
      p.push_back(static_cast<uint8_t>(g.type.type));
      p.push_back(g.type.mut ? 1 : 0);
      OSTREL_RETURN_IF_ERROR(WriteConstExpr(p, g.init));
    }
  }
  section(SectionId::Global, !m.globals.empty());

  if (!m.exports.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.exports.size()));
    for (const Export& e : m.exports) {
      AppendName(p, e.name);
      p.push_back(static_cast<uint8_t>(e.kind));
      AppendU32(p, e.index);
    }
  }
  section(SectionId::Export, !m.exports.empty());

  // Unlike the vector sections, this payload is a bare function index with no count in front.
  if (m.start) AppendU32(p, *m.start);
  section(SectionId::Start, m.start.has_value());

  if (!m.elements.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.elements.size()));
    for (const ElementSegment& e : m.elements) {
      // Table 0 uses the short form, so a segment read in form 2 with table 0 is written back as
      // form 0. Other tables need the index before the offset and the kind byte 0 after it,
      // matching what DecodeSection reads.
      if (e.table == 0) {
        AppendU32(p, 0);
        OSTREL_RETURN_IF_ERROR(WriteConstExpr(p, e.offset));
      } else {
        AppendU32(p, 2);
        AppendU32(p, e.table);
        OSTREL_RETURN_IF_ERROR(WriteConstExpr(p, e.offset));
        p.push_back(0);
      }
      AppendU32(p, static_cast<uint32_t>(e.indices.size()));
      for (uint32_t i : e.indices) AppendU32(p, i);
    }
  }
  section(SectionId::Element, !m.elements.empty());

  if (!m.code.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.code.size()));
    for (const CodeEntry& c : m.code) {
      // CodeEntry holds the body without its size, so the size is added here.
      AppendU32(p, static_cast<uint32_t>(c.bytes.size()));
      p.insert(p.end(), c.bytes.begin(), c.bytes.end());
    }
  }
  section(SectionId::Code, !m.code.empty());

  if (!m.data.empty()) {
    AppendU32(p, static_cast<uint32_t>(m.data.size()));
    for (const DataSegment& d : m.data) {
      if (d.memory == 0) {
        AppendU32(p, 0);
      } else {
        AppendU32(p, 2);
        AppendU32(p, d.memory);
      }
      OSTREL_RETURN_IF_ERROR(WriteConstExpr(p, d.offset));
      AppendU32(p, static_cast<uint32_t>(d.bytes.size()));
      p.insert(p.end(), d.bytes.begin(), d.bytes.end());
    }
  }
  section(SectionId::Data, !m.data.empty());
  return out;
}

// Produces the local groups, the instructions and the closing end byte. One group of count 2 and
// type 0x7f with a single LocalGet of index 0 becomes 01 02 7f 20 00 0b.
Result<CodeEntry> EncodeCodeEntry(const std::vector<LocalGroup>& locals, const std::vector<Instr>& instrs) {
  CodeEntry c;
  AppendU32(c.bytes, static_cast<uint32_t>(locals.size()));
  for (const LocalGroup& g : locals) {
    AppendU32(c.bytes, g.count);
    c.bytes.push_back(static_cast<uint8_t>(g.type));
  }
  OSTREL_RETURN_IF_ERROR(EncodeInstrs(c.bytes, instrs, 0));
  c.bytes.push_back(0x0b);
  return c;
}

Result<DecodedCode> DecodeCodeEntry(const CodeEntry& entry) {
  // With no base given, error offsets count from the start of this body rather than from the start
  // of the module.
  Reader r(entry.bytes);
  DecodedCode d;
  OSTREL_ASSIGN_OR_RETURN(d.locals, ReadVec<LocalGroup>(r, [&]() -> Result<LocalGroup> {
                            LocalGroup g;
                            OSTREL_ASSIGN_OR_RETURN(g.count, r.U32());
                            OSTREL_ASSIGN_OR_RETURN(g.type, r.Type());
                            return g;
                          }));
  uint8_t c = 0;
  OSTREL_RETURN_IF_ERROR(DecodeInstrs(r, d.instrs, c, 0));
  if (c != 0x0b) return Unexpected(r.FailLast("else outside if"));
  // The end that closes the outermost sequence must be the last byte; anything after it would
  // otherwise be dropped silently.
  if (!r.done()) return Unexpected(r.Fail("bytes after the end of the body"));
  return d;
}

// Lists the targets of direct calls in the order they appear, repeats included. Indirect calls are
// left out because their target is not known from the instruction.
std::vector<uint32_t> FindCallees(const std::vector<Instr>& instrs) {
  std::vector<uint32_t> out;
  // An explicit stack keeps deeply nested bodies off the native stack.
  std::vector<std::pair<const std::vector<Instr>*, size_t>> stack{{&instrs, 0}};
  while (!stack.empty()) {
    auto& [list, i] = stack.back();
    if (i >= list->size()) {
      stack.pop_back();
      continue;
    }
    // Advance the index before the pushes below: emplace_back may reallocate the stack and leave
    // list and i dangling. The instruction reference stays valid because it points into the
    // instruction tree, not the stack.
    const Instr& in = (*list)[i++];
    if (in.op == Opcode::Call) out.push_back(static_cast<uint32_t>(in.imm));
    // The else arm is pushed first so that the main body ends up on top and is walked first,
    // keeping calls in source order.
    if (!in.elseBody.empty()) stack.emplace_back(&in.elseBody, 0);
    if (!in.body.empty()) stack.emplace_back(&in.body, 0);
  }
  return out;
}

Result<std::vector<uint32_t>> CodeEntryCallees(const CodeEntry& entry) {
  OSTREL_ASSIGN_OR_RETURN(DecodedCode d, DecodeCodeEntry(entry));
  return FindCallees(d.instrs);
}

}  // namespace pexo::compiler::wasm
