// The JSON writer: compact output, map members in ascending key order, exact numbers from their text.

#include <algorithm>
#include <cmath>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"
#include "pexo/util/numbers.h"
#include "pexo/util/panic.h"
#include "pexo/util/util_internal.h"

namespace pexo::util {

namespace {

using ostrel::OkStatus;
using ostrel::Status;
using ostrel::Unexpected;

// Appends one value tree to the caller's string by recursion. The string is held by reference and
// must outlive the writer. Text appended before an error stays there.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // depth is 0 at the root and grows by one for each enclosing list or map. It exists for guard_,
  // which must see the same depth on Enter and Leave.
  Status Write(const Native& v, int depth) {
    switch (v.kind()) {
      case Native::Kind::kNull:
        out_ += "null";
        return OkStatus();
      case Native::Kind::kBool:
        out_ += v.bool_value() ? "true" : "false";
        return OkStatus();
      case Native::Kind::kNumber: {
        const std::string& t = v.text();
        if (t.empty()) {
          out_ += '0';  // an empty number text has always been written as 0
          return OkStatus();
        }
        // A number carries free text, so it is checked before it is copied; "1e" would otherwise
        // break the document.
        if (!ostrel::IsJSONNumber(t)) return Unexpected(ostrel::Errorf("json: invalid number literal %q", t));
        out_ += t;
        return OkStatus();
      }
      case Native::Kind::kString:
        AppendJSONString(out_, v.text());
        return OkStatus();
      case Native::Kind::kInt:
        out_ += std::to_string(v.int_value());
        return OkStatus();
      case Native::Kind::kUint:
        out_ += std::to_string(v.uint_value());
        return OkStatus();
      case Native::Kind::kFloat64:
        return WriteFloat(v.float64_value(), 64);
      case Native::Kind::kFloat32:
        return WriteFloat(v.float32_value(), 32);
      case Native::Kind::kRecord: {
        // The returned text is inserted without escaping or checking, so a record must produce one
        // complete JSON value.
        auto text = v.record()->MarshalJSON();
        if (!text.has_value()) {
          return Unexpected(
              ostrel::Wrap(text.error(), "json: error calling MarshalJSON for type %s", v.record()->TypeName()));
        }
        out_ += *text;
        return OkStatus();
      }
      case Native::Kind::kList: {
        const NativeList* l = v.list();
        if (l == nullptr) {
          out_ += "null";
          return OkStatus();
        }
        // Enter comes before the recursion, so a list that contains itself ends in an error
        // instead of endless descent. An error from an element returns without Leave, which is
        // fine because the whole write is then abandoned and the guard goes with it.
        OSTREL_RETURN_IF_ERROR(guard_.Enter(l, v, depth));
        out_ += '[';
        for (size_t i = 0; i < l->size(); ++i) {
          if (i > 0) out_ += ',';
          OSTREL_RETURN_IF_ERROR(Write((*l)[i], depth + 1));
        }
        out_ += ']';
        guard_.Leave(l, depth);
        return OkStatus();
      }
      case Native::Kind::kMap: {
        const NativeMap* m = v.map();
        if (m == nullptr) {
          out_ += "null";
          return OkStatus();
        }
        OSTREL_RETURN_IF_ERROR(guard_.Enter(m, v, depth));
        // Sorting pointers leaves the map's own order alone and copies no entries. They stay valid
        // because the map is not changed during the write. Keys compare as text, so "k10" comes
        // before "k2".
        std::vector<const NativeMap::Entry*> entries;
        entries.reserve(m->size());
        for (const NativeMap::Entry& e : *m) entries.push_back(&e);
        std::sort(entries.begin(), entries.end(),
                  [](const NativeMap::Entry* a, const NativeMap::Entry* b) { return a->key < b->key; });
        out_ += '{';
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i > 0) out_ += ',';
          AppendJSONString(out_, entries[i]->key);
          out_ += ':';
          OSTREL_RETURN_IF_ERROR(Write(entries[i]->value, depth + 1));
        }
        out_ += '}';
        guard_.Leave(m, depth);
        return OkStatus();
      }
    }
    return OkStatus();
  }

 private:
  // bits records the original width, since a float32 has been widened to double by now. NaN and
  // the infinities have no JSON form and are refused before anything is appended.
  Status WriteFloat(double d, int bits) {
    if (std::isnan(d) || std::isinf(d)) {
      return Unexpected(ostrel::Errorf("json: unsupported value: %s", FormatFloatGeneral(d, bits)));
    }
    out_ += FormatFloatJSON(d, bits);
    return OkStatus();
  }

  std::string& out_;
  detail::ContainerGuard guard_;
};

}  // namespace

// On failure out keeps the partial text; MarshalJSON builds in a local string, so its callers
// receive either the complete text or the error.
Status AppendJSON(std::string& out, const Native& v) { return Writer(out).Write(v, 0); }

ostrel::Result<std::string> MarshalJSON(const Native& v) {
  std::string out;
  OSTREL_RETURN_IF_ERROR(AppendJSON(out, v));
  return out;
}

// Panic must not return, because the line after it takes the value out of the result.
std::string MustMarshalJSON(const Native& v) {
  auto out = MarshalJSON(v);
  if (!out.has_value()) Panic(out.error().message());
  return std::move(out).value();
}

}  // namespace pexo::util
