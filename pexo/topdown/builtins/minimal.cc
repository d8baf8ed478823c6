// The evaluator's registration entry for the built-in families, run once before the first query,
// and the trace note built-in.
#include "pexo/topdown/builtins/families.h"

namespace pexo::topdown::detail {
namespace {

using ast::TermPtr;
using ostrel::Status;

// trace(note): a note for the query's tracers; always true.
Status TraceNote(const BuiltinContext& bctx, std::span<const TermPtr> ops, BuiltinIter iter) {
  // The operand is read before tracing is checked, so an operand that StringOperand rejects ends
  // the call with its error even when no tracer is listening. Positions count from one, so ops[0]
  // is reported as operand 1.
  OSTREL_ASSIGN_OR_RETURN(std::string_view note, builtins::StringOperand(*ops[0]->get(), 1));
  // The null test guards the dereference of QueryTracers in the loop below.
  if (bctx.TraceEnabled && bctx.QueryTracers != nullptr) {
    Event e;
    e.Op = std::string(NoteOp);
    e.Location = bctx.Location;
    e.QueryID = bctx.QueryID;
    e.ParentID = bctx.ParentID;
    // The note is only a view, so the event takes its own copy of the text.
    e.Message = std::string(note);
    for (QueryTracer* t : *bctx.QueryTracers) t->TraceEvent(e);
  }
  // The tracers have run by this point, so they see the note before iter continues with the
  // result, and iter's status becomes the call's own.
  return iter(ast::BooleanTerm(true));
}

}  // namespace

void RegisterMinimalBuiltins() {
  // TraceNote is local to this source, so this entry is what makes it reachable by name.
  RegisterBuiltinFunc("trace", TraceNote);
  builtins::RegisterComparison();
  builtins::RegisterArithmetic();
  builtins::RegisterBits();
  builtins::RegisterSets();
  builtins::RegisterAggregates();
  builtins::RegisterArrays();
  builtins::RegisterNumbers();
  builtins::RegisterSubset();
  builtins::RegisterCasts();
  builtins::RegisterTypes();
  builtins::RegisterStrings();
  builtins::RegisterSprintf();
  // Adds seven net.cidr_ names; net.cidr_overlap and net.cidr_contains share one implementation.
  builtins::RegisterNetBuiltins();
  builtins::RegisterUUIDBuiltins();
  builtins::RegisterSemVerBuiltins();
  builtins::RegisterUnitsBuiltins();
  builtins::RegisterDurationBuiltins();
  builtins::RegisterTimeBuiltins();
  builtins::RegisterObjectBuiltins();
  builtins::RegisterJSONEditBuiltins();
  builtins::RegisterWalkBuiltins();
  builtins::RegisterGraphBuiltins();
  builtins::RegisterEncodingBuiltins();
  builtins::RegisterRegexBuiltins();
  builtins::RegisterGlobBuiltins();
  builtins::RegisterPrintBuiltins();
  builtins::RegisterAffixBuiltins();
  builtins::RegisterTokenBuiltins();
  builtins::RegisterCryptoHashBuiltins();
  builtins::RegisterX509Builtins();
  builtins::RegisterHTTPBuiltins();
  builtins::RegisterAWSBuiltins();
  builtins::RegisterURIBuiltins();
  builtins::RegisterJSONSchemaBuiltins();
  builtins::RegisterGraphQLBuiltins();
  builtins::RegisterRuntimeBuiltins();
  builtins::RegisterTemplateBuiltins();
}

}  // namespace pexo::topdown::detail
