#pragma once
// The process-wide switches that say which JSON forms of terms, syntax-tree nodes and locations carry
// source locations and location texts. Nothing in the system sets them, so all are off and terms and
// nodes are written without locations. Readable from any thread.

namespace pexo::ast::json {

struct JsonNodeOptions {
  bool TermLocation = false;
  bool PackageLocation = false;
  bool CommentLocation = false;  // no writer consults it
  bool ImportLocation = false;
  bool RuleLocation = false;
  bool HeadLocation = false;
  bool ExprLocation = false;
  bool SomeDeclLocation = false;
  bool EveryLocation = false;
  bool WithLocation = false;
  bool AnnotationsLocation = false;
  bool AnnotationsRefLocation = false;
  bool NotLocation = false;
  bool LogicalAndLocation = false;
  bool LogicalOrLocation = false;
  bool IncludeLocationText = false;
  bool ExcludeLocationFile = false;
};

// A copy of the process-wide record, taken under its read lock.
JsonNodeOptions GetOptions();
// Replaces the record; only tests call it.
void SetOptionsForTesting(const JsonNodeOptions& opts);

}  // namespace pexo::ast::json
