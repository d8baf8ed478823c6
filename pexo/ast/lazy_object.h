#pragma once
// The lazy object: an object that stands in for a native map of texts to native data, such as a
// document the evaluator reads from the store, or for an object of a compact document (util/doc.h), as
// the store keeps bundle data. Key lookups, lookups by reference, the key list and the length are
// answered from the native form, converting only the values asked for (nested objects become lazy
// objects in turn) and caching them; the first operation that needs the whole object converts it into
// an object record once, and everything after that answers from the record.
//
// The native form is shared with whoever handed it in and is only read. A lazy object may be read
// from many threads at once (a store keeps the lazy objects of its documents for every reader of one
// state of its data, and results carry members to other threads): a member is converted at most once
// for good, published with a compare-and-swap (a reader that loses the race drops its own conversion
// and takes the published one), and the whole record the same way. Insert is the one change, for an
// object that its holder alone uses.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/ast/object.h"
#include "pexo/util/native.h"

namespace pexo::util {
class Doc;
class DocNode;
}  // namespace pexo::util

namespace pexo::ast {

class StringValue;

class LazyObj final : public Object {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kLazyObject; }
  // A lazy object over the map, with nothing converted yet. A null map stands for an empty one.
  static Rc<LazyObj> New(std::shared_ptr<util::NativeMap> native);
  // A lazy object over an object in any native form (util::IsObject): a plain map, a compact object or
  // a compact object with changes over it. `compact` tells whether a plain map may hold compact values.
  static Rc<LazyObj> New(const util::Native& object, bool compact);

  // The object as plain native data: the plain map itself (shared; never to be changed) when it holds
  // no compact values, else a plain copy.
  util::Native NativeForm() const;
  // Whether the whole map has been converted into an object record.
  bool converted() const { return strict_.load(std::memory_order_acquire) != nullptr; }

  // A new lazy object over the same map while nothing is converted; once converted (and possibly
  // changed by Insert), a copy of the converted record. The copy never shares a record with this one.
  Rc<Object> Copy() const override;
  Rc<Object> Diff(const Object& other) const override;
  [[nodiscard]] ostrel::Result<Rc<Object>> Filter(const Object& filter) const override;
  void Foreach(FnRef<void(const TermPtr&, const TermPtr&)> f) const override;
  // A string key's value, converted and cached; a new term at every call. Other kinds of key find
  // nothing until the map is converted.
  TermPtr Get(const Term& key) const override;
  // Converts the map, then inserts into the converted record.
  void Insert(TermPtr key, TermPtr value) override;
  std::vector<ObjectIntersection> Intersect(const Object& other) const override;
  [[nodiscard]] ostrel::Status Iter(FnRef<ostrel::Status(const TermPtr&, const TermPtr&)> f) const override;
  // The keys in value order, without converting.
  std::vector<TermPtr> Keys() const override;
  std::unique_ptr<ObjectKeysIterator> KeysIterator() const override;
  // The native map's size, or once converted the record's.
  size_t Len() const override;
  [[nodiscard]] ostrel::Result<Rc<Object>> Map(
      FnRef<ostrel::Result<TermPair>(const TermPtr&, const TermPtr&)> f) const override;
  Rc<Object> Merge(const Object& other) const override;
  Rc<Object> MergeWith(const Object& other,
                       FnRef<std::pair<TermPtr, bool>(const TermPtr&, const TermPtr&)> resolve) const override;
  bool Until(FnRef<bool(const TermPtr&, const TermPtr&)> f) const override;
  // The converted record (converting on first use).
  const StrictObject& Strict() const override { return force(); }

  // Follows string keys from this object through its stored data: `first`, then `next(1)`, `next(2)`
  // and so on until `next` gives nullptr or the value reached is not a lazy object. Each level passed
  // and the value where the walk stops are the members kept by the level above (converted on first
  // use, objects lazily), so a walk taken again makes nothing. A missing key gives a null term. `used`
  // counts the keys taken, the missing one included.
  struct Walked {
    TermPtr term;
    size_t used = 0;
  };
  Walked WalkKeys(const StringValue& first, FnRef<const StringValue*(size_t)> next) const;

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return force().Hash(); }
  // True until converted (native data holds no variables); the record's answer after that.
  bool IsGround() const override {
    const StrictObject* s = strict_.load(std::memory_order_acquire);
    return s != nullptr ? s->IsGround() : true;
  }
  int64_t StringLength() const override { return force().StringLength(); }
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override { return force().AppendText(buf); }

 private:
  enum class Form : uint8_t { kPlain, kCompact, kOverlay };
  LazyObj();
  ~LazyObj() override;
  // The converted record, made on first use. A native value that does not convert is a programming
  // error (data from the readers always converts) and stops the process.
  const StrictObject& force() const;
  // The term of a string key's member: the record's once converted, else the one kept (converted now
  // on first use); nullptr when there is no such member. Borrowed: valid while this object lives.
  const Term* member(std::string_view key) const;
  // The kept term of the member at `index` of the native form, converting it on first use.
  const Term* keep(size_t index, FnRef<TermPtr()> make) const;
  // The term of a member in native form: objects lazily, anything else converted.
  TermPtr convertMember(const util::Native& x) const;
  // The term of a member of a compact object: objects lazily, the shared terms where there are some.
  TermPtr compactMember(const util::DocNode& child) const;
  util::Native source() const;
  // The member count of the native form.
  size_t nativeLen() const;

  Form form_ = Form::kPlain;
  bool compact_ = false;                     // kPlain: the map may hold compact values
  std::shared_ptr<util::NativeMap> native_;  // kPlain
  std::shared_ptr<const util::Doc> doc_;     // kCompact: the document and the object's node
  uint32_t off_ = 0;
  util::Native overlay_;  // kOverlay: the overlay's record
  // The converted record (one reference held), set once.
  mutable std::atomic<StrictObject*> strict_{nullptr};
  // Converted members of the plain and compact forms, by their place in the native form: one slot per
  // member, each holding one reference once set. The slots are made on the first lookup.
  mutable std::atomic<std::atomic<const Term*>*> slots_{nullptr};
  // Converted members of the overlay form, which has no places to number: by key, under a lock.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct OverlayMemo {
    ostrel::Mutex mu;
    std::unordered_map<std::string, TermPtr, KeyHash, std::equal_to<>> members GUARDED_BY(mu);
  };
  mutable std::atomic<OverlayMemo*> overlay_memo_{nullptr};
};

// LazyObj::New.
inline Rc<LazyObj> LazyObject(std::shared_ptr<util::NativeMap> native) { return LazyObj::New(std::move(native)); }
inline Rc<LazyObj> LazyObject(const util::Native& object, bool compact) { return LazyObj::New(object, compact); }

}  // namespace pexo::ast
