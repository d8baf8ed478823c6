#pragma once
// The JSON form of the plan. Statements are written typed, {"type": "CallStmt", "stmt": {...}}, with the
// statement's members in field order followed by its location members at the same level; operands are
// typed, {"type": "local", "value": 3}. Member names are snake_case; empty lists of Policy, Static and
// Func are left out. Location texts and file names are never written, so a plan read back has them
// empty; everything else reads back as written.
//
// Reading matches member names exactly and then without regard to ASCII case, ignores unknown members,
// and leaves fields of missing members empty. The first failure ends the reading; the node being read
// must then not be used. Reading and writing keep no state and may run on any number of threads.
#include <string>
#include <string_view>

#include "internal/core/result.h"
#include "pexo/ir/ir.h"

namespace pexo::ir {

// Writing never fails for a plan; a BuiltinFunc whose declaration cannot be written is written with
// "decl": null.
std::string MarshalJSON(const Policy& p);
std::string MarshalJSON(const Static& s);
std::string MarshalJSON(const Plans& p);
std::string MarshalJSON(const Plan& p);
std::string MarshalJSON(const Funcs& f);
std::string MarshalJSON(const Func& f);
std::string MarshalJSON(const Block& b);
// The statement's own object (members and location), without the typed wrapper of a block.
std::string MarshalJSON(const Stmt& s);
std::string MarshalJSON(const Operand& o);
std::string MarshalJSON(const UnplannedRule& r);

// Errors: the JSON reader's error for text that is not JSON, "unrecognized statement type %q" and
// "unrecognized value type %q" for unknown kind names, "json: cannot unmarshal ..." for a member of the
// wrong JSON type or out of its field's range, a missing operand "value" or statement "stmt", and
// "invalid type" for a declaration that is a type but not a function type.
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Policy* p);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Static* s);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Plans* p);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Plan* p);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Funcs* f);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Func* f);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Block* b);
// Reads the statement object into `s`, whose kind stays what it is.
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Stmt* s);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, Operand* o);
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text, UnplannedRule* r);

}  // namespace pexo::ir
