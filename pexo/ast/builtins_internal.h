#pragma once
// The catalogue's source tables: one row per default built-in in declaration order, and the order in
// which the defaults are registered. The rows are fixed data; the package set-up turns each into a
// Builtin record (its declaration parsed from the row's signature text). Only the catalogue's own files
// and tests include this header.
#include <array>
#include <cstdint>
#include <span>
#include <memory>
#include <string_view>

#include "internal/core/result.h"

namespace pexo::types {
class Function;
}  // namespace pexo::types

namespace pexo::ast::detail {

// The shared category lists. Records of one category share one list.
enum class Category : uint8_t {
  kNone,
  kComparison,
  kNumbers,
  kSets,
  kAggregates,
  kConversions,
  kStrings,
  kObject,
  kEncoding,
  kTokens,
  kTokenSign,
  kGraph,
  kTypes,
  kProvidersAws,
  kTracing,
  kSetsNumbers,  // minus alone: "sets", "numbers"
};

// Row flags.
inline constexpr uint8_t kRelation = 1;
inline constexpr uint8_t kDeprecated = 2;
inline constexpr uint8_t kNeedsContext = 4;  // CanSkipBctx false
inline constexpr uint8_t kNondeterministic = 8;

struct BuiltinRow {
  std::string_view name;
  std::string_view infix;
  // The signature as the catalogue writes it: "(name: type, ...) => name: type", bare types without
  // a name, "T..." for a variadic tail and "void" for no result.
  std::string_view decl;
  Category category;
  uint8_t flags;
  std::string_view description;
  // Descriptions of the named arguments in order, then of the named result; empty where a name has
  // no description.
  std::array<std::string_view, 6> docs;
};

// The 206 default rows in declaration order.
std::span<const BuiltinRow> DefaultBuiltinRows();
// The names of the 206 defaults in registration order.
std::span<const std::string_view> DefaultRegistrationOrder();
// The declaration a row's signature text describes, with the row's descriptions on its named
// arguments and result; fails for a text that does not follow the signature grammar.
[[nodiscard]] ostrel::Result<std::shared_ptr<const types::Function>> ParseDecl(const BuiltinRow& row);
// The texts of a shared category list.
std::span<const std::string_view> CategoryNames(Category c);

}  // namespace pexo::ast::detail
