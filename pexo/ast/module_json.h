#pragma once
// The JSON form of modules, packages, imports, rules, heads and comments: fixed key order, members left
// out as the format says, locations only where the process-wide JSON options ask for them.
#include <string>

#include "internal/core/result.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/policy_module.h"

namespace pexo::ast {

[[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w, const Package* p);
[[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w, const Import& i);
[[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w, const Head& h);
[[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w, const Rule& r);
[[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w, const Comment& c);
[[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w, const Module& m);

// Fills `m` from its JSON form and points every rule, down each else chain, at `m`. Locations come
// back without their source text and the language version stays undefined. On failure `m` may be
// partly filled and its rules are not linked.
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes, Module& m);
// One expression from its JSON form, some-declarations and every-quantifiers included (their objects
// have no "type" member and are recognised by their members).
[[nodiscard]] ostrel::Status UnmarshalExprJSON(std::string_view bytes, Expr& e);

// One node's JSON bytes, with <, > and & escaped.
[[nodiscard]] ostrel::Result<std::string> MarshalJSON(const Module& m);
[[nodiscard]] ostrel::Result<std::string> MarshalJSON(const Rule& r);
[[nodiscard]] ostrel::Result<std::string> MarshalJSON(const Head& h);

}  // namespace pexo::ast
