#pragma once
// Compact documents: plain JSON values (null, booleans, exact numbers, strings, arrays, objects)
// encoded once into one immutable buffer, for data that is read far more often than it changes (the
// data files of bundles, which the store keeps in this form). A compact document costs about the size
// of its JSON text, finds an object member by hashing (small objects by a short scan) and an array
// element by its offset, and keeps every number's exact text (integers in a binary form that gives the
// same text back).
//
// Inside native data a compact array or object is a record (Native::Kind::kRecord) holding a DocValue,
// and a compact object changed after it was read is a record holding a DocOverlay: the document with a
// table of keys set or removed over it, so that a change below a large object copies nothing of it.
// Both stand for the plain value they hold: their JSON form, equality (==) and text form are those of
// that value, and Plain() gives it. Code that inspects native data through is_map() and is_list() does
// not see into them; the shape helpers below treat all forms alike.
//
// A Doc is immutable and may be read from any number of threads. A DocOverlay is changed only by the
// one holder of its record (the store, under its locks), like a map.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::util {

class Doc;
class DocBuilder;
class DocTextReader;

// The readers of the encoding (doc.cc describes it), inline for the walks over nodes.
namespace doc_detail {

// The tags of nodes, by kind: 0 null, 1 false, 2 true, 3 to 7 numbers, 8 strings, 9 to 11 arrays, 12 to
// 14 objects.
inline constexpr uint8_t kFirstNumberTag = 3, kStringTag = 8, kFirstArrayTag = 9, kFirstObjectTag = 12;
// Objects of this many members or more carry a hash index of their keys (part of the encoding).
inline constexpr uint32_t kIndexFrom = 16;

inline uint64_t ReadVarint(const uint8_t*& p) {
  uint64_t v = *p & 0x7F;
  if ((*p++ & 0x80) == 0) return v;
  int shift = 7;
  for (;;) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
    shift += 7;
  }
}

inline uint32_t ReadWidth(const uint8_t* p, int width) {
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// A length (LEB128) and that many bytes.
inline std::string_view ReadText(const uint8_t* p) {
  const uint64_t n = ReadVarint(p);
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace doc_detail

// Whether n bytes agree: short runs in place (overlapping loads), long ones through the library.
inline bool SameBytes(const void* x, const void* y, size_t n) {
  const auto* a = static_cast<const uint8_t*>(x);
  const auto* b = static_cast<const uint8_t*>(y);
  auto load8 = [](const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto load4 = [](const void* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// One node of a compact document: a view that is valid while its document lives.
class DocNode {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  DocNode() = default;
  DocNode(const uint8_t* base, uint32_t off) : base_(base), off_(off) {}

  Kind kind() const {
    const uint8_t t = base_[off_];
    if (t >= doc_detail::kFirstObjectTag) return Kind::kObject;
    if (t >= doc_detail::kFirstArrayTag) return Kind::kArray;
    if (t == doc_detail::kStringTag) return Kind::kString;
    if (t >= doc_detail::kFirstNumberTag) return Kind::kNumber;
    return t == 0 ? Kind::kNull : Kind::kBool;
  }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_array() const { return kind() == Kind::kArray; }
  uint32_t offset() const { return off_; }
  const uint8_t* base() const { return base_; }

  // Requires: kind() is kBool.
  bool bool_value() const { return base_[off_] == 2; }
  // Requires: kind() is kNumber. True, with the value, for an integer kept in its binary form (whose
  // text is the value's shortest decimal form); false for a number kept as its text.
  bool int_value(int64_t* out) const;
  // Requires: kind() is kNumber. The number's exact text.
  std::string number_text() const;
  // Requires: kind() is kNumber and not kept in binary (int_value is false). The text, in the document.
  std::string_view number_view() const;
  void AppendNumberText(std::string& out) const;
  // Requires: kind() is kString.
  std::string_view string_value() const { return doc_detail::ReadText(base_ + off_ + 1); }

  // Requires: an array or object. The number of elements or members.
  uint32_t size() const {
    const uint8_t* p = base_ + off_ + 1;
    return static_cast<uint32_t>(doc_detail::ReadVarint(p));
  }
  // Requires: an array and i < size().
  DocNode element(uint32_t i) const {
    const Header h = header();
    return DocNode(base_, off_ - doc_detail::ReadWidth(h.table + static_cast<size_t>(i) * h.width, h.width));
  }
  // Requires: an object and i < size(). The members in document order.
  std::string_view key(uint32_t i) const {
    const Header h = header();
    return doc_detail::ReadText(base_ + off_ -
                                doc_detail::ReadWidth(h.table + static_cast<size_t>(i) * 2 * h.width, h.width));
  }
  DocNode value(uint32_t i) const {
    const Header h = header();
    return DocNode(base_, off_ - doc_detail::ReadWidth(h.table + (static_cast<size_t>(i) * 2 + 1) * h.width, h.width));
  }
  // Requires: an object. The member's position, or -1.
  int64_t Find(std::string_view key) const;

 private:
  struct Header {
    uint32_t count;
    int width;
    const uint8_t* table;
  };

 public:
  // The members of an array or object with its header read once, for walks over many of them: the
  // same answers as the node's own element, key and value.
  class Members {
   public:
    uint32_t size() const { return h_.count; }
    DocNode element(uint32_t i) const { return DocNode(base_, off_ - At(i)); }
    std::string_view key(uint32_t i) const { return doc_detail::ReadText(base_ + off_ - At(2 * i)); }
    DocNode value(uint32_t i) const { return DocNode(base_, off_ - At(2 * i + 1)); }

   private:
    friend class DocNode;
    Members(const uint8_t* base, uint32_t off, Header h) : base_(base), off_(off), h_(h) {}
    uint32_t At(uint32_t slot) const {
      return doc_detail::ReadWidth(h_.table + static_cast<size_t>(slot) * h_.width, h_.width);
    }
    const uint8_t* base_;
    uint32_t off_;
    Header h_;
  };
  // Requires: an array or object.
  Members members() const { return Members(base_, off_, header()); }

 private:
  Header header() const {
    const uint8_t tag = base_[off_];
    const uint8_t* p = base_ + off_ + 1;
    Header h;
    h.count = static_cast<uint32_t>(doc_detail::ReadVarint(p));
    const int w =
        tag >= doc_detail::kFirstObjectTag ? tag - doc_detail::kFirstObjectTag : tag - doc_detail::kFirstArrayTag;
    h.width = w == 0 ? 1 : w == 1 ? 2 : 4;
    h.table = p;
    return h;
  }

  const uint8_t* base_ = nullptr;
  uint32_t off_ = 0;
};

// An immutable compact document whose root is an array or an object.
class Doc {
 public:
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  DocNode root() const { return DocNode(data_, root_); }
  DocNode node(uint32_t off) const { return DocNode(data_, off); }
  size_t bytes() const { return size_; }

  // Only a builder makes documents (with the counts of their shared pointer in the same allocation).
  class MadeByBuilder {
    friend class DocBuilder;
    MadeByBuilder() = default;
  };
  Doc(MadeByBuilder, uint8_t* data, size_t size, size_t cap, uint32_t root)
      : data_(data), size_(size), cap_(cap), root_(root) {}

 private:
  uint8_t* data_;
  size_t size_;
  size_t cap_;  // the size of the allocation at data_
  uint32_t root_;
};

// Writes a document in one pass: values in document order, a container's members between its Begin and
// End, an object member's key right before its value. Scalars are written inside an open container
// (the root is an array or an object). Not thread-safe.
class DocBuilder {
 public:
  // The tags that the inline writers use (the encoding in doc.cc has them all).
  static constexpr uint8_t kNullTagByte = 0, kFalseTagByte = 1, kTrueTagByte = 2, kInt8TagByte = 3, kInt16TagByte = 4,
                           kInt32TagByte = 5, kInt64TagByte = 6, kStringTagByte = 8;

  // `expected` is a guess of the encoded size (for JSON text, the text's size is close).
  explicit DocBuilder(size_t expected = 256);
  ~DocBuilder();
  DocBuilder(const DocBuilder&) = delete;
  DocBuilder& operator=(const DocBuilder&) = delete;

  [[gnu::always_inline]] void Null() { Tagged(kNullTagByte); }
  [[gnu::always_inline]] void Bool(bool b) { Tagged(b ? kTrueTagByte : kFalseTagByte); }
  // `text` must be a JSON number; integers in shortest form are kept in binary.
  void Number(std::string_view text);
  // `text` must be a JSON number other than an integer in shortest form (one with a fraction or an
  // exponent): kept as its text.
  void NumberText(std::string_view text);
  // Small integers, the most common, are written here; the others by IntSlow.
  [[gnu::always_inline]] void Int(int64_t v) {
    if (v >= INT8_MIN && v <= INT8_MAX) {
      const uint32_t at = Here();
      uint8_t* p = Room(2);
      p[0] = kInt8TagByte;
      p[1] = static_cast<uint8_t>(static_cast<int8_t>(v));
      MemberAt(at);
    } else {
      IntSlow(v);
    }
  }
  void String(std::string_view s) {
    const uint32_t at = Here();
    Put(kStringTagByte);
    Bytes(s);
    MemberAt(at);
  }
  void Key(std::string_view key) {
    MemberAt(Here());
    Bytes(key);
  }
  // String and Key for text followed by at least 16 readable bytes (as in a padded input): short ones
  // are copied in one or two blocks of 16 bytes (the kSlack bytes after what is written are ours).
  [[gnu::always_inline]] void PaddedString(std::string_view s) {
    const uint32_t at = Here();
    if (s.size() <= 16) {
      uint8_t* p = Room(2 + s.size());
      p[0] = kStringTagByte;
      p[1] = static_cast<uint8_t>(s.size());
      std::memcpy(p + 2, s.data(), 16);
    } else if (s.size() <= 32) {
      uint8_t* p = Room(2 + s.size());
      p[0] = kStringTagByte;
      p[1] = static_cast<uint8_t>(s.size());
      std::memcpy(p + 2, s.data(), 32);
    } else {
      Put(kStringTagByte);
      Bytes(s);
    }
    MemberAt(at);
  }
  [[gnu::always_inline]] void PaddedKey(std::string_view key) {
    MemberAt(Here());
    if (key.size() <= 16) {
      uint8_t* p = Room(1 + key.size());
      p[0] = static_cast<uint8_t>(key.size());
      std::memcpy(p + 1, key.data(), 16);
    } else if (key.size() <= 32) {
      uint8_t* p = Room(1 + key.size());
      p[0] = static_cast<uint8_t>(key.size());
      std::memcpy(p + 1, key.data(), 32);
    } else {
      Bytes(key);
    }
  }
  [[gnu::always_inline]] void BeginArray() { frames_.push_back(Frame{Here(), static_cast<uint32_t>(nmembers_)}); }
  void EndArray();
  [[gnu::always_inline]] void BeginObject() { frames_.push_back(Frame{Here(), static_cast<uint32_t>(nmembers_)}); }
  // False, with the key, when two members of the object have the same key; the builder is then unusable.
  bool EndObject(std::string* duplicate = nullptr);
  // The number of containers open.
  size_t depth() const { return frames_.size(); }
  // Whether the document grew beyond what offsets can address; the builder is then unusable.
  bool overflowed() const { return size_ > 0xFFFFFFF0u; }

  // The finished document. Requires: one array or object was written and closed.
  std::shared_ptr<const Doc> Finish();
  // Starts a new document (after Finish, or to drop what was written), keeping the builder's scratch
  // lists so that a builder used again and again allocates only its documents.
  void Reset(size_t expected);
  // Frees what the builder keeps between documents (after a large one, so that a builder kept for
  // reuse does not hold its memory).
  void ReleaseScratch();
  // Bounds what the JSON text reader builds with this builder, the document and its table of open
  // members together: growing past `max_bytes` gives the document up (limited() is then true until
  // the next Reset). No bound by default; Reset keeps the bound.
  void SetMaxBytes(size_t max_bytes) { max_bytes_ = max_bytes; }
  bool limited() const { return limited_; }

  // The value CloseObject gives for an object with two members of the same key.
  static constexpr uint32_t kDuplicateKey = 0xFFFFFFFFu;

 private:
  // The JSON text reader (doc_json.cc) writes through the buffers below directly, keeping its places
  // in registers, and closes objects that carry an index with CloseObject.
  friend class DocTextReader;

  struct Frame {
    uint32_t start;  // where its first member begins
    uint32_t first;  // its first entry in members_
  };
  // Room for n more bytes, with kSlack bytes after them that may be read (not written).
  static constexpr size_t kSlack = 16;
  [[gnu::always_inline]] uint8_t* Room(size_t n) {
    if (size_ + n + kSlack > cap_) Grow(n);
    uint8_t* at = data_ + size_;
    size_ += n;
    return at;
  }
  void Grow(size_t n);
  void IntSlow(int64_t v);
  [[gnu::always_inline]] void Put(uint8_t b) { *Room(1) = b; }
  [[gnu::always_inline]] void PutVarint(uint64_t v) {
    if (v < 0x80) {
      Put(static_cast<uint8_t>(v));
    } else {
      PutVarintSlow(v);
    }
  }
  void PutVarintSlow(uint64_t v);
  // The length and the bytes.
  void Bytes(std::string_view s) {
    PutVarint(s.size());
    if (!s.empty()) std::memcpy(Room(s.size()), s.data(), s.size());
  }
  [[gnu::always_inline]] void Tagged(uint8_t tag) {
    const uint32_t at = Here();
    Put(tag);
    MemberAt(at);
  }
  // A scalar written inside the open container.
  [[gnu::always_inline]] void MemberAt(uint32_t off) {
    if (nmembers_ == members_room_) GrowMembers(1);
    members_[nmembers_++] = off;
  }
  // Room for n more entries in members_ (and kMemberSlack after them that may be read).
  void GrowMembers(size_t n);
  // Room for `bytes` more bytes and `entries` more entries in members_; false (and limited()) when that
  // would take the builder past its bound.
  [[nodiscard]] bool MakeRoom(size_t bytes, size_t entries);
  static constexpr size_t kMemberSlack = 16;
  // A container written: a member of the one around it, or the root.
  [[gnu::always_inline]] void Written(uint32_t off) {
    if (frames_.empty()) {
      root_ = off;
    } else {
      MemberAt(off);
    }
  }
  // Write the header and table of the container whose members start at `start` in the buffer and at
  // `first` in members_, drop its entries, and give the header's offset. CloseObject gives
  // kDuplicateKey (with the key) when two members have the same key; with `keys_distinct` the caller
  // has seen that objects of fewer than kIndexFrom members have distinct keys.
  uint32_t CloseArray(uint32_t start, size_t first);
  uint32_t CloseObject(uint32_t start, size_t first, bool keys_distinct, std::string* duplicate);
  [[gnu::always_inline]] uint32_t Here() const { return static_cast<uint32_t>(size_); }
  // The tag, the member count and the table of `entries` entries of `width` bytes of the container
  // whose entries start at `first` in members_, at the end of the document, with room for `more`
  // bytes after them; the place after the table.
  uint8_t* WriteHeader(uint8_t tag, uint32_t header, size_t first, size_t entries, int width, size_t more);
  // The hash index of an object with n members whose offsets are at m (keys at the even places), in
  // slots_; false, with the key, when two members have the same key.
  bool Index(const uint32_t* m, size_t n, std::string* duplicate);
  // Whether the keys of an object of fewer than kIndexFrom members (offsets at m, as for Index)
  // differ; false, with the key, when two are the same.
  bool SmallKeysDistinct(const uint32_t* m, size_t n, std::string* duplicate) const;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  uint32_t root_ = 0;
  // Offsets of the members of the open containers (keys and values): the first nmembers_ entries, with
  // room for members_room_ and kMemberSlack more entries after those (readable, not written). Grown
  // with realloc, as data_ is: a large table is moved by the system, not copied, so growing it never
  // holds the old table and the new one at once.
  uint32_t* members_ = nullptr;
  size_t nmembers_ = 0;
  size_t members_room_ = 0;
  size_t max_bytes_ = SIZE_MAX;
  bool limited_ = false;
  std::vector<Frame> frames_;
  std::vector<uint32_t> slots_;              // scratch for object indexes
  std::vector<uint64_t> hashes_;             // scratch for object indexes: the members' key hashes
  std::vector<uint64_t> order_, order_tmp_;  // scratch for large objects' indexes
};

// Frees the buffers that documents given up leave for the next ones built (the calling thread's and
// the process's), for a caller that wants the memory back or measures it.
void ReleasePooledDocBuffers();

// The record standing for a compact array or object.
class DocValue final : public Marshaler {
 public:
  DocValue(std::shared_ptr<const Doc> doc, uint32_t off) : doc_(std::move(doc)), off_(off) {}
  const std::shared_ptr<const Doc>& doc() const { return doc_; }
  DocNode node() const { return doc_->node(off_); }
  ostrel::Result<std::string> MarshalJSON() const override;
  std::string_view TypeName() const override { return node().is_object() ? "map" : "list"; }

 private:
  std::shared_ptr<const Doc> doc_;
  uint32_t off_;
};

// The record standing for a compact object with members set or removed over it. Its members are the
// document's, without the removed ones, with the set ones replacing or added; iteration gives the
// document's remaining members in their order, then the set ones in the order they were first set.
class DocOverlay final : public Marshaler {
 public:
  // Requires: `base` is an object.
  explicit DocOverlay(std::shared_ptr<const DocValue> base);
  DocOverlay(const DocOverlay&) = default;

  const DocValue& base() const { return *base_; }
  size_t size() const { return base_->node().size() - removed_.size() + added_; }
  bool Has(std::string_view key) const;
  std::optional<Native> Get(std::string_view key) const;
  // The member's value, for changing in place: a member of the document is first copied into the set
  // members (as its native form). nullptr when there is no such member.
  Native* Mutable(std::string_view key);
  // Sets the member; true when it was new.
  bool Set(std::string key, Native value);
  // Removes the member; true when it was there.
  bool Erase(std::string_view key);
  template <class F>
  void ForEach(F&& f) const;
  // The members set over the document, for converting their values in place (keys must not change).
  NativeMap& mutable_set_members() { return set_; }

  ostrel::Result<std::string> MarshalJSON() const override;
  std::string_view TypeName() const override { return "map"; }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  bool InBase(std::string_view key) const { return base_->node().Find(key) >= 0; }

  std::shared_ptr<const DocValue> base_;
  NativeMap set_;
  std::unordered_set<std::string, KeyHash, std::equal_to<>> removed_;  // members of the document removed
  size_t added_ = 0;                                                   // set members that the document does not have
};

// A node of a compact document as native data: scalars as plain scalars, arrays and objects as
// DocValue records.
Native CompactValue(const std::shared_ptr<const Doc>& doc, DocNode node);
const DocValue* AsDocValue(const Native& v);
const DocOverlay* AsDocOverlay(const Native& v);
inline bool IsCompact(const Native& v) { return AsDocValue(v) != nullptr || AsDocOverlay(v) != nullptr; }

// Shapes of native data, compact forms included: plain maps (null ones too), compact objects and
// overlays are objects; plain lists (null ones too) and compact arrays are arrays.
enum class Shape : uint8_t { kOther, kObject, kArray };
Shape ShapeOf(const Native& v);
inline bool IsObject(const Native& v) { return ShapeOf(v) == Shape::kObject; }
bool HasMember(const Native& object, std::string_view key);

// Requires: an object. Members by key and in order (compact members come out as CompactValue).
size_t MemberCount(const Native& object);
std::optional<Native> Member(const Native& object, std::string_view key);
template <class F>
void ForEachMember(const Native& object, F&& f);
// Requires: an array.
size_t ElementCount(const Native& array);
Native Element(const Native& array, size_t i);

// Turns a compact array or object in *v into one that can be changed in place: an object into an
// overlay over it, an array into a plain list of its elements. Anything else is left as it is.
void MakeChangeable(Native* v);
// Requires: *object is a plain map or an overlay. The member for changing in place, or nullptr. The
// place is valid until the next change to the object.
Native* MutableMember(Native* object, std::string_view key);
// Requires: *object is a plain map (with storage) or an overlay.
bool SetMember(Native* object, std::string key, Native value);
bool EraseMember(Native* object, std::string_view key);
// Requires: an object. A copy of the object without the member, sharing the rest (a compact object
// becomes an overlay).
Native WithoutMember(const Native& object, std::string_view key);
// A copy of an overlay that can be changed without changing the original (its set members are
// shared); nullptr for anything else.
std::shared_ptr<DocOverlay> CopyOverlay(const Native& v);

// A copy that shares no plain list or map and no overlay with `v` (like DeepCopy); compact documents,
// which never change, are shared instead of copied.
Native CopyKeepingCompact(const Native& v);
// Whether the value is or holds (in a plain list or map) a compact array or object.
bool HoldsCompact(const Native& v);
// The value in plain form: compact arrays and objects become plain lists and maps. A value that holds
// none is returned as it is (shared); otherwise the plain containers above them are copied.
Native Plain(const Native& v);
// The value with its arrays and objects in compact form (scalars stay as they are). Plain containers
// are encoded into one document; compact parts are copied into it. Machine numbers and records of
// other kinds must have been brought into plain form first (RoundTrip): they are encoded as null.
Native Compact(const Native& v);

// The compact document of JSON text whose root is an array or an object, when the fast reader takes
// the text as it stands; nullptr for anything else (an error of any kind, a scalar root, a duplicate
// key, too deep nesting, invalid UTF-8, and without `numbers_with_exponents` also a number with an
// exponent or longer than 300 characters), for the caller's own reader to decide. The builder is the
// caller's, reused from call to call.
std::shared_ptr<const Doc> ReadCompactDocument(std::string_view text, DocBuilder& builder,
                                               bool numbers_with_exponents = true);

// UnmarshalJSON into compact form: arrays and objects come out as DocValue records over one document,
// scalars as plain scalars. Accepts and rejects exactly what UnmarshalJSON does, with its errors.
[[nodiscard]] ostrel::Status UnmarshalJSONCompact(std::string_view data, Native* out);
// Unmarshal (JSON or YAML) into compact form, with Unmarshal's rules and errors.
[[nodiscard]] ostrel::Status UnmarshalCompact(std::string_view data, Native* out);

// UnmarshalJSONCompact (or, with `yaml`, UnmarshalCompact) building at most about `max_bytes` of
// memory: the compact document is given up as soon as it grows past the bound, and a text the compact
// reader does not take (one that fails, or holds a duplicate key, very deep nesting or a number of
// more than 300 characters) goes to the engine's reader, whose plain values take up to
// kPlainBytesPerTextByte times the text, only when that fits the bound too. Past the bound:
// ErrDataTooLarge. Otherwise the result and errors are the unbounded call's.
[[nodiscard]] ostrel::Status UnmarshalBounded(std::string_view data, Native* out, size_t max_bytes, bool yaml);
// What the engine's readers' plain values take at most per byte of text: JSON, YAML.
inline constexpr size_t kPlainBytesPerTextByte = 24, kPlainBytesPerYAMLByte = 64;
const ostrel::Error& ErrDataTooLarge();

// Inline definitions.

template <class F>
void DocOverlay::ForEach(F&& f) const {
  const DocNode n = base_->node();
  const uint32_t count = n.size();
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view k = n.key(i);
    if (set_.Find(k) != nullptr || (!removed_.empty() && removed_.find(k) != removed_.end())) continue;
    f(k, CompactValue(base_->doc(), n.value(i)));
  }
  for (const NativeMap::Entry& e : set_) f(std::string_view(e.key), e.value);
}

template <class F>
void ForEachMember(const Native& object, F&& f) {
  if (const NativeMap* m = object.map()) {
    for (const NativeMap::Entry& e : *m) f(std::string_view(e.key), e.value);
  } else if (const DocValue* d = AsDocValue(object)) {
    const DocNode n = d->node();
    const uint32_t count = n.size();
    for (uint32_t i = 0; i < count; ++i) f(n.key(i), CompactValue(d->doc(), n.value(i)));
  } else if (const DocOverlay* o = AsDocOverlay(object)) {
    o->ForEach(f);
  }
}

}  // namespace pexo::util
