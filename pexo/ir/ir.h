#pragma once
// The intermediate plan: the small imperative program that the planner makes of compiled policies and a
// query, and that the WebAssembly compiler turns into a module. A Policy holds the constant tables, one
// Plan per entry point and the functions the plans call; each Plan and Func is a list of blocks of
// statements over numbered locals. Operands are locals or constants (booleans and string-table indices).
//
// The plan is a tree: every node is owned by the one node that lists it. It is built by one producer
// (the planner or the JSON reader) and then only read, so a finished plan may be read from any number
// of threads. The statement and operand registries are fixed tables.
//
//   for (const auto& f : *policy.Funcs)
//     for (const auto& b : f->Blocks)
//       for (const auto& s : b->Stmts)
//         if (const auto* call = s->As<ir::CallStmt>()) Emit(call->Func, call->Args, call->Result);
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pexo/ast/location/location.h"

namespace pexo::types {
class Function;
}  // namespace pexo::types

namespace pexo::ir {

// Where a statement came from. File indexes the policy's file table; EndRow and EndCol are the row of
// the last character of the source text and the column just after it. Text and the file name stay in
// memory only: neither serialized form carries them. Text shares the source it views (a location
// costs no copy of its text). Copyable value.
struct Location {
  int64_t File = 0;
  int64_t Col = 0;
  int64_t Row = 0;
  int64_t EndCol = 0;
  int64_t EndRow = 0;
  ast::LocationText Text;
  ast::LocationText file;  // the name behind File (shared by the statements of one source)

  // Replaces the whole location and computes its end from row, col and text: an empty text ends where
  // it starts; otherwise the end row counts the line feeds of the text, and the end column is col plus
  // the text's characters (no line feed) or 1 plus the characters after the last line feed. Characters
  // are UTF-8 code points; a byte that starts none counts as one.
  void SetLocation(int64_t index, int64_t row, int64_t col, ast::LocationText file_name, ast::LocationText text);
  // (EndRow, EndCol).
  std::pair<int64_t, int64_t> End() const { return {EndRow, EndCol}; }
};

// The three kinds of operand value. Copyable values.
struct Local {
  int64_t V = 0;
  constexpr Local() = default;
  constexpr explicit Local(int64_t v) : V(v) {}
  friend constexpr auto operator<=>(const Local&, const Local&) = default;
  std::string String() const;  // "Local<%d>"
  static constexpr std::string_view typeHint() { return "local"; }
};
struct Bool {
  bool V = false;
  constexpr Bool() = default;
  constexpr explicit Bool(bool v) : V(v) {}
  friend constexpr auto operator<=>(const Bool&, const Bool&) = default;
  std::string String() const;  // "Bool<true>"
  static constexpr std::string_view typeHint() { return "bool"; }
};
struct StringIndex {
  int64_t V = 0;
  constexpr StringIndex() = default;
  constexpr explicit StringIndex(int64_t v) : V(v) {}
  friend constexpr auto operator<=>(const StringIndex&, const StringIndex&) = default;
  std::string String() const;  // "String<%d>"
  static constexpr std::string_view typeHint() { return "string_index"; }
};
using Val = std::variant<Local, Bool, StringIndex>;

std::string String(const Val& v);
std::string_view typeHint(const Val& v);

// A local or a constant. Converts from each kind of value, so `Operand(Local(3))` and `Local(3)` serve
// alike where an operand is expected.
struct Operand {
  Val Value;
  Operand() = default;
  Operand(Local l) : Value(l) {}        // NOLINT: every operand value is an operand
  Operand(Bool b) : Value(b) {}         // NOLINT
  Operand(StringIndex s) : Value(s) {}  // NOLINT
  friend bool operator==(const Operand&, const Operand&) = default;

  // The local, or nullptr when the operand is a constant.
  const ir::Local* AsLocal() const { return std::get_if<ir::Local>(&Value); }
};

// The statement kinds, in the order of the statement registry. Never reorder: the order is that of
// the registry, and the wasm compiler and the JSON form name kinds by the names of StmtKindName.
enum class StmtKind : uint8_t {
  kReturnLocalStmt,
  kCallStmt,
  kCallDynamicStmt,
  kBlockStmt,
  kBreakStmt,
  kDotStmt,
  kLenStmt,
  kScanStmt,
  kNotStmt,
  kAssignIntStmt,
  kAssignVarStmt,
  kAssignVarOnceStmt,
  kResetLocalStmt,
  kMakeNullStmt,
  kMakeNumberIntStmt,
  kMakeNumberRefStmt,
  kMakeArrayStmt,
  kMakeObjectStmt,
  kMakeSetStmt,
  kEqualStmt,
  kNotEqualStmt,
  kIsArrayStmt,
  kIsObjectStmt,
  kIsDefinedStmt,
  kIsSetStmt,
  kIsUndefinedStmt,
  kArrayAppendStmt,
  kObjectInsertStmt,
  kObjectInsertOnceStmt,
  kObjectMergeStmt,
  kSetAddStmt,
  kWithStmt,
  kNopStmt,
  kResultSetAddStmt,
};
inline constexpr int kStmtKinds = 34;

// The kind's type name, "ReturnLocalStmt" to "ResultSetAddStmt".
std::string_view StmtKindName(StmtKind k);

struct Block;
using BlockPtr = std::unique_ptr<Block>;

// A statement: one of the 34 kinds below, each with its own fields and one location.
class Stmt {
 public:
  virtual ~Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  StmtKind kind() const { return kind_; }
  // The statement's own location; changes through it change the statement.
  const Location& GetLocation() const { return location_; }
  Location& GetLocation() { return location_; }
  void SetLocation(int64_t index, int64_t row, int64_t col, ast::LocationText file, ast::LocationText text) {
    location_.SetLocation(index, row, col, std::move(file), std::move(text));
  }

  // The statement as kind T, or nullptr.
  template <class T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
  template <class T>
  T* As() {
    return kind_ == T::kKind ? static_cast<T*>(this) : nullptr;
  }

 protected:
  explicit Stmt(StmtKind kind) : kind_(kind) {}

 private:
  const StmtKind kind_;
  Location location_;
};
using StmtPtr = std::unique_ptr<Stmt>;

template <StmtKind K>
class StmtOf : public Stmt {
 public:
  static constexpr StmtKind kKind = K;

 protected:
  StmtOf() : Stmt(K) {}
};

// Each kind lists its fields, in declaration order, through Fields(self, visit): visit(name, field) per
// field. The JSON form, the dump and the walker all read the fields through it.

// Returns from the current function with the value of Source.
struct ReturnLocalStmt final : StmtOf<StmtKind::kReturnLocalStmt> {
  ir::Local Source;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
  }
};

// Result := what Func names (a plan function or a built-in) applied to Args; stops on undefined.
struct CallStmt final : StmtOf<StmtKind::kCallStmt> {
  std::string Func;
  std::vector<Operand> Args;
  ir::Local Result;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Func", s.Func);
    f("Args", s.Args);
    f("Result", s.Result);
  }
};

// Calls the function the mapping holds under Path with Args; stops (break 0) when there is none, ends
// four levels (break 3) when its result is undefined.
struct CallDynamicStmt final : StmtOf<StmtKind::kCallDynamicStmt> {
  std::vector<ir::Local> Args;
  ir::Local Result;
  std::vector<Operand> Path;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Args", s.Args);
    f("Result", s.Result);
    f("Path", s.Path);
  }
};

// Runs the blocks one after another.
struct BlockStmt final : StmtOf<StmtKind::kBlockStmt> {
  std::vector<BlockPtr> Blocks;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Blocks", s.Blocks);
  }
  std::string String() const;  // "BlockStmt (%d blocks) &{...}"
};

// Ends the innermost Index + 1 enclosing levels.
struct BreakStmt final : StmtOf<StmtKind::kBreakStmt> {
  uint32_t Index = 0;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Index", s.Index);
  }
};

// Target := Source[Key]; stops when there is no such element.
struct DotStmt final : StmtOf<StmtKind::kDotStmt> {
  Operand Source;
  Operand Key;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
    f("Key", s.Key);
    f("Target", s.Target);
  }
};

// Target := the length of Source.
struct LenStmt final : StmtOf<StmtKind::kLenStmt> {
  Operand Source;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
    f("Target", s.Target);
  }
};

// Runs Block once per element of Source, with Key and Value set to the element's key and value.
struct ScanStmt final : StmtOf<StmtKind::kScanStmt> {
  ir::Local Source;
  ir::Local Key;
  ir::Local Value;
  BlockPtr Block;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
    f("Key", s.Key);
    f("Value", s.Value);
    f("Block", s.Block);
  }
};

// Runs Block; stops when it ran to its end, goes on when it was ended early.
struct NotStmt final : StmtOf<StmtKind::kNotStmt> {
  BlockPtr Block;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Block", s.Block);
  }
};

// Sets the number Target holds to Value, in place.
struct AssignIntStmt final : StmtOf<StmtKind::kAssignIntStmt> {
  int64_t Value = 0;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Value", s.Value);
    f("Target", s.Target);
  }
};

// Target := Source.
struct AssignVarStmt final : StmtOf<StmtKind::kAssignVarStmt> {
  Operand Source;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
    f("Target", s.Target);
  }
};

// Target := Source when undefined; an equal value does nothing; another one aborts the evaluation
// with "var assignment conflict".
struct AssignVarOnceStmt final : StmtOf<StmtKind::kAssignVarOnceStmt> {
  Operand Source;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
    f("Target", s.Target);
  }
};

// Makes Target undefined.
struct ResetLocalStmt final : StmtOf<StmtKind::kResetLocalStmt> {
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Target", s.Target);
  }
};

struct MakeNullStmt final : StmtOf<StmtKind::kMakeNullStmt> {
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Target", s.Target);
  }
};

struct MakeNumberIntStmt final : StmtOf<StmtKind::kMakeNumberIntStmt> {
  int64_t Value = 0;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Value", s.Value);
    f("Target", s.Target);
  }
};

// Target := the number whose text is string constant Index.
struct MakeNumberRefStmt final : StmtOf<StmtKind::kMakeNumberRefStmt> {
  int64_t Index = 0;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Index", s.Index);
    f("Target", s.Target);
  }
};

struct MakeArrayStmt final : StmtOf<StmtKind::kMakeArrayStmt> {
  int32_t Capacity = 0;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Capacity", s.Capacity);
    f("Target", s.Target);
  }
};

struct MakeObjectStmt final : StmtOf<StmtKind::kMakeObjectStmt> {
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Target", s.Target);
  }
};

struct MakeSetStmt final : StmtOf<StmtKind::kMakeSetStmt> {
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Target", s.Target);
  }
};

// Stops unless A and B are equal.
struct EqualStmt final : StmtOf<StmtKind::kEqualStmt> {
  Operand A;
  Operand B;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("A", s.A);
    f("B", s.B);
  }
};

// Stops when A and B are equal.
struct NotEqualStmt final : StmtOf<StmtKind::kNotEqualStmt> {
  Operand A;
  Operand B;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("A", s.A);
    f("B", s.B);
  }
};

// The type tests stop unless Source holds that kind of collection (a constant never does).
struct IsArrayStmt final : StmtOf<StmtKind::kIsArrayStmt> {
  Operand Source;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
  }
};

struct IsObjectStmt final : StmtOf<StmtKind::kIsObjectStmt> {
  Operand Source;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
  }
};

// Stops when Source is undefined.
struct IsDefinedStmt final : StmtOf<StmtKind::kIsDefinedStmt> {
  ir::Local Source;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
  }
};

struct IsSetStmt final : StmtOf<StmtKind::kIsSetStmt> {
  Operand Source;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
  }
};

// Stops when Source is defined.
struct IsUndefinedStmt final : StmtOf<StmtKind::kIsUndefinedStmt> {
  ir::Local Source;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Source", s.Source);
  }
};

struct ArrayAppendStmt final : StmtOf<StmtKind::kArrayAppendStmt> {
  Operand Value;
  ir::Local Array;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Value", s.Value);
    f("Array", s.Array);
  }
};

// Inserts Key: Value into Object, replacing an existing entry.
struct ObjectInsertStmt final : StmtOf<StmtKind::kObjectInsertStmt> {
  Operand Key;
  Operand Value;
  ir::Local Object;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Key", s.Key);
    f("Value", s.Value);
    f("Object", s.Object);
  }
};

// Inserts Key: Value when Key is absent; an equal value does nothing; another one aborts the
// evaluation with "object insert conflict".
struct ObjectInsertOnceStmt final : StmtOf<StmtKind::kObjectInsertOnceStmt> {
  Operand Key;
  Operand Value;
  ir::Local Object;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Key", s.Key);
    f("Value", s.Value);
    f("Object", s.Object);
  }
};

// Target := the merge of A and B.
struct ObjectMergeStmt final : StmtOf<StmtKind::kObjectMergeStmt> {
  ir::Local A;
  ir::Local B;
  ir::Local Target;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("A", s.A);
    f("B", s.B);
    f("Target", s.Target);
  }
};

struct SetAddStmt final : StmtOf<StmtKind::kSetAddStmt> {
  Operand Value;
  ir::Local Set;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Value", s.Value);
    f("Set", s.Set);
  }
};

// Runs Block with Local replaced (whole, or at the string-table keys of Path); restores it after.
// Stops when Block was ended early, goes on when it ran to its end.
struct WithStmt final : StmtOf<StmtKind::kWithStmt> {
  ir::Local Local;
  std::vector<int64_t> Path;
  Operand Value;
  BlockPtr Block;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Local", s.Local);
    f("Path", s.Path);
    f("Value", s.Value);
    f("Block", s.Block);
  }
};

struct NopStmt final : StmtOf<StmtKind::kNopStmt> {
  template <class S, class F>
  static void Fields(S&, F&&) {}
};

// Adds Value to the plan's result set.
struct ResultSetAddStmt final : StmtOf<StmtKind::kResultSetAddStmt> {
  ir::Local Value;
  template <class S, class F>
  static void Fields(S& s, F&& f) {
    f("Value", s.Value);
  }
};

// Calls f(s) with s cast to its own kind. S is Stmt or const Stmt.
template <class S, class F>
decltype(auto) VisitStmt(S& s, F&& f);

// A new empty statement of the kind with that type name ("CallStmt"), or nullptr.
StmtPtr NewStmt(std::string_view kind_name);
// A new empty operand value of the kind with that hint ("local", "bool", "string_index"), or nothing.
std::optional<Val> NewVal(std::string_view type_hint);

// A list of statements run in order.
struct Block {
  std::vector<StmtPtr> Stmts;
  std::string String() const;  // "Block (%d statements)"
};

struct StringConst {
  std::string Value;
};

// A built-in the plan calls, with its declaration (none when the plan was read from a form without
// declarations).
struct BuiltinFunc {
  std::string Name;
  std::shared_ptr<const types::Function> Decl;
};

// The constant tables: the string table (indexed by StringIndex operands, MakeNumberRefStmt.Index and
// WithStmt.Path), the built-ins the plan calls (sorted by name), and the file table (Location.File).
struct Static {
  std::vector<StringConst> Strings;
  std::vector<BuiltinFunc> BuiltinFuncs;
  std::vector<StringConst> Files;
  std::string String() const;  // "Static (%d strings, %d files)"
};

// One entry point.
struct Plan {
  std::string Name;
  std::vector<BlockPtr> Blocks;
  std::string String() const;  // "Plan %v (%d blocks)"
};
using PlanPtr = std::unique_ptr<Plan>;

// A function: Params bound to the call's arguments, Return the local returned, Path the segments the
// function mapping of dynamic calls enters it under (may be empty).
struct Func {
  std::string Name;
  std::vector<Local> Params;
  Local Return;
  std::vector<BlockPtr> Blocks;
  std::vector<std::string> Path;
  std::string String() const;  // "%v (%d params: %v, %d blocks, path: %v)"
};
using FuncPtr = std::unique_ptr<Func>;

// The entry points (the JSON form's "plans" list).
struct Plans : std::vector<PlanPtr> {};
// The functions (the JSON form's "funcs" list).
struct Funcs : std::vector<FuncPtr> {
  std::string String() const;  // "Funcs (%d funcs)"
};

// A rule the plan left out, by the text of its reference.
struct UnplannedRule {
  std::string Path;
  std::optional<ir::Location> Location;
};

// The whole plan. The planner always sets Static, Plans and Funcs; a plan read back from JSON has the
// ones the text held.
struct Policy {
  std::unique_ptr<ir::Static> Static;
  std::unique_ptr<ir::Plans> Plans;
  std::unique_ptr<ir::Funcs> Funcs;
  std::vector<UnplannedRule> UnplannedRules;
  std::string String() const { return "Policy"; }
};

// Inline definitions.

template <class S, class F>
decltype(auto) VisitStmt(S& s, F&& f) {
  using C = std::conditional_t<std::is_const_v<S>, const Stmt, Stmt>;
  C& st = s;
  switch (st.kind()) {
#define OSTREL_IR_STMT_CASE(T) \
  case StmtKind::k##T:         \
    return f(static_cast<std::conditional_t<std::is_const_v<S>, const T, T>&>(st));
    OSTREL_IR_STMT_CASE(ReturnLocalStmt)
    OSTREL_IR_STMT_CASE(CallStmt)
    OSTREL_IR_STMT_CASE(CallDynamicStmt)
    OSTREL_IR_STMT_CASE(BlockStmt)
    OSTREL_IR_STMT_CASE(BreakStmt)
    OSTREL_IR_STMT_CASE(DotStmt)
    OSTREL_IR_STMT_CASE(LenStmt)
    OSTREL_IR_STMT_CASE(ScanStmt)
    OSTREL_IR_STMT_CASE(NotStmt)
    OSTREL_IR_STMT_CASE(AssignIntStmt)
    OSTREL_IR_STMT_CASE(AssignVarStmt)
    OSTREL_IR_STMT_CASE(AssignVarOnceStmt)
    OSTREL_IR_STMT_CASE(ResetLocalStmt)
    OSTREL_IR_STMT_CASE(MakeNullStmt)
    OSTREL_IR_STMT_CASE(MakeNumberIntStmt)
    OSTREL_IR_STMT_CASE(MakeNumberRefStmt)
    OSTREL_IR_STMT_CASE(MakeArrayStmt)
    OSTREL_IR_STMT_CASE(MakeObjectStmt)
    OSTREL_IR_STMT_CASE(MakeSetStmt)
    OSTREL_IR_STMT_CASE(EqualStmt)
    OSTREL_IR_STMT_CASE(NotEqualStmt)
    OSTREL_IR_STMT_CASE(IsArrayStmt)
    OSTREL_IR_STMT_CASE(IsObjectStmt)
    OSTREL_IR_STMT_CASE(IsDefinedStmt)
    OSTREL_IR_STMT_CASE(IsSetStmt)
    OSTREL_IR_STMT_CASE(IsUndefinedStmt)
    OSTREL_IR_STMT_CASE(ArrayAppendStmt)
    OSTREL_IR_STMT_CASE(ObjectInsertStmt)
    OSTREL_IR_STMT_CASE(ObjectInsertOnceStmt)
    OSTREL_IR_STMT_CASE(ObjectMergeStmt)
    OSTREL_IR_STMT_CASE(SetAddStmt)
    OSTREL_IR_STMT_CASE(WithStmt)
    OSTREL_IR_STMT_CASE(NopStmt)
#undef OSTREL_IR_STMT_CASE
    default:
      break;
  }
  return f(static_cast<std::conditional_t<std::is_const_v<S>, const ResultSetAddStmt, ResultSetAddStmt>&>(st));
}

}  // namespace pexo::ir
