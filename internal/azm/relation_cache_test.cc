#include "internal/azm/relation_cache.h"

#include <gtest/gtest.h>

#include "internal/azm/hash.h"

#include <string>
#include <vector>

namespace ostrel::azm::graph {
namespace {

// Relations in key order, scanned by the store's matching rules; counts the scans it serves.
class ListScanner final : public RelationScanner {
 public:
  struct Rel {
    std::string ot, oid, rel, st, sid, srel;
  };
  std::vector<Rel> rels;
  int scans = 0, prefetches = 0;
  bool fail = false;

  Status Scan(const RelationFilter& f, size_t limit, std::vector<FoundRelation>* out) override {
    ++scans;
    if (fail) return Unexpected(Error("read failed"));
    auto eq = [](std::string_view want, std::string_view have) { return want.empty() || want == have; };
    size_t n = 0;
    for (const auto& r : rels) {
      if (!eq(f.ot, r.ot) || !eq(f.oid, r.oid) || !eq(f.rel, r.rel) || !eq(f.st, r.st) || !eq(f.sid, r.sid) ||
          !eq(f.srel, r.srel) || (f.plain && !r.srel.empty())) {
        continue;
      }
      out->push_back(FoundRelation{r.st, r.sid, r.srel, r.rel});
      if (limit != 0 && ++n == limit) break;
    }
    return OkStatus();
  }
  void Prefetch(const RelationFilter&) override { ++prefetches; }
  Status Objects(std::string_view ot, size_t limit, std::vector<std::string_view>* out) override {
    for (const auto& r : rels) {
      if (r.ot != ot || (!out->empty() && out->back() == r.oid)) continue;
      out->push_back(r.oid);
      if (limit != 0 && out->size() == limit) break;
    }
    return OkStatus();
  }
};

std::vector<std::string> Texts(const std::vector<FoundRelation>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) {
    out.push_back(std::string(f.rel) + "|" + std::string(f.st) + ":" + std::string(f.sid) + "#" + std::string(f.srel));
  }
  return out;
}

ListScanner Store() {
  ListScanner s;
  s.rels = {
      {"doc", "d1", "owner", "user", "ann", ""},       {"doc", "d1", "viewer", "group", "g1", "member"},
      {"doc", "d1", "viewer", "group", "g1", "owner"}, {"doc", "d1", "viewer", "user", "*", ""},
      {"doc", "d1", "viewer", "user", "ann", ""},      {"doc", "d1", "viewer", "user", "bob", ""},
      {"doc", "d10", "viewer", "user", "cat", ""},     {"group", "g1", "member", "user", "ann", ""},
  };
  return s;
}

TEST(RelationCache, ShortTextsCompareByEveryByte) {
  // Keys, ids and names are compared by loads of fixed sizes: a change of any one byte, at every
  // length around the load sizes, and texts of different lengths are told apart.
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string same = a;
    EXPECT_TRUE(hash::Equal(a, same)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = static_cast<char>(b[i] ^ 0x20);
      EXPECT_FALSE(hash::Equal(a, b)) << n << " differs at " << i;
    }
    EXPECT_FALSE(hash::Equal(a, a + "a")) << n;
    // Equal views at other places of one buffer.
    const std::string twice = a + a;
    EXPECT_TRUE(hash::Equal(std::string_view(twice).substr(0, n), std::string_view(twice).substr(n))) << n;
  }
}

TEST(RelationCache, ScansAnswerAsTheStoreDoesAndReadEachObjectOnce) {
  const std::vector<std::pair<RelationFilter, size_t>> filters = {
      {{"doc", "d1", "viewer", "user", "ann", ""}, 1},
      {{"doc", "d1", "viewer", "user", "*", ""}, 1},
      {{"doc", "d1", "viewer", "user", "", ""}, 0},
      {{"doc", "d1", "viewer", "user", "", ""}, 2},
      {{"doc", "d1", "viewer", "group", "", "member"}, 0},
      {{"doc", "d1", "viewer", "group", "g1", ""}, 0},
      {{"doc", "d1", "", "", "", ""}, 0},
      {{"doc", "d1", "owner", "user", "an", ""}, 1},  // whole ids only
      {{"doc", "d1", "editor", "", "", ""}, 0},
      {{"doc", "d10", "viewer", "", "", ""}, 0},
      {{"doc", "d2", "viewer", "", "", ""}, 0},  // no relations at all
      {{"group", "g1", "member", "user", "ann", ""}, 1},
  };
  ListScanner direct = Store(), under = Store();
  RelationCache cache;
  int store = 0;
  // The first check of a snapshot reads what it needs from the store; the second keeps the objects it
  // reads again (d1, d10, d2, g1), one read each; the third reads nothing.
  const int reads[] = {static_cast<int>(filters.size()), 4, 0};
  for (int round = 0; round < 3; ++round) {
    const int before = under.scans;
    CachedScanner scan(cache, &store, 7, under);
    for (const auto& [f, limit] : filters) {
      std::vector<FoundRelation> want, got;
      ASSERT_TRUE(direct.Scan(f, limit, &want));
      ASSERT_TRUE(scan.Scan(f, limit, &got));
      EXPECT_EQ(Texts(got), Texts(want)) << f.ot << ":" << f.oid << "#" << f.rel << "@" << f.st << ":" << f.sid
                                         << " limit " << limit << " round " << round;
    }
    EXPECT_EQ(under.scans - before, reads[round]) << "round " << round;
  }
  EXPECT_EQ(cache.size(), 4u);
  const int kept = under.scans;
  CachedScanner scan(cache, &store, 7, under);
  EXPECT_EQ(scan.ObjectHasRelations("doc", "d1"), std::optional<bool>(true));
  EXPECT_EQ(scan.ObjectHasRelations("doc", "d2"), std::optional<bool>(false));
  EXPECT_EQ(scan.SubjectKnown("user:ann|"), std::nullopt);
  scan.SubjectLearnt("user:ann|", true);
  scan.SubjectLearnt("user:zed|", false);
  EXPECT_EQ(scan.SubjectKnown("user:ann|"), std::optional<bool>(true));
  EXPECT_EQ(scan.SubjectKnown("user:zed|"), std::optional<bool>(false));
  EXPECT_EQ(under.scans, kept);
}

TEST(RelationCache, PrefetchesReachTheStoreOnlyForObjectsAReadWillLoad) {
  // Per check of one snapshot: the objects it asks to have loaded ahead, those it then reads, and the
  // prefetches the store sees. The first check sends all of them; later ones only those of objects
  // an earlier check read and the cache does not hold yet (a read of them loads them).
  struct Check {
    std::vector<std::string> prefetch, read;
    int store_prefetches;
  };
  const std::vector<Check> checks = {
      {{"d1", "d10"}, {"d1"}, 2},         // first check: nothing held
      {{"d1", "d10", "d2"}, {"d1"}, 1},   // d1 read before: loaded now; d10 and d2 never read
      {{"d1", "d10"}, {"d10"}, 0},        // d1 held; d10 read for the first time
      {{"d10", "d1"}, {"d10", "d1"}, 1},  // d10 read before
      {{"d10", "d1"}, {}, 0},             // both held
  };
  ListScanner under = Store(), direct = Store();
  RelationCache cache;
  int store = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    const int before = under.prefetches;
    CachedScanner scan(cache, &store, 3, under);
    for (const auto& id : checks[i].prefetch) scan.Prefetch(RelationFilter{"doc", id, {}, {}, {}, {}});
    for (const auto& id : checks[i].read) {
      const RelationFilter f{"doc", id, "viewer", "", "", ""};
      std::vector<FoundRelation> want, got;
      ASSERT_TRUE(direct.Scan(f, 0, &want));
      ASSERT_TRUE(scan.Scan(f, 0, &got));
      EXPECT_EQ(Texts(got), Texts(want)) << id << " check " << i;
    }
    EXPECT_EQ(under.prefetches - before, checks[i].store_prefetches) << "check " << i;
  }
}

TEST(RelationCache, PrefetchesReachTheStoreOnceASnapshotsNotesOverflowed) {
  // Past as many first reads as the cache notes, an object missing from the notes may have been read:
  // its prefetch reaches the store again.
  struct Empty final : RelationScanner {
    int prefetches = 0;
    Status Scan(const RelationFilter&, size_t, std::vector<FoundRelation>*) override { return OkStatus(); }
    void Prefetch(const RelationFilter&) override { ++prefetches; }
    Status Objects(std::string_view, size_t, std::vector<std::string_view>*) override { return OkStatus(); }
  } under;
  RelationCache cache;
  int store = 0;
  auto check = [&](int first, int reads, const char* prefetch) {
    CachedScanner scan(cache, &store, 1, under);
    for (int i = first; i < first + reads; ++i) {
      std::vector<FoundRelation> out;
      ASSERT_TRUE(scan.Scan(RelationFilter{"doc", "d" + std::to_string(i), "owner", "", "", ""}, 0, &out));
    }
    if (prefetch != nullptr) scan.Prefetch(RelationFilter{"doc", prefetch, {}, {}, {}, {}});
  };
  check(0, 1, nullptr);  // the snapshot's first check
  check(1, 1, "never");
  EXPECT_EQ(under.prefetches, 0);
  for (int k = 0; k < 8; ++k) check(2 + k * 50000, 50000, nullptr);
  check(0, 0, "never");
  EXPECT_EQ(under.prefetches, 1);
}

TEST(RelationCache, ChecksOneAfterAnotherOnAThreadLearnNothingFromTheLastOne) {
  // A thread's checks reuse one another's lists. Checks of a few and of many objects (past what the
  // thread keeps) alternate over snapshots whose owners all change: each scan answers with its own
  // snapshot's relations, never with what the check before it held.
  ListScanner under;
  RelationCache cache;
  int store = 0;
  const int objects[] = {20, 150, 3, 150, 20, 1, 40};
  for (uint64_t seq = 1; seq <= 7; ++seq) {
    under.rels.clear();
    for (int i = 0; i < 200; ++i) {
      under.rels.push_back({"doc", "d" + std::to_string(i), "owner", "user", "u" + std::to_string(seq), ""});
    }
    // Three checks per snapshot: from the store, keeping, and from the cache.
    for (int round = 0; round < 3; ++round) {
      CachedScanner scan(cache, &store, seq, under);
      for (int i = 0; i < objects[seq - 1]; ++i) {
        std::vector<FoundRelation> got;
        ASSERT_TRUE(scan.Scan(RelationFilter{"doc", "d" + std::to_string(i), "owner", "", "", ""}, 0, &got));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sid, "u" + std::to_string(seq)) << "d" << i << " snapshot " << seq << " round " << round;
        got.clear();
        const std::string other = "u" + std::to_string(seq - 1);
        ASSERT_TRUE(scan.Scan(RelationFilter{"doc", "d" + std::to_string(i), "owner", "user", other, ""}, 1, &got));
        EXPECT_TRUE(got.empty()) << "d" << i << " snapshot " << seq << " round " << round;
      }
    }
  }
}

TEST(RelationCache, EntriesAnswerOnlyInTheSnapshotTheyWereReadIn) {
  ListScanner under = Store();
  RelationCache cache;
  int store = 0, other = 0;
  const RelationFilter f{"doc", "d1", "viewer", "user", "bob", ""};
  auto scan = [&](const void* s, uint64_t seq) {
    CachedScanner c(cache, s, seq, under);
    std::vector<FoundRelation> out;
    EXPECT_TRUE(c.Scan(f, 1, &out));
    return out.size();
  };
  // Two checks per snapshot: the first reads the store, the second keeps what it read.
  EXPECT_EQ(scan(&store, 5), 1u);
  EXPECT_EQ(scan(&store, 5), 1u);
  EXPECT_EQ(under.scans, 2);
  EXPECT_EQ(scan(&store, 5), 1u);
  EXPECT_EQ(under.scans, 2);
  // A commit deletes bob: the next snapshot reads the store again and drops the old entry.
  under.rels.erase(under.rels.begin() + 5);
  EXPECT_EQ(scan(&store, 6), 0u);
  EXPECT_EQ(scan(&store, 6), 0u);
  EXPECT_EQ(under.scans, 4);
  EXPECT_EQ(scan(&store, 6), 0u);
  EXPECT_EQ(under.scans, 4);
  // A check on an older snapshot reads the store and leaves the newer entries in place.
  under.rels = Store().rels;
  EXPECT_EQ(scan(&store, 5), 1u);
  EXPECT_EQ(scan(&store, 5), 1u);
  EXPECT_EQ(under.scans, 6);
  EXPECT_EQ(scan(&store, 6), 0u);
  EXPECT_EQ(under.scans, 6);
  // Another store with the same sequence is another snapshot; so is any after a clear.
  EXPECT_EQ(scan(&other, 6), 1u);
  EXPECT_EQ(under.scans, 7);
  EXPECT_EQ(scan(&other, 6), 1u);
  EXPECT_EQ(scan(&other, 6), 1u);
  EXPECT_EQ(under.scans, 8);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(scan(&other, 6), 1u);
  EXPECT_EQ(under.scans, 9);
}

TEST(RelationCache, EveryMemberOfManyObjectsInOneCheckIsFound) {
  // Groups of up to a hundred members (users, and groups with a subject relation) read in one check:
  // each subject scan, member or not, answers as the store does once the entries are held.
  ListScanner under, direct;
  for (int g = 0; g < 40; ++g) {
    const std::string id = "g" + std::to_string(g);
    for (int m = 0; m < g % 7; ++m)
      under.rels.push_back({"group", id, "member", "group", "s" + std::to_string(m), "member"});
    for (int m = 0; m < (g * 13) % 101; ++m)
      under.rels.push_back({"group", id, "member", "user", "u" + std::to_string(m * 3), ""});
  }
  direct.rels = under.rels;
  RelationCache cache;
  int store = 0;
  for (int round = 0; round < 3; ++round) {
    CachedScanner scan(cache, &store, 1, under);
    for (int g = 0; g < 40; ++g) {
      const std::string id = "g" + std::to_string(g);
      for (int u = 0; u < 310; u += 1 + u % 2) {
        const std::string sid = "u" + std::to_string(u);
        const std::string set = "s" + std::to_string(u % 9);
        for (const RelationFilter& f : {RelationFilter{"group", id, "member", "user", sid, ""},
                                        RelationFilter{"group", id, "member", "group", set, ""}}) {
          std::vector<FoundRelation> want, got;
          ASSERT_TRUE(direct.Scan(f, 1, &want));
          ASSERT_TRUE(scan.Scan(f, 1, &got));
          ASSERT_EQ(Texts(got), Texts(want)) << id << " " << f.st << ":" << f.sid << " round " << round;
        }
      }
    }
  }
  EXPECT_EQ(cache.size(), 40u);
}

TEST(RelationCache, BigObjectsFailedReadsAndTheBudget) {
  int store = 0;
  // An object with more relations than an entry holds: its scans go to the store, once marked.
  ListScanner under;
  for (size_t i = 0; i <= RelationCache::kMaxRelations; ++i) {
    under.rels.push_back({"group", "big", "member", "user", "u" + std::to_string(i), ""});
  }
  RelationCache cache;
  for (int check = 0; check < 3; ++check) {
    CachedScanner c(cache, &store, 1, under);
    std::vector<FoundRelation> out;
    ASSERT_TRUE(c.Scan(RelationFilter{"group", "big", "member", "user", "u7", ""}, 1, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sid, "u7");
    if (check > 0) {
      EXPECT_EQ(c.ObjectHasRelations("group", "big"), std::optional<bool>(true));
    }
  }
  EXPECT_EQ(under.scans, 4);  // the scans themselves, and one load in the second check
  EXPECT_LT(cache.bytes(), size_t{4096});

  // A failed read gives the store's own error and keeps nothing.
  ListScanner broken = Store();
  broken.fail = true;
  RelationCache empty;
  for (int check = 0; check < 2; ++check) {
    CachedScanner c(empty, &store, 1, broken);
    std::vector<FoundRelation> out;
    auto st = c.Scan(RelationFilter{"doc", "d1", "viewer", "", "", ""}, 0, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "read failed");
    EXPECT_EQ(c.ObjectHasRelations("doc", "d1"), std::nullopt);
  }
  EXPECT_EQ(empty.size(), 0u);

  // Past its budget the cache lets the least recently used entries go; what a check holds stays
  // valid until it ends.
  ListScanner many;
  for (int i = 0; i < 2000; ++i) many.rels.push_back({"doc", "d" + std::to_string(i), "owner", "user", "ann", ""});
  RelationCache small(64 << 10);
  for (int i = 0; i < 2000; ++i) {
    CachedScanner once(small, &store, 1, many);
    std::vector<FoundRelation> out;
    ASSERT_TRUE(once.Scan(RelationFilter{"doc", "d" + std::to_string(i), "owner", "", "", ""}, 0, &out));
  }
  EXPECT_EQ(small.size(), 0u);  // each read once
  CachedScanner c(small, &store, 1, many);
  std::vector<FoundRelation> first;
  ASSERT_TRUE(c.Scan(RelationFilter{"doc", "d0", "owner", "", "", ""}, 0, &first));
  for (int i = 1; i < 2000; ++i) {
    std::vector<FoundRelation> out;
    ASSERT_TRUE(c.Scan(RelationFilter{"doc", "d" + std::to_string(i), "owner", "", "", ""}, 0, &out));
  }
  EXPECT_LE(small.bytes(), size_t{64 << 10});
  EXPECT_LT(small.size(), 2000u);
  EXPECT_GT(small.size(), 0u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sid, "ann");
}

}  // namespace
}  // namespace ostrel::azm::graph
