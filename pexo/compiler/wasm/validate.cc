// The typing rules of WebAssembly for the bodies the compiler generates: every operand of the right
// type on the stack, every branch to an enclosing structure, every local and callee declared. The
// compiler checks each generated body before it encodes it, so that a plan it could not translate
// faithfully ends in an error rather than in a module that hosts refuse.
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "pexo/compiler/wasm/compiler_internal.h"

namespace pexo::compiler::wasm::detail {

using ostrel::Error;
using ostrel::Errorf;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

namespace {

// One open structure. height is the operand stack's size on entry: what lies below belongs to the
// enclosing structures and may not be popped. unreachable is set once control cannot reach the
// rest of the structure.
struct Frame {
  std::vector<ValType> labels;   // what a branch to it takes
  std::vector<ValType> results;  // what its end takes
  size_t height = 0;
  bool unreachable = false;
};

// Walks one body in order with types in place of values. stack_ holds the operand types and
// frames_ the open structures, the function itself at the front and the innermost at the back. The
// first broken rule ends the walk, so a Checker serves for one body.
class Checker {
 public:
  // Keeps a reference to the module, which must outlive the checker. locals must list the
  // parameters first, as local indexes count them first.
  Checker(const Module& m, std::vector<ValType> locals) : m_(m), locals_(std::move(locals)) {}

  Status Function(const FuncType& type, const std::vector<Instr>& body) {
    // A branch to the outermost frame acts as a return, so its labels are the function's results.
    frames_.push_back({type.results, type.results, 0, false});
    OSTREL_RETURN_IF_ERROR(Seq(body));
    return End();
  }

 private:
  // A type popped from an unreachable stack matches anything.
  Status Pop(std::optional<ValType> want, std::string_view op) {
    Frame& f = frames_.back();
    if (stack_.size() == f.height) {
      // Succeeds without touching the stack, so the frame's height is never undercut.
      if (f.unreachable) return {};
      return Unexpected(Errorf("%s: operand stack empty", op));
    }
    const ValType got = stack_.back();
    stack_.pop_back();
    // No wanted type accepts whatever is on top, as drop needs.
    if (want && got != *want) return Unexpected(Errorf("%s: operand of the wrong type", op));
    return {};
  }
  // The last type is on top of the stack, so for (i32, i64) the i64 is popped first.
  Status PopAll(const std::vector<ValType>& types, std::string_view op) {
    for (auto it = types.rbegin(); it != types.rend(); ++it) OSTREL_RETURN_IF_ERROR(Pop(*it, op));
    return {};
  }
  void Push(const std::vector<ValType>& types) { stack_.insert(stack_.end(), types.begin(), types.end()); }
  // Discards what the current frame pushed but keeps the operands of the enclosing ones. The flag
  // leaves with the frame, so code after the structure is checked strictly again.
  void Unreachable() {
    stack_.resize(frames_.back().height);
    frames_.back().unreachable = true;
  }
  // Pops the results, then demands exactly the entry height. Nothing is pushed for the enclosing
  // frame, which suffices because nested structures have no results here.
  Status End() {
    OSTREL_RETURN_IF_ERROR(PopAll(frames_.back().results, "end"));
    if (stack_.size() != frames_.back().height) return Unexpected(Error("end: values left on the operand stack"));
    frames_.pop_back();
    return {};
  }
  // Depth 0 is the innermost structure: with three frames open, depth 0 is index 2 and depth 2 is
  // index 0. The pointer holds only until frames_ next changes.
  Result<const Frame*> Label(int64_t depth, std::string_view op) const {
    if (depth < 0 || static_cast<size_t>(depth) >= frames_.size()) {
      return Unexpected(Errorf("%s %d: no structure at that depth", op, depth));
    }
    return &frames_[frames_.size() - 1 - static_cast<size_t>(depth)];
  }
  Result<ValType> LocalType(int64_t idx) const {
    if (idx < 0 || static_cast<size_t>(idx) >= locals_.size()) return Unexpected(Errorf("local %d not declared", idx));
    return locals_[static_cast<size_t>(idx)];
  }

  Status Seq(const std::vector<Instr>& instrs) {
    for (const Instr& in : instrs) OSTREL_RETURN_IF_ERROR(One(in));
    return {};
  }

  // The body of a block, loop or if; the compiler gives them all the empty block type.
  Status Nested(const Instr& in, const std::vector<Instr>& body) {
    if (in.result) return Unexpected(Error("a structure with a result type"));
    // With no labels and no results, a branch to a loop's start and one to a block's end take the
    // same operands, none, so both kinds share this code.
    frames_.push_back({{}, {}, stack_.size(), false});
    OSTREL_RETURN_IF_ERROR(Seq(body));
    return End();
  }

  // Checks one instruction by popping its operands, topmost first, and pushing its results.
  Status One(const Instr& in) {
    const ValType i32 = ValType::I32;
    switch (in.op) {
      case Opcode::Unreachable:
        Unreachable();
        return {};
      case Opcode::Nop:
        return {};
      case Opcode::Block:
      case Opcode::Loop:
        if (!in.elseBody.empty()) return Unexpected(Error("an else body outside an if"));
        return Nested(in, in.body);
      case Opcode::If:
        // The condition goes before the frame opens, so it is not counted in the height the
        // branches must return to.
        OSTREL_RETURN_IF_ERROR(Pop(i32, "if"));
        OSTREL_RETURN_IF_ERROR(Nested(in, in.body));
        // The then body's end has brought the stack back to its entry height, so the else body
        // starts from the same state.
        return in.elseBody.empty() ? Status{} : Nested(in, in.elseBody);
      case Opcode::Br: {
        OSTREL_ASSIGN_OR_RETURN(const Frame* f, Label(in.imm, "br"));
        OSTREL_RETURN_IF_ERROR(PopAll(f->labels, "br"));
        Unreachable();
        return {};
      }
      case Opcode::BrIf: {
        OSTREL_RETURN_IF_ERROR(Pop(i32, "br_if"));
        OSTREL_ASSIGN_OR_RETURN(const Frame* f, Label(in.imm, "br_if"));
        const std::vector<ValType> labels = f->labels;
        OSTREL_RETURN_IF_ERROR(PopAll(labels, "br_if"));
        // When the branch is not taken, its operands stay on the stack for the next instruction.
        Push(labels);
        return {};
      }
      case Opcode::Return:
        // The front frame is the function, however deep the return is nested.
        OSTREL_RETURN_IF_ERROR(PopAll(frames_.front().results, "return"));
        Unreachable();
        return {};
      case Opcode::Call: {
        // The range test comes before the cast, which would otherwise wrap a larger number onto
        // some declared function.
        const FuncType* t =
            in.imm >= 0 && in.imm <= UINT32_MAX ? m_.FunctionType(static_cast<uint32_t>(in.imm)) : nullptr;
        if (t == nullptr) return Unexpected(Errorf("call of function %d, which is not declared", in.imm));
        OSTREL_RETURN_IF_ERROR(PopAll(t->params, "call"));
        Push(t->results);
        return {};
      }
      case Opcode::CallIndirect: {
        // For this instruction imm is the type index and align carries the table index.
        if (in.imm < 0 || static_cast<size_t>(in.imm) >= m_.types.size() || in.align >= m_.tables.size()) {
          return Unexpected(Error("call_indirect: type or table not declared"));
        }
        const FuncType& t = m_.types[static_cast<size_t>(in.imm)];
        // The index into the table lies above the call's arguments, so it is popped first.
        OSTREL_RETURN_IF_ERROR(Pop(i32, "call_indirect"));
        OSTREL_RETURN_IF_ERROR(PopAll(t.params, "call_indirect"));
        Push(t.results);
        return {};
      }
      case Opcode::Drop:
        return Pop(std::nullopt, "drop");
      case Opcode::Select: {
        // The condition and both choices, all i32; a select over another type is refused.
        OSTREL_RETURN_IF_ERROR(Pop(i32, "select"));
        OSTREL_RETURN_IF_ERROR(Pop(i32, "select"));
        OSTREL_RETURN_IF_ERROR(Pop(i32, "select"));
        Push({i32});
        return {};
      }
      case Opcode::LocalGet: {
        OSTREL_ASSIGN_OR_RETURN(ValType t, LocalType(in.imm));
        Push({t});
        return {};
      }
      case Opcode::LocalSet:
      case Opcode::LocalTee: {
        OSTREL_ASSIGN_OR_RETURN(ValType t, LocalType(in.imm));
        OSTREL_RETURN_IF_ERROR(Pop(t, "local.set"));
        // local.tee keeps the value on the stack, local.set consumes it.
        if (in.op == Opcode::LocalTee) Push({t});
        return {};
      }
      case Opcode::I32Load:
        OSTREL_RETURN_IF_ERROR(Pop(i32, "i32.load"));
        Push({i32});
        return {};
      case Opcode::I32Store:
        // The value is popped first, then the address below it.
        OSTREL_RETURN_IF_ERROR(Pop(i32, "i32.store"));
        return Pop(i32, "i32.store");
      case Opcode::I32Const:
        // Takes signed and unsigned spellings of 32 bits: -1 and 4294967295 are both accepted.
        if (in.imm < INT32_MIN || in.imm > UINT32_MAX) return Unexpected(Error("i32 constant out of range"));
        Push({i32});
        return {};
      case Opcode::I64Const:
        Push({ValType::I64});
        return {};
      case Opcode::I32Eqz:
        OSTREL_RETURN_IF_ERROR(Pop(i32, "i32.eqz"));
        Push({i32});
        return {};
      case Opcode::I32Eq:
      case Opcode::I32Ne:
      case Opcode::I32Add:
        OSTREL_RETURN_IF_ERROR(Pop(i32, "i32 operator"));
        OSTREL_RETURN_IF_ERROR(Pop(i32, "i32 operator"));
        Push({i32});
        return {};
      default:
        // An opcode without a case fails the whole body, so one newly emitted by the compiler must
        // get its rule here too.
        return Unexpected(Errorf("instruction 0x%x is not one the compiler generates", static_cast<int>(in.op)));
    }
  }

  const Module& m_;
  std::vector<ValType> locals_;
  std::vector<ValType> stack_;
  std::vector<Frame> frames_;
};

}  // namespace

// locals counts the i32 locals declared beyond the parameters: one i64 parameter and locals 2 give
// {i64, i32, i32}, with the parameter as local 0.
Status ValidateBody(const Module& m, uint32_t index, uint32_t locals, const std::vector<Instr>& body) {
  const FuncType* type = m.FunctionType(index);
  if (type == nullptr) return Unexpected(Errorf("function %d is not declared", index));
  std::vector<ValType> all = type->params;
  all.insert(all.end(), locals, ValType::I32);
  return Checker(m, std::move(all)).Function(*type, body);
}

}  // namespace pexo::compiler::wasm::detail
