/*
 * Checks the stored format and the helpers around it, then the free lists and the id map built on
 * the same page ids. Pages are built in zeroed memory, written or filled in by hand, and compared
 * with literal sizes, texts and ids. Refusals are caught as Fatal, with ADD_FAILURE marking the
 * path on which nothing was thrown. Two tests change the process-wide VORNKV_VERIFY variable and
 * unset it at the end, since free-list behaviour depends on it.
 */
#include "vornkv/page.h"

#include <cstdlib>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "vornkv/errors.h"
#include "vornkv/freelist.h"
#include "vornkv/node.h"
#include "vornkv/pgidmap.h"

namespace vornkv::detail {
namespace {

using ::testing::ElementsAre;

// A consistent meta for a file of four pages: free list on 2, root on 3, mark 4. The checksum is
// computed last because it covers the fields set above it; a test that changes one of them
// afterwards has a stale checksum.
Meta ValidMeta() {
  Meta m{};
  m.magic = kMagic;
  m.version = kVersion;
  m.pageSize = 4096;
  m.root.root = 3;
  m.freelist = 2;
  m.pgid = 4;
  m.txid = 7;
  m.checksum = m.Sum64();
  return m;
}

TEST(Meta, ChecksumCoversTheFirst56BytesOnly) {
  Meta m = ValidMeta();
  const uint64_t sum = m.Sum64();
  // Changing the stored checksum must not change the computed one.
  m.checksum ^= 0xFFFF;
  EXPECT_EQ(m.Sum64(), sum);
  for (size_t i = 0; i < 56; ++i) {
    Meta c = ValidMeta();
    // One flipped bit always alters the hash: the xor and the multiplication by an odd constant
    // can both be undone, so two differing states never meet again over equal bytes. The
    // expectation cannot fail through a chance collision.
    reinterpret_cast<char*>(&c)[i] ^= 1;
    EXPECT_NE(c.Sum64(), sum) << i;
  }
}

TEST(Meta, ValidationOrder) {
  Meta m = ValidMeta();
  EXPECT_EQ(m.Validate(), nullptr);
  Meta bad = m;
  // All three fields are broken at once and then mended one by one, so each expectation shows
  // which test comes first. The comparison is by address, so the error functions must return the
  // same object on each call.
  bad.magic = 1;
  bad.version = 1;
  bad.checksum = 0;
  EXPECT_EQ(bad.Validate(), &ErrInvalid());
  bad.magic = kMagic;
  EXPECT_EQ(bad.Validate(), &ErrVersionMismatch());
  bad.version = kVersion;
  EXPECT_EQ(bad.Validate(), &ErrChecksum());
}

TEST(Meta, WriteChecksHighWaterMark) {
  std::vector<char> page(4096, 0);
  Meta m = ValidMeta();
  m.freelist = kPgidNoFreelist;  // all ones passes whatever the mark
  m.Write(page.data());
  EXPECT_EQ(reinterpret_cast<Page*>(page.data())->hdr.id, 1u);  // txid 7 -> page 1
  EXPECT_EQ(reinterpret_cast<Page*>(page.data())->meta()->Validate(), nullptr);
  // The mark is the first page number not in use, so a free list placed exactly on it is already
  // out of range.
  m.freelist = m.pgid;
  try {
    m.Write(page.data());
    ADD_FAILURE() << "no error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.error.message(), "freelist pgid (4) above high water mark (4)");
  }
  // Starting again from a good meta leaves the root as the only reason to throw.
  m = ValidMeta();
  m.root.root = 4;
  EXPECT_THROW(m.Write(page.data()), Fatal);
}

TEST(Meta, Print) {
  EXPECT_EQ(ValidMeta().Print(),
            "Version:    2\nPage Size:  4096 bytes\nFlags:      00000000\nRoot:       <pgid=3>\n"
            "Freelist:   <pgid=2>\nHWM:        <pgid=4>\nTxn ID:     7\nChecksum:   " +
                ostrel::Format("%016x", ValidMeta().checksum) + "\n\n");
}

TEST(Page, KindNamesAndString) {
  Page p{};
  p.hdr = {5, 0x02, 3, 1};
  EXPECT_EQ(p.Typ(), "leaf");
  EXPECT_EQ(p.String(), "ID: 5, Type: leaf, count: 3, overflow: 1");
  // The id still matches in the next check, so the message must name the flags.
  p.hdr.flags = 0x20;
  EXPECT_EQ(p.Typ(), "unknown<20>");
  try {
    p.FastCheck(5);
    ADD_FAILURE();
  } catch (const Fatal& f) {
    EXPECT_EQ(f.error.message(), "assertion failed: page 5: has unexpected type/flags: 20");
  }
  // Now the kind is valid and only the id differs.
  p.hdr.flags = 0x01;
  try {
    p.FastCheck(6);
    ADD_FAILURE();
  } catch (const Fatal& f) {
    EXPECT_EQ(f.error.message(), "assertion failed: Page expected to be: 6, but self identifies as 5");
  }
}

TEST(Inodes, WriteReadRoundTripAndRefusals) {
  // 512 words give one 4096-byte page with the 8-byte alignment that a Page view needs.
  std::vector<uint64_t> mem(512, 0);
  auto* p = reinterpret_cast<Page*>(mem.data());
  p->hdr.id = 9;
  p->hdr.flags = kLeafPageFlag;
  std::vector<Inode> in = {{0, 0, "a", "1"}, {kBucketLeafFlag, 0, "bc", "234"}};
  p->hdr.count = 2;
  // Header, two table elements, then the data bytes: 55 in all, with no padding between entries.
  EXPECT_EQ(WriteInodesToPage(in, p), 16u + 32 + 1 + 1 + 2 + 3);
  std::vector<Inode> out;
  ReadInodesFromPage(p, 4096, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].key, "bc");
  EXPECT_EQ(out[1].value, "234");
  EXPECT_EQ(out[1].flags, kBucketLeafFlag);
  // An element that points past its page is damage, reported, not followed.
  EXPECT_THROW(ReadInodesFromPage(p, 40, out), Fatal);

  // The page keeps id 9, so a child numbered 9 would point back at the page itself.
  p->hdr.flags = kBranchPageFlag;
  std::vector<Inode> circular = {{0, 9, "k", ""}};
  p->hdr.count = 1;
  try {
    WriteInodesToPage(circular, p);
    ADD_FAILURE();
  } catch (const Fatal& f) {
    EXPECT_EQ(f.error.message(), "assertion failed: write: circular dependency occurred");
  }
  // Child 3 is acceptable here, which leaves the empty key as the cause.
  std::vector<Inode> empty_key = {{0, 3, "", ""}};
  EXPECT_THROW(WriteInodesToPage(empty_key, p), Fatal);
}

TEST(Pgids, Merge) {
  std::vector<Pgid> a{1, 3, 5}, b{2, 3, 4};
  // 3 is in both lists and appears twice: the merge does not remove duplicates.
  EXPECT_THAT(MergePgids(a, b), ElementsAre(1, 2, 3, 3, 4, 5));
  EXPECT_EQ(MergePgids(a, {}), a);
  EXPECT_EQ(MergePgids({}, b), b);
  // The second list has the smaller head, so the merge has to swap its inputs before it starts.
  EXPECT_THAT(MergePgids({4, 5, 6}, {1, 2}), ElementsAre(1, 2, 4, 5, 6));
  // Room for 2 ids where 6 are needed; the length check must fire before anything is written.
  std::vector<Pgid> dst(2);
  try {
    Mergepgids(dst.data(), dst.size(), a.data(), a.size(), b.data(), b.size());
    ADD_FAILURE();
  } catch (const Fatal& f) {
    EXPECT_EQ(f.error.message(), "mergepgids bad len 2 < 3 + 3");
  }
}

TEST(Verify, SwitchReadsTheVariableEveryTime) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"ALL", true}, {"Assert", true}, {"assert", true}, {"yes", false}, {"", false}};
  for (const Case& c : cases) {
    // The last argument makes setenv replace the value left by the previous round.
    setenv("VORNKV_VERIFY", c.value, 1);
    EXPECT_EQ(IsVerificationEnabled("assert"), c.on) << c.value;
  }
  // Covers the unset variable, a different path from the empty value above, and restores the
  // default for later tests.
  unsetenv("VORNKV_VERIFY");
  EXPECT_FALSE(IsVerificationEnabled("assert"));
}

// The table picks out one trap per row. 0x7f against 0x80 would come out reversed with signed
// chars. The nine-byte pair differs only in the byte reached by the overlapping last load. In the
// final pair a little-endian load without a byte swap would make the second key the larger one.
// Strings with explicit lengths keep embedded zero bytes.
TEST(CompareKeys, UnsignedBytewisePrefixFirst) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"a", "b", -1},
      {"ab", "a", 1},
      {"", "a", -1},
      {"same-key-16bytes", "same-key-16bytes", 0},
      {"0123456789abcdeX", "0123456789abcdeY", -1},
      {"01234567", "0123456789", -1},
      {std::string("\x7f", 1), std::string("\x80", 1), -1},
      {std::string("12345678\xff", 9), std::string("12345678\x01", 9), 1},
      {std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8), std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexString(c.a) + " vs " + HexString(c.b));
    EXPECT_EQ(CompareKeys(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign exactly, and leave 0 as it is.
    EXPECT_EQ(CompareKeys(c.b, c.a), -c.want);
  }
  // Every length the word-wise and overlapping loads treat differently, a difference at every
  // position (in both directions and across the sign bit) and every length difference.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  // Lengths 0 to 3 go byte by byte, 4 to 7 use two four-byte loads, 8 uses a single load, 9 to 16
  // one full step plus the tail, and 17 to 20 two full steps plus the tail.
  for (size_t n = 0; n <= 20; ++n) {
    std::string base(n, '\0');
    // 37 is odd, so the bytes differ from one another at all these positions, and a load from a
    // wrong offset would show up as a false difference.
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>(0x41 + 37 * i);
    for (size_t i = 0; i < n; ++i) {
      for (unsigned char d : {0x01, 0x7f, 0x80, 0xfe}) {
        std::string other = base;
        // The mask is never zero, so the two strings differ in exactly one byte; 0x80 and 0xfe
        // also flip its top bit.
        other[i] = static_cast<char>(static_cast<unsigned char>(other[i]) ^ d);
        SCOPED_TRACE(HexString(base) + " vs " + HexString(other));
        // std::string compares chars as unsigned, which makes it a fair reference. Its result may
        // have any magnitude, so only the sign is used.
        EXPECT_EQ(CompareKeys(base, other), sign(base.compare(other)));
        EXPECT_EQ(CompareKeys(other, base), sign(other.compare(base)));
      }
    }
    for (size_t m = 0; m <= n; ++m) {
      EXPECT_EQ(CompareKeys(base.substr(0, m), base), m < n ? -1 : 0) << n << " " << m;
    }
  }
}

TEST(HexString, LowerCaseHighHalfFirst) {
  EXPECT_EQ(HexString("ab"), "6162");
  // Without the length, the string would end at the leading zero byte.
  EXPECT_EQ(HexString(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(HexString(""), "");
}

// Free lists.

std::vector<uint64_t> FreePage(Pgid id, uint32_t overflow) {
  // Two words hold just the page header. The vector owns the memory, so it must stay alive while
  // the Page pointer is in use.
  std::vector<uint64_t> mem(2, 0);
  auto* p = reinterpret_cast<Page*>(mem.data());
  p->hdr.id = id;
  p->hdr.overflow = overflow;
  return mem;
}

TEST(Freelist, ArrayAllocatesLowestRun) {
  ArrayFreelist f;
  f.Init({3, 4, 5, 7, 8});
  // The arguments are the transaction and the number of adjacent pages; the result is the first
  // page, or 0 when no run is long enough. Page 0 is a meta page, so 0 cannot be mistaken for a
  // real result.
  EXPECT_EQ(f.Allocate(1, 2), 3u);
  EXPECT_EQ(f.freePageIds(), (std::vector<Pgid>{5, 7, 8}));
  // 5 and 7 are not adjacent, so the next run of two starts at 7.
  EXPECT_EQ(f.Allocate(1, 2), 7u);
  EXPECT_EQ(f.freePageIds(), (std::vector<Pgid>{5}));
  EXPECT_EQ(f.Allocate(1, 2), 0u);
  // A failed request must leave the list unchanged.
  EXPECT_EQ(f.freePageIds(), (std::vector<Pgid>{5}));
  EXPECT_EQ(f.Allocate(1, 0), 0u);
}

TEST(Freelist, HashMapPrefersExactSpansAndMerges) {
  HashMapFreelist f;
  f.Init({3, 4, 5, 6, 7});
  EXPECT_EQ(f.Allocate(1, 2), 3u);
  EXPECT_EQ(f.FreeCount(), 3);
  // What remains of 3 to 7 is the span 5 to 7, which fits this request exactly.
  EXPECT_EQ(f.Allocate(1, 3), 5u);
  EXPECT_EQ(f.FreeCount(), 0);
  EXPECT_EQ(f.Allocate(1, 0), 0u);

  HashMapFreelist g;
  g.Init({2, 3, 5, 6});
  // Page 4 closes the gap between the spans 2-3 and 5-6.
  auto page = FreePage(4, 0);
  g.Free(10, reinterpret_cast<Page*>(page.data()));
  g.ReleasePendingPages();
  EXPECT_EQ(g.freePageIds(), (std::vector<Pgid>{2, 3, 4, 5, 6}));
  EXPECT_EQ(g.Allocate(11, 5), 2u);  // one span now
}

TEST(Freelist, PendingPagesWaitForReaders) {
  for (const char* kind : {"array", "hashmap"}) {
    auto f = NewFreelist(kind);
    // Nothing is free at the start, so the ids listed later can only come from the releases below.
    f->Init({});
    // Transaction 5 allocates page 20; transactions 4 and 6 free pages.
    ASSERT_EQ(f->Allocate(5, 1), 0u);
    auto p10 = FreePage(10, 2);
    f->Free(4, reinterpret_cast<Page*>(p10.data()));
    EXPECT_EQ(f->PendingCount(), 3);  // a page and its two overflow pages
    auto p30 = FreePage(30, 0);
    f->Free(6, reinterpret_cast<Page*>(p30.data()));
    f->AddReadonlyTXID(5);
    f->ReleasePendingPages();
    // The reader at 5 may still see what 6 freed; what 4 freed is older than every reader.
    EXPECT_EQ(f->freePageIds(), (std::vector<Pgid>{10, 11, 12})) << kind;
    // Freed also answers yes for a page that is still pending.
    EXPECT_TRUE(f->Freed(30));
    f->RemoveReadonlyTXID(99);  // absent: no change
    f->RemoveReadonlyTXID(5);
    // With the reader gone, a second release lets page 30 go as well.
    f->ReleasePendingPages();
    EXPECT_EQ(f->freePageIds(), (std::vector<Pgid>{10, 11, 12, 30})) << kind;
  }
}

TEST(Freelist, RollbackRestoresAllocationRecord) {
  ArrayFreelist f;
  f.Init({5});
  ASSERT_EQ(f.Allocate(3, 1), 5u);
  auto p = FreePage(5, 0);
  // Freeing the page in transaction 8 drops the record that transaction 3 allocated it.
  f.Free(8, reinterpret_cast<Page*>(p.data()));
  EXPECT_EQ(f.AllocsForTesting().count(5), 0u);
  f.Rollback(8);
  // The rollback must bring back the original owner, 3, and not the transaction being undone.
  EXPECT_EQ(f.AllocsForTesting().at(5), 3u);
  EXPECT_FALSE(f.Freed(5));
  try {
    // The temporary vector lives until the end of the full expression, so the pointer is valid
    // during the call.
    f.Free(8, reinterpret_cast<Page*>(FreePage(1, 0).data()));
    ADD_FAILURE();
  } catch (const Fatal& e) {
    EXPECT_EQ(e.error.message(), "cannot free page 0 or 1: 1");
  }
}

TEST(Freelist, VerificationChecksRunOnlyWhenSwitchedOn) {
  // Freeing a page in the transaction that allocated it is tolerated normally and fatal when the
  // verification switch is on.
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    if (verify) {
      setenv("VORNKV_VERIFY", "assert", 1);
    } else {
      // Clearing the variable keeps a value from the surrounding environment out of the plain
      // round.
      unsetenv("VORNKV_VERIFY");
    }
    for (const char* kind : {"array", "hashmap"}) {
      auto f = NewFreelist(kind);
      f->Init({7});
      // Transaction 4 allocates page 7 and then frees it itself, which is the case the check looks
      // for.
      ASSERT_EQ(f->Allocate(4, 1), 7u);
      auto p = FreePage(7, 0);
      if (!verify) {
        f->Free(4, reinterpret_cast<Page*>(p.data()));
        EXPECT_TRUE(f->Freed(7));
        continue;
      }
      try {
        f->Free(4, reinterpret_cast<Page*>(p.data()));
        ADD_FAILURE() << kind;
      } catch (const Fatal& e) {
        EXPECT_EQ(e.error.message(), "free: freed page (7) was allocated by the same transaction (4)");
      }
    }
  }
  unsetenv("VORNKV_VERIFY");
}

TEST(Freelist, PageEncodingAroundTheCountMarker) {
  // 65534 is the largest number the count field can hold directly; 65535 equals the marker and
  // forces the long form.
  for (int n : {0, 65534, 65535}) {
    ArrayFreelist f;
    std::vector<Pgid> ids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = static_cast<Pgid>(i + 2);
    f.Init(ids);
    // The long form costs one extra word: 65535 ids take 16 + 8 * 65536 = 524304 bytes.
    const int want = n == 0 ? 16 : (n < 0xFFFF ? 16 + 8 * n : 16 + 8 * (n + 1));
    EXPECT_EQ(f.EstimatedWritePageSize(), want);
    std::vector<uint64_t> mem(static_cast<size_t>(want) / 8 + 2, 0);
    auto* p = reinterpret_cast<Page*>(mem.data());
    f.Write(p);
    if (n < 0xFFFF) {
      EXPECT_EQ(p->hdr.count, n);
    } else {
      EXPECT_EQ(p->hdr.count, 0xFFFF);
      // Word 2 is byte offset 16, where the long form keeps its count.
      EXPECT_EQ(mem[2], static_cast<uint64_t>(n));
    }
    // Reading with the other implementation shows that both share one page format.
    HashMapFreelist g;
    g.Read(p);
    EXPECT_EQ(g.FreeCount(), n);
  }
}

TEST(PgidMap, AgreesWithAnOrderedMapUnderRandomInsertsAndErases) {
  // Few distinct keys, so probe runs collide and wrap and erase shifts entries back; the all-ones key
  // that marks free slots is among them.
  PgidMap<uint64_t> m;
  std::map<uint64_t, uint64_t> want;
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t k = rng() % 8 == 0 ? ~uint64_t{0} : rng() % 300;
    if (rng() % 3 == 0) {
      // Both maps must also agree on whether the key was there.
      EXPECT_EQ(m.erase(k), want.erase(k) == 1);
    } else {
      m[k] = i;
      want[k] = i;
    }
    // Fires four times, the last after the final step. The all-ones key is odd and so survives the
    // sweep.
    if (i % 5000 == 4999) {
      m.eraseIf([](uint64_t key, uint64_t) { return key % 2 == 0; });
      std::erase_if(want, [](const auto& e) { return e.first % 2 == 0; });
    }
  }
  std::map<uint64_t, uint64_t> got;
  m.forEach([&](uint64_t k, uint64_t v) { got[k] = v; });
  EXPECT_EQ(got, want);
  // Collecting into a map would hide an entry visited twice, so the size is compared separately.
  EXPECT_EQ(m.size(), want.size());
  for (uint64_t k = 0; k < 300; ++k) EXPECT_EQ(m.count(k), want.count(k)) << k;
  // 1000 is outside the range of keys drawn above, so it is surely absent.
  EXPECT_THROW(m.at(1000), std::out_of_range);
}

}  // namespace
}  // namespace vornkv::detail
