#pragma once
// Conversion between native data and policy values. Native data (util::Native) is what the JSON and
// YAML readers produce, what built-in functions compute and what the store holds: null, booleans,
// exact numbers, texts, lists, maps keyed by text, machine numbers and records with a JSON form.
// InterfaceToValue turns it into values (small integers, booleans, null and common texts come out as
// the shared interned values); ValueToInterface, JSON and JSONWithOpt turn values back into it,
// resolving references through a Resolver. Nothing here keeps state; every function may run on any
// number of threads at once.
#include <iosfwd>
#include <memory>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/index_unknown.h"  // the error kind resolvers return for unknown values
#include "pexo/ast/value.h"
#include "pexo/util/native.h"

namespace pexo::util {
class Doc;
class DocNode;
}  // namespace pexo::util

namespace pexo::ast {

class Ref;

// The deepest nesting the conversions follow, that of the JSON readers; deeper data (or a native list
// or map that contains itself) fails with a util::LimitError instead of exhausting the stack.
inline constexpr int kMaxConversionDepth = 1000;

// The policy value of native data. Exact numbers keep their text ("-1" and "0" to "512" give the shared
// values); a text that is not a JSON number fails with "invalid number: invalid float", one whose
// exponent is out of bounds with "invalid number: number too big". Machine integers give their decimal
// text, 64-bit floats their shortest text in the general format ("1e+06"); not-a-number and the
// infinities fail. Lists become arrays and maps objects, in the map's order. 32-bit floats and records
// are written as JSON and read back first; a failure there gives "ast: interface conversion: %w". The
// first element or member that fails stops the conversion with its error.
[[nodiscard]] ostrel::Result<ValuePtr> InterfaceToValue(const util::Native& x);
// The policy value of a node of a compact document (util/doc.h), as InterfaceToValue gives it for the
// plain value the node stands for. The document must live until this returns.
[[nodiscard]] ostrel::Result<ValuePtr> CompactToValue(const util::DocNode& node);
// The same for a node of `doc`, whose arrays (at any depth) become arrays that read their elements
// from the document when first asked for them (which the values share with the document).
[[nodiscard]] ostrel::Result<ValuePtr> CompactToValue(std::shared_ptr<const util::Doc> doc, const util::DocNode& node);
// InterfaceToValue for data that cannot fail to convert; a failure stops the process.
ValuePtr MustInterfaceToValue(const util::Native& x);
// Reads one JSON value from `in` with the engine's JSON reader (exact numbers) and converts it. The
// reader's errors are returned as it gives them.
[[nodiscard]] ostrel::Result<ValuePtr> ValueFromReader(std::istream& in);

// Options of the conversion to native data.
struct JSONOpt {
  // Produce set members through the set's sorted view (they always come out in value order).
  bool SortSets = false;
  // Never hand out a lazy object's own native map: build the object and convert it instead.
  bool CopyMaps = false;
};

// Turns a reference met during the conversion to native data into data.
class Resolver {
 public:
  virtual ~Resolver() = default;
  [[nodiscard]] virtual ostrel::Result<util::Native> Resolve(const Ref& ref) = 0;
};

// The resolver used where references are not allowed: every Resolve fails with "illegal value: %v".
Resolver& IllegalResolver();

// The native form of a value, references resolved by `resolver`, both options off. Null gives null,
// numbers exact numbers with their text, arrays lists, sets lists in value order, objects maps in key
// order (a key that is not a string becomes its compact JSON text; a later key with an equal text
// replaces the earlier one's value). A lazy object gives its own native map, shared with it (a plain copy
// of what it stands for when that holds compact documents). Kinds that
// need evaluation fail with "%v requires evaluation" (their lower-case type name). The first error
// stops the conversion; no partial result is returned.
[[nodiscard]] ostrel::Result<util::Native> ValueToInterface(const Value& v, Resolver& resolver);
// The native form with the illegal resolver and both options off.
[[nodiscard]] ostrel::Result<util::Native> JSON(const Value& v);
[[nodiscard]] ostrel::Result<util::Native> JSONWithOpt(const Value& v, const JSONOpt& opts);
// Fills *out with the native form of the value, decoded as the JSON reader would decode its JSON form:
// strings keep their bytes whatever characters they hold, sets come out as lists in value order, and
// nothing in *out is shared with the value (lazy objects are converted). References fail with
// "illegal value: %v", kinds that need evaluation with "%v requires evaluation".
[[nodiscard]] ostrel::Status As(const Value& v, util::Native* out);

// The node of the compact document (util/doc.h) that an array or object read from one stands for,
// whether or not its members were made: a writer of the value's JSON may read the document instead
// of making them. False for any other value.
bool DocNodeOf(const Value& v, util::DocNode* node);

}  // namespace pexo::ast
