/*
 * Turns page images into in-memory records and back, and stops on content that breaks the format.
 * Reading a node page goes through CheckCount for the element table, then through the per-element
 * span checks; writing lays the table down first and packs keys and values behind it. The records
 * read are views into the page, so the page must outlive them. A failed check throws Fatal, except
 * in the two meta checks that hand their verdict back to the caller. Sorted id lists are merged
 * here too.
 */
#include "vornkv/page.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "vornkv/errors.h"

namespace vornkv::detail {

using ostrel::Format;

void ThrowFatal(std::string message) { throw Fatal{ostrel::Error(std::move(message))}; }
void ThrowAssert(std::string message) { ThrowFatal("assertion failed: " + message); }

// Each byte is mixed in before the multiplication, and the product wraps modulo 2^64. With n = 0
// the start value comes back and data is not read.
uint64_t Fnv1a64(const void* data, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// The hash stops where the checksum field begins, at byte 56, so the result does not depend on
// what that field holds.
uint64_t Meta::Sum64() const { return Fnv1a64(this, offsetof(Meta, checksum)); }

const ostrel::Error* Meta::Validate() const {
  if (magic != kMagic) return &ErrInvalid();
  if (version != kVersion) return &ErrVersionMismatch();
  if (checksum != Sum64()) return &ErrChecksum();
  return nullptr;
}

std::string Meta::Inconsistency(uint64_t file_pages) const {
  // Two meta pages and a root page make 3 the smallest possible mark. Testing this first also
  // keeps pgid - 1 in the later messages from wrapping. For example, mark 4 with root 3 and free
  // list 2 fits a file of 4 pages, but not one of 3.
  if (pgid < 3 || pgid > file_pages) {
    return Format("the meta's high-water mark of %d pages does not fit the file of %d pages", pgid, file_pages);
  }
  if (root.root < 2 || root.root >= pgid) {
    return Format("the meta's root page %d lies outside pages 2 to %d", root.root, pgid - 1);
  }
  // The all-ones marker lies above every mark, so it has to be exempted before the range test.
  if (freelist != kPgidNoFreelist && (freelist < 2 || freelist >= pgid)) {
    return Format("the meta's free-list page %d lies outside pages 2 to %d", freelist, pgid - 1);
  }
  return {};
}

// Both range checks come before the first store, so a throw leaves the buffer and the checksum
// field as they were. Count and overflow are not set here, which is why the buffer must arrive
// zeroed.
void Meta::Write(char* page) {
  if (root.root >= pgid) {
    ThrowFatal(Format("root bucket pgid (%d) above high water mark (%d)", root.root, pgid));
  }
  if (freelist >= pgid && freelist != kPgidNoFreelist) {
    ThrowFatal(Format("freelist pgid (%d) above high water mark (%d)", freelist, pgid));
  }
  auto* hdr = reinterpret_cast<PageHeader*>(page);
  // Consecutive transactions alternate between the two pages: 7 writes page 1 and 8 writes page 0,
  // leaving the meta of 7 in place.
  hdr->id = txid % 2;
  hdr->flags = kMetaPageFlag;
  // The copy below includes the checksum, so it must be fresh by then.
  checksum = Sum64();
  std::memcpy(page + kPageHeaderSize, this, kMetaSize);
}

std::string Meta::Print() const {
  std::string out;
  out += Format("Version:    %d\n", version);
  out += Format("Page Size:  %d bytes\n", pageSize);
  out += Format("Flags:      %08x\n", flags);
  out += Format("Root:       <pgid=%d>\n", root.root);
  out += Format("Freelist:   <pgid=%d>\n", freelist);
  out += Format("HWM:        <pgid=%d>\n", pgid);
  out += Format("Txn ID:     %d\n", txid);
  out += Format("Checksum:   %016x\n", checksum);
  out += "\n";
  return out;
}

std::string Page::Typ() const {
  // The whole flags word is compared, not single bits: 0x03 prints as "unknown<03>" although both
  // the branch and the leaf bit are set.
  switch (hdr.flags) {
    case kBranchPageFlag:
      return "branch";
    case kLeafPageFlag:
      return "leaf";
    case kMetaPageFlag:
      return "meta";
    case kFreelistPageFlag:
      return "freelist";
    default:
      return Format("unknown<%02x>", hdr.flags);
  }
}

std::string Page::String() const {
  return Format("ID: %d, Type: %s, count: %d, overflow: %d", hdr.id, Typ(), hdr.count, hdr.overflow);
}

void Page::FastCheckFailed(Pgid expected) const {
  if (hdr.id != expected) {
    ThrowAssert(Format("Page expected to be: %v, but self identifies as %v", expected, hdr.id));
  }
  // Reached only when the id matched, so the flags are what failed. A page wrong in both is
  // reported by its id.
  ThrowAssert(Format("page %v: has unexpected type/flags: %x", hdr.id, hdr.flags));
}

void Page::CheckCount(uint64_t span) const {
  // Done in 64 bits, where even 65535 elements cannot overflow. Two elements need 16 + 32 = 48
  // bytes, so a span of 40 is refused.
  if (kPageHeaderSize + kPageElementSize * uint64_t{hdr.count} > span) {
    ThrowFatal(Format("page %d: %d elements do not fit in %d bytes", hdr.id, hdr.count, span));
  }
}

void Page::ElementOutOfBounds(uint16_t i) const {
  ThrowFatal(Format("page %d: element %d lies outside the page", hdr.id, i));
}

// The first result counts 8-byte slots after the header: 1 skips the slot that holds the long
// count, 0 means the ids start at once.
std::pair<int, uint64_t> Page::FreelistPageCount() const {
  if (!IsFreelistPage()) {
    ThrowAssert(Format("can't get freelist page count from a non-freelist page: %2x", hdr.flags));
  }
  if (hdr.count == 0xFFFF) {
    uint64_t n;
    std::memcpy(&n, data() + kPageHeaderSize, 8);
    if (n >> 63) ThrowFatal(Format("leading element count %d overflows int", n));
    return {1, n};
  }
  return {0, hdr.count};
}

const Pgid* Page::FreelistPageIds(uint64_t* n) const {
  if (!IsFreelistPage()) {
    ThrowAssert(Format("can't get freelist page IDs from a non-freelist page: %2x", hdr.flags));
  }
  auto [start, count] = FreelistPageCount();
  *n = count;
  // Start 1 gives byte offset 24, start 0 gives 16.
  return reinterpret_cast<const Pgid*>(data() + kPageHeaderSize) + start;
}

void ReadInodesFromPage(const Page* p, uint64_t span, std::vector<Inode>& out) {
  // Must precede the loop: the element accessors read the table without a bounds check of their
  // own.
  p->CheckCount(span);
  out.clear();
  // Room for a few more elements, so that the first puts into a node read from a page do not copy it.
  const uint16_t n = p->hdr.count;
  out.reserve(size_t{n} + n / 4 + 2);
  const bool leaf = p->hdr.flags == kLeafPageFlag;
  for (uint16_t i = 0; i < n; ++i) {
    Inode in;
    if (leaf) {
      in.flags = p->LeafElement(i)->flags;
      p->LeafEntry(i, span, &in.key, &in.value);
    } else {
      in.pgid = p->BranchElement(i)->pgid;
      in.key = p->BranchKey(i, span);
    }
    if (in.key.empty()) ThrowAssert("read: zero-length inode key");
    out.push_back(in);
  }
}

// Flags and id are taken from the page header, so both must be set before the call. The page must
// have room for everything, as its size is not known here. Two leaf entries a=1 and bc=234 put
// their data at 48 and 50, store pos 32 and 18, and return 55.
uint32_t WriteInodesToPage(const std::vector<Inode>& inodes, Page* p) {
  const size_t n = inodes.size();
  size_t off = kPageHeaderSize + kPageElementSize * n;
  const bool leaf = p->hdr.flags == kLeafPageFlag;
  char* base = p->mutable_data();
  // Keys and values lie back to back on the page. Those that lay back to back in memory too (the
  // elements of a page the node was read from, a key and value put together) go in one copy.
  const char* run = nullptr;
  size_t run_len = 0;
  size_t run_off = off;
  const Pgid self = p->hdr.id;
  for (size_t i = 0; i < n; ++i) {
    // Fields are read before the element is stored, so that the stores do not make them reload.
    const Inode& in = inodes[i];
    const char* const kd = in.key.data();
    const size_t ks = in.key.size();
    const char* const vd = in.value.data();
    const size_t vs = in.value.size();
    if (ks == 0) ThrowAssert("write: zero-length inode key");
    const size_t elem_off = kPageHeaderSize + kPageElementSize * i;
    const auto pos = static_cast<uint32_t>(off - elem_off);
    if (leaf) {
      const LeafElem e{in.flags, pos, static_cast<uint32_t>(ks), static_cast<uint32_t>(vs)};
      std::memcpy(base + elem_off, &e, sizeof e);
    } else {
      if (in.pgid == self) ThrowAssert("write: circular dependency occurred");
      const BranchElem e{pos, static_cast<uint32_t>(ks), in.pgid};
      std::memcpy(base + elem_off, &e, sizeof e);
    }
    // An empty value has no bytes to place, so its pointer is ignored. A value stored apart from
    // its key ends the pending run, and both pieces are copied on their own.
    if (vs != 0 && vd != kd + ks) {
      if (run_len != 0) std::memcpy(base + run_off, run, run_len);
      std::memcpy(base + off, kd, ks);
      std::memcpy(base + off + ks, vd, vs);
      run_len = 0;
    } else if (run_len != 0 && kd == run + run_len) {
      // The source continues the run and the page offset does too, so one longer copy serves;
      // run_off stays at the start of the run.
      run_len += ks + vs;
    } else {
      if (run_len != 0) std::memcpy(base + run_off, run, run_len);
      run = kd;
      run_len = ks + vs;
      run_off = off;
    }
    off += ks + vs;
  }
  // The last run is still pending when the loop ends.
  if (run_len != 0) std::memcpy(base + run_off, run, run_len);
  return static_cast<uint32_t>(off);
}

void Mergepgids(Pgid* dst, size_t dst_len, const Pgid* a, size_t na, const Pgid* b, size_t nb) {
  if (dst_len < na + nb) ThrowFatal(Format("mergepgids bad len %d < %d + %d", dst_len, na, nb));
  if (na == 0) {
    std::copy(b, b + nb, dst);
    return;
  }
  if (nb == 0) {
    std::copy(a, a + na, dst);
    return;
  }
  // The list with the smaller first element leads; copy runs of it until the other list's head.
  const Pgid* lead = a;
  size_t nlead = na;
  const Pgid* follow = b;
  size_t nfollow = nb;
  if (b[0] < a[0]) {
    std::swap(lead, follow);
    std::swap(nlead, nfollow);
  }
  Pgid* out = dst;
  while (nlead > 0) {
    // The lead's head is never above the other's, so at least one id is copied per round. Ids
    // equal to the other head go out first, which makes the next head strictly smaller than the
    // rest and keeps duplicates. {1,3,5} with {2,3,4} goes out as 1 | 2,3 | 3 | 4 | 5.
    const Pgid* cut = std::upper_bound(lead, lead + nlead, follow[0]);
    size_t k = static_cast<size_t>(cut - lead);
    out = std::copy(lead, cut, out);
    if (k >= nlead) break;
    const Pgid* rest = lead + k;
    size_t nrest = nlead - k;
    lead = follow;
    nlead = nfollow;
    follow = rest;
    nfollow = nrest;
  }
  std::copy(follow, follow + nfollow, out);
}

std::vector<Pgid> MergePgids(const std::vector<Pgid>& a, const std::vector<Pgid>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::vector<Pgid> merged(a.size() + b.size());
  Mergepgids(merged.data(), merged.size(), a.data(), a.size(), b.data(), b.size());
  return merged;
}

bool IsVerificationEnabled(std::string_view kind) {
  const char* v = std::getenv("VORNKV_VERIFY");
  if (v == nullptr) return false;
  std::string value(v);
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value == "all") return true;
  std::string k(kind);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == k;
}

std::string HexString(std::string_view b) { return ostrel::HexString(b); }

}  // namespace vornkv::detail
