/*
 * Implements the dynamic value and its insertion-ordered map: equality, deep copying and the text
 * form. The work dispatches on kind(), and nested lists and maps re-enter the same function, so
 * recursion goes as deep as the data. Compact records are compared by shape through CompactEqual,
 * or turned into ordinary lists and maps by Plain before being copied or printed. NativeMap holds
 * its entries in a vector and, from kIndexFrom entries on, a hash table of positions into that
 * vector, which insertion and removal must keep in step.
 */
#include "pexo/util/native.h"

#include <algorithm>
#include <functional>
#include <ostream>

#include "pexo/util/doc.h"
#include "pexo/util/helpers.h"
#include "pexo/util/numbers.h"

namespace pexo::util {

Marshaler::~Marshaler() = default;

namespace {

// The handle is allocated once and never destroyed, so the reference that list_storage hands out
// stays valid even during static destruction at exit.
const std::shared_ptr<NativeList>& NoList() {
  static const auto* none = new std::shared_ptr<NativeList>();
  return *none;
}
const std::shared_ptr<NativeMap>& NoMap() {
  static const auto* none = new std::shared_ptr<NativeMap>();
  return *none;
}

// IndexInsert and IndexOf must hash alike, or a stored key would be sought from the wrong slot.
size_t HashKey(std::string_view key) { return std::hash<std::string_view>()(key); }

}  // namespace

Native Native::List(NativeList items) {
  return Native(std::in_place_index<4>, std::make_shared<NativeList>(std::move(items)));
}

Native Native::Map(NativeMap m) { return Native(std::in_place_index<5>, std::make_shared<NativeMap>(std::move(m))); }

Native Native::EmptyMap() { return Native(std::in_place_index<5>, std::make_shared<NativeMap>()); }

const NativeList* Native::list() const { return is_list() ? std::get<4>(rep_).get() : nullptr; }
NativeList* Native::mutable_list() { return is_list() ? std::get<4>(rep_).get() : nullptr; }
const NativeMap* Native::map() const { return is_map() ? std::get<5>(rep_).get() : nullptr; }
NativeMap* Native::mutable_map() { return is_map() ? std::get<5>(rep_).get() : nullptr; }

// Both arms are const lvalues of the same type, so the result refers to a lasting handle and not
// to a temporary copy.
const std::shared_ptr<NativeList>& Native::list_storage() const { return is_list() ? std::get<4>(rep_) : NoList(); }
const std::shared_ptr<NativeMap>& Native::map_storage() const { return is_map() ? std::get<5>(rep_) : NoMap(); }

namespace {

// Equality where either side is a compact value: by shape and content.
bool CompactEqual(const Native& a, const Native& b) {
  const Shape s = ShapeOf(a);
  // kOther counts as unequal even when both sides have it, since the walks below handle only
  // elements or members.
  if (s != ShapeOf(b) || s == Shape::kOther) return false;
  // A null list or map is not equal to any compact one.
  if ((a.is_map() && a.map() == nullptr) || (b.is_map() && b.map() == nullptr)) return false;
  if ((a.is_list() && a.list() == nullptr) || (b.is_list() && b.list() == nullptr)) return false;
  if (s == Shape::kArray) {
    const size_t n = ElementCount(a);
    if (n != ElementCount(b)) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!(Element(a, i) == Element(b, i))) return false;
    }
    return true;
  }
  // With unique keys, equal counts and a match in b for each member of a are enough: b can have no
  // member left over.
  if (MemberCount(a) != MemberCount(b)) return false;
  bool equal = true;
  ForEachMember(a, [&](std::string_view k, const Native& v) {
    // The callback cannot stop the walk, so after a mismatch the remaining members are passed over
    // without a lookup.
    if (!equal) return;
    std::optional<Native> w = Member(b, k);
    equal = w.has_value() && v == *w;
  });
  return equal;
}

}  // namespace

bool operator==(const Native& a, const Native& b) {
  // This must precede the kind comparison: a compact array has kind kRecord and would otherwise
  // differ from a plain list with the same elements.
  if ((a.kind() == Native::Kind::kRecord || b.kind() == Native::Kind::kRecord) && (IsCompact(a) || IsCompact(b))) {
    return CompactEqual(a, b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Native::Kind::kNull:
      return true;
    case Native::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Native::Kind::kNumber:
    case Native::Kind::kString:
      // Text comparison makes the numbers 1 and 1.0 differ. A number and a string with the same
      // text have already been told apart by kind.
      return a.text() == b.text();
    case Native::Kind::kList: {
      const NativeList* x = a.list();
      const NativeList* y = b.list();
      // Two null lists are equal; a null list and an empty one are not, because only one of the
      // pointers is null.
      if (x == nullptr || y == nullptr) return x == y;
      return *x == *y;
    }
    case Native::Kind::kMap: {
      const NativeMap* x = a.map();
      const NativeMap* y = b.map();
      if (x == nullptr || y == nullptr) return x == y;
      return *x == *y;
    }
    case Native::Kind::kInt:
      return a.int_value() == b.int_value();
    case Native::Kind::kUint:
      return a.uint_value() == b.uint_value();
    case Native::Kind::kFloat64:
      // Floating-point rules apply: NaN differs from itself, so a list holding NaN is not equal
      // even to itself, while 0.0 equals -0.0.
      return a.float64_value() == b.float64_value();
    case Native::Kind::kFloat32:
      return a.float32_value() == b.float32_value();
    case Native::Kind::kRecord:
      // Only pairs in which neither record is compact get here; they are equal when both point to
      // the same object.
      return a.record() == b.record();
  }
  return false;
}

std::string Native::String() const {
  std::string out;
  AppendFormatValue(out, *this);
  return out;
}

// NativeMap.

ptrdiff_t NativeMap::IndexOf(std::string_view key) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }
  // The table size is a power of two, so the mask does the work of a modulo: 32 slots give mask
  // 31.
  const size_t mask = slots_.size() - 1;
  // Linear probing, wrapping at the end of the table. The loop has no other bound than a match or
  // a free slot; it ends because at least half of the slots are free.
  for (size_t s = HashKey(key) & mask;; s = (s + 1) & mask) {
    const uint32_t v = slots_[s];
    // A free slot proves the key absent, because slots are never freed one by one: Erase rebuilds
    // the whole table, leaving no gaps in a probe chain.
    if (v == 0) return -1;
    if (entries_[v - 1].key == key) return static_cast<ptrdiff_t>(v - 1);
  }
}

// Requires a table with a free slot and a key that is not indexed yet; duplicates are not detected
// here. The position is stored plus one so that entry 0 does not look like a free slot.
void NativeMap::IndexInsert(uint32_t pos) {
  const size_t mask = slots_.size() - 1;
  size_t s = HashKey(entries_[pos].key) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = pos + 1;
}

void NativeMap::RebuildIndex() {
  slots_.clear();
  // Leaving slots_ empty is what switches IndexOf back to the linear scan, for instance when Erase
  // takes a map from 9 entries to 8.
  if (entries_.size() < kIndexFrom) return;
  // Doubles until the table has at least two slots per entry: 9 entries need 18, so they get 32,
  // which lasts up to 16 entries; the 17th leads to 64.
  size_t cap = 16;
  while (cap < entries_.size() * 2) cap *= 2;
  slots_.assign(cap, 0);
  for (size_t i = 0; i < entries_.size(); ++i) IndexInsert(static_cast<uint32_t>(i));
}

const Native* NativeMap::Find(std::string_view key) const {
  const ptrdiff_t i = IndexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].value;
}

Native* NativeMap::Find(std::string_view key) {
  const ptrdiff_t i = IndexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].value;
}

// The exact lookup goes first, so with the keys Name and name, in that order, a search for name
// finds the second and one for NAME the first. The fallback scans all entries even in an indexed
// map, because the hash depends on case.
const Native* NativeMap::FindField(std::string_view name) const {
  if (const Native* v = Find(name)) return v;
  for (const Entry& e : entries_) {
    if (EqualFoldASCII(e.key, name)) return &e.value;
  }
  return nullptr;
}

// TryInsert returns nullptr only for a key that is present, and Find has just ruled that out, so
// its result can be dereferenced unchecked.
bool NativeMap::Set(std::string key, Native value) {
  if (Native* v = Find(key)) {
    *v = std::move(value);
    return false;
  }
  *TryInsert(std::move(key)) = std::move(value);
  return true;
}

Native* NativeMap::TryInsert(std::string&& key) {
  // The lookup comes before the move, which is what leaves the caller's key intact on failure.
  if (IndexOf(key) >= 0) return nullptr;
  entries_.push_back(Entry{std::move(key), Native()});
  // Rebuilds when the map first needs an index, or when the new entry would push the table past
  // half full. The rebuild covers the new entry too, so IndexInsert must not run as well.
  if (entries_.size() == kIndexFrom || (!slots_.empty() && entries_.size() * 2 > slots_.size())) {
    RebuildIndex();
  } else if (!slots_.empty()) {
    IndexInsert(static_cast<uint32_t>(entries_.size() - 1));
  }
  return &entries_.back().value;
}

bool NativeMap::Erase(std::string_view key) {
  const ptrdiff_t i = IndexOf(key);
  if (i < 0) return false;
  // Entries after the removed one move down a position, which makes their stored positions stale;
  // hence the full rebuild. Removal therefore takes time linear in the size of the map.
  entries_.erase(entries_.begin() + i);
  RebuildIndex();
  return true;
}

// The views point into the entries' own key strings, so they must not be used after the map
// changes or is destroyed.
std::vector<std::string_view> NativeMap::SortedKeys() const {
  std::vector<std::string_view> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool operator==(const NativeMap& a, const NativeMap& b) {
  if (a.size() != b.size()) return false;
  for (const NativeMap::Entry& e : a) {
    const Native* v = b.Find(e.key);
    if (v == nullptr || !(*v == e.value)) return false;
  }
  return true;
}

// Deep copy.

Native DeepCopy(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kRecord:
      // Compact values come out plain; the containers PlainNode builds are new, an overlay's set
      // members are not yet.
      if (AsDocValue(v) != nullptr) return Plain(v);
      if (AsDocOverlay(v) != nullptr) return DeepCopy(Plain(v));
      // Other records are held through pointers to const, so the copy shares the record itself.
      return v;
    case Native::Kind::kMap:
      // A null map comes out as an empty one, since DeepCopyMap gives an empty map for nullptr;
      // the list case below keeps null.
      return Native::Map(DeepCopyMap(v.map()));
    case Native::Kind::kList: {
      const NativeList* l = v.list();
      if (l == nullptr) return Native::NullList();
      NativeList out;
      out.reserve(l->size());
      for (const Native& x : *l) out.push_back(DeepCopy(x));
      return Native::List(std::move(out));
    }
    default:
      return v;
  }
}

NativeMap DeepCopyMap(const NativeMap* m) {
  NativeMap out;
  if (m == nullptr) return out;
  out.Reserve(m->size());
  // Keys in the source are unique, so TryInsert cannot return nullptr here, and inserting in entry
  // order preserves that order.
  for (const NativeMap::Entry& e : *m) *out.TryInsert(std::string(e.key)) = DeepCopy(e.value);
  return out;
}

// Text forms.

void AppendFormatValue(std::string& out, const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
      out += "<nil>";
      return;
    case Native::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Native::Kind::kNumber:
    case Native::Kind::kString:
      // Strings are not quoted, so a list of the one string "a b" prints as [a b], just like a
      // list of a and b.
      out += v.text();
      return;
    case Native::Kind::kList: {
      out += '[';
      // A null list prints as [], the same as an empty one; null maps likewise print as map[].
      if (const NativeList* l = v.list()) {
        for (size_t i = 0; i < l->size(); ++i) {
          if (i > 0) out += ' ';
          AppendFormatValue(out, (*l)[i]);
        }
      }
      out += ']';
      return;
    }
    case Native::Kind::kMap: {
      out += "map[";
      if (const NativeMap* m = v.map()) {
        bool first = true;
        for (std::string_view k : m->SortedKeys()) {
          if (!first) out += ' ';
          first = false;
          out += k;
          out += ':';
          // The keys come from this same map, so Find cannot miss.
          AppendFormatValue(out, *m->Find(k));
        }
      }
      out += ']';
      return;
    }
    case Native::Kind::kInt:
      out += std::to_string(v.int_value());
      return;
    case Native::Kind::kUint:
      out += std::to_string(v.uint_value());
      return;
    case Native::Kind::kFloat64:
      out += FormatFloatDefault(v.float64_value(), 64);
      return;
    case Native::Kind::kFloat32:
      out += FormatFloatDefault(v.float32_value(), 32);
      return;
    case Native::Kind::kRecord: {
      if (IsCompact(v)) {
        AppendFormatValue(out, Plain(v));
        return;
      }
      auto text = v.record()->MarshalJSON();
      // If the record cannot be marshalled, its type name stands in, such as <record> for the
      // default name, so formatting itself reports no error.
      out += text.has_value() ? *text : "<" + std::string(v.record()->TypeName()) + ">";
      return;
    }
  }
}

std::string_view FormatTypeName(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
      return "null";
    case Native::Kind::kBool:
      return "bool";
    case Native::Kind::kNumber:
      return "number";
    case Native::Kind::kString:
      return "string";
    case Native::Kind::kList:
      return "list";
    case Native::Kind::kMap:
      return "map";
    case Native::Kind::kInt:
      return "int";
    case Native::Kind::kUint:
      return "uint";
    case Native::Kind::kFloat64:
      return "float64";
    case Native::Kind::kFloat32:
      return "float32";
    case Native::Kind::kRecord:
      return v.record()->TypeName();
  }
  return "?";
}

void PrintTo(const Native& v, std::ostream* os) { *os << v.String(); }

}  // namespace pexo::util
