#pragma once
// Native: the dynamic, JSON-shaped value the engine exchanges with its callers. Its plain JSON kinds
// are null, boolean, exact number (kept as its decimal text, never converted to binary on reading),
// string, list and map; a list or map may be null (no storage), which is distinct from empty. On input
// the utilities also meet machine numbers (signed, unsigned, 64-bit and 32-bit floats) and records with
// a JSON form; RoundTrip turns those into plain JSON form.
//
// Lists and maps are shared by reference, as the engine's callers expect: copying a Native copies a
// handle to the same storage, and a change through one handle is seen through all. DeepCopy makes an
// independent copy. A value that is shared between threads must no longer be changed.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/core/result.h"

namespace pexo::util {

class Native;
class NativeMap;
using NativeList = std::vector<Native>;

// A record with a JSON form of its own (written through its JSON field names).
class Marshaler {
 public:
  virtual ~Marshaler();
  [[nodiscard]] virtual ostrel::Result<std::string> MarshalJSON() const = 0;
  // The record's type name, as %T prints it.
  virtual std::string_view TypeName() const { return "record"; }
};

class Native {
 public:
  // The order of the kinds is that of the representation below; never reorder.
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kList, kMap, kInt, kUint, kFloat64, kFloat32, kRecord };

  Native() = default;  // null

  static Native Bool(bool b) { return Native(std::in_place_index<1>, b); }
  // An exact number with the given decimal text (not checked here; see ValidateJSONNumber).
  static Native Number(std::string text) { return Native(std::in_place_index<2>, NumberText{std::move(text)}); }
  static Native String(std::string s) { return Native(std::in_place_index<3>, std::move(s)); }
  static Native List(NativeList items = {});
  static Native NullList() { return Native(std::in_place_index<4>, std::shared_ptr<NativeList>()); }
  static Native Map(NativeMap m);
  static Native EmptyMap();
  static Native NullMap() { return Native(std::in_place_index<5>, std::shared_ptr<NativeMap>()); }
  static Native Int(int64_t v) { return Native(std::in_place_index<6>, v); }
  static Native Uint(uint64_t v) { return Native(std::in_place_index<7>, v); }
  static Native Float64(double v) { return Native(std::in_place_index<8>, v); }
  static Native Float32(float v) { return Native(std::in_place_index<9>, v); }
  static Native Record(std::shared_ptr<const Marshaler> r) { return Native(std::in_place_index<10>, std::move(r)); }
  // A list or map value over existing storage (shared, not copied); null storage gives a null list/map.
  static Native ListOf(std::shared_ptr<NativeList> storage) {
    return Native(std::in_place_index<4>, std::move(storage));
  }
  static Native MapOf(std::shared_ptr<NativeMap> storage) { return Native(std::in_place_index<5>, std::move(storage)); }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }

  // Accessors for one kind. Requires: the value is of that kind.
  bool bool_value() const { return std::get<1>(rep_); }
  // The decimal text of an exact number, or the string's bytes.
  const std::string& text() const { return kind() == Kind::kNumber ? std::get<2>(rep_).text : std::get<3>(rep_); }
  int64_t int_value() const { return std::get<6>(rep_); }
  uint64_t uint_value() const { return std::get<7>(rep_); }
  double float64_value() const { return std::get<8>(rep_); }
  float float32_value() const { return std::get<9>(rep_); }
  const Marshaler* record() const { return std::get<10>(rep_).get(); }
  const std::shared_ptr<const Marshaler>& record_ptr() const { return std::get<10>(rep_); }

  // The list or map, or nullptr for a null list/map or a value of another kind.
  const NativeList* list() const;
  NativeList* mutable_list();
  const NativeMap* map() const;
  NativeMap* mutable_map();
  // The storage handle of a list or map (its identity); nullptr for null ones and other kinds.
  const std::shared_ptr<NativeList>& list_storage() const;
  const std::shared_ptr<NativeMap>& map_storage() const;

  // Structural equality: same kind and content (numbers by text, maps regardless of entry order, a null
  // list or map differs from an empty one, compact arrays and objects (doc.h) as the plain values they
  // stand for, other records by identity).
  friend bool operator==(const Native& a, const Native& b);

  // The default text form: <nil>, true, the number's text, the string's bytes, [a b], map[k:v ...]
  // (keys sorted), machine numbers in decimal / shortest float form, records as their JSON text.
  std::string String() const;

 private:
  struct NumberText {
    std::string text;
  };
  using Rep =
      std::variant<std::monostate, bool, NumberText, std::string, std::shared_ptr<NativeList>,
                   std::shared_ptr<NativeMap>, int64_t, uint64_t, double, float, std::shared_ptr<const Marshaler>>;
  // Builds the alternative in place (no temporary variant is moved).
  template <size_t I, class... A>
  explicit Native(std::in_place_index_t<I> i, A&&... a) : rep_(i, std::forward<A>(a)...) {}

  Rep rep_;
};

// A map from text to Native. Entries keep the order in which their keys were first added; keys are
// unique. Lookups are linear for small maps and go through a hash index once a map grows beyond a few
// entries (the index is kept up to date by every change, so const lookups never write).
class NativeMap {
 public:
  struct Entry {
    std::string key;
    Native value;
  };

  NativeMap() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void Reserve(size_t n) { entries_.reserve(n); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  const Entry& entry(size_t i) const { return entries_[i]; }
  Native& value_at(size_t i) { return entries_[i].value; }

  const Native* Find(std::string_view key) const;
  Native* Find(std::string_view key);
  // The member a record reader takes for the field `name`: the exactly matching key, or failing that
  // the first key equal to it without regard to ASCII case.
  const Native* FindField(std::string_view name) const;
  // Replaces the value of an existing key in place or appends a new entry; true when the key was new.
  bool Set(std::string key, Native value);
  // Adds an entry with a null value and returns its value's place, or returns nullptr (leaving `key`
  // as it is) when the key is present. The place is valid until the next change to this map.
  Native* TryInsert(std::string&& key);
  // Removes the key; true when it was present.
  bool Erase(std::string_view key);
  // The keys in ascending byte order.
  std::vector<std::string_view> SortedKeys() const;

  friend bool operator==(const NativeMap& a, const NativeMap& b);

 private:
  static constexpr size_t kIndexFrom = 9;  // maps of this size or more keep an index

  // Position of key in entries_, or -1.
  ptrdiff_t IndexOf(std::string_view key) const;
  void IndexInsert(uint32_t pos);
  void RebuildIndex();

  std::vector<Entry> entries_;
  // Open addressing over entry positions + 1 (0 marks a free slot); empty while the map is small.
  std::vector<uint32_t> slots_;
};

// A copy sharing no list or map with `v`: maps are copied by DeepCopyMap, lists with storage become new
// lists of copied elements, a null list stays null, compact arrays and objects (doc.h) become plain
// ones; every other value is returned as it is.
Native DeepCopy(const Native& v);
// A new map with DeepCopy of every value; a null map (nullptr) gives a new empty map.
NativeMap DeepCopyMap(const NativeMap* m);

void AppendFormatValue(std::string& out, const Native& v);
// The type name %T prints: "null", "bool", "number", "string", "list", "map", "int", "uint",
// "float64", "float32", or the record's own name.
std::string_view FormatTypeName(const Native& v);

// Lets test frameworks print values.
void PrintTo(const Native& v, std::ostream* os);

}  // namespace pexo::util
