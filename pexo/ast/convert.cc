// Native data to policy values and back.
#include "pexo/ast/convert.h"

#include <charconv>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/ast/doc_value_internal.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/ast/slab_internal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/panic.h"
#include "pexo/util/roundtrip.h"

namespace pexo::ast {
namespace {

using detail::Placement;
using detail::Slab;
using ostrel::Error;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;
using util::Native;

// The conversions' own depth bound: a limit of the engine, not a fault of the value.
Error TooDeep() {
  return util::NewLimitError(
      ostrel::Format("ast: interface conversion: value nested deeper than %d levels", kMaxConversionDepth));
}

// Native data to values. Each list and map becomes one slab holding the composite, the terms of its
// members and their scalar values (see slab_internal.h); shared values (small integers, booleans, null,
// interned texts) take no room.
class FromNative {
 public:
  // Without a document, doc_ stays null and the arrays of a bare node are built in full; Convert
  // still sets doc_ when it meets a compact value that brings its own document.
  FromNative() = default;
  // Arrays of `doc` (when given) become lazy records over it.
  explicit FromNative(std::shared_ptr<const util::Doc> doc) : doc_(std::move(doc)) {}

  // `depth` is the number of lists and maps around x. Composites check it on entry and scalars do
  // not, so a scalar inside the deepest permitted list still converts. The two compact forms are
  // tested before the kind switch because the switch would send them to the scalar path.
  Result<ValuePtr> Convert(const Native& x, int depth) {
    if (const util::DocValue* d = util::AsDocValue(x)) {
      SetDoc(d->doc());
      return Node(d->node(), depth);
    }
    if (const util::DocOverlay* o = util::AsDocOverlay(x)) return Overlay(*o, depth);
    switch (x.kind()) {
      case Native::Kind::kList:
        return List(x.list(), depth);
      case Native::Kind::kMap:
        return Map(x.map(), depth);
      default: {
        Pending p;
        // p may only view the text of x, so the term is built before x can go away.
        OSTREL_RETURN_IF_ERROR(Scalar(x, depth, p));
        return Build(nullptr, p)->value();
      }
    }
  }

 private:
  using Pending = detail::PendingTerm;

  // With a null slab the term is built on its own. The hash is dropped here because a lone scalar
  // has no enclosing array or object to pass it to.
  static TermPtr Build(Slab* slab, Pending& p) {
    int64_t hash = 0;
    return p.Build(slab, &hash);
  }

  // An interned text takes the shared term; any other is only viewed through p.text, not copied.
  // The characters must therefore stay in place until Build runs on this entry.
  static Status Text(std::string_view s, Pending& p) {
    if (TermPtr shared = LookupInternedStringTerm(s)) {
      p.kind = Pending::kTerm;
      p.term = std::move(shared);
    } else {
      p.kind = Pending::kString;
      p.text = s;
    }
    return ostrel::OkStatus();
  }

  // Describes x in p without making its term, so the caller can add up the bytes of all members
  // before allocating. A nested list or map is the exception: it is converted completely, with its
  // own slab, and enters p as a finished value.
  Status Scalar(const Native& x, int depth, Pending& p) {
    switch (x.kind()) {
      case Native::Kind::kNull:
        p.kind = Pending::kTerm;
        p.term = InternedNullTerm();
        return ostrel::OkStatus();
      case Native::Kind::kBool:
        p.kind = Pending::kTerm;
        p.term = InternedTerm(x.bool_value());
        return ostrel::OkStatus();
      case Native::Kind::kNumber: {
        return NumberText(x.text(), p);
      }
      case Native::Kind::kString:
        return Text(x.text(), p);
      case Native::Kind::kInt:
        p.kind = Pending::kValue;
        p.value = InternedValueOr(x.int_value());
        return ostrel::OkStatus();
      case Native::Kind::kUint:
        p.kind = Pending::kValue;
        p.value = InternedValueOr(x.uint_value());
        return ostrel::OkStatus();
      case Native::Kind::kFloat64: {
        // Fails for not-a-number and the infinities, which have no JSON number form.
        OSTREL_ASSIGN_OR_RETURN(Rc<Number> n, NewFloat64NumberValue(x.float64_value()));
        p.kind = Pending::kValue;
        p.value = std::move(n);
        return ostrel::OkStatus();
      }
      case Native::Kind::kList:
      case Native::Kind::kMap: {
        // The inner composite counts as one level deeper, which is what bounds a map that contains
        // itself: each turn of the cycle adds one until the check in Map fails.
        OSTREL_ASSIGN_OR_RETURN(p.value, Convert(x, depth + 1));
        p.kind = Pending::kValue;
        return ostrel::OkStatus();
      }
      case Native::Kind::kFloat32:
      case Native::Kind::kRecord: {
        // Compact data goes back to Convert, which reads the document itself. This has to come
        // before the round trip, which would write the data out as JSON text and read it again.
        if (util::IsCompact(x)) {
          OSTREL_ASSIGN_OR_RETURN(p.value, Convert(x, depth + 1));
          p.kind = Pending::kValue;
          return ostrel::OkStatus();
        }
        // Other number widths and records: through their JSON form.
        Native copy = x;
        // The round trip overwrites its argument, so it works on a copy and x stays as the caller
        // gave it. A record whose JSON is {"user_id":"u7","count":3} comes back as a map with two
        // members.
        if (auto st = util::RoundTrip(&copy); !st) {
          return Unexpected(ostrel::Errorf("ast: interface conversion: %w", st.error()));
        }
        // The composite is finished before `copy` is destroyed, so nothing in p refers to the
        // copy's texts afterwards.
        if (copy.is_list() || copy.is_map()) {
          OSTREL_ASSIGN_OR_RETURN(p.value, Convert(copy, depth + 1));
          p.kind = Pending::kValue;
          return ostrel::OkStatus();
        }
        // A scalar now; its text must outlive this call, so it is built here.
        Pending inner;
        OSTREL_RETURN_IF_ERROR(Scalar(copy, depth + 1, inner));
        p.kind = Pending::kValue;
        p.value = Build(nullptr, inner)->value();
        return ostrel::OkStatus();
      }
    }
    return Unexpected(Error("unreachable"));
  }

  // A number given by its text: the shared term of a small integer, else the exact text.
  Status NumberText(std::string_view t, Pending& p) {
    // The lookup goes by the text, not the numeric value: "7" gives the shared term, while "7.0"
    // misses it and keeps its own spelling further down.
    if (TermPtr shared = InternedIntNumberTermFromString(t)) {
      p.kind = Pending::kTerm;
      p.term = std::move(shared);
      return ostrel::OkStatus();
    }
    // Texts built by code (not by the JSON reader) may be anything: only JSON numbers are numbers.
    if (!IsJSONNumber(t)) return Unexpected(ostrel::Errorf("invalid number: %w", Error("invalid float")));
    // Only a text with an exponent can be out of bounds here: 1e400 passes and keeps its text,
    // 1e40000 fails. `e` is the position of the exponent letter.
    if (const size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
      OSTREL_RETURN_IF_ERROR(CheckExponent(t, e));
    }
    // As with strings, the text is viewed and not copied, so its owner must outlive the entry.
    p.kind = Pending::kNumber;
    p.text = t;
    return ostrel::OkStatus();
  }

  // The slab for a composite of `bytes` bytes, or nullptr for sizes no slab takes.
  static Slab* NewSlab(size_t bytes) { return bytes <= Slab::kMaxBytes ? Slab::New(bytes) : nullptr; }
  // Calls Done on the slab when the scope ends, which is after the composite and its members were
  // placed. A null slab, used for sizes above the limit, is skipped.
  struct SlabDone {
    Slab* s;
    ~SlabDone() {
      if (s != nullptr) s->Done();
    }
  };

  // Works in two passes: the first fills one pending entry per element and sums the sizes, the
  // second (FinishArray) takes a slab of that size and builds everything in it. A null list
  // converts like an empty one.
  Result<ValuePtr> List(const util::NativeList* list, int depth) {
    if (depth >= kMaxConversionDepth) return Unexpected(TooDeep());
    const size_t n = list == nullptr ? 0 : list->size();
    // For [1,[2,3]] the outer list takes entries 0 and 1, the inner one 2 and 3; when the inner
    // array is finished the vector is back at two entries and the outer range is untouched.
    const size_t first = pending_.size();
    pending_.resize(first + n);
    size_t bytes = Placement::ArraySize() + Placement::TermBufferSize(n);
    for (size_t i = 0; i < n; ++i) {
      // pending_ may grow inside: index it afresh.
      Pending p;
      OSTREL_RETURN_IF_ERROR(Scalar((*list)[i], depth, p));
      // The size must be read before the entry is moved into pending_. An element left out of the
      // sum would make the slab too small for what FinishArray places in it.
      bytes += p.Bytes();
      pending_[first + i] = std::move(p);
    }
    return FinishArray(first, n, bytes);
  }

  Result<ValuePtr> Map(const util::NativeMap* map, int depth) {
    if (depth >= kMaxConversionDepth) return Unexpected(TooDeep());
    const size_t n = map == nullptr ? 0 : map->size();
    const size_t first = pending_.size();
    // Two entries per member, key then value: member i has its key at first + 2i and its value
    // right after it. FinishObject reads them back by the same rule.
    pending_.resize(first + 2 * n);
    size_t bytes = Placement::ObjectSize(n);
    for (size_t i = 0; i < n; ++i) {
      const auto& e = map->entry(i);
      Pending k;
      Pending v;
      OSTREL_RETURN_IF_ERROR(Text(e.key, k));
      OSTREL_RETURN_IF_ERROR(Scalar(e.value, depth, v));
      bytes += k.Bytes() + v.Bytes();
      pending_[first + 2 * i] = std::move(k);
      pending_[first + 2 * i + 1] = std::move(v);
    }
    return FinishObject(first, n, bytes);
  }

 public:
  // A node of a compact document.
  Result<ValuePtr> Node(util::DocNode n, int depth) {
    // The counterpart of Convert for document nodes. Only composites go through the pending range;
    // a lone scalar is built at once.
    switch (n.kind()) {
      case util::DocNode::Kind::kArray:
        return NodeArray(n, depth);
      case util::DocNode::Kind::kObject:
        return NodeObject(n, depth);
      default: {
        Pending p;
        OSTREL_RETURN_IF_ERROR(NodeScalar(n, depth, p));
        return Build(nullptr, p)->value();
      }
    }
  }

 private:
  // The text of an integer kept in binary, for as long as this conversion runs.
  std::string_view IntText(int64_t v) {
    // 24 bytes hold any 64-bit integer, the longest being -9223372036854775808 with 20 characters.
    // A new chunk starts when fewer than 24 bytes are left. Filled chunks are neither moved nor
    // reused, so views returned earlier stay valid while texts_ grows.
    constexpr size_t kChunk = 4096;
    if (texts_.empty() || text_used_ + 24 > kChunk) {
      texts_.push_back(std::make_unique<char[]>(kChunk));
      text_used_ = 0;
    }
    char* at = texts_.back().get() + text_used_;
    const auto r = std::to_chars(at, at + 24, v);
    text_used_ += static_cast<size_t>(r.ptr - at);
    return std::string_view(at, static_cast<size_t>(r.ptr - at));
  }

  Status NodeScalar(util::DocNode n, int depth, Pending& p) {
    switch (n.kind()) {
      case util::DocNode::Kind::kNull:
        p.kind = Pending::kTerm;
        p.term = InternedNullTerm();
        return ostrel::OkStatus();
      case util::DocNode::Kind::kBool:
        p.kind = Pending::kTerm;
        p.term = InternedTerm(n.bool_value());
        return ostrel::OkStatus();
      case util::DocNode::Kind::kNumber: {
        int64_t v;
        if (n.int_value(&v)) {
          // These are the integers with shared terms. 512 takes the shared term; 513 becomes a
          // pending number that carries both its binary value and its text, so the text need not
          // be parsed again to learn the value.
          if (v >= -1 && v <= 512) {
            p.kind = Pending::kTerm;
            p.term = InternedTerm(v);
            return ostrel::OkStatus();
          }
          p.kind = Pending::kNumber;
          p.is_int = true;
          p.int_value = v;
          p.text = IntText(v);
          return ostrel::OkStatus();
        }
        // Numbers the document does not give as a 64-bit integer, such as 1.50 or
        // 12345678901234567890, keep their text and pass the same checks as a plain number.
        return NumberText(n.number_view(), p);
      }
      case util::DocNode::Kind::kString:
        return Text(n.string_value(), p);
      case util::DocNode::Kind::kArray:
      case util::DocNode::Kind::kObject: {
        OSTREL_ASSIGN_OR_RETURN(p.value, Node(n, depth + 1));
        p.kind = Pending::kValue;
        return ostrel::OkStatus();
      }
    }
    return Unexpected(Error("unreachable"));
  }

  Result<ValuePtr> NodeArray(util::DocNode n, int depth) {
    if (depth >= kMaxConversionDepth) return Unexpected(TooDeep());
    // An array of a document the conversion holds stays a record over it: its length, hash and the
    // scalars read by index need no element terms, and a long array read for one element makes none.
    if (doc_ != nullptr) {
      // One DocShared serves all lazy arrays over the same document and is made only when the
      // first is needed. Returning here also means that the elements are not visited and no
      // pending entries are taken.
      if (shared_ == nullptr) shared_ = Rc<detail::DocShared>::Adopt(new detail::DocShared(doc_));
      return ValuePtr(DocArray::New(shared_, n));
    }
    const size_t count = n.size();
    const size_t first = pending_.size();
    pending_.resize(first + count);
    size_t bytes = Placement::ArraySize() + Placement::TermBufferSize(count);
    for (size_t i = 0; i < count; ++i) {
      Pending p;
      OSTREL_RETURN_IF_ERROR(NodeScalar(n.element(static_cast<uint32_t>(i)), depth, p));
      bytes += p.Bytes();
      pending_[first + i] = std::move(p);
    }
    return FinishArray(first, count, bytes);
  }

  // Objects, unlike arrays, are built in full even when the document is held; only the arrays
  // among their members stay lazy.
  Result<ValuePtr> NodeObject(util::DocNode n, int depth) {
    if (depth >= kMaxConversionDepth) return Unexpected(TooDeep());
    const size_t count = n.size();
    const size_t first = pending_.size();
    pending_.resize(first + 2 * count);
    size_t bytes = Placement::ObjectSize(count);
    for (size_t i = 0; i < count; ++i) {
      Pending k;
      Pending v;
      OSTREL_RETURN_IF_ERROR(Text(n.key(static_cast<uint32_t>(i)), k));
      OSTREL_RETURN_IF_ERROR(NodeScalar(n.value(static_cast<uint32_t>(i)), depth, v));
      bytes += k.Bytes() + v.Bytes();
      pending_[first + 2 * i] = std::move(k);
      pending_[first + 2 * i + 1] = std::move(v);
    }
    return FinishObject(first, count, bytes);
  }

  // Converts a document object with changes over it as one object, taking the members as ForEach
  // gives them. The members come through a callback, so the position `i` is counted by hand and a
  // failure is kept in `st`.
  Result<ValuePtr> Overlay(const util::DocOverlay& o, int depth) {
    if (depth >= kMaxConversionDepth) return Unexpected(TooDeep());
    const size_t count = o.size();
    const size_t first = pending_.size();
    pending_.resize(first + 2 * count);
    size_t bytes = Placement::ObjectSize(count);
    size_t i = 0;
    Status st = ostrel::OkStatus();
    // The members' natives must live until the object is built: keep them.
    std::vector<Native> values;
    // The reserve is needed for more than speed: pending texts may view into these natives, and
    // growing the vector would move them.
    values.reserve(count);
    o.ForEach([&](std::string_view key, const Native& x) {
      // The callback has no way to stop the walk, so after the first failure the remaining members
      // are passed over and that first error is the one returned.
      if (!st) return;
      values.push_back(x);
      Pending k;
      Pending v;
      st = Text(key, k);
      if (st) st = Scalar(values.back(), depth, v);
      if (!st) return;
      bytes += k.Bytes() + v.Bytes();
      pending_[first + 2 * i] = std::move(k);
      pending_[first + 2 * i + 1] = std::move(v);
      ++i;
    });
    if (!st) return Unexpected(st.error());
    return FinishObject(first, count, bytes);
  }

  // Builds the array from its n pending entries and then gives the range back. No conversion runs
  // between the two, so the entries cannot move while they are read. With a null slab the parts
  // are allocated separately.
  Result<ValuePtr> FinishArray(size_t first, size_t n, size_t bytes) {
    Slab* slab = NewSlab(bytes);
    SlabDone done{slab};
    Array* a = Placement::BuildArray(slab, static_cast<uint32_t>(n),
                                     [&](uint32_t i, int64_t* hash) { return pending_[first + i].Build(slab, hash); });
    // Shrinking to `first` restores the vector to what the enclosing composite expects; it must
    // wait until every entry has been built.
    pending_.resize(first);
    return ValuePtr::Adopt(a);
  }

  // Like FinishArray, for key and value pairs. Each Build also yields the hash of its term, which
  // is handed on with the entry so that the object need not compute it again.
  Result<ValuePtr> FinishObject(size_t first, size_t n, size_t bytes) {
    Slab* slab = NewSlab(bytes);
    SlabDone done{slab};
    Rc<StrictObject> o = slab ? Rc<StrictObject>::Adopt(Placement::NewObject(*slab, static_cast<uint32_t>(n)))
                              : NewObjectWithCapacity(n);
    for (size_t i = 0; i < n; ++i) {
      int64_t kh = 0;
      int64_t vh = 0;
      TermPtr k = pending_[first + 2 * i].Build(slab, &kh);
      TermPtr v = pending_[first + 2 * i + 1].Build(slab, &vh);
      // The keys of an object's members are distinct texts.
      Placement::AppendGroundEntry(*o, std::move(k), std::move(v), kh, vh);
    }
    pending_.resize(first);
    return ValuePtr(std::move(o));
  }

  // The nodes converted from here on are of `doc`.
  void SetDoc(const std::shared_ptr<const util::Doc>& doc) {
    if (doc_ == doc) return;
    doc_ = doc;
    shared_ = nullptr;
  }

  // Used as a stack by all open composites: each owns the range from its `first` on, nested ones
  // sit above it, and each Finish call pops its own range. After an error the range is left in
  // place, as the whole conversion is given up.
  std::vector<Pending> pending_;
  // Owns the integer texts that pending entries view, so it must live as long as they do.
  std::vector<std::unique_ptr<char[]>> texts_;
  size_t text_used_ = 0;
  std::shared_ptr<const util::Doc> doc_;  // the document of the nodes converted, when known
  Rc<detail::DocShared> shared_;          // what the lazy arrays over doc_ share, made on the first
};

// The conversion to native data.
class ToNative {
 public:
  ToNative(Resolver& resolver, JSONOpt opts) : resolver_(resolver), opts_(opts) {}

  // Only composites are held to the depth bound: 1000 arrays around a number convert, because the
  // number at depth 1000 is not checked, while a 1001st array fails.
  Result<Native> Convert(const Value& v, int depth) {
    const ValueKind k = v.kind();
    if (depth >= kMaxConversionDepth &&
        (k == ValueKind::kArray || k == ValueKind::kObject || k == ValueKind::kLazyObject || k == ValueKind::kSet)) {
      return Unexpected(
          util::NewLimitError(ostrel::Format("ast: value nested deeper than %d levels", kMaxConversionDepth)));
    }
    switch (k) {
      case ValueKind::kNull:
        return Native();
      case ValueKind::kBoolean:
        return Native::Bool(static_cast<const Boolean&>(v).value());
      case ValueKind::kNumber:
        return Native::Number(std::string(static_cast<const Number&>(v).text()));
      case ValueKind::kString:
        return Native::String(std::string(static_cast<const StringValue&>(v).text()));
      case ValueKind::kArray: {
        const auto& a = static_cast<const Array&>(v);
        util::NativeList out;
        out.reserve(a.Len());
        for (const TermPtr& t : a.Elems()) {
          OSTREL_ASSIGN_OR_RETURN(Native e, Convert(*t->get(), depth + 1));
          out.push_back(std::move(e));
        }
        return Native::List(std::move(out));
      }
      case ValueKind::kRef:
        // The resolver's answer is used as it is; it is not converted or depth-checked here.
        return resolver_.Resolve(static_cast<const Ref&>(v));
      case ValueKind::kLazyObject: {
        const auto& l = static_cast<const LazyObj&>(v);
        // The native map is handed out directly only while the object has not been converted and
        // copying is off. Otherwise the strict form is converted member by member, which gives the
        // result a map of its own.
        if (!opts_.CopyMaps && !l.converted()) return l.NativeForm();
        return ConvertObject(l.Strict(), depth);
      }
      case ValueKind::kObject:
        return ConvertObject(static_cast<const StrictObject&>(v), depth);
      case ValueKind::kSet: {
        const auto& s = static_cast<const Set&>(v);
        util::NativeList out;
        out.reserve(s.Len());
        for (const SetMember& m : s.sortedKeys()) {
          OSTREL_ASSIGN_OR_RETURN(Native e, Convert(*m.term->get(), depth + 1));
          out.push_back(std::move(e));
        }
        return Native::List(std::move(out));
      }
      default:
        return Unexpected(ostrel::Errorf("%s requires evaluation", TypeName(v)));
    }
  }

 private:
  // Keys go through Convert like values, so a variable as a key fails the conversion. Members are
  // visited in key order, which also decides which error is reported first.
  Result<Native> ConvertObject(const StrictObject& o, int depth) {
    util::NativeMap out;
    out.Reserve(o.Len());
    for (const ObjectEntry& e : o.sortedKeys()) {
      OSTREL_ASSIGN_OR_RETURN(Native k, Convert(*e.key->get(), depth + 1));
      std::string key;
      if (k.is_string()) {
        key = k.text();
      } else {
        // A native map takes only text keys: 1 becomes "1" and true becomes "true". The number 1
        // sorts before the string "1", so when an object has both, Set writes the string's value
        // last and it stays.
        OSTREL_ASSIGN_OR_RETURN(key, util::MarshalJSON(k));
        key = std::string(ostrel::TrimSpace(key));
      }
      OSTREL_ASSIGN_OR_RETURN(Native val, Convert(*e.value->get(), depth + 1));
      out.Set(std::move(key), std::move(val));
    }
    return Native::Map(std::move(out));
  }

  Resolver& resolver_;
  const JSONOpt opts_;
};

class IllegalRefResolver final : public Resolver {
 public:
  Result<Native> Resolve(const Ref& ref) override {
    return Unexpected(ostrel::Errorf("illegal value: %s", ref.String()));
  }
};

}  // namespace

Result<ValuePtr> InterfaceToValue(const Native& x) { return FromNative().Convert(x, 0); }

// With no document to hold, every array is built in full, so the result does not depend on the
// document afterwards.
Result<ValuePtr> CompactToValue(const util::DocNode& node) { return FromNative().Node(node, 0); }

// The lazy arrays share ownership of the document, which therefore lives as long as the last of
// them.
Result<ValuePtr> CompactToValue(std::shared_ptr<const util::Doc> doc, const util::DocNode& node) {
  return FromNative(std::move(doc)).Node(node, 0);
}

ValuePtr MustInterfaceToValue(const Native& x) {
  auto v = InterfaceToValue(x);
  // Must come before the dereference below, since a failed result holds no value.
  if (!v) util::Panic(v.error().message());
  return *std::move(v);
}

Result<ValuePtr> ValueFromReader(std::istream& in) {
  util::JSONDecoder dec(in);
  Native x;
  OSTREL_RETURN_IF_ERROR(dec.Decode(&x));
  return InterfaceToValue(x);
}

Resolver& IllegalResolver() {
  // Created once, on first use, and never destroyed, so the reference stays valid even during
  // process shutdown. The resolver has no data, so threads can share it.
  static IllegalRefResolver* r = new IllegalRefResolver();
  return *r;
}

Result<Native> ValueToInterface(const Value& v, Resolver& resolver) {
  return ToNative(resolver, JSONOpt{}).Convert(v, 0);
}

Result<Native> JSON(const Value& v) { return ToNative(IllegalResolver(), JSONOpt{}).Convert(v, 0); }

Result<Native> JSONWithOpt(const Value& v, const JSONOpt& opts) {
  return ToNative(IllegalResolver(), opts).Convert(v, 0);
}

ostrel::Status As(const Value& v, Native* out) {
  // CopyMaps is what keeps *out apart from the value: without it a lazy object would hand over its
  // own map, and changing one would change the other.
  OSTREL_ASSIGN_OR_RETURN(*out, JSONWithOpt(v, JSONOpt{.SortSets = true, .CopyMaps = true}));
  return ostrel::OkStatus();
}

}  // namespace pexo::ast
