/*
 * Converts native values to plain JSON form in two ways that share one set of rules for scalars
 * and machine numbers. RoundTrip hands its value to RoundTripValue, which writes JSON text and
 * parses it back for whatever is not a scalar. RoundTripFast walks maps and lists itself through
 * FastValue, carrying the nesting depth and a guard of the containers now open, and falls back on
 * RoundTripValue for the remaining kinds. Both build the result aside and assign it last, so an
 * early error return has touched nothing of the caller's.
 */
#include "pexo/util/roundtrip.h"

#include <cmath>

#include "internal/core/format.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/numbers.h"
#include "pexo/util/util_internal.h"

namespace pexo::util {

namespace {

using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

using Seen = detail::ContainerGuard;  // the containers being converted

// A float as an exact number. Not-a-number and the infinities have no decimal value: turning them into
// number texts would hand later arithmetic something it cannot read, so they are refused.
Result<Native> FloatNumber(double d, int bits) {
  if (std::isnan(d) || std::isinf(d)) {
    return Unexpected(ostrel::Errorf("json: unsupported value: %s", FormatFloatGeneral(d, bits)));
  }
  // The width decides how many digits are needed: 0.1f widened to a double is 0.10000000149011612,
  // but with 32 bits its text stays "0.1".
  return Native::Number(FormatFloatPositional(d, bits));
}

Result<Native> RoundTripValue(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
    case Native::Kind::kBool:
    case Native::Kind::kNumber:
    case Native::Kind::kString:
      return v;
    case Native::Kind::kInt:
      return Native::Number(std::to_string(v.int_value()));
    case Native::Kind::kUint:
      return Native::Number(std::to_string(v.uint_value()));
    case Native::Kind::kFloat64:
      return FloatNumber(v.float64_value(), 64);
    case Native::Kind::kFloat32:
      return FloatNumber(v.float32_value(), 32);
    default: {
      OSTREL_ASSIGN_OR_RETURN(std::string text, MarshalJSON(v));
      Native out;
      OSTREL_RETURN_IF_ERROR(UnmarshalJSON(text, &out));
      return out;
    }
  }
}

// depth is the number of containers around v. An error skips Leave, which suffices because it runs
// up to RoundTripFast, where the guard itself ends.
Result<Native> FastValue(const Native& v, int depth, Seen& seen) {
  switch (v.kind()) {
    case Native::Kind::kNull:
    case Native::Kind::kBool:
    case Native::Kind::kNumber:
    case Native::Kind::kString:
      return v;
    case Native::Kind::kMap: {
      const NativeMap* m = v.map();
      if (m == nullptr) return Native();
      OSTREL_RETURN_IF_ERROR(seen.Enter(m, v, depth));
      NativeMap copy;
      copy.Reserve(m->size());
      // The source map's keys are distinct, so TryInsert finds a free slot for each and its result
      // can be dereferenced.
      for (const NativeMap::Entry& e : *m) {
        OSTREL_ASSIGN_OR_RETURN(Native x, FastValue(e.value, depth + 1, seen));
        *copy.TryInsert(std::string(e.key)) = std::move(x);
      }
      // Left once the members are done, so one map appearing twice side by side in a list does not
      // count as a cycle.
      seen.Leave(m, depth);
      return Native::Map(std::move(copy));
    }
    case Native::Kind::kList: {
      const NativeList* l = v.list();
      if (l == nullptr) return Native();
      OSTREL_RETURN_IF_ERROR(seen.Enter(l, v, depth));
      NativeList copy;
      copy.reserve(l->size());
      for (const Native& x : *l) {
        OSTREL_ASSIGN_OR_RETURN(Native y, FastValue(x, depth + 1, seen));
        copy.push_back(std::move(y));
      }
      seen.Leave(l, depth);
      return Native::List(std::move(copy));
    }
    case Native::Kind::kRecord:
      // A compact document is plain data already and never changes: it is kept. An overlay over one
      // is copied, its set members converted like a map's.
      if (AsDocValue(v) != nullptr) return v;
      // A record that is no overlay yields null here and goes through JSON text below.
      if (std::shared_ptr<DocOverlay> o = CopyOverlay(v)) {
        for (size_t i = 0; i < o->mutable_set_members().size(); ++i) {
          OSTREL_ASSIGN_OR_RETURN(Native x, FastValue(o->mutable_set_members().value_at(i), depth + 1, seen));
          o->mutable_set_members().value_at(i) = std::move(x);
        }
        return Native::Record(std::move(o));
      }
      return RoundTripValue(v);
    default:
      return RoundTripValue(v);
  }
}

}  // namespace

// Must name the same kinds that RoundTripValue returns unchanged.
bool NeedsRoundTrip(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
    case Native::Kind::kBool:
    case Native::Kind::kNumber:
    case Native::Kind::kString:
      return false;
    default:
      return true;
  }
}

Status RoundTrip(Native* v) {
  if (v == nullptr) return OkStatus();
  OSTREL_ASSIGN_OR_RETURN(Native out, RoundTripValue(*v));
  *v = std::move(out);
  return OkStatus();
}

Status RoundTripFast(Native* v) {
  if (v == nullptr) return OkStatus();
  Seen seen;
  OSTREL_ASSIGN_OR_RETURN(Native out, FastValue(*v, 0, seen));
  *v = std::move(out);
  return OkStatus();
}

}  // namespace pexo::util
