#pragma once
// Shared declarations of the built-in families: each family's start-up registration and the names
// its implementations use.
#include <span>

#include "pexo/ast/array.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/object.h"
#include "pexo/ast/set.h"
#include "pexo/topdown/builtins/builtins.h"
#include "pexo/topdown/topdown.h"

namespace pexo::topdown::builtins {

using ast::TermPtr;
using ostrel::Status;
using Operands = std::span<const TermPtr>;

inline Status Fail(ostrel::Error e) { return ostrel::Unexpected(std::move(e)); }

// Start-up registration of each family under the catalogue names.
void RegisterComparison();
void RegisterArithmetic();
void RegisterBits();
void RegisterSets();
void RegisterAggregates();
void RegisterArrays();
void RegisterNumbers();
void RegisterSubset();
void RegisterCasts();
void RegisterTypes();
void RegisterStrings();
void RegisterSprintf();

}  // namespace pexo::topdown::builtins
