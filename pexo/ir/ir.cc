/*
 * Builds the plan's statements and operands from their names and renders plan nodes as short text.
 * Two parallel tables, both in StmtKind order, tie each kind to its name and its constructor. A
 * reader can thus turn a name into an empty node and fill in the fields afterwards. Locations get
 * their end position here, when they are set.
 */
#include "pexo/ir/ir.h"

#include <array>

#include "internal/core/format.h"

namespace pexo::ir {

namespace {

// Entry i must name the enumerator with value i: kDotStmt is 5, so "DotStmt" is at index 5. Too
// few entries would still compile and leave empty names at the end.
constexpr std::array<std::string_view, kStmtKinds> kStmtNames = {
    "ReturnLocalStmt",
    "CallStmt",
    "CallDynamicStmt",
    "BlockStmt",
    "BreakStmt",
    "DotStmt",
    "LenStmt",
    "ScanStmt",
    "NotStmt",
    "AssignIntStmt",
    "AssignVarStmt",
    "AssignVarOnceStmt",
    "ResetLocalStmt",
    "MakeNullStmt",
    "MakeNumberIntStmt",
    "MakeNumberRefStmt",
    "MakeArrayStmt",
    "MakeObjectStmt",
    "MakeSetStmt",
    "EqualStmt",
    "NotEqualStmt",
    "IsArrayStmt",
    "IsObjectStmt",
    "IsDefinedStmt",
    "IsSetStmt",
    "IsUndefinedStmt",
    "ArrayAppendStmt",
    "ObjectInsertStmt",
    "ObjectInsertOnceStmt",
    "ObjectMergeStmt",
    "SetAddStmt",
    "WithStmt",
    "NopStmt",
    "ResultSetAddStmt",
};

// Gives every constructor the same signature, so that they fit in one table of function pointers.
template <class T>
StmtPtr Make() {
  return std::make_unique<T>();
}

// The statement registry: one constructor per kind, in kind order.
using StmtMaker = StmtPtr (*)();
// Must line up with kStmtNames, because NewStmt finds a position there and calls the maker here.
// Two swapped entries would compile but build the wrong kind for a name.
constexpr std::array<StmtMaker, kStmtKinds> kStmtMakers = {
    Make<ReturnLocalStmt>,
    Make<CallStmt>,
    Make<CallDynamicStmt>,
    Make<BlockStmt>,
    Make<BreakStmt>,
    Make<DotStmt>,
    Make<LenStmt>,
    Make<ScanStmt>,
    Make<NotStmt>,
    Make<AssignIntStmt>,
    Make<AssignVarStmt>,
    Make<AssignVarOnceStmt>,
    Make<ResetLocalStmt>,
    Make<MakeNullStmt>,
    Make<MakeNumberIntStmt>,
    Make<MakeNumberRefStmt>,
    Make<MakeArrayStmt>,
    Make<MakeObjectStmt>,
    Make<MakeSetStmt>,
    Make<EqualStmt>,
    Make<NotEqualStmt>,
    Make<IsArrayStmt>,
    Make<IsObjectStmt>,
    Make<IsDefinedStmt>,
    Make<IsSetStmt>,
    Make<IsUndefinedStmt>,
    Make<ArrayAppendStmt>,
    Make<ObjectInsertStmt>,
    Make<ObjectInsertOnceStmt>,
    Make<ObjectMergeStmt>,
    Make<SetAddStmt>,
    Make<WithStmt>,
    Make<NopStmt>,
    Make<ResultSetAddStmt>,
};

// Gives "[Local<2> Local<3>]" for two locals and "[]" for none.
std::string ListText(const std::vector<Local>& locals) {
  std::string out = "[";
  for (size_t i = 0; i < locals.size(); ++i) {
    if (i > 0) out += ' ';
    out += locals[i].String();
  }
  out += ']';
  return out;
}

std::string ListText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  out += ']';
  return out;
}

}  // namespace

void Location::SetLocation(int64_t index, int64_t row, int64_t col, ast::LocationText file_name,
                           ast::LocationText text) {
  File = index;
  Row = row;
  Col = col;
  file = std::move(file_name);
  // The parameter is moved from here, so the end below is computed from the member.
  Text = std::move(text);
  // The end relative to (1, 1), so that rows and columns of any width shift it without overflow.
  auto [end_row, end_col] = ast::EndOf(1, 1, Text.view());
  EndRow = row + (end_row - 1);
  // The starting column counts only while the text stays on its first line. From row 5, column 3,
  // "abc" ends at row 5, column 6, while "ab", a line feed and "cd" end at row 6, column 3.
  EndCol = end_row == 1 ? col + (end_col - 1) : end_col;
}

std::string Local::String() const { return ostrel::Format("Local<%d>", V); }
std::string Bool::String() const { return V ? "Bool<true>" : "Bool<false>"; }
std::string StringIndex::String() const { return ostrel::Format("String<%d>", V); }

// Every alternative of Val must offer String() and typeHint(), or these visits do not compile.
std::string String(const Val& v) {
  return std::visit([](const auto& x) { return x.String(); }, v);
}

std::string_view typeHint(const Val& v) {
  return std::visit([](const auto& x) { return x.typeHint(); }, v);
}

std::string_view StmtKindName(StmtKind k) {
  auto i = static_cast<size_t>(k);
  // A value outside the table yields the generic name instead of an out-of-range read.
  return i < kStmtNames.size() ? kStmtNames[i] : std::string_view("Stmt");
}

StmtPtr NewStmt(std::string_view kind_name) {
  // The match is exact, and the caller owns the new statement. An unknown name falls through to
  // nullptr.
  for (size_t i = 0; i < kStmtNames.size(); ++i) {
    if (kStmtNames[i] == kind_name) return kStmtMakers[i]();
  }
  return nullptr;
}

std::optional<Val> NewVal(std::string_view type_hint) {
  // The result holds the default value (false or 0), for the caller to set.
  if (type_hint == Bool::typeHint()) return Val(Bool());
  if (type_hint == StringIndex::typeHint()) return Val(StringIndex());
  if (type_hint == Local::typeHint()) return Val(Local());
  return std::nullopt;
}

std::string BlockStmt::String() const {
  const Location& l = GetLocation();
  // Columns come before rows, in the order Location declares them: "abc" at row 5, column 3 of
  // file 0 prints as 0 3 5 6 5.
  return ostrel::Format("BlockStmt (%d blocks) &{%d %d %d %d %d %s %s}", Blocks.size(), l.File, l.Col, l.Row, l.EndCol,
                        l.EndRow, l.Text, l.file);
}

std::string Block::String() const { return ostrel::Format("Block (%d statements)", Stmts.size()); }

std::string Static::String() const {
  return ostrel::Format("Static (%d strings, %d files)", Strings.size(), Files.size());
}

std::string Plan::String() const { return ostrel::Format("Plan %s (%d blocks)", Name, Blocks.size()); }

std::string Func::String() const {
  // The Return local is not part of the text.
  return ostrel::Format("%s (%d params: %s, %d blocks, path: %s)", Name, Params.size(), ListText(Params), Blocks.size(),
                        ListText(Path));
}

std::string Funcs::String() const { return ostrel::Format("Funcs (%d funcs)", size()); }

}  // namespace pexo::ir
