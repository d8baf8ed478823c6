#pragma once
// The database file format, byte for byte, and the small helpers that read and write it. All integers
// are little-endian (the x86-64 layout; big-endian hosts are not supported). The file is a sequence of
// pages of one size P; page n starts at byte n*P; pages 0 and 1 are the meta pages. A page whose content
// needs more than P bytes spans 1+overflow consecutive blocks; only the first carries a header.
//
// Page header (16 bytes, at the start of every page):
//   0  u64 id        the page's own number (0 or 1 for a meta page)
//   8  u16 flags     0x01 branch, 0x02 leaf, 0x04 meta, 0x10 free list
//  10  u16 count     elements (branch, leaf); free ids or 0xFFFF (free list); 0 (meta)
//  12  u32 overflow  extra blocks after this one
//
// Branch element (16 bytes, element i at page offset 16+16*i):
//   0 u32 pos (element address to key)   4 u32 ksize   8 u64 pgid (child page)
// Leaf element (16 bytes):
//   0 u32 flags (0x01: value is a nested bucket)   4 u32 pos   8 u32 ksize   12 u32 vsize
// The key is at element+pos, a leaf value follows the key. Positions are relative to the element, so a
// page image can be copied anywhere (inline buckets). Keys are never empty and sorted bytewise; a page
// holds at most 65534 elements.
//
// Bucket header (InBucket, 16 bytes): 0 u64 root page (0: inline bucket)   8 u64 sequence.
// An inline bucket's value is the header followed by a leaf page image with id 0 and overflow 0.
//
// Meta record (64 bytes at page offset 16 of pages 0 and 1):
//   0 u32 magic 0xED0CDAED   4 u32 version 2   8 u32 pageSize   12 u32 flags (0)
//  16 InBucket root   32 u64 freelist (all ones: none stored)   40 u64 pgid (high-water mark)
//  48 u64 txid   56 u64 checksum = FNV-1a 64 of bytes 0..55
// A meta written by transaction t goes to page t%2; the rest of a meta page is zero.
//
// Free-list page (flags 0x10): with m < 0xFFFF ids, count=m and the ids follow at offset 16; otherwise
// count=0xFFFF, the u64 at offset 16 holds m and the ids follow at offset 24. Ids are ascending.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"

namespace vornkv {

using Pgid = uint64_t;
using Txid = uint64_t;

namespace detail {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file format is little-endian");

// Stored constants: never renumber.
inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;
inline constexpr Pgid kPgidNoFreelist = ~uint64_t{0};
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kPageElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kMaxAllocSize = 0x7FFFFFFF;
inline constexpr int kMaxElements = 0xFFFE;

// A failed internal check or a page that contradicts the format. Thrown inside the engine and turned
// into an Error value at the public boundary, so that a damaged file never ends the process.
struct Fatal {
  ostrel::Error error;
};
[[noreturn]] void ThrowFatal(std::string message);
// "assertion failed: " + message.
[[noreturn]] void ThrowAssert(std::string message);

struct InBucket {
  Pgid root = 0;
  uint64_t sequence = 0;
};
static_assert(sizeof(InBucket) == 16);

struct PageHeader {
  Pgid id;
  uint16_t flags;
  uint16_t count;
  uint32_t overflow;
};
static_assert(sizeof(PageHeader) == 16);

struct BranchElem {
  uint32_t pos;
  uint32_t ksize;
  Pgid pgid;
};
struct LeafElem {
  uint32_t flags;
  uint32_t pos;
  uint32_t ksize;
  uint32_t vsize;
};
static_assert(sizeof(BranchElem) == 16 && sizeof(LeafElem) == 16);

struct Meta {
  uint32_t magic;
  uint32_t version;
  uint32_t pageSize;
  uint32_t flags;
  InBucket root;
  Pgid freelist;
  Pgid pgid;
  Txid txid;
  uint64_t checksum;

  uint64_t Sum64() const;
  // ErrInvalid, ErrVersionMismatch or ErrChecksum, in that order of tests; nullptr when valid.
  const ostrel::Error* Validate() const;
  // Whether the pages this meta names fit a file of file_pages pages: the root page and the free-list
  // page lie between the meta pages and the high-water mark, which the file reaches. A meta can pass
  // its checksum and still fail this (a file made by hand, or damaged before it was checksummed); such
  // a file is no database to copy or walk. Returns the problem, or an empty text.
  std::string Inconsistency(uint64_t file_pages) const;
  // Writes this meta into a zeroed page buffer at page id txid%2 and stores the fresh checksum here too.
  void Write(char* page);
  bool IsFreelistPersisted() const { return freelist != kPgidNoFreelist; }
  // The nine-line dump of diagnostics.
  std::string Print() const;
};
static_assert(sizeof(Meta) == kMetaSize);

// A page viewed in place (the mapping or a page buffer). The caller guarantees 8-byte alignment.
class Page {
 public:
  PageHeader hdr;

  bool IsBranchPage() const { return hdr.flags == kBranchPageFlag; }
  bool IsLeafPage() const { return hdr.flags == kLeafPageFlag; }
  bool IsMetaPage() const { return hdr.flags == kMetaPageFlag; }
  bool IsFreelistPage() const { return hdr.flags == kFreelistPageFlag; }
  bool IsValidPage() const { return IsBranchPage() || IsLeafPage() || IsMetaPage() || IsFreelistPage(); }
  std::string Typ() const;
  std::string String() const;
  // Checks the page's own id and kind; throws the assertion of a damaged page.
  void FastCheck(Pgid expected) const {
    if (hdr.id != expected || !IsValidPage()) [[unlikely]] {
      FastCheckFailed(expected);
    }
  }

  const char* data() const { return reinterpret_cast<const char*>(this); }
  char* mutable_data() { return reinterpret_cast<char*>(this); }

  const LeafElem* LeafElement(uint16_t i) const {
    return reinterpret_cast<const LeafElem*>(data() + kPageHeaderSize + kPageElementSize * i);
  }
  const BranchElem* BranchElement(uint16_t i) const {
    return reinterpret_cast<const BranchElem*>(data() + kPageHeaderSize + kPageElementSize * i);
  }
  // Key and value of element i. `span` is the number of bytes the page may occupy; an element that
  // reaches past it is a damaged page (Fatal), so that no read leaves the page.
  std::string_view LeafKey(uint16_t i, uint64_t span) const {
    const LeafElem* e = LeafElement(i);
    CheckSpan(i, uint64_t{e->pos} + e->ksize, span);
    return {reinterpret_cast<const char*>(e) + e->pos, e->ksize};
  }
  std::string_view LeafValue(uint16_t i, uint64_t span) const {
    const LeafElem* e = LeafElement(i);
    CheckSpan(i, uint64_t{e->pos} + e->ksize + e->vsize, span);
    return {reinterpret_cast<const char*>(e) + e->pos + e->ksize, e->vsize};
  }
  // Both with one bounds check: the value follows the key.
  void LeafEntry(uint16_t i, uint64_t span, std::string_view* key, std::string_view* value) const {
    const LeafElem* e = LeafElement(i);
    CheckSpan(i, uint64_t{e->pos} + e->ksize + e->vsize, span);
    const char* k = reinterpret_cast<const char*>(e) + e->pos;
    *key = {k, e->ksize};
    *value = {k + e->ksize, e->vsize};
  }
  std::string_view BranchKey(uint16_t i, uint64_t span) const {
    const BranchElem* e = BranchElement(i);
    CheckSpan(i, uint64_t{e->pos} + e->ksize, span);
    return {reinterpret_cast<const char*>(e) + e->pos, e->ksize};
  }
  // Throws when the element table of `count` elements does not fit in span bytes.
  void CheckCount(uint64_t span) const;

  const Meta* meta() const { return reinterpret_cast<const Meta*>(data() + kPageHeaderSize); }
  // (start index, count) of a free-list page.
  std::pair<int, uint64_t> FreelistPageCount() const;
  // The ids of a free-list page, in place.
  const Pgid* FreelistPageIds(uint64_t* n) const;

 private:
  void CheckSpan(uint16_t i, uint64_t end_from_elem, uint64_t span) const {
    if (kPageHeaderSize + kPageElementSize * i + end_from_elem > span) [[unlikely]] {
      ElementOutOfBounds(i);
    }
  }
  [[noreturn]] void ElementOutOfBounds(uint16_t i) const;
  [[noreturn]] void FastCheckFailed(Pgid expected) const;
};

// One element while it is held in memory. Keys and values are views (the mapping, a node's arena).
struct Inode {
  Inode() = default;
  Inode(uint32_t f, Pgid p, std::string_view k, std::string_view v) : flags(f), pgid(p), key(k), value(v) {}

  uint32_t flags = 0;
  // Kept by the element list that holds the element (see InodeList): four bytes of the key past the
  // prefix that all keys of the list share, which a search compares before the key itself. It takes
  // the room the alignment of pgid leaves, so that an element is no larger for it.
  uint32_t word = 0;
  Pgid pgid = 0;
  std::string_view key;
  std::string_view value;
};
static_assert(sizeof(Inode) == 48 && std::is_trivially_copyable_v<Inode>);

// Element vectors of the nodes of finished writing transactions, which the database keeps so that
// the next one reads pages into them instead of allocating.
struct SpareRuns {
  std::vector<std::vector<Inode>> runs;
  size_t elems = 0;  // room in all of them
};

// Byte-wise comparison of unsigned bytes, a proper prefix first: <0, 0 or >0. Inline and eight bytes
// at a time, because the searches of every lookup spend their time here; the last bytes are compared
// as one load that overlaps bytes already found equal.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* x = a.data();
  const char* y = b.data();
  auto order = [](uint64_t u, uint64_t v) { return __builtin_bswap64(u) < __builtin_bswap64(v) ? -1 : 1; };
  if (n >= 8) {
    uint64_t u, v;
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&u, x + i, 8);
      std::memcpy(&v, y + i, 8);
      if (u != v) return order(u, v);
    }
    std::memcpy(&u, x + n - 8, 8);
    std::memcpy(&v, y + n - 8, 8);
    if (u != v) return order(u, v);
  } else if (n >= 4) {
    uint32_t u0, v0, u1, v1;
    std::memcpy(&u0, x, 4);
    std::memcpy(&v0, y, 4);
    std::memcpy(&u1, x + n - 4, 4);
    std::memcpy(&v1, y + n - 4, 4);
    // The first four bytes lead; the last four (which may overlap them) follow.
    const uint64_t u = uint64_t{__builtin_bswap32(u0)} << 32 | __builtin_bswap32(u1);
    const uint64_t v = uint64_t{__builtin_bswap32(v0)} << 32 | __builtin_bswap32(v1);
    if (u != v) return u < v ? -1 : 1;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]) ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Elements of a branch or leaf page of at most span bytes; views into the page.
void ReadInodesFromPage(const Page* p, uint64_t span, std::vector<Inode>& out);
// Writes elements and data into a page whose flags and count are set; returns the bytes used.
uint32_t WriteInodesToPage(const std::vector<Inode>& inodes, Page* p);

// Sorted union of two ascending lists; equal ids from both are kept.
std::vector<Pgid> MergePgids(const std::vector<Pgid>& a, const std::vector<Pgid>& b);
void Mergepgids(Pgid* dst, size_t dst_len, const Pgid* a, size_t na, const Pgid* b, size_t nb);

// The verification switch: VORNKV_VERIFY equal to "all" or to the kind, in any letter case, read on
// every call.
bool IsVerificationEnabled(std::string_view kind);
inline bool VerifyAsserts() { return IsVerificationEnabled("assert"); }

uint64_t Fnv1a64(const void* data, size_t n);

// Bytes as lower-case hexadecimal, high half first.
std::string HexString(std::string_view b);

}  // namespace detail
}  // namespace vornkv
