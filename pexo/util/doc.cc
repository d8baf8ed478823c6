// Compact documents: the encoding, the records that carry them in native data, and the shape helpers.
//
// Encoding. A node starts with its tag byte:
//   null, false, true             the tag alone
//   integer                       the tag (by width) and the value in 1, 2, 4 or 8 bytes
//   number text, string           the tag, the length (LEB128) and the bytes
//   array, object                 the tag (by table width), the member count (LEB128), the table
// Containers are written after their members. The table holds, per member, its distance back from the
// container's tag (objects: first to the key, then to the value) in 1, 2 or 4 bytes, the least that
// spans the container. Objects with kIndexFrom members or more follow the table with a hash index:
// 2^k slots (the least power of two of at least twice the count), each the member's position plus 1
// (0 when free), in 1, 2 or 4 bytes as the count needs. A key is its length (LEB128) and bytes, written
// right before its value.
#include "pexo/util/doc.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/util/doc_internal.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"
#include "pexo/util/numbers.h"
#include "pexo/util/panic.h"

namespace pexo::util {

using doc_detail::ReadText;
using doc_detail::ReadVarint;
using doc_detail::ReadWidth;

namespace {

enum Tag : uint8_t {
  kNullTag = 0,
  kFalseTag,
  kTrueTag,
  kInt8Tag,
  kInt16Tag,
  kInt32Tag,
  kInt64Tag,
  kNumberTag,
  kStringTag,
  kArray1Tag,
  kArray2Tag,
  kArray4Tag,
  kObject1Tag,
  kObject2Tag,
  kObject4Tag,
};

static_assert(kNullTag == DocBuilder::kNullTagByte && kFalseTag == DocBuilder::kFalseTagByte &&
              kTrueTag == DocBuilder::kTrueTagByte && kInt8Tag == DocBuilder::kInt8TagByte &&
              kInt16Tag == DocBuilder::kInt16TagByte && kInt32Tag == DocBuilder::kInt32TagByte &&
              kInt64Tag == DocBuilder::kInt64TagByte && kStringTag == DocBuilder::kStringTagByte);
static_assert(kInt8Tag == doc_detail::kFirstNumberTag && kStringTag == doc_detail::kStringTag &&
              kArray1Tag == doc_detail::kFirstArrayTag && kObject1Tag == doc_detail::kFirstObjectTag && kTrueTag == 2 &&
              kNullTag == 0);

using doc_detail::kIndexFrom;
// From this many members an object's index is built in the order of the members' home slots, so that
// the slots fill from left to right instead of at random places of a table larger than the caches.
constexpr size_t kOrderedIndexFrom = size_t{1} << 14;

inline void WriteWidth(uint8_t* p, uint32_t v, int width) {
  switch (width) {
    case 1:
      p[0] = static_cast<uint8_t>(v);
      return;
    case 2:
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      return;
    default:
      std::memcpy(p, &v, 4);
  }
}

inline int SlotWidth(uint32_t count) { return count < 0xFF ? 1 : count < 0xFFFF ? 2 : 4; }

inline uint32_t SlotCount(uint32_t count) {
  uint32_t s = 32;
  while (s < 2 * count) s *= 2;
  return s;
}

inline uint64_t KeyHash(std::string_view k) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (k.size() * 0xFF51AFD7ED558CCDull);
  const char* p = k.data();
  size_t n = k.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  // The tail's bytes as one little-endian word, zero above them: two overlapping loads, or up to three
  // single bytes (equal bytes overlap harmlessly).
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | static_cast<uint64_t>(hi) << (8 * (n - 4));
  } else if (n > 0) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    w = b[0] | static_cast<uint64_t>(b[n / 2]) << (8 * (n / 2)) | static_cast<uint64_t>(b[n - 1]) << (8 * (n - 1));
  }
  h = (h ^ w) * 0x94D049BB133111EBull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

// The integer of a number text in shortest decimal form (no sign on zero, no leading zeros, no
// fraction or exponent) that fits 64 bits.
bool ShortestInt(std::string_view t, int64_t* out) {
  size_t i = 0;
  const bool neg = !t.empty() && t[0] == '-';
  if (neg) i = 1;
  const size_t digits = t.size() - i;
  if (digits == 0 || digits > 19) return false;
  if (t[i] == '0') {
    if (digits != 1 || neg) return false;
    *out = 0;
    return true;
  }
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (digits == 19) {
    // 19 digits may overflow: compare with the bounds as texts.
    const std::string_view d = t.substr(neg ? 1 : 0);
    if (d > (neg ? std::string_view("9223372036854775808") : std::string_view("9223372036854775807"))) return false;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// DocNode.

bool DocNode::int_value(int64_t* out) const {
  const uint8_t* p = base_ + off_ + 1;
  switch (base_[off_]) {
    case kInt8Tag:
      *out = static_cast<int8_t>(p[0]);
      return true;
    case kInt16Tag: {
      int16_t v;
      std::memcpy(&v, p, 2);
      *out = v;
      return true;
    }
    case kInt32Tag: {
      int32_t v;
      std::memcpy(&v, p, 4);
      *out = v;
      return true;
    }
    case kInt64Tag: {
      int64_t v;
      std::memcpy(&v, p, 8);
      *out = v;
      return true;
    }
    default:
      return false;
  }
}

void DocNode::AppendNumberText(std::string& out) const {
  int64_t v;
  if (int_value(&v)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return;
  }
  const uint8_t* p = base_ + off_ + 1;
  const uint64_t n = ReadVarint(p);
  out.append(reinterpret_cast<const char*>(p), n);
}

std::string_view DocNode::number_view() const {
  const uint8_t* p = base_ + off_ + 1;
  const uint64_t n = ReadVarint(p);
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

std::string DocNode::number_text() const {
  std::string s;
  AppendNumberText(s);
  return s;
}

int64_t DocNode::Find(std::string_view key) const {
  const Header h = header();
  const size_t step = 2 * static_cast<size_t>(h.width);
  auto keyAt = [&](uint32_t i) { return ReadText(base_ + off_ - ReadWidth(h.table + i * step, h.width)); };
  if (h.count < kIndexFrom) {
    for (uint32_t i = 0; i < h.count; ++i) {
      const uint8_t* kp = base_ + off_ - ReadWidth(h.table + i * step, h.width);
      // Keys shorter than 128 bytes have a one-byte length: compare it before the bytes.
      if (*kp < 0x80) {
        if (*kp != key.size() || !SameBytes(kp + 1, key.data(), key.size())) continue;
        return i;
      }
      if (ReadText(kp) == key) return i;
    }
    return -1;
  }
  const uint8_t* slots = h.table + h.count * step;
  const int sw = SlotWidth(h.count);
  const uint32_t mask = SlotCount(h.count) - 1;
  for (uint32_t s = static_cast<uint32_t>(KeyHash(key)) & mask;; s = (s + 1) & mask) {
    const uint32_t v = ReadWidth(slots + static_cast<size_t>(s) * sw, sw);
    if (v == 0) return -1;
    const std::string_view k = keyAt(v - 1);
    if (k.size() == key.size() && SameBytes(reinterpret_cast<const uint8_t*>(k.data()), key.data(), k.size())) {
      return v - 1;
    }
  }
}

// Buffers of documents given up, kept for the documents built next, so that a thread reading one
// call's input after another writes each into memory it has already touched instead of fresh pages
// (and a large document read again and again is not faulted in page by page each time). Each thread
// keeps one small buffer; the process keeps one large one, for whichever thread builds a large
// document next, so that no thread holds large memory of its own.
namespace {

constexpr size_t kSmallPooled = size_t{64} << 10;
constexpr size_t kLargePooled = size_t{16} << 20;

struct PooledBuffer {
  uint8_t* data = nullptr;
  size_t cap = 0;
};

// The thread's small buffer. Plain data, so that it stays usable while the thread's other objects are
// destroyed at its exit (a document given up after the releaser below has run is freed at once).
struct SmallSlot {
  uint8_t* data = nullptr;
  size_t cap = 0;
  bool closed = false;
};
thread_local SmallSlot t_small;

// Frees the thread's small buffer when the thread ends, and closes its slot.
struct SmallSlotReleaser {
  bool armed = false;
  ~SmallSlotReleaser() {
    std::free(t_small.data);
    t_small = SmallSlot{nullptr, 0, true};
  }
};
thread_local SmallSlotReleaser t_small_releaser;

uint8_t* TakeSmall(size_t want, size_t* cap) {
  SmallSlot& slot = t_small;
  if (slot.data == nullptr || slot.cap < want || slot.cap > 2 * want + 4096) return nullptr;
  uint8_t* p = slot.data;
  *cap = slot.cap;
  slot.data = nullptr;
  slot.cap = 0;
  return p;
}

// False when the caller must free the buffer itself.
bool GiveSmall(uint8_t* data, size_t cap) {
  SmallSlot& slot = t_small;
  if (slot.closed) return false;
  t_small_releaser.armed = true;  // the first use registers the releaser of this thread
  std::free(slot.data);
  slot.data = data;
  slot.cap = cap;
  return true;
}

void ReleaseSmall() {
  std::free(t_small.data);
  t_small.data = nullptr;
  t_small.cap = 0;
}

ostrel::Mutex g_large_mu;
PooledBuffer g_large;

// A buffer of at least `want` bytes and not far beyond, in *cap; nullptr when the pool has none.
// One somewhat short of `want` is grown (in place where the allocator can).
uint8_t* TakeLarge(size_t want, size_t* cap) {
  PooledBuffer b;
  {
    ostrel::MutexLock lock(g_large_mu);
    if (g_large.data == nullptr || g_large.cap < want / 2 || g_large.cap > 2 * want + 4096) return nullptr;
    b = g_large;
    g_large = {};
  }
  if (b.cap < want) {
    auto* p = static_cast<uint8_t*>(std::realloc(b.data, want));
    if (p == nullptr) {
      std::free(b.data);
      return nullptr;
    }
    b = PooledBuffer{p, want};
  }
  *cap = b.cap;
  return b.data;
}

void GiveLarge(uint8_t* data, size_t cap) {
  PooledBuffer old;
  {
    ostrel::MutexLock lock(g_large_mu);
    old = g_large;
    g_large = PooledBuffer{data, cap};
  }
  std::free(old.data);
}

uint8_t* TakePooled(size_t want, size_t* cap) {
  if (want <= kSmallPooled) return TakeSmall(want, cap);
  if (want <= kLargePooled) return TakeLarge(want, cap);
  return nullptr;
}

void GivePooled(uint8_t* data, size_t cap) {
  if (cap <= kSmallPooled && GiveSmall(data, cap)) return;
  if (cap > kSmallPooled && cap <= kLargePooled) {
    GiveLarge(data, cap);
    return;
  }
  std::free(data);
}

}  // namespace

void ReleasePooledDocBuffers() {
  PooledBuffer large;
  {
    ostrel::MutexLock lock(g_large_mu);
    large = g_large;
    g_large = {};
  }
  std::free(large.data);
  ReleaseSmall();
}

// Doc.

Doc::~Doc() { GivePooled(data_, cap_); }

// DocBuilder.

DocBuilder::DocBuilder(size_t expected) {
  cap_ = std::max<size_t>(expected, 64);
  data_ = static_cast<uint8_t*>(std::malloc(cap_));
  if (data_ == nullptr) throw std::bad_alloc();
}

DocBuilder::~DocBuilder() {
  std::free(data_);
  std::free(members_);
}

void DocBuilder::ReleaseScratch() {
  std::free(members_);
  members_ = nullptr;
  nmembers_ = members_room_ = 0;
  std::vector<Frame>().swap(frames_);
  std::vector<uint32_t>().swap(slots_);
  std::vector<uint64_t>().swap(hashes_);
  std::vector<uint64_t>().swap(order_);
  std::vector<uint64_t>().swap(order_tmp_);
  if (data_ != nullptr && cap_ > 4096) {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }
}

void DocBuilder::Reset(size_t expected) {
  expected = std::max<size_t>(expected, 64);
  if (data_ == nullptr || cap_ < expected || cap_ > 2 * expected + 4096) {
    std::free(data_);
    data_ = TakePooled(expected, &cap_);
    if (data_ == nullptr) {
      data_ = static_cast<uint8_t*>(std::malloc(expected));
      if (data_ == nullptr) throw std::bad_alloc();
      cap_ = expected;
    }
  }
  size_ = 0;
  root_ = 0;
  nmembers_ = 0;
  frames_.clear();
  limited_ = false;
}

bool DocBuilder::MakeRoom(size_t bytes, size_t entries) {
  if (max_bytes_ != SIZE_MAX && size_ + bytes + (nmembers_ + entries) * sizeof(uint32_t) > max_bytes_) {
    limited_ = true;
    return false;
  }
  if (size_ + bytes + kSlack > cap_) Grow(bytes);
  if (nmembers_ + entries > members_room_) GrowMembers(entries);
  return true;
}

void DocBuilder::GrowMembers(size_t n) {
  const size_t room = std::max(std::max<size_t>(members_room_ + members_room_ / 2, 64), nmembers_ + n);
  auto* p = static_cast<uint32_t*>(std::realloc(members_, (room + kMemberSlack) * sizeof(uint32_t)));
  if (p == nullptr) throw std::bad_alloc();
  // The slack is read, never written: zeros, as a grown vector's were.
  std::memset(p + room, 0, kMemberSlack * sizeof(uint32_t));
  members_ = p;
  members_room_ = room;
}

void DocBuilder::Grow(size_t n) {
  const size_t cap = std::max(cap_ + cap_ / 2, size_ + n + kSlack);
  auto* p = static_cast<uint8_t*>(std::realloc(data_, cap));
  if (p == nullptr) throw std::bad_alloc();
  data_ = p;
  cap_ = cap;
}

void DocBuilder::PutVarintSlow(uint64_t v) {
  uint8_t* p = Room(10);
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<uint8_t>(v);
  size_ -= 10 - n;
}

void DocBuilder::IntSlow(int64_t v) {
  const uint32_t at = Here();
  if (v >= INT8_MIN && v <= INT8_MAX) {
    uint8_t* p = Room(2);
    p[0] = kInt8Tag;
    p[1] = static_cast<uint8_t>(static_cast<int8_t>(v));
  } else if (v >= INT16_MIN && v <= INT16_MAX) {
    uint8_t* p = Room(3);
    p[0] = kInt16Tag;
    const auto x = static_cast<int16_t>(v);
    std::memcpy(p + 1, &x, 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    uint8_t* p = Room(5);
    p[0] = kInt32Tag;
    const auto x = static_cast<int32_t>(v);
    std::memcpy(p + 1, &x, 4);
  } else {
    uint8_t* p = Room(9);
    p[0] = kInt64Tag;
    std::memcpy(p + 1, &v, 8);
  }
  MemberAt(at);
}

void DocBuilder::Number(std::string_view text) {
  int64_t v;
  if (ShortestInt(text, &v)) {
    Int(v);
    return;
  }
  NumberText(text);
}

void DocBuilder::NumberText(std::string_view text) {
  const uint32_t at = Here();
  Put(kNumberTag);
  PutVarint(text.size());
  std::memcpy(Room(text.size()), text.data(), text.size());
  MemberAt(at);
}

using doc_detail::kTableOverrun;
using doc_detail::PutLength;

[[gnu::always_inline]] inline uint8_t* DocBuilder::WriteHeader(uint8_t tag, uint32_t header, size_t first,
                                                               size_t entries, int width, size_t more) {
  static_assert(kMemberSlack >= kTableOverrun);
  const size_t table = entries * static_cast<size_t>(width);
  const size_t need = 1 + 10 + table + std::max(more, kTableOverrun);
  if (size_ + need + kSlack > cap_) Grow(need);
  uint8_t* p = data_ + size_;
  *p = tag;
  p = PutLength(p + 1, tag >= kObject1Tag ? entries / 2 : entries);
  doc_detail::WriteTable(p, header, members_ + first, entries, static_cast<size_t>(width));
  p += table;
  size_ = static_cast<size_t>(p - data_);
  return p;
}

uint32_t DocBuilder::CloseArray(uint32_t start, size_t first) {
  const uint32_t header = Here();
  const uint32_t span = header - start;
  const int w = span <= 0xFF ? 0 : span <= 0xFFFF ? 1 : 2;
  WriteHeader(static_cast<uint8_t>(kArray1Tag + w), header, first, nmembers_ - first, 1 << w, 0);
  nmembers_ = first;
  return header;
}

void DocBuilder::EndArray() {
  const Frame f = frames_.back();
  frames_.pop_back();
  Written(CloseArray(f.start, f.first));
}

namespace {

// Sorts by the upper `bits` bits (1 to 32): an LSD radix sort, 11 bits a pass.
void SortByHigh(std::vector<uint64_t>& a, std::vector<uint64_t>& tmp, int bits) {
  constexpr int kDigit = 11;
  tmp.resize(a.size());
  for (int shift = 0; shift < bits; shift += kDigit) {
    size_t counts[(1 << kDigit) + 1] = {};
    const int s = 64 - bits + shift;
    for (uint64_t x : a) ++counts[((x >> s) & ((1 << kDigit) - 1)) + 1];
    for (int d = 1; d <= (1 << kDigit); ++d) counts[d] += counts[d - 1];
    for (uint64_t x : a) tmp[counts[(x >> s) & ((1 << kDigit) - 1)]++] = x;
    a.swap(tmp);
  }
}

}  // namespace

bool DocBuilder::Index(const uint32_t* m, size_t n, std::string* duplicate) {
  auto keyOf = [&](size_t i) { return ReadText(data_ + m[2 * i]); };
  // The duplicate reported is the first member, in document order, whose key an earlier one has
  // (the ordered index below meets them in another order).
  auto dup = [&](size_t) {
    if (duplicate != nullptr) {
      std::unordered_set<std::string_view> seen;
      for (size_t j = 0; j < n; ++j) {
        if (!seen.insert(keyOf(j)).second) {
          *duplicate = std::string(keyOf(j));
          break;
        }
      }
    }
    return false;
  };
  const uint32_t count = SlotCount(static_cast<uint32_t>(n));
  const uint32_t mask = count - 1;
  slots_.assign(count, 0);
  if (n < kOrderedIndexFrom) {
    // Linear probing from each member's home slot, comparing hashes before keys.
    hashes_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t h = KeyHash(keyOf(i));
      hashes_[i] = h;
      uint32_t s = static_cast<uint32_t>(h) & mask;
      for (;; s = (s + 1) & mask) {
        const uint32_t v = slots_[s];
        if (v == 0) break;
        if (hashes_[v - 1] == h && keyOf(v - 1) == keyOf(i)) return dup(i);
      }
      slots_[s] = static_cast<uint32_t>(i + 1);
    }
    return true;
  }
  // In the order of the home slots, each member goes to the first free slot from its home: right
  // after the one placed before it, or at its home; the table then fills from left to right instead
  // of at random places of a table larger than the caches, and any order of insertion gives the same
  // lookups. Members that run past the end wrap around to the start afterwards. Equal keys have equal
  // homes: they meet among the members of one home. Each entry is the home (the upper `bits` bits),
  // more bits of the hash as a print (the bits left over) and the member's position (the lower
  // `ibits`), so that keys, spread over the whole document, are read only when home and print agree.
  int bits = 0;
  while ((uint32_t{1} << bits) < count) ++bits;
  int ibits = 1;
  while (ibits < 32 && (uint64_t{1} << ibits) < n) ++ibits;
  const int pbits = 64 - bits - ibits;
  const uint64_t pmask = pbits >= 32 ? 0xFFFFFFFFull : (uint64_t{1} << pbits) - 1;
  const uint64_t imask = (uint64_t{1} << ibits) - 1;
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = KeyHash(keyOf(i));
    order_[i] = ((h & mask) << (64 - bits)) | (((h >> 32) & pmask) << ibits) | i;
  }
  SortByHigh(order_, order_tmp_, bits);
  size_t next = 0, group = 0;
  std::vector<uint32_t> wrapped;
  for (size_t j = 0; j < n; ++j) {
    const auto home = static_cast<uint32_t>(order_[j] >> (64 - bits));
    const auto i = static_cast<uint32_t>(order_[j] & imask);
    if (j == 0 || home != static_cast<uint32_t>(order_[j - 1] >> (64 - bits))) group = j;
    for (size_t g = group; g < j; ++g) {
      if ((order_[g] >> ibits) == (order_[j] >> ibits) && keyOf(order_[g] & imask) == keyOf(i)) return dup(i);
    }
    const size_t at = std::max<size_t>(home, next);
    if (at >= count) {
      wrapped.push_back(i);
    } else {
      slots_[at] = i + 1;
      next = at + 1;
    }
  }
  for (uint32_t i : wrapped) {
    uint32_t s = 0;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = i + 1;
  }
  std::vector<uint64_t>().swap(order_);
  std::vector<uint64_t>().swap(order_tmp_);
  return true;
}

namespace {

// The masks of the lowest 0 to 8 bytes of a word.
constexpr uint64_t kLowBytes[9] = {
    0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFull, 0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFull, ~uint64_t{0}};

}  // namespace

bool DocBuilder::EndObject(std::string* duplicate) {
  const Frame f = frames_.back();
  frames_.pop_back();
  const uint32_t header = CloseObject(f.start, f.first, false, duplicate);
  if (header == kDuplicateKey) return false;
  Written(header);
  return true;
}

uint32_t DocBuilder::CloseObject(uint32_t start, size_t first, bool keys_distinct, std::string* duplicate) {
  const uint32_t header = Here();
  const uint32_t span = header - start;
  const int w = span <= 0xFF ? 0 : span <= 0xFFFF ? 1 : 2;
  const size_t n = (nmembers_ - first) / 2;
  const auto tag = static_cast<uint8_t>(kObject1Tag + w);
  if (n < kIndexFrom) [[likely]] {
    if (!keys_distinct && !SmallKeysDistinct(members_ + first, n, duplicate)) return kDuplicateKey;
    WriteHeader(tag, header, first, 2 * n, 1 << w, 0);
  } else {
    if (!Index(members_ + first, n, duplicate)) return kDuplicateKey;
    const int sw = SlotWidth(static_cast<uint32_t>(n));
    uint8_t* p = WriteHeader(tag, header, first, 2 * n, 1 << w, slots_.size() * static_cast<size_t>(sw));
    for (size_t s = 0; s < slots_.size(); ++s) WriteWidth(p + s * sw, slots_[s], sw);
    size_ += slots_.size() * static_cast<size_t>(sw);
  }
  nmembers_ = first;
  return header;
}

bool DocBuilder::SmallKeysDistinct(const uint32_t* m, size_t n, std::string* duplicate) const {
  {
    // Keys compared by their length and first 8 bytes first (the builder keeps room after what it
    // wrote, so the 8 bytes can be read; those past the key do not count), and only with the earlier
    // keys whose prints fall on the same one of 64 bits: distinct keys mostly meet none.
    uint64_t prints[kIndexFrom];
    uint64_t seen = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view k = ReadText(data_ + m[2 * i]);
      uint64_t w;
      std::memcpy(&w, k.data(), 8);
      w &= kLowBytes[std::min<size_t>(k.size(), 8)];
      const uint64_t print = w ^ (static_cast<uint64_t>(k.size()) << 56);
      prints[i] = print;
      const uint64_t bit = uint64_t{1} << ((print * 0x9E3779B97F4A7C15ull) >> 58);
      if (seen & bit) {
        for (size_t j = 0; j < i; ++j) {
          if (prints[j] == print && ReadText(data_ + m[2 * j]) == k) {
            if (duplicate != nullptr) *duplicate = std::string(k);
            return false;
          }
        }
      }
      seen |= bit;
    }
  }
  return true;
}

std::shared_ptr<const Doc> DocBuilder::Finish() {
  // Give back the room a generous guess left over (large blocks shrink in place); a little is kept,
  // for a block the allocator would otherwise move to fresh pages for the next document of the size.
  if (cap_ > size_ + std::max<size_t>(4096, size_ / 16)) {
    if (auto* p = static_cast<uint8_t*>(std::realloc(data_, std::max<size_t>(size_, 1)))) {
      data_ = p;
      cap_ = std::max<size_t>(size_, 1);
    }
  }
  std::shared_ptr<const Doc> doc = std::make_shared<const Doc>(Doc::MadeByBuilder(), data_, size_, cap_, root_);
  data_ = nullptr;
  size_ = cap_ = 0;
  return doc;
}

// Records.

namespace {

// JSON text of compact nodes, as the JSON writer writes plain values: members in ascending key order.
class DocWriter {
 public:
  explicit DocWriter(std::string& out) : out_(out) {}

  ostrel::Status Write(DocNode n) {
    switch (n.kind()) {
      case DocNode::Kind::kNull:
        out_ += "null";
        return ostrel::OkStatus();
      case DocNode::Kind::kBool:
        out_ += n.bool_value() ? "true" : "false";
        return ostrel::OkStatus();
      case DocNode::Kind::kNumber: {
        const size_t at = out_.size();
        n.AppendNumberText(out_);
        if (out_.size() == at) {
          out_ += '0';
          return ostrel::OkStatus();
        }
        if (int64_t v; !n.int_value(&v) && !ostrel::IsJSONNumber(std::string_view(out_).substr(at))) {
          return ostrel::Unexpected(
              ostrel::Errorf("json: invalid number literal %q", std::string(std::string_view(out_).substr(at))));
        }
        return ostrel::OkStatus();
      }
      case DocNode::Kind::kString:
        AppendJSONString(out_, n.string_value());
        return ostrel::OkStatus();
      case DocNode::Kind::kArray: {
        out_ += '[';
        const uint32_t count = n.size();
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0) out_ += ',';
          OSTREL_RETURN_IF_ERROR(Write(n.element(i)));
        }
        out_ += ']';
        return ostrel::OkStatus();
      }
      case DocNode::Kind::kObject: {
        const uint32_t count = n.size();
        std::vector<uint32_t> order(count);
        for (uint32_t i = 0; i < count; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return n.key(a) < n.key(b); });
        out_ += '{';
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0) out_ += ',';
          AppendJSONString(out_, n.key(order[i]));
          out_ += ':';
          OSTREL_RETURN_IF_ERROR(Write(n.value(order[i])));
        }
        out_ += '}';
        return ostrel::OkStatus();
      }
    }
    return ostrel::OkStatus();
  }

 private:
  std::string& out_;
};

}  // namespace

ostrel::Result<std::string> DocValue::MarshalJSON() const {
  std::string out;
  OSTREL_RETURN_IF_ERROR(DocWriter(out).Write(node()));
  return out;
}

DocOverlay::DocOverlay(std::shared_ptr<const DocValue> base) : base_(std::move(base)) {}

bool DocOverlay::Has(std::string_view key) const {
  if (set_.Find(key) != nullptr) return true;
  if (!removed_.empty() && removed_.find(key) != removed_.end()) return false;
  return InBase(key);
}

std::optional<Native> DocOverlay::Get(std::string_view key) const {
  if (const Native* v = set_.Find(key)) return *v;
  if (!removed_.empty() && removed_.find(key) != removed_.end()) return std::nullopt;
  const DocNode n = base_->node();
  const int64_t i = n.Find(key);
  if (i < 0) return std::nullopt;
  return CompactValue(base_->doc(), n.value(static_cast<uint32_t>(i)));
}

Native* DocOverlay::Mutable(std::string_view key) {
  if (Native* v = set_.Find(key)) return v;
  if (!removed_.empty() && removed_.find(key) != removed_.end()) return nullptr;
  const DocNode n = base_->node();
  const int64_t i = n.Find(key);
  if (i < 0) return nullptr;
  Native* slot = set_.TryInsert(std::string(key));
  *slot = CompactValue(base_->doc(), n.value(static_cast<uint32_t>(i)));
  return slot;
}

bool DocOverlay::Set(std::string key, Native value) {
  if (Native* v = set_.Find(key)) {
    *v = std::move(value);
    return false;
  }
  bool added;
  if (auto it = removed_.find(key); it != removed_.end()) {
    removed_.erase(it);
    added = true;
  } else {
    added = !InBase(key);
    if (added) ++added_;
  }
  *set_.TryInsert(std::move(key)) = std::move(value);
  return added;
}

bool DocOverlay::Erase(std::string_view key) {
  if (set_.Erase(key)) {
    if (InBase(key)) {
      removed_.emplace(key);
    } else {
      --added_;
    }
    return true;
  }
  if (!removed_.empty() && removed_.find(key) != removed_.end()) return false;
  if (!InBase(key)) return false;
  removed_.emplace(key);
  return true;
}

ostrel::Result<std::string> DocOverlay::MarshalJSON() const {
  std::vector<std::pair<std::string_view, Native>> members;
  members.reserve(size());
  ForEach([&](std::string_view k, const Native& v) { members.emplace_back(k, v); });
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, members[i].first);
    out += ':';
    OSTREL_RETURN_IF_ERROR(AppendJSON(out, members[i].second));
  }
  out += '}';
  return out;
}

// Native data.

namespace {

// A scalar node as native data.
Native ScalarNode(DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kBool:
      return Native::Bool(n.bool_value());
    case DocNode::Kind::kNumber:
      return Native::Number(n.number_text());
    case DocNode::Kind::kString:
      return Native::String(std::string(n.string_value()));
    default:
      return Native();
  }
}

}  // namespace

Native CompactValue(const std::shared_ptr<const Doc>& doc, DocNode node) {
  if (node.is_array() || node.is_object()) return Native::Record(std::make_shared<DocValue>(doc, node.offset()));
  return ScalarNode(node);
}

const DocValue* AsDocValue(const Native& v) {
  if (v.kind() != Native::Kind::kRecord) return nullptr;
  const Marshaler* r = v.record();
  return r != nullptr && typeid(*r) == typeid(DocValue) ? static_cast<const DocValue*>(r) : nullptr;
}

const DocOverlay* AsDocOverlay(const Native& v) {
  if (v.kind() != Native::Kind::kRecord) return nullptr;
  const Marshaler* r = v.record();
  return r != nullptr && typeid(*r) == typeid(DocOverlay) ? static_cast<const DocOverlay*>(r) : nullptr;
}

Shape ShapeOf(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kMap:
      return Shape::kObject;
    case Native::Kind::kList:
      return Shape::kArray;
    case Native::Kind::kRecord:
      if (const DocValue* d = AsDocValue(v)) return d->node().is_object() ? Shape::kObject : Shape::kArray;
      return AsDocOverlay(v) != nullptr ? Shape::kObject : Shape::kOther;
    default:
      return Shape::kOther;
  }
}

size_t MemberCount(const Native& object) {
  if (object.is_map()) return object.map() == nullptr ? 0 : object.map()->size();
  if (const DocValue* d = AsDocValue(object)) return d->node().size();
  if (const DocOverlay* o = AsDocOverlay(object)) return o->size();
  return 0;
}

std::optional<Native> Member(const Native& object, std::string_view key) {
  if (object.is_map()) {
    const NativeMap* m = object.map();
    const Native* v = m == nullptr ? nullptr : m->Find(key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  if (const DocValue* d = AsDocValue(object)) {
    const DocNode n = d->node();
    const int64_t i = n.Find(key);
    if (i < 0) return std::nullopt;
    return CompactValue(d->doc(), n.value(static_cast<uint32_t>(i)));
  }
  if (const DocOverlay* o = AsDocOverlay(object)) return o->Get(key);
  return std::nullopt;
}

bool HasMember(const Native& object, std::string_view key) {
  if (const NativeMap* m = object.map()) return m->Find(key) != nullptr;
  if (const DocValue* d = AsDocValue(object)) return d->node().Find(key) >= 0;
  if (const DocOverlay* o = AsDocOverlay(object)) return o->Has(key);
  return false;
}

size_t ElementCount(const Native& array) {
  if (array.is_list()) return array.list() == nullptr ? 0 : array.list()->size();
  if (const DocValue* d = AsDocValue(array)) return d->node().size();
  return 0;
}

Native Element(const Native& array, size_t i) {
  if (array.is_list()) return (*array.list())[i];
  const DocValue* d = AsDocValue(array);
  return CompactValue(d->doc(), d->node().element(static_cast<uint32_t>(i)));
}

void MakeChangeable(Native* v) {
  const DocValue* d = AsDocValue(*v);
  if (d == nullptr) return;
  if (d->node().is_object()) {
    auto base = std::static_pointer_cast<const DocValue>(v->record_ptr());
    *v = Native::Record(std::make_shared<DocOverlay>(std::move(base)));
    return;
  }
  const DocNode n = d->node();
  NativeList out;
  out.reserve(n.size());
  for (uint32_t i = 0; i < n.size(); ++i) out.push_back(CompactValue(d->doc(), n.element(i)));
  *v = Native::List(std::move(out));
}

namespace {
DocOverlay* ChangeableOverlay(Native* v) {
  // The holder of an overlay's record is its one writer: records are shared as const, so the
  // overlay is changed through the record it was made in.
  return const_cast<DocOverlay*>(AsDocOverlay(*v));
}
}  // namespace

Native* MutableMember(Native* object, std::string_view key) {
  if (NativeMap* m = object->mutable_map()) return m->Find(key);
  if (DocOverlay* o = ChangeableOverlay(object)) return o->Mutable(key);
  return nullptr;
}

bool SetMember(Native* object, std::string key, Native value) {
  if (NativeMap* m = object->mutable_map()) return m->Set(std::move(key), std::move(value));
  if (DocOverlay* o = ChangeableOverlay(object)) return o->Set(std::move(key), std::move(value));
  Panic("SetMember on a value that is not a changeable object");
}

bool EraseMember(Native* object, std::string_view key) {
  if (NativeMap* m = object->mutable_map()) return m->Erase(key);
  if (DocOverlay* o = ChangeableOverlay(object)) return o->Erase(key);
  return false;
}

Native WithoutMember(const Native& object, std::string_view key) {
  if (const NativeMap* m = object.map()) {
    NativeMap copy;
    copy.Reserve(m->size());
    for (const NativeMap::Entry& e : *m) {
      if (e.key != key) *copy.TryInsert(std::string(e.key)) = e.value;
    }
    return Native::Map(std::move(copy));
  }
  std::shared_ptr<DocOverlay> o = CopyOverlay(object);
  if (o == nullptr) {
    const DocValue* d = AsDocValue(object);
    if (d == nullptr) return object;
    o = std::make_shared<DocOverlay>(std::static_pointer_cast<const DocValue>(object.record_ptr()));
  }
  o->Erase(key);
  return Native::Record(std::move(o));
}

std::shared_ptr<DocOverlay> CopyOverlay(const Native& v) {
  const DocOverlay* o = AsDocOverlay(v);
  return o == nullptr ? nullptr : std::make_shared<DocOverlay>(*o);
}

Native CopyKeepingCompact(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kRecord:
      if (std::shared_ptr<DocOverlay> o = CopyOverlay(v)) {
        NativeMap& set = o->mutable_set_members();
        for (size_t i = 0; i < set.size(); ++i) set.value_at(i) = CopyKeepingCompact(set.value_at(i));
        return Native::Record(std::move(o));
      }
      return v;
    case Native::Kind::kList: {
      const NativeList* l = v.list();
      if (l == nullptr) return v;
      NativeList out;
      out.reserve(l->size());
      for (const Native& x : *l) out.push_back(CopyKeepingCompact(x));
      return Native::List(std::move(out));
    }
    case Native::Kind::kMap: {
      NativeMap out;
      if (const NativeMap* m = v.map()) {
        out.Reserve(m->size());
        for (const NativeMap::Entry& e : *m) *out.TryInsert(std::string(e.key)) = CopyKeepingCompact(e.value);
      }
      return Native::Map(std::move(out));
    }
    default:
      return v;
  }
}

bool HoldsCompact(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kRecord:
      return IsCompact(v);
    case Native::Kind::kList:
      if (const NativeList* l = v.list()) {
        for (const Native& x : *l) {
          if (HoldsCompact(x)) return true;
        }
      }
      return false;
    case Native::Kind::kMap:
      if (const NativeMap* m = v.map()) {
        for (const NativeMap::Entry& e : *m) {
          if (HoldsCompact(e.value)) return true;
        }
      }
      return false;
    default:
      return false;
  }
}

namespace {

Native PlainNode(DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kArray: {
      const uint32_t count = n.size();
      NativeList out;
      out.reserve(count);
      for (uint32_t i = 0; i < count; ++i) out.push_back(PlainNode(n.element(i)));
      return Native::List(std::move(out));
    }
    case DocNode::Kind::kObject: {
      const uint32_t count = n.size();
      NativeMap out;
      out.Reserve(count);
      for (uint32_t i = 0; i < count; ++i) *out.TryInsert(std::string(n.key(i))) = PlainNode(n.value(i));
      return Native::Map(std::move(out));
    }
    default:
      return ScalarNode(n);
  }
}

}  // namespace

Native Plain(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kRecord: {
      if (const DocValue* d = AsDocValue(v)) return PlainNode(d->node());
      if (const DocOverlay* o = AsDocOverlay(v)) {
        NativeMap out;
        out.Reserve(o->size());
        o->ForEach([&](std::string_view k, const Native& x) { *out.TryInsert(std::string(k)) = Plain(x); });
        return Native::Map(std::move(out));
      }
      return v;
    }
    case Native::Kind::kList: {
      if (!HoldsCompact(v)) return v;
      NativeList out;
      out.reserve(v.list()->size());
      for (const Native& x : *v.list()) out.push_back(Plain(x));
      return Native::List(std::move(out));
    }
    case Native::Kind::kMap: {
      if (!HoldsCompact(v)) return v;
      NativeMap out;
      out.Reserve(v.map()->size());
      for (const NativeMap::Entry& e : *v.map()) *out.TryInsert(std::string(e.key)) = Plain(e.value);
      return Native::Map(std::move(out));
    }
    default:
      return v;
  }
}

namespace {

void EncodeNode(DocBuilder& b, DocNode n);

void EncodeValue(DocBuilder& b, const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kBool:
      b.Bool(v.bool_value());
      return;
    case Native::Kind::kNumber:
      b.Number(v.text());
      return;
    case Native::Kind::kString:
      b.String(v.text());
      return;
    case Native::Kind::kList:
      if (v.list() == nullptr) break;  // a null list is written as null
      b.BeginArray();
      for (const Native& x : *v.list()) EncodeValue(b, x);
      b.EndArray();
      return;
    case Native::Kind::kMap:
    case Native::Kind::kRecord:
      if (const DocValue* d = AsDocValue(v)) {
        EncodeNode(b, d->node());
        return;
      }
      if (ShapeOf(v) != Shape::kObject || (v.is_map() && v.map() == nullptr)) break;
      b.BeginObject();
      ForEachMember(v, [&](std::string_view k, const Native& x) {
        b.Key(k);
        EncodeValue(b, x);
      });
      b.EndObject();
      return;
    default:
      break;
  }
  b.Null();
}

void EncodeNode(DocBuilder& b, DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kNull:
      b.Null();
      return;
    case DocNode::Kind::kBool:
      b.Bool(n.bool_value());
      return;
    case DocNode::Kind::kNumber:
      b.Number(n.number_text());
      return;
    case DocNode::Kind::kString:
      b.String(n.string_value());
      return;
    case DocNode::Kind::kArray:
      b.BeginArray();
      for (uint32_t i = 0; i < n.size(); ++i) EncodeNode(b, n.element(i));
      b.EndArray();
      return;
    case DocNode::Kind::kObject:
      b.BeginObject();
      for (uint32_t i = 0; i < n.size(); ++i) {
        b.Key(n.key(i));
        EncodeNode(b, n.value(i));
      }
      b.EndObject();
      return;
  }
}

}  // namespace

Native Compact(const Native& v) {
  if (AsDocValue(v) != nullptr) return v;
  if (ShapeOf(v) == Shape::kOther || (v.is_map() && v.map() == nullptr) || (v.is_list() && v.list() == nullptr)) {
    return v;
  }
  DocBuilder b;
  EncodeValue(b, v);
  if (b.overflowed()) return v;
  std::shared_ptr<const Doc> doc = b.Finish();
  return Native::Record(std::make_shared<DocValue>(doc, doc->root().offset()));
}

}  // namespace pexo::util
