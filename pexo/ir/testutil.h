#pragma once
// Test helpers of the plan model: a block that holds one statement of every kind, each field set to a
// value of its own, so that a form that drops or swaps a field shows it.
#include <memory>

#include "pexo/ir/ir.h"

namespace pexo::ir::testutil {

inline BlockPtr BlockOf(StmtPtr s) {
  auto b = std::make_unique<Block>();
  b->Stmts.push_back(std::move(s));
  return b;
}

// One statement of each of the 34 kinds, in kind order, the i-th with its location on row i + 1.
inline BlockPtr EveryKind() {
  auto b = std::make_unique<Block>();
  int64_t n = 10;
  int which = 0;
  auto next = [&] { return Local(n++); };
  for (int k = 0; k < kStmtKinds; ++k) {
    StmtPtr s = NewStmt(StmtKindName(static_cast<StmtKind>(k)));
    VisitStmt(*s, [&](auto& st) {
      std::remove_cvref_t<decltype(st)>::Fields(st, [&](std::string_view, auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<F, Local>) {
          field = next();
        } else if constexpr (std::is_same_v<F, Operand>) {
          switch (which++ % 3) {
            case 0:
              field = next();
              break;
            case 1:
              field = Bool(true);
              break;
            default:
              field = StringIndex(n++);
          }
        } else if constexpr (std::is_same_v<F, std::vector<Operand>>) {
          field = {Operand(next()), Operand(StringIndex(n++)), Operand(Bool(false))};
        } else if constexpr (std::is_same_v<F, std::vector<Local>>) {
          field = {next(), next()};
        } else if constexpr (std::is_same_v<F, std::vector<int64_t>>) {
          field = {n++, n++};
        } else if constexpr (std::is_same_v<F, BlockPtr>) {
          auto inner = std::make_unique<MakeSetStmt>();
          inner->Target = next();
          field = BlockOf(std::move(inner));
        } else if constexpr (std::is_same_v<F, std::vector<BlockPtr>>) {
          field.push_back(std::make_unique<Block>());
          auto inner = std::make_unique<BreakStmt>();
          inner->Index = 1;
          field.push_back(BlockOf(std::move(inner)));
        } else if constexpr (std::is_same_v<F, std::string>) {
          field = "g0.data.<p>&q";
        } else if constexpr (std::is_same_v<F, uint32_t>) {
          field = 4000000000u;
        } else if constexpr (std::is_same_v<F, int32_t>) {
          field = -7;
        } else {
          field = -(int64_t{1} << 40) - n++;
        }
      });
    });
    s->SetLocation(k % 3, k + 1, 2, "f.lirra", "text");
    b->Stmts.push_back(std::move(s));
  }
  return b;
}

}  // namespace pexo::ir::testutil
