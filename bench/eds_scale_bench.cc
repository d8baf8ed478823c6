// The directory at scale: checks in process on the store of a generated directory of about a million
// relations, beside two references over the same tuples in the same run: an indexed SQLite table with
// one recursive query per check (prepared once) and a hash-map search over interned ids (the floor,
// whose answers every other engine's answers are compared with). A bulk load of the same tuples into
// the store, one writable transaction, is timed beside SQLite's bulk load.
//
// The directory: users, groups in a forest up to 8 deep, folders, documents with a parent folder, an
// owner, an editor and a viewer group, and chains of 16 nested groups, scaled to the number of
// relations in EDS_SCALE_RELATIONS (100000, 1000000 (default) or 10000000; the last only with
// EDS_SCALE_LONG=1). Check kinds: random pairs (mostly denied), a member of the document's viewer group,
// the owner of its parent folder, its direct owner, and members 1, 4 or 16 groups down a chain that
// views the document. Each benchmark reports p50 and p99 per check in microseconds. The store runs
// three ways: through the reader as it serves (checks of one snapshot share the relations they read),
// the same with that memory emptied before each check, and its scanner without it; and through the
// reader once more with one write committed before each check (BM_CheckUnderWrites: every check on a
// fresh snapshot, as a directory under steady writes answers).
//
// BM_ImportEndToEnd writes the same directory (its objects, then its relations, shuffled) as a JSON
// Lines file and times `ostrel ds import` of it against an ostreld child on loopback, wall time from
// the client's start to its exit, with the CPU time of both processes. BM_ExportEndToEnd imports it the
// same way and then times `ostrel ds export` of it from the same server, the import beside it.
//
// Run: eds_scale_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The importer's header first: it names the API namespace that directory.h shadows inside eds.
#include "internal/eds/importer.h"
#include "internal/eds/directory.h"
#include "internal/eds/ds.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "brevane/directory/pkg/validator/validator.h"
#include "internal/azm/safe.h"
#include "internal/core/testing_os.h"

extern char** environ;

namespace {

using namespace ostrel;  // NOLINT: benchmark file
namespace reader = brevane::directory::reader::v3;

constexpr const char* kManifest = R"(model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  folder:
    relations:
      owner: user
      viewer: user | group#member
    permissions:
      can_view: owner | viewer
  doc:
    relations:
      parent: folder
      owner: user
      editor: user
      viewer: user | group#member
    permissions:
      can_edit: owner | editor
      can_view: can_edit | viewer | parent->can_view
)";

struct Tuple {
  std::string ot, oid, rel, st, sid, srel;
  auto operator<=>(const Tuple&) const = default;
};

struct Query {
  std::string doc, user;
  bool want = false;
};

enum Kind { kRandom, kViewerGroup, kParentArrow, kOwner, kNested1, kNested4, kNested16, kKinds };
const char* const kKindNames[kKinds] = {"random",   "viewer_group", "parent_arrow", "owner",
                                        "nested_1", "nested_4",     "nested_16"};

size_t ScaleRelations() {
  const char* s = std::getenv("EDS_SCALE_RELATIONS");
  size_t n = s != nullptr ? std::strtoull(s, nullptr, 10) : 1000000;
  if (n > 1000000 && std::getenv("EDS_SCALE_LONG") == nullptr) n = 1000000;
  return std::max<size_t>(n, 10000);
}

// The generated directory at about n relations, and the chains' members by depth.
struct Generated {
  std::vector<Tuple> tuples;
  int users = 0, groups = 0, folders = 0, docs = 0, chains = 0;
  // Per doc: its viewer group, parent folder, owner; per chain, the user at each depth 1..16.
  std::vector<int> doc_group, doc_folder, doc_owner, folder_owner;
  std::vector<std::vector<std::string>> group_users;
  std::vector<std::vector<std::string>> chain_users;
};

Generated Generate(size_t n) {
  const double f = static_cast<double>(n) / 1e6;
  Generated g;
  g.users = static_cast<int>(100000 * f);
  g.groups = static_cast<int>(10000 * f);
  g.folders = static_cast<int>(10000 * f);
  g.docs = static_cast<int>(150000 * f);
  g.chains = std::max(1, static_cast<int>(1000 * f));
  std::mt19937_64 rng(42);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint64_t>(k)); };
  auto user = [](int u) { return "u" + std::to_string(u); };
  auto add = [&](std::string ot, std::string oid, std::string rel, std::string st, std::string sid,
                 std::string srel = "") {
    g.tuples.push_back(
        Tuple{std::move(ot), std::move(oid), std::move(rel), std::move(st), std::move(sid), std::move(srel)});
  };
  // A forest of groups up to 8 deep: trees of 8 levels with fan-out 3 (a member set of a child group is
  // a member set of its parent).
  g.group_users.resize(g.groups);
  for (int i = 0; i < g.groups; ++i) {
    const int tree = i / 3280, pos = i % 3280;  // 1 + 3 + ... + 3^7 = 3280 groups per tree
    if (pos > 0) {
      add("group", "g" + std::to_string(tree * 3280 + (pos - 1) / 3), "member", "group", "g" + std::to_string(i),
          "member");
    }
  }
  for (int u = 0; u < g.users; ++u) {
    for (int k = 0; k < 3; ++k) {
      const int grp = pick(g.groups);
      add("group", "g" + std::to_string(grp), "member", "user", user(u));
      g.group_users[grp].push_back(user(u));
    }
  }
  g.folder_owner.resize(g.folders);
  for (int i = 0; i < g.folders; ++i) {
    g.folder_owner[i] = pick(g.users);
    add("folder", "f" + std::to_string(i), "owner", "user", user(g.folder_owner[i]));
    add("folder", "f" + std::to_string(i), "viewer", "group", "g" + std::to_string(pick(g.groups)), "member");
  }
  // Chains of 16 nested groups, one user directly in each.
  g.chain_users.resize(g.chains);
  for (int c = 0; c < g.chains; ++c) {
    for (int j = 0; j < 16; ++j) {
      const std::string grp = "c" + std::to_string(c) + "_" + std::to_string(j);
      if (j + 1 < 16) {
        add("group", grp, "member", "group", "c" + std::to_string(c) + "_" + std::to_string(j + 1), "member");
      }
      const std::string u = user(pick(g.users));
      add("group", grp, "member", "user", u);
      g.chain_users[c].push_back(u);
    }
  }
  g.doc_group.resize(g.docs);
  g.doc_folder.resize(g.docs);
  g.doc_owner.resize(g.docs);
  for (int d = 0; d < g.docs; ++d) {
    const std::string id = "d" + std::to_string(d);
    g.doc_folder[d] = pick(g.folders);
    g.doc_owner[d] = pick(g.users);
    g.doc_group[d] = pick(g.groups);
    add("doc", id, "parent", "folder", "f" + std::to_string(g.doc_folder[d]));
    add("doc", id, "owner", "user", user(g.doc_owner[d]));
    add("doc", id, "editor", "user", user(pick(g.users)));
    add("doc", id, "viewer", "group", "g" + std::to_string(g.doc_group[d]), "member");
    // The first documents are also viewable by one chain each.
    if (d < g.chains) add("doc", id, "viewer", "group", "c" + std::to_string(d) + "_0", "member");
  }
  // Each relation once (a user drawn twice for one group), in a shuffled order as an export of a
  // live directory would give them.
  std::sort(g.tuples.begin(), g.tuples.end());
  g.tuples.erase(std::unique(g.tuples.begin(), g.tuples.end()), g.tuples.end());
  std::shuffle(g.tuples.begin(), g.tuples.end(), rng);
  return g;
}

// The floor: relations by interned (object, relation), searched with a visited set.
class Floor {
 public:
  explicit Floor(const std::vector<Tuple>& ts) {
    for (const auto& t : ts) {
      const uint64_t from = Node(Id(t.ot + ":" + t.oid), Id(t.rel));
      const uint32_t subject = Id(t.st + ":" + t.sid);
      edges_[from].push_back(t.srel.empty() ? Subject(subject) : Node(subject, Id(t.srel)));
    }
  }

  bool CanView(const std::string& doc, const std::string& user) {
    const uint32_t d = Find("doc:" + doc), u = Find("user:" + user);
    if (d == kNone || u == kNone) return false;
    seen_.clear();
    for (const char* rel : {"owner", "editor", "viewer"}) {
      if (Holds(Node(d, Find(rel)), u)) return true;
    }
    for (uint64_t p : Edges(Node(d, Find("parent")))) {
      const uint32_t folder = static_cast<uint32_t>(p >> 32);
      for (const char* rel : {"owner", "viewer"}) {
        if (Holds(Node(folder, Find(rel)), u)) return true;
      }
    }
    return false;
  }

 private:
  static constexpr uint32_t kNone = ~0u;
  static uint64_t Node(uint32_t obj, uint32_t rel) { return uint64_t{obj} << 32 | rel; }
  static uint64_t Subject(uint32_t s) { return uint64_t{s} << 32 | kNone; }

  uint32_t Id(const std::string& s) { return ids_.try_emplace(s, static_cast<uint32_t>(ids_.size())).first->second; }
  uint32_t Find(const std::string& s) const {
    auto it = ids_.find(s);
    return it == ids_.end() ? kNone : it->second;
  }
  const std::vector<uint64_t>& Edges(uint64_t n) const {
    static const std::vector<uint64_t> none;
    auto it = edges_.find(n);
    return it == edges_.end() ? none : it->second;
  }
  bool Holds(uint64_t start, uint32_t user) {
    std::vector<uint64_t> stack{start};
    while (!stack.empty()) {
      const uint64_t n = stack.back();
      stack.pop_back();
      if (!seen_.insert(n).second) continue;
      for (uint64_t e : Edges(n)) {
        if (e == Subject(user)) return true;
        if ((e & 0xffffffffu) != kNone) stack.push_back(e);
      }
    }
    return false;
  }

  std::unordered_map<std::string, uint32_t> ids_;
  std::unordered_map<uint64_t, std::vector<uint64_t>> edges_;
  std::unordered_set<uint64_t> seen_;
};

class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    Exec("CREATE TABLE rel(ot TEXT, oid TEXT, rel TEXT, st TEXT, sid TEXT, srel TEXT)");
  }
  ~Sqlite() {
    sqlite3_finalize(check_);
    sqlite3_close(db_);
  }

  // One transaction, the index built after the rows.
  void Load(const std::vector<Tuple>& ts) {
    Exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO rel VALUES(?,?,?,?,?,?)", -1, &ins, nullptr);
    for (const auto& t : ts) {
      int i = 1;
      for (const std::string* s : {&t.ot, &t.oid, &t.rel, &t.st, &t.sid, &t.srel}) {
        sqlite3_bind_text(ins, i++, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      }
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec("CREATE UNIQUE INDEX rel_obj ON rel(ot, oid, rel, st, sid, srel)");
    Exec("COMMIT");
    Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const char* q = R"(
WITH RECURSIVE sets(t, id, r) AS (
  SELECT 'doc', ?1, 'owner' UNION SELECT 'doc', ?1, 'editor' UNION SELECT 'doc', ?1, 'viewer'
  UNION SELECT 'folder', sid, 'owner' FROM rel WHERE ot = 'doc' AND oid = ?1 AND rel = 'parent'
  UNION SELECT 'folder', sid, 'viewer' FROM rel WHERE ot = 'doc' AND oid = ?1 AND rel = 'parent'
  UNION SELECT x.st, x.sid, x.srel FROM rel x JOIN sets s ON x.ot = s.t AND x.oid = s.id AND x.rel = s.r
    WHERE x.srel <> '')
SELECT EXISTS(SELECT 1 FROM sets s JOIN rel y ON y.ot = s.t AND y.oid = s.id AND y.rel = s.r
  WHERE y.st = 'user' AND y.sid = ?2 AND y.srel = ''))";
    if (sqlite3_prepare_v2(db_, q, -1, &check_, nullptr) != SQLITE_OK) std::abort();
  }

  bool CanView(const std::string& doc, const std::string& user) {
    sqlite3_bind_text(check_, 1, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    sqlite3_bind_text(check_, 2, user.data(), static_cast<int>(user.size()), SQLITE_STATIC);
    bool out = sqlite3_step(check_) == SQLITE_ROW && sqlite3_column_int(check_, 0) != 0;
    sqlite3_reset(check_);
    return out;
  }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err);
      std::abort();
    }
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* check_ = nullptr;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Loads the tuples into the store the way an import does: every record through the importer's
// relation handler, in one writable transaction with the import's page fill.
double LoadStore(eds::bdb::VornDB& store, const std::vector<Tuple>& ts) {
  const auto start = std::chrono::steady_clock::now();
  auto st = store.Update([&](vornkv::Tx& tx) -> Status {
    eds::importer::FillPagesForBulkLoad(tx);
    for (const auto& t : ts) {
      eds::bdb::Relation r;
      r.set_object_type(t.ot);
      r.set_object_id(t.oid);
      r.set_relation(t.rel);
      r.set_subject_type(t.st);
      r.set_subject_id(t.sid);
      r.set_subject_relation(t.srel);
      OSTREL_RETURN_IF_ERROR(eds::importer::RelationSet(Context(), tx, store.Logger(), store.MC(), &r,
                                                        eds::importer::ModelErrors::kEnrich));
    }
    return OkStatus();
  });
  if (!st) {
    std::fprintf(stderr, "load: %s\n", st.error().message().c_str());
    std::abort();
  }
  return Seconds(start);
}

// Where a store file's bytes go: per top-level bucket its entries, the bytes of their keys and values
// (nested buckets' included), and its pages allocated against bytes in use; then free pages.
void ReportSpace(vornkv::DB& db, const char* what) {
  const int page = db.Info().PageSize;
  std::fprintf(stderr, "%s, page size %d:\n", what, page);
  auto st = db.View([&](vornkv::Tx& tx) -> Status {
    return tx.ForEach([&](std::string_view name, vornkv::Bucket* b) -> Status {
      size_t keys = 0, values = 0, n = 0;
      std::function<void(vornkv::Bucket*)> walk = [&](vornkv::Bucket* at) {
        vornkv::Cursor c = at->Cursor();
        for (auto kv = c.First(); kv.ok(); kv = c.Next()) {
          keys += kv.key.size();
          ++n;
          if (kv.value) {
            values += kv.value->size();
          } else if (auto* child = at->Nested(kv.key); child != nullptr) {
            walk(child);
          }
        }
      };
      walk(b);
      const vornkv::BucketStats bs = b->Stats();
      std::fprintf(stderr,
                   "  %.*s: %zu entries, keys %.1f MB, values %.1f MB; leaf pages %.1f MB allocated, %.1f MB in "
                   "use; branch pages %.1f MB allocated, %.1f MB in use; inline %.1f MB; depth %lld\n",
                   static_cast<int>(name.size()), name.data(), n, keys / 1e6, values / 1e6, bs.LeafAlloc / 1e6,
                   bs.LeafInuse / 1e6, bs.BranchAlloc / 1e6, bs.BranchInuse / 1e6, bs.InlineBucketInuse / 1e6,
                   static_cast<long long>(bs.Depth));
      return OkStatus();
    });
  });
  const vornkv::Stats ds = db.Stats();
  std::fprintf(stderr, "  free pages %d (%.1f MB), pending %d, free list %.1f MB (%s)\n", ds.FreePageN,
               static_cast<double>(ds.FreePageN) * page / 1e6, ds.PendingPageN, ds.FreeAlloc / 1e6,
               st ? "ok" : st.error().message().c_str());
}

const Generated& TheGenerated() {
  static const Generated* g = new Generated(Generate(ScaleRelations()));
  return *g;
}

struct World {
  std::filesystem::path dir;
  const Generated& gen = TheGenerated();
  std::shared_ptr<eds::directory::Directory> d;
  std::unique_ptr<Sqlite> sql;
  std::unique_ptr<Floor> floor;
  std::vector<Query> queries[kKinds];
  double store_load_s = 0, sqlite_load_s = 0;

  World() {
    dir = std::filesystem::temp_directory_path() / ("eds-scale-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    eds::directory::Config cfg;
    cfg.DBPath = (dir / "directory.db").string();
    d = *eds::directory::Directory::Build(cfg, logger::Logger());
    if (!d->Model3()->ApplyManifest(Context(), kManifest)) std::abort();
    store_load_s = LoadStore(*d->Store(), gen.tuples);
    sql = std::make_unique<Sqlite>((dir / "reference.sqlite").string());
    auto start = std::chrono::steady_clock::now();
    sql->Load(gen.tuples);
    sqlite_load_s = Seconds(start);
    floor = std::make_unique<Floor>(gen.tuples);
    MakeQueries();
    ReportSpace(*d->Store()->DB(), "bulk-loaded store");
    std::fprintf(stderr, "relations %zu: store file %.1f MB, sqlite file %.1f MB\n", gen.tuples.size(),
                 std::filesystem::file_size(cfg.DBPath) / 1e6,
                 std::filesystem::file_size(dir / "reference.sqlite") / 1e6);
  }
  ~World() {
    d->Close();
    std::filesystem::remove_all(dir);
  }

  void MakeQueries() {
    std::mt19937_64 rng(7);
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint64_t>(k)); };
    auto doc = [](int i) { return "d" + std::to_string(i); };
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
      queries[kRandom].push_back({doc(pick(gen.docs)), "u" + std::to_string(pick(gen.users))});
      // A direct member of a document's viewer group (a group some user is in).
      for (;;) {
        const int dd = pick(gen.docs);
        const auto& members = gen.group_users[gen.doc_group[dd]];
        if (members.empty()) continue;
        queries[kViewerGroup].push_back({doc(dd), members[pick(static_cast<int>(members.size()))]});
        break;
      }
      const int dp = pick(gen.docs);
      queries[kParentArrow].push_back({doc(dp), "u" + std::to_string(gen.folder_owner[gen.doc_folder[dp]])});
      const int dx = pick(gen.docs);
      queries[kOwner].push_back({doc(dx), "u" + std::to_string(gen.doc_owner[dx])});
      const int c = pick(gen.chains);
      queries[kNested1].push_back({doc(c), gen.chain_users[c][0]});
      queries[kNested4].push_back({doc(c), gen.chain_users[c][3]});
      queries[kNested16].push_back({doc(c), gen.chain_users[c][15]});
    }
    for (auto& qs : queries) {
      for (auto& q : qs) q.want = floor->CanView(q.doc, q.user);
    }
  }
};

World& TheWorld() {
  // Kept until the process ends (the benchmarks run in any order); its files go when it does.
  static World* w = new World();
  static const bool cleanup = [] {
    std::atexit([] { std::filesystem::remove_all(TheWorld().dir); });
    return true;
  }();
  (void)cleanup;
  return *w;
}

// The store through the reader (checks of one snapshot share what they read; the queries repeat, so
// after their first round they find the relations of the objects they visit in memory), the same
// with that memory emptied before each check (as every check right after a commit finds it), and the
// store's scanner alone (each check reads every object it visits from the pages).
enum Engine { kStore, kStoreCold, kStoreUncached, kSqlite, kFloor };

reader::CheckRequest Request(const Query& q) {
  reader::CheckRequest req;
  req.set_object_type("doc");
  req.set_object_id(q.doc);
  req.set_relation("can_view");
  req.set_subject_type("user");
  req.set_subject_id(q.user);
  return req;
}

// The store's scanner, counting the lookups of a check (each reads one object's relations, or a
// part of them, from the pages).
class CountingScanner final : public azm::graph::RelationScanner {
 public:
  explicit CountingScanner(azm::graph::RelationScanner& inner) : inner_(inner) {}
  Status Scan(const azm::graph::RelationFilter& f, size_t limit, std::vector<azm::graph::FoundRelation>* out) override {
    ++lookups;
    return inner_.Scan(f, limit, out);
  }
  void Prefetch(const azm::graph::RelationFilter& f) override { inner_.Prefetch(f); }
  Status Objects(std::string_view ot, size_t limit, std::vector<std::string_view>* out) override {
    ++lookups;
    return inner_.Objects(ot, limit, out);
  }
  size_t lookups = 0;

 private:
  azm::graph::RelationScanner& inner_;
};

// The lookups the check of q makes in the store (with the existence test's two after an evaluation
// that does not grant), untimed.
size_t Lookups(World& w, const Query& q) {
  size_t n = 0;
  const auto req = Request(q);
  (void)w.d->Store()->View([&](vornkv::Tx& tx) -> Status {
    auto b = eds::ds::RelationBuckets::Of(tx);
    eds::ds::StoreScanner scan(b);
    CountingScanner counting(scan);
    const auto r = w.d->Store()->MC()->Check(req, eds::ds::GetRelations(b), &counting);
    const bool granted = r && r->check();
    n = counting.lookups + (granted ? 0 : 2);
    return OkStatus();
  });
  return n;
}

// Kept out of line, so that instruction counts can be taken of the checks alone (valgrind
// --tool=callgrind --collect-atstart=no
// --toggle-collect='(anonymous namespace)::Ask((anonymous namespace)::World&, (anonymous
// namespace)::Engine, (anonymous namespace)::Query const&)', the name on one line).
[[gnu::noinline]] bool Ask(World& w, Engine e, const Query& q) {
  switch (e) {
    case kStore:
    case kStoreCold: {
      reader::CheckResponse resp;
      (void)w.d->Reader3()->Check(Context(), Request(q), &resp);
      return resp.check();
    }
    case kStoreUncached: {
      // The reader's own path with the shared memory left out: the same request checks first.
      bool got = false;
      const auto req = Request(q);
      if (!directory::validator::CheckRequest(&req) || !azm::safe::ValidateCheck(&req, w.d->Store()->MC())) {
        return false;
      }
      (void)w.d->Store()->View([&](vornkv::Tx& tx) -> Status {
        auto b = eds::ds::RelationBuckets::Of(tx);
        b.shared = false;
        auto r = eds::ds::ExecCheck(b, *w.d->Store()->MC(), req);
        got = r && r->check();
        return OkStatus();
      });
      return got;
    }
    case kSqlite:
      return w.sql->CanView(q.doc, q.user);
    case kFloor:
      return w.floor->CanView(q.doc, q.user);
  }
  return false;
}

// The checks one benchmark times: each one's nanoseconds, and how many there were, answered other than
// the floor and granted.
struct CheckTimes {
  std::vector<double> ns;
  size_t n = 0, wrong = 0, granted = 0;

  CheckTimes() { ns.reserve(1 << 16); }
  // Asks the next of the queries through the engine, timing only the check.
  void Next(World& w, Engine e, const std::vector<Query>& qs) {
    const Query& q = qs[n++ % qs.size()];
    const auto t0 = std::chrono::steady_clock::now();
    const bool got = Ask(w, e, q);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    wrong += got != q.want;
    granted += got;
  }
  // A wrong answer fails the benchmark; the median and 99th percentile in microseconds and the share
  // granted are its counters.
  void Report(benchmark::State& state) {
    if (wrong != 0) state.SkipWithError("an answer differs from the floor's");
    std::sort(ns.begin(), ns.end());
    auto pct = [&](double p) { return ns.empty() ? 0.0 : ns[static_cast<size_t>(p * (ns.size() - 1))] / 1e3; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["granted"] = benchmark::Counter(static_cast<double>(granted) / std::max<size_t>(1, n));
  }
};

void BM_Check(benchmark::State& state) {
  World& w = TheWorld();
  const auto kind = static_cast<Kind>(state.range(0));
  const auto engine = static_cast<Engine>(state.range(1));
  const auto& qs = w.queries[kind];
  CheckTimes times;
  auto& shared = w.d->Store()->MC()->relations();
  shared.Clear();
  for (auto _ : state) {
    // Outside the measured span; the timer runs on, as for the other engines (a pause and resume
    // around each check would be the one difference between cold and uncached checks).
    if (engine == kStoreCold) shared.Clear();
    times.Next(w, engine, qs);
  }
  times.Report(state);
  if (engine == kStore) state.counters["cache_MB"] = static_cast<double>(shared.bytes()) / 1e6;
  if (engine == kStoreUncached) {
    // How much a check of this kind reads: its lookups in the store over the kind's queries.
    std::vector<size_t> lookups;
    for (const Query& q : qs) lookups.push_back(Lookups(w, q));
    std::sort(lookups.begin(), lookups.end());
    state.counters["lookups_p50"] = static_cast<double>(lookups[lookups.size() / 2]);
    state.counters["lookups_p99"] = static_cast<double>(lookups[(lookups.size() - 1) * 99 / 100]);
  }
  static const char* const kEngineNames[] = {"store", "store_cold", "store_uncached", "sqlite", "floor"};
  state.SetLabel(std::string(kKindNames[kind]) + "/" + kEngineNames[engine]);
}

void CheckArgs(benchmark::internal::Benchmark* b) {
  for (int k = 0; k < kKinds; ++k) {
    for (int e : {kStore, kStoreCold, kStoreUncached, kSqlite, kFloor}) b->Args({k, e});
  }
  // A fixed number of checks (EDS_SCALE_CHECKS), for instruction counts that compare across builds.
  if (const char* n = std::getenv("EDS_SCALE_CHECKS")) b->Iterations(std::max<long long>(1, std::atoll(n)));
}
BENCHMARK(BM_Check)->Apply(CheckArgs)->UseRealTime();

// Checks on a directory that takes writes between them, as a live one does: before each check one
// relation is written in a transaction of its own (set, or once some are set, as often a set one
// deleted), so that every check runs on a snapshot that no earlier check read. The writes touch the
// objects checks visit (a document's editor, a group's member) but name users no query asks about
// ("w" ids), so the answers stay the floor's. A thread of their own makes them, as a server's writes
// come on other threads than its checks; each check waits for the write before it to commit. Only
// the checks are timed; the writes skip the file's sync (their cost is no part of a check's).
void BM_CheckUnderWrites(benchmark::State& state) {
  World& w = TheWorld();
  const auto kind = static_cast<Kind>(state.range(0));
  const auto& qs = w.queries[kind];
  vornkv::DB* db = w.d->Store()->DB();
  const bool no_sync = db->NoSync;
  db->NoSync = true;
  std::mt19937_64 rng(11 + static_cast<uint64_t>(kind));
  std::vector<eds::bdb::Relation> set;
  size_t next_writer = 0;
  auto remove = [&](const eds::bdb::Relation& r) {
    brevane::directory::writer::v3::DeleteRelationRequest req;
    req.set_object_type(r.object_type());
    req.set_object_id(r.object_id());
    req.set_relation(r.relation());
    req.set_subject_type(r.subject_type());
    req.set_subject_id(r.subject_id());
    brevane::directory::writer::v3::DeleteRelationResponse resp;
    if (!w.d->Writer3()->DeleteRelation(Context(), req, &resp)) std::abort();
  };
  auto write = [&] {
    if (!set.empty() && rng() % 2 == 0) {
      const size_t at = rng() % set.size();
      remove(set[at]);
      set[at] = std::move(set.back());
      set.pop_back();
      return;
    }
    brevane::directory::writer::v3::SetRelationRequest req;
    auto* r = req.mutable_relation();
    if (rng() % 2 == 0) {
      r->set_object_type("doc");
      r->set_object_id("d" + std::to_string(rng() % static_cast<uint64_t>(w.gen.docs)));
      r->set_relation("editor");
    } else {
      r->set_object_type("group");
      r->set_object_id("g" + std::to_string(rng() % static_cast<uint64_t>(w.gen.groups)));
      r->set_relation("member");
    }
    r->set_subject_type("user");
    r->set_subject_id("w" + std::to_string(next_writer++));
    brevane::directory::writer::v3::SetRelationResponse resp;
    if (!w.d->Writer3()->SetRelation(Context(), req, &resp)) std::abort();
    set.push_back(*r);
  };
  // The writer: a write each time the count of writes asked for passes the count done.
  std::atomic<uint64_t> asked{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t n = 0;;) {
      while (asked.load(std::memory_order_acquire) == n) {
        if (stop.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
      }
      write();
      done.store(++n, std::memory_order_release);
    }
  });
  CheckTimes times;
  w.d->Store()->MC()->relations().Clear();
  for (auto _ : state) {
    const uint64_t n = asked.fetch_add(1, std::memory_order_acq_rel) + 1;
    while (done.load(std::memory_order_acquire) != n) {
    }
    times.Next(w, kStore, qs);
  }
  stop.store(true, std::memory_order_release);
  writer.join();
  // The directory as it was for the other benchmarks.
  while (!set.empty()) {
    remove(set.back());
    set.pop_back();
  }
  db->NoSync = no_sync;
  times.Report(state);
  state.SetLabel(std::string(kKindNames[kind]) + "/store_under_writes");
}
BENCHMARK(BM_CheckUnderWrites)
    ->DenseRange(0, kKinds - 1)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (const char* n = std::getenv("EDS_SCALE_CHECKS")) b->Iterations(std::max<long long>(1, std::atoll(n)));
    })
    ->UseRealTime();

// Bulk loads of the same tuples, timed once per repetition on fresh files: the store through the
// importer's handler in one transaction, SQLite with its index.
void BM_BulkLoad(benchmark::State& state) {
  World& w = TheWorld();
  const bool sqlite = state.range(0) == 1;
  double secs = 0;
  for (auto _ : state) {
    const auto dir = w.dir / ("load-" + std::to_string(state.iterations()));
    std::filesystem::create_directories(dir);
    if (sqlite) {
      Sqlite s((dir / "load.sqlite").string());
      const auto start = std::chrono::steady_clock::now();
      s.Load(w.gen.tuples);
      secs = Seconds(start);
    } else {
      eds::directory::Config cfg;
      cfg.DBPath = (dir / "load.db").string();
      auto d = *eds::directory::Directory::Build(cfg, logger::Logger());
      if (!d->Model3()->ApplyManifest(Context(), kManifest)) std::abort();
      secs = LoadStore(*d->Store(), w.gen.tuples);
      d->Close();
    }
    state.SetIterationTime(secs);
    std::filesystem::remove_all(dir);
  }
  state.counters["relations_per_s"] = static_cast<double>(w.gen.tuples.size()) / secs;
  state.SetLabel(sqlite ? "sqlite" : "store");
}
BENCHMARK(BM_BulkLoad)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- end to end: ostrel ds import against ostreld ----

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The generated directory as an export would write it: every object, then every relation.
size_t WriteJSONL(const Generated& g, const std::filesystem::path& path) {
  std::set<std::pair<std::string, std::string>> objects;
  for (const auto& t : g.tuples) {
    objects.emplace(t.ot, t.oid);
    objects.emplace(t.st, t.sid);
  }
  std::ofstream out(path, std::ios::binary);
  for (const auto& [type, id] : objects) {
    out << "{\"type\":" << JSONString(type) << ",\"id\":" << JSONString(id)
        << ",\"display_name\":\"\",\"properties\":null,\"created_at\":null,\"updated_at\":null,\"etag\":\"\"}\n";
  }
  for (const auto& t : g.tuples) {
    out << "{\"object_type\":" << JSONString(t.ot) << ",\"object_id\":" << JSONString(t.oid)
        << ",\"relation\":" << JSONString(t.rel) << ",\"subject_type\":" << JSONString(t.st)
        << ",\"subject_id\":" << JSONString(t.sid) << ",\"subject_relation\":" << JSONString(t.srel)
        << ",\"created_at\":null,\"updated_at\":null,\"etag\":\"\"}\n";
  }
  if (!out.flush()) std::abort();
  return objects.size();
}

pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// CPU seconds (user and system) in a /proc stat file (a process's or a thread's); 0 when it is gone.
double StatCPU(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (stat.empty()) return 0;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds (user and system) a running process has used so far.
double ProcessCPU(pid_t pid) { return StatCPU("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU seconds of a running process's busiest thread so far (during an import: the thread that
// stores the stream's requests).
double BusiestThreadCPU(pid_t pid) {
  double most = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
    most = std::max(most, StatCPU(t.path() / "stat"));
  return most;
}

// Runs the client to its end; its exit code and CPU seconds.
std::pair<int, double> RunClient(std::vector<std::string> args, const std::filesystem::path& out) {
  const pid_t pid = Spawn(std::move(args), out);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) std::abort();
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, cpu};
}

// A field of /proc/<pid>/status in MB ("VmHWM", "RssAnon"); 0 when missing.
double StatusMB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Samples a process's anonymous memory (its heap, not the pages of the file it maps) while it runs;
// the peak seen.
class AnonPeak {
 public:
  explicit AnonPeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), StatusMB(pid, "RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  double Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// The programs an import runs with: this build's, or those named in the variable `env` (':'-separated),
// to compare builds in one run. EDS_SCALE_CLIENTS names clients, EDS_SCALE_SERVERS servers; every
// pair is one benchmark (run with --benchmark_enable_random_interleaving=true so that they alternate).
std::vector<std::string> ImportPrograms(const char* env, const char* own) {
  std::vector<std::string> out;
  std::istringstream list(std::getenv(env) != nullptr ? std::getenv(env) : "");
  for (std::string c; std::getline(list, c, ':');) {
    if (!c.empty()) out.push_back(c);
  }
  if (out.empty()) out.push_back(own);
  return out;
}

// A directory server of `server_binary` on fresh loopback ports, its database and configuration in `run`,
// serving the model and importer services (and the exporter with `exporter`), with the manifest of the
// file `manifest` set; the client commands after it keep their home under `run`. Aborts where it fails.
struct EndToEndServer {
  pid_t pid;
  std::string addr;
};
EndToEndServer StartEndToEndServer(const std::string& server_binary, const std::filesystem::path& run,
                                   const std::filesystem::path& manifest, const std::filesystem::path& log,
                                   bool exporter) {
  const std::string addr = "127.0.0.1:" + std::to_string(testutil::ReservePort());
  const std::string gateway = "127.0.0.1:" + std::to_string(testutil::ReservePort());
  const auto cfg = run / "ostrel.yaml";
  std::ofstream(cfg) << "version: 2\nlogging:\n  prod: true\n  log_level: error\ndirectory:\n  db_path: "
                     << (run / "directory.db").string() << "\napi:\n  services:\n"
                     << "    model:\n      grpc:\n        listen_address: \"" << addr << "\"\n"
                     << "      gateway:\n        listen_address: \"" << gateway << "\"\n        http: true\n"
                     << "    importer:\n      grpc:\n        listen_address: \"" << addr << "\"\n"
                     << (exporter ? "    exporter:\n      grpc:\n        listen_address: \"" + addr + "\"\n" : "");
  const pid_t server = Spawn({server_binary, "run", "-c", cfg.string()}, log);
  auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) std::abort();
  ::setenv("OSTREL_DIR", (run / "home").c_str(), 1);
  ::setenv("OSTREL_NO_CHECK", "true", 1);
  if (RunClient({OSTREL_BINARY, "ds", "set", "manifest", manifest.string(), "-H", addr, "-P"}, log).first != 0) {
    std::abort();
  }
  return {server, addr};
}

void BM_ImportEndToEnd(benchmark::State& state) {
  const std::string client = ImportPrograms("EDS_SCALE_CLIENTS", OSTREL_BINARY).at(static_cast<size_t>(state.range(0)));
  const std::string server_binary =
      ImportPrograms("EDS_SCALE_SERVERS", OSTRELD_BINARY).at(static_cast<size_t>(state.range(1)));
  const Generated& g = TheGenerated();
  const auto dir = std::filesystem::temp_directory_path() / ("eds-scale-import-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto data = dir / "data.jsonl", manifest = dir / "manifest.yaml", log = dir / "log.txt";
  const size_t objects = WriteJSONL(g, data);
  std::ofstream(manifest) << kManifest;
  double secs = 0, client_cpu = 0, server_cpu = 0, file_mb = 0, peak_anon = 0, server_rss_mb = 0, busiest = 0,
         anon_after = 0;
  for (auto _ : state) {
    const auto run = dir / ("run-" + std::to_string(state.iterations()));
    std::filesystem::create_directories(run);
    const auto [server, addr] = StartEndToEndServer(server_binary, run, manifest, log, /*exporter=*/false);
    const double server_before = ProcessCPU(server);
    AnonPeak anon(server);
    const auto start = std::chrono::steady_clock::now();
    const auto [code, cpu] = RunClient({client, "ds", "import", "-f", data.string(), "-H", addr, "-P"}, log);
    secs = Seconds(start);
    server_cpu = ProcessCPU(server) - server_before;
    busiest = BusiestThreadCPU(server);
    peak_anon = anon.Stop();
    server_rss_mb = StatusMB(server, "VmHWM");
    // What the server keeps of the heap once the import is over and it is idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    anon_after = StatusMB(server, "RssAnon");
    client_cpu = cpu;
    ::kill(server, SIGTERM);
    (void)testutil::WaitChild(server, std::chrono::seconds(120));
    if (code != 0) {
      state.SkipWithError("the import failed (see its log)");
      std::fprintf(stderr, "import log: %s\n", log.c_str());
      return;
    }
    state.SetIterationTime(secs);
    file_mb = static_cast<double>(std::filesystem::file_size(run / "directory.db")) / 1e6;
    if (state.iterations() == 0) {
      vornkv::Options ro;
      ro.ReadOnly = true;
      if (auto db = vornkv::Open((run / "directory.db").string(), 0600, &ro); db) {
        ReportSpace(**db, "imported file");
        (void)(*db)->Close();
      }
    }
    std::filesystem::remove_all(run);
  }
  state.counters["file_MB"] = file_mb;
  state.counters["relations_per_s"] = static_cast<double>(g.tuples.size()) / secs;
  state.counters["records_per_s"] = static_cast<double>(g.tuples.size() + objects) / secs;
  state.counters["client_cpu_s"] = client_cpu;
  state.counters["server_cpu_s"] = server_cpu;
  state.counters["server_busiest_thread_cpu_s"] = busiest;
  // The server's peak memory over its life: all of it (with the file's pages it mapped) and the heap.
  state.counters["server_rss_peak_MB"] = server_rss_mb;
  state.counters["server_peak_anon_MB"] = peak_anon;
  state.counters["server_anon_after_MB"] = anon_after;
  std::filesystem::remove_all(dir);
  state.SetLabel(client + " | " + server_binary);
}
BENCHMARK(BM_ImportEndToEnd)
    ->Apply([](benchmark::internal::Benchmark* b) {
      const size_t clients = ImportPrograms("EDS_SCALE_CLIENTS", OSTREL_BINARY).size();
      const size_t servers = ImportPrograms("EDS_SCALE_SERVERS", OSTRELD_BINARY).size();
      for (size_t s = 0; s < servers; ++s) {
        for (size_t c = 0; c < clients; ++c) b->Args({static_cast<int64_t>(c), static_cast<int64_t>(s)});
      }
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Context switches of a running process so far, summed over its threads (voluntary and not).
double ContextSwitches(pid_t pid) {
  double n = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

// BM_ExportEndToEnd: one server, the directory imported by `ostrel ds import` as above, then exported
// by `ostrel ds export` to a file: the server CPU per record of each (the import is the reference),
// wall times, context switches per record and the client's CPU, all on the same data in the same run.
void BM_ExportEndToEnd(benchmark::State& state) {
  const std::string server_binary =
      ImportPrograms("EDS_SCALE_SERVERS", OSTRELD_BINARY).at(static_cast<size_t>(state.range(0)));
  const Generated& g = TheGenerated();
  const auto dir = std::filesystem::temp_directory_path() / ("eds-scale-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto data = dir / "data.jsonl", manifest = dir / "manifest.yaml", log = dir / "log.txt";
  const size_t objects = WriteJSONL(g, data);
  const double records = static_cast<double>(g.tuples.size() + objects);
  std::ofstream(manifest) << kManifest;
  double import_s = 0, import_cpu = 0, import_cs = 0, export_s = 0, export_cpu = 0, export_cs = 0, client_cpu = 0;
  for (auto _ : state) {
    const auto run = dir / ("run-" + std::to_string(state.iterations()));
    std::filesystem::create_directories(run);
    const auto [server, addr] = StartEndToEndServer(server_binary, run, manifest, log, /*exporter=*/true);
    double cpu0 = ProcessCPU(server), cs0 = ContextSwitches(server);
    auto start = std::chrono::steady_clock::now();
    const int imported = RunClient({OSTREL_BINARY, "ds", "import", "-f", data.string(), "-H", addr, "-P"}, log).first;
    import_s = Seconds(start);
    import_cpu = ProcessCPU(server) - cpu0;
    import_cs = ContextSwitches(server) - cs0;
    const auto out = run / "export.jsonl";
    cpu0 = ProcessCPU(server);
    cs0 = ContextSwitches(server);
    start = std::chrono::steady_clock::now();
    const auto [exported, cpu] =
        imported != 0 ? std::pair<int, double>{1, 0}
                      : RunClient({OSTREL_BINARY, "ds", "export", "-f", out.string(), "-H", addr, "-P"}, log);
    export_s = Seconds(start);
    export_cpu = ProcessCPU(server) - cpu0;
    export_cs = ContextSwitches(server) - cs0;
    client_cpu = cpu;
    ::kill(server, SIGTERM);
    (void)testutil::WaitChild(server, std::chrono::seconds(120));
    size_t lines = 0;
    if (exported == 0) {
      std::ifstream in(out, std::ios::binary);
      for (std::string line; std::getline(in, line);) ++lines;
    }
    if (imported != 0 || exported != 0 || static_cast<double>(lines) != records) {
      state.SkipWithError("the import or the export failed, or the export is short (see the log)");
      std::fprintf(stderr, "log: %s (%zu lines exported of %.0f)\n", log.c_str(), lines, records);
      return;
    }
    state.SetIterationTime(export_s);
    std::filesystem::remove_all(run);
  }
  state.counters["records"] = records;
  state.counters["import_s"] = import_s;
  state.counters["export_s"] = export_s;
  state.counters["wall_ratio"] = export_s / import_s;
  state.counters["import_server_cpu_us_per_record"] = import_cpu / records * 1e6;
  state.counters["export_server_cpu_us_per_record"] = export_cpu / records * 1e6;
  state.counters["server_cpu_ratio"] = export_cpu / import_cpu;
  state.counters["import_ctx_switches_per_record"] = import_cs / records;
  state.counters["export_ctx_switches_per_record"] = export_cs / records;
  state.counters["export_client_cpu_us_per_record"] = client_cpu / records * 1e6;
  std::filesystem::remove_all(dir);
  state.SetLabel(server_binary);
}
// One benchmark per server of EDS_SCALE_SERVERS (this build's when unset), to compare builds in one run.
BENCHMARK(BM_ExportEndToEnd)
    ->Apply([](benchmark::internal::Benchmark* b) {
      const size_t servers = ImportPrograms("EDS_SCALE_SERVERS", OSTRELD_BINARY).size();
      for (size_t s = 0; s < servers; ++s) b->Arg(static_cast<int64_t>(s));
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
