// Compilation of plan blocks and statements into instruction lists. Every plan value is the i32
// address of a runtime value, 0 meaning undefined; a statement whose test fails leaves its innermost
// structure with br_if 0, and the plan's break indices are branch depths.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/core/stack_runner.h"
#include "pexo/compiler/wasm/builtin_table.h"
#include "pexo/compiler/wasm/compiler_internal.h"
#include "pexo/types/types.h"

namespace pexo::compiler::wasm::detail {

using ostrel::Error;
using ostrel::Errorf;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

namespace {

// The immediate is signed while addresses are unsigned. The cast keeps the 32 bits, so 0x80000000
// is emitted as -2147483648 and still names the same address.
Instr Const(uint32_t addr) { return I(Opcode::I32Const, static_cast<int32_t>(addr)); }

// A plan nests one level per scan (two structures), negation, with statement and nested block. The
// planner makes nothing near this deep, and the module's structures must stay within what hosts and
// the encoder take (10 000).
constexpr int kMaxPlanNesting = 4000;
// Stack kept free below the compilation of a block, so that a deep plan fails instead of overflowing.
constexpr size_t kStackReserve = size_t{256} << 10;

}  // namespace

// Checks that a branch leaving n structures stays inside the blocks of the function. compileNested
// raises levels for the structures it is told about, so with levels at 1 a break with index 0 (n =
// 1) passes and one with index 1 (n = 2) fails. A branch at depth levels would aim at the function
// body, which WebAssembly treats as a return and which needs the result on the stack.
Status CompilerState::mayEnd(std::string_view what, int64_t n) const {
  if (n <= levels) return {};
  if (levels == 0) {
    return Unexpected(
        Errorf("%s may end its block early, but the last block of a function must run to its return", what));
  }
  return Unexpected(Errorf("%s ends %d levels of blocks, but %d enclose it", what, n, levels));
}

// Gives the single instruction that pushes an operand: a local is read at run time, a string or
// boolean is an address known now. Reading has no side effect, so callers may copy the instruction
// and emit it twice, as the two insert-or-assign-once statements do.
Result<Instr> CompilerState::instrRead(const ir::Operand& op) {
  if (const auto* l = std::get_if<ir::Local>(&op.Value)) return I(Opcode::LocalGet, local(*l));
  if (const auto* s = std::get_if<ir::StringIndex>(&op.Value)) {
    OSTREL_ASSIGN_OR_RETURN(uint32_t addr, pexoStringAddr(s->V));
    return Const(addr);
  }
  if (const auto* b = std::get_if<ir::Bool>(&op.Value)) return Const(pexoBoolAddrs.at(b->V));
  return Unexpected(Error("unreachable"));
}

// Builds the tail of a conflict path: file, row, column and message address are pushed in that
// order for the call. The closing Unreachable matters to the callers, whose lists sit in an inner
// block: without it, control coming back from the call would run on into the very assignment or
// insert that the conflict must prevent.
Result<std::vector<Instr>> CompilerState::runtimeErrorAbort(const ir::Location& loc, int code) {
  OSTREL_ASSIGN_OR_RETURN(uint32_t file, fileAddr(loc.File));
  return std::vector<Instr>{
      Const(file),
      I(Opcode::I32Const, static_cast<int32_t>(loc.Row)),
      I(Opcode::I32Const, static_cast<int32_t>(loc.Col)),
      Const(builtinStringAddrs.at(code)),
      I(Opcode::Call, function("pexo_runtime_error")),
      I(Opcode::Unreachable),
  };
}

// Compiles a plan block that the caller will wrap in `extra` structures: 2 for a scan, 1 for a
// negation. The count must match the wrapping, because mayEnd judges branch depths by it. The
// result is held until levels is restored, so a failure does not leave the count raised. A null
// block counts as empty.
Result<std::vector<Instr>> CompilerState::compileNested(const ir::Block* b, int extra) {
  if (b == nullptr) return std::vector<Instr>{};
  levels += extra;
  auto out = compileBlock(*b);
  levels -= extra;
  return out;
}

// Compiles the statements in order and stops at the first failure. Nested blocks come back here
// through compileStmt and compileNested, so this one check bounds the whole recursion, both by
// depth and by the stack that is left.
Result<std::vector<Instr>> CompilerState::compileBlock(const ir::Block& b) {
  if (nesting >= kMaxPlanNesting || ostrel::StackRoomLeft() < kStackReserve) {
    return Unexpected(Errorf("plan nested too deeply: more than %d levels", nesting));
  }
  ++nesting;
  std::vector<Instr> out;
  Status st;
  for (const ir::StmtPtr& s : b.Stmts) {
    st = s == nullptr ? Unexpected(Error("illegal statement: <nil>")) : compileStmt(*s, out);
    // Leaves the loop instead of returning, so that nesting is lowered on the failure path too.
    if (!st) break;
  }
  --nesting;
  if (!st) return Unexpected(st.error());
  return out;
}

Status CompilerState::compileStmt(const ir::Stmt& stmt, std::vector<Instr>& out) {
  // A type test: stops unless the source holds a collection of that type; a constant never does.
  const std::string kind(ir::StmtKindName(stmt.kind()));
  // Checks the exit first, since both outcomes below emit a branch that leaves one level.
  auto typeTest = [&](const ir::Operand& src, int type) -> Status {
    OSTREL_RETURN_IF_ERROR(mayEnd(kind, 1));
    const ir::Local* l = src.AsLocal();
    if (l == nullptr) {
      // An unconditional branch makes the rest of the block dead. Later statements are still
      // compiled after it, which is valid because WebAssembly accepts instructions following a
      // branch.
      out.push_back(I(Opcode::Br, 0));
      return {};
    }
    out.push_back(I(Opcode::LocalGet, local(*l)));
    out.push_back(I(Opcode::Call, function("pexo_value_type")));
    out.push_back(I(Opcode::I32Const, type));
    out.push_back(I(Opcode::I32Ne));
    out.push_back(I(Opcode::BrIf, 0));
    return {};
  };
  // This and the three helpers below append to out at once, so the order in which a case calls
  // them is the order in which operands reach the stack.
  auto read = [&](const ir::Operand& op) -> Status {
    OSTREL_ASSIGN_OR_RETURN(Instr in, instrRead(op));
    out.push_back(std::move(in));
    return {};
  };
  auto get = [&](ir::Local l) { out.push_back(I(Opcode::LocalGet, local(l))); };
  auto set = [&](ir::Local l) { out.push_back(I(Opcode::LocalSet, local(l))); };
  auto call = [&](const char* fn) { out.push_back(I(Opcode::Call, function(fn))); };

  switch (stmt.kind()) {
    case ir::StmtKind::kArrayAppendStmt: {
      const auto& s = *stmt.As<ir::ArrayAppendStmt>();
      get(s.Array);
      OSTREL_RETURN_IF_ERROR(read(s.Value));
      // No drop follows, so the sequence counts on this function leaving nothing on the stack. The
      // same holds for the set and object inserts.
      call("pexo_array_append");
      return {};
    }
    case ir::StmtKind::kAssignIntStmt: {
      // The target is read and not set: the local keeps its address, and the runtime function
      // receives that address together with the 64-bit integer.
      const auto& s = *stmt.As<ir::AssignIntStmt>();
      get(s.Target);
      out.push_back(I(Opcode::I64Const, s.Value));
      call("pexo_value_number_set_int");
      return {};
    }
    // Assigns unless the target already holds a different value, using two nested blocks. With the
    // target at 0, br_if 0 leaves the inner block and lands on the assignment. With an equal
    // value, compare gives 0, Eqz turns it into 1, and br_if 1 leaves both blocks, skipping the
    // assignment. Otherwise control reaches the abort. These blocks hold no plan statements, so
    // levels need not count them.
    case ir::StmtKind::kAssignVarOnceStmt: {
      const auto& s = *stmt.As<ir::AssignVarOnceStmt>();
      const uint32_t target = local(s.Target);
      OSTREL_ASSIGN_OR_RETURN(Instr src, instrRead(s.Source));
      OSTREL_ASSIGN_OR_RETURN(std::vector<Instr> abort, runtimeErrorAbort(stmt.GetLocation(), kVarAssignConflict));
      std::vector<Instr> inner = {I(Opcode::LocalGet, target),
                                  I(Opcode::I32Eqz),
                                  I(Opcode::BrIf, 0),
                                  I(Opcode::LocalGet, target),
                                  src,
                                  I(Opcode::Call, function("pexo_value_compare")),
                                  I(Opcode::I32Eqz),
                                  I(Opcode::BrIf, 1)};
      inner.insert(inner.end(), abort.begin(), abort.end());
      out.push_back(
          Wrapped(Opcode::Block, {Wrapped(Opcode::Block, std::move(inner)), src, I(Opcode::LocalSet, target)}));
      return {};
    }
    case ir::StmtKind::kAssignVarStmt: {
      const auto& s = *stmt.As<ir::AssignVarStmt>();
      OSTREL_RETURN_IF_ERROR(read(s.Source));
      set(s.Target);
      return {};
    }
    case ir::StmtKind::kBlockStmt: {
      // The blocks are laid out one after another, so a failed test in one goes on with the next.
      for (const ir::BlockPtr& b : stmt.As<ir::BlockStmt>()->Blocks) {
        if (b == nullptr) continue;
        OSTREL_ASSIGN_OR_RETURN(std::vector<Instr> instrs, compileNested(b.get(), 1));
        // The block was compiled as if wrapped, so its branch depths include the wrapper. Leaving
        // the wrapper out is right only for a list without branches: otherwise a br_if 0 in it
        // would leave the enclosing structure and skip the blocks that follow.
        if (WithControlInstr(instrs)) {
          out.push_back(Wrapped(Opcode::Block, std::move(instrs)));
        } else {
          out.insert(out.end(), instrs.begin(), instrs.end());
        }
      }
      return {};
    }
    case ir::StmtKind::kBreakStmt: {
      const uint32_t index = stmt.As<ir::BreakStmt>()->Index;
      // Index 0 already leaves one level, hence the + 1. The sum is made in 64 bits, because in 32
      // bits index 4294967295 would wrap to 0 and pass the check.
      OSTREL_RETURN_IF_ERROR(mayEnd(kind + " " + std::to_string(index), int64_t{index} + 1));
      out.push_back(I(Opcode::Br, index));
      return {};
    }
    case ir::StmtKind::kCallDynamicStmt:
      return compileCallDynamicStmt(*stmt.As<ir::CallDynamicStmt>(), out);
    case ir::StmtKind::kCallStmt:
      return compileCallStmt(*stmt.As<ir::CallStmt>(), out);
    case ir::StmtKind::kDotStmt: {
      const auto& s = *stmt.As<ir::DotStmt>();
      OSTREL_RETURN_IF_ERROR(mayEnd(kind, 1));
      const ir::Local* src = s.Source.AsLocal();
      if (src == nullptr) {
        out.push_back(I(Opcode::Br, 0));
        return {};
      }
      get(*src);
      OSTREL_RETURN_IF_ERROR(read(s.Key));
      call("pexo_value_get");
      // The tee stores the result before the test, so when the member is undefined the target
      // holds 0 as the block is left.
      out.push_back(I(Opcode::LocalTee, local(s.Target)));
      out.push_back(I(Opcode::I32Eqz));
      out.push_back(I(Opcode::BrIf, 0));
      return {};
    }
    case ir::StmtKind::kEqualStmt: {
      const auto& s = *stmt.As<ir::EqualStmt>();
      OSTREL_RETURN_IF_ERROR(mayEnd(kind, 1));
      OSTREL_RETURN_IF_ERROR(read(s.A));
      OSTREL_RETURN_IF_ERROR(read(s.B));
      call("pexo_value_compare");
      // Compare gives 0 for equal values, so its result serves directly as the condition for
      // leaving. The not-equal case needs an Eqz to turn it round.
      out.push_back(I(Opcode::BrIf, 0));
      return {};
    }
    case ir::StmtKind::kIsArrayStmt:
      return typeTest(stmt.As<ir::IsArrayStmt>()->Source, kTypeArray);
    case ir::StmtKind::kIsObjectStmt:
      return typeTest(stmt.As<ir::IsObjectStmt>()->Source, kTypeObject);
    case ir::StmtKind::kIsSetStmt:
      return typeTest(stmt.As<ir::IsSetStmt>()->Source, kTypeSet);
    case ir::StmtKind::kIsDefinedStmt:
      OSTREL_RETURN_IF_ERROR(mayEnd(kind, 1));
      get(stmt.As<ir::IsDefinedStmt>()->Source);
      out.push_back(I(Opcode::I32Eqz));
      out.push_back(I(Opcode::BrIf, 0));
      return {};
    case ir::StmtKind::kIsUndefinedStmt:
      OSTREL_RETURN_IF_ERROR(mayEnd(kind, 1));
      get(stmt.As<ir::IsUndefinedStmt>()->Source);
      out.push_back(I(Opcode::I32Const, 0));
      out.push_back(I(Opcode::I32Ne));
      out.push_back(I(Opcode::BrIf, 0));
      return {};
    case ir::StmtKind::kLenStmt: {
      const auto& s = *stmt.As<ir::LenStmt>();
      OSTREL_RETURN_IF_ERROR(read(s.Source));
      call("pexo_value_length");
      // The length is a plain integer, while locals hold addresses of runtime values, so it has to
      // be turned into a number value first. Stored as it is, a length of 0 would read as
      // undefined.
      call("pexo_number_size");
      set(s.Target);
      return {};
    }
    case ir::StmtKind::kMakeArrayStmt: {
      const auto& s = *stmt.As<ir::MakeArrayStmt>();
      out.push_back(I(Opcode::I32Const, s.Capacity));
      call("pexo_array_with_cap");
      set(s.Target);
      return {};
    }
    case ir::StmtKind::kMakeNullStmt:
      call("pexo_null");
      set(stmt.As<ir::MakeNullStmt>()->Target);
      return {};
    case ir::StmtKind::kMakeNumberIntStmt: {
      const auto& s = *stmt.As<ir::MakeNumberIntStmt>();
      out.push_back(I(Opcode::I64Const, s.Value));
      call("pexo_number_int");
      set(s.Target);
      return {};
    }
    case ir::StmtKind::kMakeNumberRefStmt: {
      const auto& s = *stmt.As<ir::MakeNumberRefStmt>();
      OSTREL_ASSIGN_OR_RETURN(uint32_t addr, stringAddr(s.Index));
      out.push_back(Const(addr));
      // The runtime gets the number's text as an address and a byte count, so both must come from
      // the same string index.
      out.push_back(I(Opcode::I32Const,
                      static_cast<int32_t>(policy->Static->Strings[static_cast<size_t>(s.Index)].Value.size())));
      call("pexo_number_ref");
      set(s.Target);
      return {};
    }
    case ir::StmtKind::kMakeObjectStmt:
      call("pexo_object");
      set(stmt.As<ir::MakeObjectStmt>()->Target);
      return {};
    case ir::StmtKind::kMakeSetStmt:
      call("pexo_set");
      set(stmt.As<ir::MakeSetStmt>()->Target);
      return {};
    case ir::StmtKind::kNopStmt:
      out.push_back(I(Opcode::Nop));
      return {};
    case ir::StmtKind::kNotEqualStmt: {
      const auto& s = *stmt.As<ir::NotEqualStmt>();
      OSTREL_RETURN_IF_ERROR(mayEnd(kind, 1));
      OSTREL_RETURN_IF_ERROR(read(s.A));
      OSTREL_RETURN_IF_ERROR(read(s.B));
      call("pexo_value_compare");
      out.push_back(I(Opcode::I32Eqz));
      out.push_back(I(Opcode::BrIf, 0));
      return {};
    }
    case ir::StmtKind::kNotStmt:
      return compileNot(*stmt.As<ir::NotStmt>(), out);
    // Works like the assign-once case, with the member already under the key kept in tmp. No
    // member: tmp is 0, the inner block is left and the insert runs. An equal member: br_if 1
    // skips the insert. A different member: the abort runs.
    case ir::StmtKind::kObjectInsertOnceStmt: {
      const auto& s = *stmt.As<ir::ObjectInsertOnceStmt>();
      const uint32_t tmp = genLocal();
      const uint32_t obj = local(s.Object);
      OSTREL_ASSIGN_OR_RETURN(Instr key, instrRead(s.Key));
      OSTREL_ASSIGN_OR_RETURN(Instr val, instrRead(s.Value));
      OSTREL_ASSIGN_OR_RETURN(std::vector<Instr> abort, runtimeErrorAbort(stmt.GetLocation(), kObjectInsertConflict));
      std::vector<Instr> inner = {I(Opcode::LocalGet, obj),
                                  key,
                                  I(Opcode::Call, function("pexo_value_get")),
                                  I(Opcode::LocalTee, tmp),
                                  I(Opcode::I32Eqz),
                                  I(Opcode::BrIf, 0),
                                  I(Opcode::LocalGet, tmp),
                                  val,
                                  I(Opcode::Call, function("pexo_value_compare")),
                                  I(Opcode::I32Eqz),
                                  I(Opcode::BrIf, 1)};
      inner.insert(inner.end(), abort.begin(), abort.end());
      out.push_back(Wrapped(Opcode::Block, {Wrapped(Opcode::Block, std::move(inner)), I(Opcode::LocalGet, obj), key,
                                            val, I(Opcode::Call, function("pexo_object_insert"))}));
      return {};
    }
    case ir::StmtKind::kObjectInsertStmt: {
      const auto& s = *stmt.As<ir::ObjectInsertStmt>();
      get(s.Object);
      OSTREL_RETURN_IF_ERROR(read(s.Key));
      OSTREL_RETURN_IF_ERROR(read(s.Value));
      call("pexo_object_insert");
      return {};
    }
    case ir::StmtKind::kObjectMergeStmt: {
      const auto& s = *stmt.As<ir::ObjectMergeStmt>();
      get(s.A);
      get(s.B);
      call("pexo_value_merge");
      set(s.Target);
      return {};
    }
    case ir::StmtKind::kResetLocalStmt:
      out.push_back(I(Opcode::I32Const, 0));
      set(stmt.As<ir::ResetLocalStmt>()->Target);
      return {};
    case ir::StmtKind::kResultSetAddStmt:
      // lrs is already the index of a WebAssembly local, so unlike plan locals it is not mapped
      // through local().
      out.push_back(I(Opcode::LocalGet, lrs));
      get(stmt.As<ir::ResultSetAddStmt>()->Value);
      call("pexo_set_add");
      return {};
    case ir::StmtKind::kReturnLocalStmt:
      get(stmt.As<ir::ReturnLocalStmt>()->Source);
      // Return leaves the function from whatever depth with the address on the stack as its
      // result, so no mayEnd check is needed here.
      out.push_back(I(Opcode::Return));
      return {};
    case ir::StmtKind::kScanStmt:
      return compileScan(*stmt.As<ir::ScanStmt>(), out);
    case ir::StmtKind::kSetAddStmt: {
      const auto& s = *stmt.As<ir::SetAddStmt>();
      get(s.Set);
      OSTREL_RETURN_IF_ERROR(read(s.Value));
      call("pexo_set_add");
      return {};
    }
    case ir::StmtKind::kWithStmt:
      return compileWithStmt(*stmt.As<ir::WithStmt>(), out);
  }
  return Unexpected(Errorf("illegal statement: %s", ir::StmtKindName(stmt.kind())));
}

// Emits a block around a loop. Key 0 asks pexo_value_iter for the first key; each round passes the
// previous key, and a 0 in return ends the scan through br_if 1, which leaves both structures.
// Those branches stay within the scan's own structures, so a scan needs no mayEnd check and may
// stand in the last block of a function.
Status CompilerState::compileScan(const ir::ScanStmt& s, std::vector<Instr>& out) {
  const uint32_t key = local(s.Key);
  out.push_back(I(Opcode::I32Const, 0));
  out.push_back(I(Opcode::LocalSet, key));
  const uint32_t src = local(s.Source);
  const uint32_t val = local(s.Value);
  std::vector<Instr> loop = {
      I(Opcode::LocalGet, src), I(Opcode::LocalGet, key), I(Opcode::Call, function("pexo_value_iter")),
      I(Opcode::LocalTee, key), I(Opcode::I32Eqz),        I(Opcode::BrIf, 1),
      I(Opcode::LocalGet, src), I(Opcode::LocalGet, key), I(Opcode::Call, function("pexo_value_get")),
      I(Opcode::LocalSet, val),
  };
  // Inside the body, depth 0 is the loop, and a branch to a loop goes to its start. A failed test
  // therefore moves on to the next element instead of ending the scan, while a plan break with
  // index 1 leaves the scan.
  OSTREL_ASSIGN_OR_RETURN(std::vector<Instr> body, compileNested(s.Block.get(), 2));
  loop.insert(loop.end(), body.begin(), body.end());
  // A WebAssembly loop does not repeat by itself; without this branch it would end after one
  // element.
  loop.push_back(I(Opcode::Br, 0));
  out.push_back(Wrapped(Opcode::Block, {Wrapped(Opcode::Loop, std::move(loop))}));
  return {};
}

// Succeeds when the body fails. The flag starts at 1 and is cleared only if control reaches the
// end of the body. A test failing in the body leaves the wrapper with the flag still 1, Eqz gives
// 0 and execution goes on; a body that completes leaves 0, Eqz gives 1 and br_if 0 leaves the
// enclosing block.
Status CompilerState::compileNot(const ir::NotStmt& s, std::vector<Instr>& out) {
  OSTREL_RETURN_IF_ERROR(mayEnd(ir::StmtKindName(s.kind()), 1));
  const uint32_t flag = genLocal();
  // The flag is set at run time because the code may sit in a scan, where the local would still
  // hold the 0 of an earlier round.
  out.push_back(I(Opcode::I32Const, 1));
  out.push_back(I(Opcode::LocalSet, flag));
  OSTREL_ASSIGN_OR_RETURN(std::vector<Instr> body, compileNested(s.Block.get(), 1));
  body.push_back(I(Opcode::I32Const, 0));
  body.push_back(I(Opcode::LocalSet, flag));
  out.push_back(Wrapped(Opcode::Block, std::move(body)));
  out.push_back(I(Opcode::LocalGet, flag));
  out.push_back(I(Opcode::I32Eqz));
  out.push_back(I(Opcode::BrIf, 0));
  return {};
}

// Runs the body with a local replaced, then puts the old value back. Saving just the address is
// enough, because compileUpsert copies the objects it changes and so leaves the saved value as it
// was.
Status CompilerState::compileWithStmt(const ir::WithStmt& s, std::vector<Instr>& out) {
  OSTREL_RETURN_IF_ERROR(mayEnd(ir::StmtKindName(s.kind()), 1));
  const uint32_t saved = genLocal();
  const uint32_t target = local(s.Local);
  out.push_back(I(Opcode::Call, function("pexo_memoize_push")));
  out.push_back(I(Opcode::LocalGet, target));
  out.push_back(I(Opcode::LocalSet, saved));
  // An empty path replaces the whole value. It must be handled here, since compileUpsert needs at
  // least one path element.
  if (s.Path.empty()) {
    OSTREL_ASSIGN_OR_RETURN(Instr v, instrRead(s.Value));
    out.push_back(std::move(v));
    out.push_back(I(Opcode::LocalSet, target));
  } else {
    OSTREL_RETURN_IF_ERROR(compileUpsert(target, s.Path, s.Value, out));
  }
  const uint32_t flag = genLocal();
  out.push_back(I(Opcode::I32Const, 1));
  out.push_back(I(Opcode::LocalSet, flag));
  OSTREL_ASSIGN_OR_RETURN(std::vector<Instr> body, compileNested(s.Block.get(), 1));
  body.push_back(I(Opcode::I32Const, 0));
  body.push_back(I(Opcode::LocalSet, flag));
  // The body has its own block so that a br_if 0 in it lands on the restore and the memoize pop
  // below, which balance the steps before it.
  out.push_back(Wrapped(Opcode::Block, std::move(body)));
  out.push_back(I(Opcode::LocalGet, saved));
  out.push_back(I(Opcode::LocalSet, target));
  out.push_back(I(Opcode::Call, function("pexo_memoize_pop")));
  // The flag is tested last: branching before the restore and the pop would skip them. It is still
  // 1 if the body failed, so unlike in compileNot it is the condition for leaving without an Eqz.
  out.push_back(I(Opcode::LocalGet, flag));
  out.push_back(I(Opcode::BrIf, 0));
  return {};
}

// Leaves in `target` a shallow copy of its value (a new object when undefined) whose member at the path
// is the value; every object along the path is copied, and missing or non-object members along it
// become new objects.
Status CompilerState::compileUpsert(uint32_t target, const std::vector<int64_t>& path, const ir::Operand& value,
                                    std::vector<Instr>& out) {
  // n must be at least 1, as n - 1 is used below as an index and as a branch depth.
  const size_t n = path.size();
  // cursor is the object that the next key is looked up in or inserted into. It moves down the
  // path and ends at the object that receives the value.
  const uint32_t cursor = genLocal();
  out.push_back(I(Opcode::LocalGet, target));
  out.push_back(I(Opcode::LocalSet, cursor));
  // If target is 0, the inner block is left and a new object is made; otherwise the copy is stored
  // and br 1 skips the creation. Both ways, cursor and target end up with the same new object.
  out.push_back(Wrapped(
      Opcode::Block,
      {Wrapped(Opcode::Block, {I(Opcode::LocalGet, cursor), I(Opcode::I32Eqz), I(Opcode::BrIf, 0),
                               I(Opcode::LocalGet, cursor), I(Opcode::Call, function("pexo_value_shallow_copy")),
                               I(Opcode::LocalTee, cursor), I(Opcode::LocalSet, target), I(Opcode::Br, 1)}),
       I(Opcode::Call, function("pexo_object")), I(Opcode::LocalTee, cursor), I(Opcode::LocalSet, target)}));
  std::vector<uint32_t> keys;
  for (int64_t p : path) {
    const uint32_t k = genLocal();
    keys.push_back(k);
    OSTREL_ASSIGN_OR_RETURN(uint32_t addr, pexoStringAddr(p));
    out.push_back(Const(addr));
    out.push_back(I(Opcode::LocalSet, k));
  }
  const uint32_t child = genLocal();
  std::vector<Instr> list;
  list.reserve(21 * n + 1);
  // Walks the path except for its last key. A child that is an object is copied, and the copy is
  // inserted into the parent's copy before cursor moves to it; without that, the final insert
  // would change an object that the old value still shares. A missing or non-object child at step
  // i branches at depth i, to the code that creates objects from key i onward.
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto depth = static_cast<int64_t>(i);
    const Instr items[] = {
        I(Opcode::LocalGet, cursor),
        I(Opcode::LocalGet, keys[i]),
        I(Opcode::Call, function("pexo_value_get")),
        I(Opcode::LocalSet, child),
        I(Opcode::LocalGet, child),
        I(Opcode::I32Eqz),
        I(Opcode::BrIf, depth),
        I(Opcode::LocalGet, child),
        I(Opcode::Call, function("pexo_value_type")),
        I(Opcode::I32Const, kTypeObject),
        I(Opcode::I32Ne),
        I(Opcode::BrIf, depth),
        I(Opcode::LocalGet, child),
        I(Opcode::Call, function("pexo_value_shallow_copy")),
        I(Opcode::LocalSet, child),
        I(Opcode::LocalGet, cursor),
        I(Opcode::LocalGet, keys[i]),
        I(Opcode::LocalGet, child),
        I(Opcode::Call, function("pexo_object_insert")),
        I(Opcode::LocalGet, child),
        I(Opcode::LocalSet, cursor),
    };
    list.insert(list.end(), std::begin(items), std::end(items));
  }
  // Reached when the whole walk succeeded: n - 1 is the depth of the outermost block, so all the
  // creation code is skipped. With n = 1 this is br 0 in a single block.
  list.push_back(I(Opcode::Br, static_cast<int64_t>(n) - 1));
  const uint32_t fresh = genLocal();
  // Each round wraps the list so far in a block and appends the creation of an object at key i.
  // For three keys, a miss at step 0 leaves the innermost block, creates the object for key 0 and
  // runs on into that for key 1; a miss at step 1 leaves two blocks and creates just the one for
  // key 1; no miss takes br 2 past both.
  for (size_t i = 0; i + 1 < n; ++i) {
    std::vector<Instr> wrapped = {Wrapped(Opcode::Block, std::move(list)),
                                  I(Opcode::Call, function("pexo_object")),
                                  I(Opcode::LocalSet, fresh),
                                  I(Opcode::LocalGet, cursor),
                                  I(Opcode::LocalGet, keys[i]),
                                  I(Opcode::LocalGet, fresh),
                                  I(Opcode::Call, function("pexo_object_insert")),
                                  I(Opcode::LocalGet, fresh),
                                  I(Opcode::LocalSet, cursor)};
    list = std::move(wrapped);
  }
  out.push_back(Wrapped(Opcode::Block, std::move(list)));
  out.push_back(I(Opcode::LocalGet, cursor));
  out.push_back(I(Opcode::LocalGet, keys[n - 1]));
  OSTREL_ASSIGN_OR_RETURN(Instr v, instrRead(value));
  out.push_back(std::move(v));
  out.push_back(I(Opcode::Call, function("pexo_object_insert")));
  return {};
}

// Looks for the function in the module first and then among the external built-ins, which are
// called through a dispatcher. Unknown names and excess arguments go to recordError and report
// success with nothing emitted, so compiling carries on with the next statement.
Status CompilerState::compileCallStmt(const ir::CallStmt& s, std::vector<Instr>& out) {
  std::string name = s.Func;
  if (const std::string* native = NativeBuiltinFunction(s.Func)) name = *native;
  if (auto it = funcs.find(name); it != funcs.end()) {
    OSTREL_RETURN_IF_ERROR(mayEnd(ir::StmtKindName(s.kind()), 1));
    const FuncType* t = module.FunctionType(it->second);
    // Arguments and results are passed as i32 addresses, so a function with another signature
    // cannot be called this way. A missing type is refused as well.
    const bool values = t != nullptr && t->results == std::vector<ValType>{ValType::I32} &&
                        std::all_of(t->params.begin(), t->params.end(), [](ValType v) { return v == ValType::I32; });
    if (!values) return Unexpected(Errorf("%q is no function of values", name));
    if (t->params.size() != s.Args.size()) {
      return Unexpected(Errorf("call of %q with %d arguments: it takes %d", name, s.Args.size(), t->params.size()));
    }
    // The call is gathered apart, so an operand that fails to compile leaves no half-written call
    // in out.
    std::vector<Instr> c;
    c.reserve(4 + s.Args.size());
    for (const ir::Operand& a : s.Args) {
      OSTREL_ASSIGN_OR_RETURN(Instr in, instrRead(a));
      c.push_back(std::move(in));
    }
    c.push_back(I(Opcode::Call, it->second));
    c.push_back(I(Opcode::LocalTee, local(s.Result)));
    c.push_back(I(Opcode::I32Eqz));
    c.push_back(I(Opcode::BrIf, 0));
    out.insert(out.end(), c.begin(), c.end());
    return {};
  }
  auto ext = externalFuncs.find(name);
  if (ext == externalFuncs.end()) {
    recordError(Errorf("undefined function: %q", name));
    return {};
  }
  // This must come before the dispatcher is picked, as the argument count indexes a table with
  // entries for 0 to 4.
  if (s.Args.size() > 4) {
    recordError(Errorf("too many built-in call arguments: %q", s.Func));
    return {};
  }
  std::vector<Instr> c = {I(Opcode::I32Const, ext->second.ID), I(Opcode::I32Const, 0)};
  for (const ir::Operand& a : s.Args) {
    OSTREL_ASSIGN_OR_RETURN(Instr in, instrRead(a));
    c.push_back(std::move(in));
  }
  static constexpr const char* kDispatchers[] = {"pexo_builtin0", "pexo_builtin1", "pexo_builtin2", "pexo_builtin3",
                                                 "pexo_builtin4"};
  c.push_back(I(Opcode::Call, function(kDispatchers[s.Args.size()])));
  // A built-in without a declaration is treated as having a result. One declared without a result
  // has no way to fail its block, so it skips the mayEnd check, but the dispatcher's value still
  // has to be dropped.
  const bool hasResult = ext->second.Decl == nullptr || ext->second.Decl->Result() != nullptr;
  if (hasResult) OSTREL_RETURN_IF_ERROR(mayEnd(ir::StmtKindName(s.kind()), 1));
  if (hasResult) {
    c.push_back(I(Opcode::LocalTee, local(s.Result)));
    c.push_back(I(Opcode::I32Eqz));
    c.push_back(I(Opcode::BrIf, 0));
  } else {
    c.push_back(I(Opcode::Drop));
  }
  out.insert(out.end(), c.begin(), c.end());
  return {};
}

// Finds a function by a path computed at run time and calls it through the table. A failed lookup
// leaves one level, so the code after the innermost block still runs; an undefined result leaves
// four and skips that code.
Status CompilerState::compileCallDynamicStmt(const ir::CallDynamicStmt& s, std::vector<Instr>& out) {
  // An undefined result of the called function ends four levels.
  OSTREL_RETURN_IF_ERROR(mayEnd(ir::StmtKindName(s.kind()), 4));
  // The indirect call below is emitted with a fixed type of two i32 parameters, so another count
  // would not match it.
  if (s.Args.size() != 2) {
    return Unexpected(Errorf("dynamic call with %d arguments: the mapped functions take 2", s.Args.size()));
  }
  const uint32_t arr = genLocal();
  const uint32_t fidx = genLocal();
  std::vector<Instr> c;
  // The 13 are the fixed instructions, with three more per path element and one per argument: two
  // path elements and two arguments give 21.
  c.reserve(13 + 3 * s.Path.size() + s.Args.size());
  c.push_back(I(Opcode::I32Const, static_cast<int64_t>(s.Path.size())));
  c.push_back(I(Opcode::Call, function("pexo_array_with_cap")));
  c.push_back(I(Opcode::LocalSet, arr));
  for (const ir::Operand& p : s.Path) {
    c.push_back(I(Opcode::LocalGet, arr));
    OSTREL_ASSIGN_OR_RETURN(Instr in, instrRead(p));
    c.push_back(std::move(in));
    c.push_back(I(Opcode::Call, function("pexo_array_append")));
  }
  // The arguments go on the stack before the lookup, which takes just the array above them. They
  // then lie in place for the indirect call, which expects the table index on top. If the lookup
  // fails, the branch discards them.
  for (const ir::Local& a : s.Args) c.push_back(I(Opcode::LocalGet, local(a)));
  c.push_back(I(Opcode::LocalGet, arr));
  c.push_back(I(Opcode::Call, function("pexo_mapping_lookup")));
  c.push_back(I(Opcode::LocalTee, fidx));
  // Index 0 counts as not found, so table entry 0 cannot be called through here.
  c.push_back(I(Opcode::I32Eqz));
  c.push_back(I(Opcode::BrIf, 0));
  c.push_back(I(Opcode::LocalGet, fidx));
  Instr ci = I(Opcode::CallIndirect, emitFunctionType({ValType::I32, ValType::I32}, {ValType::I32}));
  ci.align = 0;
  c.push_back(std::move(ci));
  c.push_back(I(Opcode::LocalTee, local(s.Result)));
  c.push_back(I(Opcode::I32Eqz));
  c.push_back(I(Opcode::BrIf, 3));
  out.insert(out.end(), c.begin(), c.end());
  return {};
}

}  // namespace pexo::compiler::wasm::detail
