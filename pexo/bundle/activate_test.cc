/*
 * Tests activation, the store entries it leaves behind, bundle signatures, saving bundles to disk
 * and wasm resolvers. Most bundles are built as in-memory archives and read back by the real
 * reader, so a test covers the path from archive to store. The Engine helper wraps an in-memory
 * store and gives each activation its own transaction and compiler, which means that state passes
 * from one activation to the next only through the store. Expected values are compared as JSON
 * text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pexo/ast/term.h"
#include "pexo/bundle/activate.h"
#include "pexo/bundle/jws.h"
#include "pexo/bundle/keys.h"
#include "pexo/bundle/persist.h"
#include "pexo/bundle/reader.h"
#include "pexo/bundle/resolver.h"
#include "pexo/bundle/sign.h"
#include "pexo/bundle/store.h"
#include "pexo/bundle/testutil.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/json.h"

namespace pexo::bundle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::MakeTarGz;
using testutil::TarEntry;

const ostrel::Context kCtx = ostrel::Context::Background();

util::Native J(std::string_view text) {
  util::Native v;
  EXPECT_TRUE(util::UnmarshalJSON(text, &v)) << text;
  return v;
}

// Reads an archive built from the entries. On failure the test is marked failed and an empty
// bundle returned, so the caller can go on. The message is evaluated only when the expectation
// fails, which is why b.error() may stand here.
Bundle MustRead(const std::vector<TarEntry>& entries, bool lazy = false) {
  auto r = NewReader(NewOwningMemoryStream(MakeTarGz(entries)));
  r->WithLazyLoadingMode(lazy);
  auto b = r->Read();
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : Bundle{};
}

// A store plus the helpers the activation tests share.
class Engine {
 public:
  Engine() : store(storage::inmem::New()) {}

  // Plays the caller's part in the transaction contract: abort on error, commit on success. The
  // compiler is new for each call, so policies of earlier activations can reach it only by being
  // read back from the store. After a failure lastCompiler still holds the one from the last
  // success.
  ostrel::Status Activate(std::map<std::string, Bundle*> bundles, bool legacy = false, ast::Rc<ast::Ref> decision = {},
                          ast::LirraVersion runtime = ast::LirraVersion::kV1) {
    auto txn = store->NewTransaction(kCtx, storage::WriteTransactionParams());
    EXPECT_TRUE(txn);
    auto compiler = ast::NewCompiler();
    ActivateOpts o{kCtx, *store, **txn};
    o.Compiler = compiler.get();
    o.Bundles = std::move(bundles);
    o.AuthorizationDecisionRef = decision;
    o.ParserOptions.lirraVersion = runtime;
    auto st = legacy ? ActivateLegacy(o) : bundle::Activate(o);
    if (!st) {
      store->Abort(kCtx, **txn);
      return st;
    }
    lastCompiler = std::move(compiler);
    return store->Commit(kCtx, **txn);
  }

  // Returns the document as JSON text, or "<missing>" if the read fails for whatever reason. The
  // path is parsed in its escaped form, so a slash inside a key is written "%2F".
  std::string Read(const std::string& path) {
    std::string out = "<missing>";
    EXPECT_TRUE(storage::Txn(kCtx, *store, {}, [&](storage::Transaction& t) -> ostrel::Status {
      auto d = store->Read(kCtx, t, *storage::ParsePathEscaped(path));
      if (d) out = util::MustMarshalJSON(d->native);
      return ostrel::OkStatus();
    }));
    return out;
  }

  std::vector<std::string> Policies() {
    std::vector<std::string> ids;
    EXPECT_TRUE(storage::Txn(kCtx, *store, {}, [&](storage::Transaction& t) -> ostrel::Status {
      OSTREL_ASSIGN_OR_RETURN(ids, store->ListPolicies(kCtx, t));
      return ostrel::OkStatus();
    }));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  void Write(const std::string& path, const std::string& json) {
    ASSERT_TRUE(
        storage::Txn(kCtx, *store, storage::WriteTransactionParams(), [&](storage::Transaction& t) -> ostrel::Status {
          auto p = *storage::ParsePath(path);
          // Creates the parents first, so a test can write "/system/version" into a store that has
          // no /system yet.
          OSTREL_RETURN_IF_ERROR(storage::MakeDir(kCtx, *store, t, p.Parent()));
          return store->Write(kCtx, t, storage::PatchOp::PatchAdd, p, J(json));
        }));
  }

  std::unique_ptr<storage::Store> store;
  std::unique_ptr<ast::Compiler> lastCompiler;
};

TEST(Activate, SnapshotWritesDataPoliciesAndEntriesThenReplacesThem) {
  Engine e;
  Bundle b = MustRead({{"/.manifest", R"({"revision":"r1","roots":["a","authz"]})"},
                       {"/a/data.json", R"({"x":1})"},
                       {"/authz/p.lirra", "package authz\n\nallow if data.a.x == 1\n"}});
  b.Etag = "e1";
  ASSERT_TRUE(e.Activate({{"one", &b}}));
  EXPECT_EQ(e.Read("/a"), R"({"x":1})");
  // Policy ids carry the bundle name in front, which lets two bundles hold files with the same
  // path.
  EXPECT_EQ(e.Policies(), std::vector<std::string>{"one/authz/p.lirra"});
  EXPECT_EQ(e.Read("/system/bundles/one/etag"), R"("e1")");
  EXPECT_EQ(e.Read("/system/bundles/one/manifest/revision"), R"("r1")");
  ASSERT_TRUE(e.lastCompiler);
  EXPECT_EQ(e.lastCompiler->Modules.count("one/authz/p.lirra"), 1u);

  // Re-activation under new roots erases the old data and policies.
  Bundle c = MustRead({{"/.manifest", R"({"revision":"r2","roots":["b"]})"},
                       {"/b/data.json", R"({"y":2})"},
                       {"/b/q.lirra", "package b\n\nz := 3\n"}});
  // The stored roots a and authz and the new root b are all cleared. The old policy goes because
  // its package lies under authz, not because its file name changed.
  ASSERT_TRUE(e.Activate({{"one", &c}}));
  EXPECT_EQ(e.Read("/a"), "<missing>");
  EXPECT_EQ(e.Read("/b"), R"({"y":2})");
  EXPECT_EQ(e.Policies(), std::vector<std::string>{"one/b/q.lirra"});
  EXPECT_EQ(e.Read("/system/bundles/one/manifest/roots"), R"(["b"])");
}

// Both cases fail late. The compile error comes after /a has been erased in the transaction, and
// the path conflict after {"x":2} has been written as well. Reading {"x":1} afterwards shows that
// the abort undid those steps.
TEST(Activate, FailureLeavesTheStoreUnchanged) {
  Engine e;
  Bundle good = MustRead({{"/.manifest", R"({"roots":["a"]})"}, {"/a/data.json", R"({"x":1})"}});
  ASSERT_TRUE(e.Activate({{"one", &good}}));
  struct Case {
    std::string name;
    std::vector<TarEntry> files;
    std::string err;
  } cases[] = {
      {"compile error",
       {{"/.manifest", R"({"roots":["a"]})"},
        {"/a/data.json", R"({"x":2})"},
        {"/a/p.lirra", "package a\n\nq := undefined_fn(1)\n"}},
       "undefined_fn"},
      {"path conflict",
       {{"/.manifest", R"({"roots":["a"]})"}, {"/a/data.json", R"({"x":2})"}, {"/a/p.lirra", "package a\n\nx := 5\n"}},
       "conflicting rule for data path a/x found"},
  };
  for (auto& c : cases) {
    Bundle b = MustRead(c.files);
    auto st = e.Activate({{"one", &b}});
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(c.err)) << c.name;
    EXPECT_EQ(e.Read("/a"), R"({"x":1})") << c.name;
    EXPECT_TRUE(e.Policies().empty()) << c.name;
  }
}

// Covers nested, equal, merely similar and empty roots. "a" and "ab" share their first letter but
// do not overlap, as "/ab/" does not begin with "/a/".
TEST(Activate, RootOverlapMessages) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> bundles;  // name, roots JSON
    std::string err;
  } cases[] = {
      {{{"x", R"(["a"])"}, {"y", R"(["a/b"])"}},
       "detected overlapping roots in manifests for these bundles: [x, y] (a overlaps a/b)"},
      {{{"x", R"(["a"])"}, {"y", R"(["a"])"}},
       "detected overlapping roots in manifests for these bundles: [x, y] (root a is in multiple bundles)"},
      {{{"x", R"(["a"])"}, {"y", R"(["ab"])"}}, ""},
      {{{"x", R"([""])"}, {"y", R"(["q"])"}},
       "bundles [x, y] have overlapping roots and cannot be activated simultaneously because bundle(s) [x] specify "
       "empty root paths ('') which overlap with any other bundle root"},
  };
  for (const auto& c : cases) {
    Engine e;
    std::vector<Bundle> bs;
    // The map below stores pointers into this vector. Without the reserve, push_back could move
    // the bundles and leave earlier pointers dangling.
    bs.reserve(c.bundles.size());
    std::map<std::string, Bundle*> m;
    for (const auto& [name, roots] : c.bundles) {
      bs.push_back(MustRead({{"/.manifest", R"({"roots":)" + roots + "}"}}));
      m[name] = &bs.back();
    }
    auto st = e.Activate(m);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // An active bundle that is not passed again still takes part.
  Engine e;
  Bundle x = MustRead({{"/.manifest", R"({"roots":["a"]})"}});
  ASSERT_TRUE(e.Activate({{"x", &x}}));
  Bundle y = MustRead({{"/.manifest", R"({"roots":["a/b"]})"}});
  auto st = e.Activate({{"y", &y}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("[x, y] (a overlaps a/b)"));
  // Passing x again with root "c" replaces its stored root "a" in the check, so y can now take
  // "a/b" within the same call.
  Bundle x2 = MustRead({{"/.manifest", R"({"roots":["c"]})"}});
  EXPECT_TRUE(e.Activate({{"x", &x2}, {"y", &y}}));
}

// This bundle has no manifest, and its stored roots read back as the empty root. The root document
// is then replaced as a whole: /old disappears, while /system/version survives because it is saved
// before the write and merged back.
TEST(Activate, EmptyRootKeepsTheEnginesSystemDocuments) {
  Engine e;
  e.Write("/system/version", R"({"version":"1.0"})");
  e.Write("/old", R"({"gone":true})");
  Bundle b = MustRead({{"/data.json", R"({"fresh":1})"}});
  ASSERT_TRUE(e.Activate({{"all", &b}}));
  EXPECT_EQ(e.Read("/fresh"), "1");
  EXPECT_EQ(e.Read("/old"), "<missing>");
  EXPECT_EQ(e.Read("/system/version"), R"({"version":"1.0"})");
  EXPECT_EQ(e.Read("/system/bundles/all/manifest/roots"), R"([""])");
  // And again: the second activation of the same bundle still keeps them.
  ASSERT_TRUE(e.Activate({{"all", &b}}));
  EXPECT_EQ(e.Read("/system/version"), R"({"version":"1.0"})");
  // The same through a lazily read bundle (written by the store's Truncate).
  Bundle lazy = MustRead({{"/data.json", R"({"lazy":2})"}}, true);
  ASSERT_TRUE(e.Activate({{"all", &lazy}}));
  EXPECT_EQ(e.Read("/lazy"), "2");
  EXPECT_EQ(e.Read("/fresh"), "<missing>");
  EXPECT_EQ(e.Read("/system/version"), R"({"version":"1.0"})");
}

// The first patch has to create the parent /x/y. The second shows that "~1" becomes a slash within
// a single key, "a/b", and the third that a path may lack its leading slash. The manifest must
// repeat the root x, since a delta cannot change roots.
TEST(Activate, DeltaBundles) {
  Engine e;
  Bundle snap = MustRead({{"/.manifest", R"({"roots":["x"]})"}, {"/x/data.json", R"({"k":1})"}});
  ASSERT_TRUE(e.Activate({{"d", &snap}}));
  Bundle delta = MustRead(
      {{"/.manifest", R"({"roots":["x"]})"}, {"/patch.json", R"({"data":[{"op":"upsert","path":"/x/y/z","value":5},
                                                        {"op":"upsert","path":"/x/a~1b","value":"s"},
                                                        {"op":"replace","path":"x/k","value":2}]})"}});
  delta.Etag = "e2";
  ASSERT_TRUE(e.Activate({{"d", &delta}}));
  EXPECT_EQ(e.Read("/x"), R"({"a/b":"s","k":2,"y":{"z":5}})");
  EXPECT_EQ(e.Read("/system/bundles/d/etag"), R"("e2")");
  struct Case {
    std::string manifest, patch, err;
  } cases[] = {
      {R"({"roots":["other"]})", R"({"data":[{"op":"upsert","path":"/other/q","value":1}]})",
       "delta bundle 'd' has wasm resolvers or manifest roots that are different from those in the store"},
      {R"({"roots":["x"]})", R"({"data":[{"op":"add","path":"/x/q","value":1}]})", "bad patch operation: add"},
      {R"({"roots":["x"]})", R"({"data":[{"op":"remove","path":"/x/missing"}]})", "document does not exist"},
  };
  // The three cases stop at different points: the changed root before any patch is written, the
  // unknown operation when it is reached, and the missing target inside the store. In each of them
  // /x must keep its earlier content.
  for (const auto& c : cases) {
    Bundle b = MustRead({{"/.manifest", c.manifest}, {"/patch.json", c.patch}});
    auto st = e.Activate({{"d", &b}});
    ASSERT_FALSE(st) << c.err;
    EXPECT_THAT(st.error().message(), HasSubstr(c.err));
    EXPECT_EQ(e.Read("/x"), R"({"a/b":"s","k":2,"y":{"z":5}})");
  }
  // A delta for a bundle never activated applies and records itself.
  Bundle fresh = MustRead(
      {{"/.manifest", R"({"roots":["n"]})"}, {"/patch.json", R"({"data":[{"op":"upsert","path":"/n/v","value":1}]})"}});
  // With no stored manifest to compare against, the delta is accepted, and the upsert creates /n
  // on its way to /n/v.
  ASSERT_TRUE(e.Activate({{"new", &fresh}}));
  EXPECT_EQ(e.Read("/n/v"), "1");
  EXPECT_EQ(e.Read("/system/bundles/new/manifest/roots"), R"(["n"])");
}

TEST(Activate, LanguageVersionEntriesLegacyModeAndLazyData) {
  Engine e;
  Bundle b = MustRead({{"/.manifest", R"({"roots":["p"],"file_lirra_versions":{"*/v0.lirra":0,"*/v2.lirra":2}})"},
                       {"/p/v0.lirra", "package p.v0\n\nallow { true }\n"},
                       {"/p/v1.lirra", "package p.v1\n\nallow if true\n"}});
  ASSERT_TRUE(e.Activate({{"b", &b}}));
  // The runtime here is v1. Only the v0 file differs from it and gets an entry; the v1 file gets
  // none. The policy id "b/p/v0.lirra" forms one path segment, so its slashes appear as "%2F".
  EXPECT_EQ(e.Read("/system/modules/b%2Fp%2Fv0.lirra/lirra_version"), "0");
  EXPECT_EQ(e.Read("/system/modules/b%2Fp%2Fv1.lirra"), "<missing>");

  Engine legacy;
  Bundle l = MustRead({{"/.manifest", R"({"revision":"L","roots":["q"]})"}, {"/q/m.lirra", "package q\n"}});
  ASSERT_TRUE(legacy.Activate({{"l", &l}}, true));
  // Legacy mode keeps the file's own path as the policy id and also writes the manifest to one
  // place that carries no bundle name.
  EXPECT_EQ(legacy.Policies(), std::vector<std::string>{"/q/m.lirra"});
  EXPECT_EQ(legacy.Read("/system/bundle/manifest/revision"), R"("L")");
  Bundle other = MustRead({{"/.manifest", R"({"roots":["z"]})"}});
  // Activating z in the normal mode erases the legacy manifest, although that one came from bundle
  // l, and does not write a new one.
  ASSERT_TRUE(legacy.Activate({{"z", &other}}));
  EXPECT_EQ(legacy.Read("/system/bundle/manifest"), "<missing>");

  Engine lazy;
  Bundle lz = MustRead(
      {{"/.manifest", R"({"roots":["a"]})"}, {"/a/data.json", R"({"k":1})"}, {"/a/m.lirra", "package a\n\nr := 1\n"}},
      true);
  ASSERT_TRUE(lazy.Activate({{"lz", &lz}}));
  EXPECT_EQ(lazy.Read("/a/k"), "1");
  // The file yields the path b/k, which is neither under root a nor on the way to it, so
  // checkLazyRoots refuses it before the store is given the raw files.
  Bundle outside = MustRead({{"/.manifest", R"({"roots":["a"]})"}, {"/b/data.json", R"({"k":1})"}}, true);
  auto st = lazy.Activate({{"lz", &outside}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("do not permit data at path '/b/k'"));
}

// Data read lazily (kept as text until activation) is bound as data parsed at read time is: data past
// the bound is given up as it is parsed, the activation fails with the bound's message and the store
// keeps what it held; within the bound it is activated. Both ways data is parsed at activation: the
// roots' check (named roots) and the store's truncate (the whole tree).
TEST(Activate, LazyDataPastTheDataBoundIsRefused) {
  // Builds an array of 10001 zeros, about 20 kB of text. That cannot pass a bound of 4096 bytes
  // but fits well within one of 1 MiB.
  std::string zeros = "[0";
  for (int i = 0; i < 10000; ++i) zeros += ",0";
  zeros += "]";
  const struct {
    const char* name;
    const char* manifest;
    const char* path;  // of the data file, and where it lands
    const char* at;
  } cases[] = {
      {"named roots", R"({"roots":["a"]})", "/a/data.json", "/a"},
      {"the whole tree", R"({})", "/data.json", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int64_t limit : {int64_t{4096}, int64_t{1} << 20}) {
      SCOPED_TRACE(limit);
      Engine e;
      Bundle good = MustRead({{"/.manifest", c.manifest}, {c.path, R"({"z":1})"}}, true);
      ASSERT_TRUE(e.Activate({{"one", &good}}));
      // For the whole-tree case this is the entire store, system entries included, so the
      // comparison at the end covers more than the bundle's own data.
      const std::string before = e.Read(c.at);
      auto r =
          NewReader(NewOwningMemoryStream(MakeTarGz({{"/.manifest", c.manifest}, {c.path, "{\"z\":" + zeros + "}"}})));
      r->WithLazyLoadingMode(true).WithDataSizeLimitBytes(limit);
      auto b = r->Read();
      // Reading succeeds even with the small limit, because a lazy reader keeps the data as text.
      // The bound takes effect only at activation.
      ASSERT_TRUE(b) << b.error().message();
      auto st = e.Activate({{"one", &*b}});
      if (limit > 4096) {
        EXPECT_TRUE(st) << st.error().message();
        // Index 10000 is the last of the 10001 elements, so finding it shows that the array
        // arrived complete. The "/" case contributes an empty prefix to avoid a path that starts
        // with two slashes.
        EXPECT_EQ(e.Read(std::string(c.at == std::string("/") ? "" : c.at) + "/z/10000"), "0");
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(),
                  HasSubstr("the bundle's data would take more than data_size_limit_bytes (4096 bytes) in memory "
                            "once parsed"));
      EXPECT_EQ(e.Read(c.at), before);
    }
  }
}

TEST(Activate, DeactivateRemovesDataPoliciesAndEntries) {
  Engine e;
  Bundle b =
      MustRead({{"/.manifest", R"({"roots":["a"]})"}, {"/a/data.json", R"({"x":1})"}, {"/a/p.lirra", "package a\n"}});
  ASSERT_TRUE(e.Activate({{"one", &b}}));
  ASSERT_TRUE(
      storage::Txn(kCtx, *e.store, storage::WriteTransactionParams(), [&](storage::Transaction& t) -> ostrel::Status {
        // Deactivation is given only the name "one"; the roots to clear come from the stored
        // manifest. Unlike activation, it needs no compiler.
        DeactivateOpts o{kCtx, *e.store, t, {"one"}, {}};
        return Deactivate(o);
      }));
  EXPECT_EQ(e.Read("/a"), "<missing>");
  EXPECT_TRUE(e.Policies().empty());
  EXPECT_EQ(e.Read("/system/bundles/one"), "<missing>");
}

// The check covers the rules behind data.authz.allow and what they depend on. In the third policy
// input.method is a string, so adding it to a number fails. In the fourth the bad sum sits in
// helper and is found through allow. The last has a similar sum in another package, where the
// decision does not reach it.
TEST(Activate, AuthorizationSchemaCheck) {
  auto decision = ast::NewRef({ast::VarTerm("data"), ast::StringTerm("authz"), ast::StringTerm("allow")});
  struct Case {
    std::string policy;
    bool ok;
  } cases[] = {
      {"package authz\n\nallow if input.method == \"GET\"\n", true},
      {"package authz\n\nallow if input.method > 1\n\n", true},  // comparison accepts any type
      {"package authz\n\nallow if count(input.method) + input.method > 1\n", false},
      {"package authz\n\nallow if helper\n\nhelper if input.path[0] + 1 > 0\n", false},
      {"package other\n\nallow if input.identity + 1 > 0\n", true},  // nothing defines the decision
  };
  for (const auto& c : cases) {
    Engine e;
    Bundle b = MustRead({{"/p.lirra", c.policy}});
    auto st = e.Activate({{"b", &b}}, false, decision);
    // Asks for the error only if there is one, since the expectation can also fail by succeeding
    // where a failure was wanted.
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.policy << (st ? "" : st.error().message());
  }
}

// Works on the entry functions directly, in one write transaction that is aborted at the end. The
// name "x/y" contains a slash on purpose: it has to be stored as the single segment "x%2Fy" and
// come back unescaped.
TEST(StoreEntries, ReadsTypeChecksAndNotFound) {
  Engine e;
  auto txn = e.store->NewTransaction(kCtx, storage::WriteTransactionParams());
  ASSERT_TRUE(txn);
  auto& t = **txn;
  auto names = ReadBundleNamesFromStore(kCtx, *e.store, t);
  ASSERT_FALSE(names);
  EXPECT_TRUE(storage::IsNotFound(names.error()));
  auto rev = ReadBundleRevisionFromStore(kCtx, *e.store, t, "x/y");
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().message(),
            "storage_not_found_error: /bundles/x%2Fy/manifest/revision: document does not exist");
  // An empty etag is still written as an entry, and that entry alone is enough for the bundle to
  // be listed by name.
  ASSERT_TRUE(WriteEtagToStore(kCtx, *e.store, t, "x/y", ""));
  EXPECT_EQ(*ReadBundleEtagFromStore(kCtx, *e.store, t, "x/y"), "");
  EXPECT_EQ(*ReadBundleNamesFromStore(kCtx, *e.store, t), std::vector<std::string>{"x/y"});
  ASSERT_TRUE(
      e.store->Write(kCtx, t, storage::PatchOp::PatchAdd, *storage::ParsePath("/system/bundles/x%2Fy"), J("{}")));
  ASSERT_TRUE(storage::MakeDir(kCtx, *e.store, t, ManifestStoragePath("x/y")));
  // Two kinds of damage are told apart: a list with an element that is not a string gives "corrupt
  // manifest root", and a value that is no list gives "corrupt manifest roots".
  ASSERT_TRUE(
      e.store->Write(kCtx, t, storage::PatchOp::PatchAdd, ManifestStoragePath("x/y").Append("roots"), J("[1]")));
  EXPECT_EQ(ReadBundleRootsFromStore(kCtx, *e.store, t, "x/y").error().message(), "corrupt manifest root");
  ASSERT_TRUE(e.store->Write(kCtx, t, storage::PatchOp::PatchAdd, ManifestStoragePath("x/y").Append("roots"), J("{}")));
  EXPECT_EQ(ReadBundleRootsFromStore(kCtx, *e.store, t, "x/y").error().message(), "corrupt manifest roots");
  ASSERT_TRUE(EraseManifestFromStore(kCtx, *e.store, t, "x/y"));
  // Erasing the entries of a bundle that was never stored succeeds, which activation relies on
  // when it erases before a first write.
  ASSERT_TRUE(EraseManifestFromStore(kCtx, *e.store, t, "never"));
  // The writer takes any number; it is the reader that refuses version 3.
  ASSERT_TRUE(writeModuleLirraVersionToStore(kCtx, *e.store, t, "/m.lirra", 3));
  auto info = readModuleInfoFromStore(kCtx, *e.store, t);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "corrupt lirra version: unknown lirra-version 3");
  e.store->Abort(kCtx, t);
}

// Signatures.

std::string PemOf(EVP_PKEY* k, bool priv) {
  // Writes the key unencrypted into a memory buffer. The pointer from BIO_get_mem_data belongs to
  // that buffer, so the text is copied into a string before BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  if (priv) {
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, k);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

struct KeyPair {
  std::string priv, pub;
};

// The first letter picks the key type: ES algorithms get an elliptic curve of matching size, RS
// and PS algorithms a 2048-bit RSA key. HS algorithms use a shared secret and must not come here.
KeyPair NewKey(const std::string& alg) {
  EVP_PKEY* k = nullptr;
  if (alg[0] == 'E') {
    const char* curve = alg == "ES256" ? "P-256" : alg == "ES384" ? "P-384" : "P-521";
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else {
    // EVP_PKEY_Q_keygen takes variable arguments and reads the RSA size as a size_t, so passing a
    // plain int would be undefined behaviour.
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  KeyPair kp{PemOf(k, true), PemOf(k, false)};
  EVP_PKEY_free(k);
  return kp;
}

// The archive of a bundle with its signatures file.
std::string SignedArchive(const std::vector<TarEntry>& files, const SigningConfig& sc, const std::string& kid) {
  // Reads the files into a bundle, signs that, and packs the same files again with the tokens
  // added as /.signatures.json. The digests thus come from parsed content and must match what the
  // verifying reader computes from the archive.
  Bundle b = MustRead(files);
  EXPECT_TRUE(GenerateSignature(b, sc, kid, false));
  util::NativeMap sig;
  util::NativeList list;
  for (const auto& s : *b.Signatures.Signatures) list.push_back(util::Native::String(s));
  sig.Set("signatures", util::Native::List(std::move(list)));
  auto all = files;
  all.push_back({"/.signatures.json", util::MustMarshalJSON(util::Native::Map(std::move(sig)))});
  return MakeTarGz(all);
}

ostrel::Result<Bundle> ReadVerified(const std::string& tgz, std::shared_ptr<VerificationConfig> vc) {
  auto r = NewReader(NewOwningMemoryStream(tgz));
  r->WithBundleVerificationConfig(vc);
  return r->Read();
}

TEST(Signatures, SignThenVerifyWithEveryAlgorithm) {
  // Signing digests the whole data tree as one "data.json".
  const std::vector<TarEntry> files = {{"/.manifest", R"({"revision":"s","roots":[""]})"},
                                       {"/data.json", R"({"a":{"b": 1.50, "a": [true, null], "t": "<&>"}})"},
                                       {"/a/p.lirra", "package a\n"}};
  // Runs the full round trip for each algorithm: make a key, sign, build the key configuration
  // from JSON, then read with verification. The data has unsorted keys, the number 1.50 and the
  // characters "<&>", on which signer and verifier must agree to the byte.
  for (std::string alg :
       {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "HS256", "HS384", "HS512"}) {
    SCOPED_TRACE(alg);
    // HS algorithms sign and verify with the same secret, so both halves of the pair are equal.
    KeyPair kp = alg[0] == 'H' ? KeyPair{"s3cret-" + alg, "s3cret-" + alg} : NewKey(alg);
    SigningConfig sc;
    sc.Key = kp.priv;
    sc.Algorithm = alg;
    std::string tgz = SignedArchive(files, sc, "k1");
    auto keys = keys::ParseKeysConfig(util::MustMarshalJSON(util::Native::Map([&] {
      util::NativeMap k, rec;
      rec.Set("key", util::Native::String(kp.pub));
      rec.Set("algorithm", util::Native::String(alg));
      k.Set("k1", util::Native::Map(std::move(rec)));
      return k;
    }())));
    ASSERT_TRUE(keys) << keys.error().message();
    auto vc = NewVerificationConfig(*keys, "", "", {});
    auto b = ReadVerified(tgz, vc);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->Signatures.Signatures->size(), 1u);
  }
}

TEST(Signatures, TamperingAndConfigurationFailures) {
  KeyPair kp = NewKey("RS256");
  SigningConfig sc;
  sc.Key = kp.priv;
  sc.Algorithm = "RS256";
  const std::vector<TarEntry> files = {{"/data.json", R"({"a":{"x":1}})"}, {"/a/p.lirra", "package a\n"}};
  std::string tgz = SignedArchive(files, sc, "k1");
  // Builds a configuration with the single key id k1. The field argument chooses whether the text
  // is stored as the key or as the private key.
  auto keyMap = [&](std::string key, std::string alg, std::string field = "key") {
    std::map<std::string, std::shared_ptr<keys::Config>> m;
    auto c = std::make_shared<keys::Config>();
    (field == "key" ? c->Key : c->PrivateKey) = std::move(key);
    c->Algorithm = std::move(alg);
    m["k1"] = c;
    return m;
  };
  auto vc = NewVerificationConfig(keyMap(kp.pub, "RS256"), "", "", {});
  // The unchanged archive must verify first, so that the failures below can be put down to what
  // each case alters.
  ASSERT_TRUE(ReadVerified(tgz, vc));

  // The same signatures over changed content.
  auto tampered = files;
  tampered[1].content = "package a\n\nallow := true\n";
  Bundle signedB = MustRead(files);
  ASSERT_TRUE(GenerateSignature(signedB, sc, "k1", false));
  // Wraps a valid token by hand, so that withSig can attach signatures made for the original files
  // to a changed set of files.
  std::string sigJSON = R"({"signatures":[")" + (*signedB.Signatures.Signatures)[0] + R"("]})";
  auto withSig = [&](std::vector<TarEntry> f) {
    f.push_back({"/.signatures.json", sigJSON});
    return MakeTarGz(f);
  };
  auto otherKey = NewKey("RS256");
  auto hs = std::make_shared<VerificationConfig>();
  hs->PublicKeys = keyMap("", "HS256", "private_key");
  // The cases vary one side at a time. Some pair the valid archive with a wrong key, key id, scope
  // or configuration; others keep the working configuration and alter the files or the signatures
  // file.
  struct Case {
    std::string name;
    std::string tgz;
    std::shared_ptr<VerificationConfig> vc;
    std::string err;
  } cases[] = {
      {"tampered file", withSig(tampered), vc, "a/p.lirra: digest mismatch"},
      {"missing file", withSig({files[0]}), vc, "file(s) [a/p.lirra] specified in bundle signatures but not found"},
      {"extra file", withSig({files[0], files[1], {"/b/data.json", "{}"}}), vc,
       "file b/data.json not included in bundle signature"},
      {"wrong key", tgz, NewVerificationConfig(keyMap(otherKey.pub, "RS256"), "", "", {}),
       "failed to verify JWT signature"},
      {"unknown key id", tgz, NewVerificationConfig(keyMap(kp.pub, "RS256"), "k2", "", {}),
       "verification key corresponding to ID k2 not found"},
      {"scope", tgz, NewVerificationConfig(keyMap(kp.pub, "RS256"), "", "write", {}), "scope mismatch"},
      {"no config", tgz, nullptr, "verification key not provided"},
      {"unsigned", MakeTarGz(files), vc, "bundle missing .signatures.json file"},
      {"empty hs secret", tgz, hs, "verification key empty"},
      {"two tokens", MakeTarGz({{"/.signatures.json", R"({"signatures":["a.b.c","d.e.f"]})"}}), vc,
       ".signatures.json: multiple JWTs not supported (expected exactly one)"},
      {"no token", MakeTarGz({{"/.signatures.json", R"({"signatures":[]})"}}), vc,
       ".signatures.json: missing JWT (expected exactly one)"},
      {"bad plugin", MakeTarGz({{"/.signatures.json", R"({"plugin":"x"})"}}), vc, "no verifier exists under id x"},
  };
  for (const auto& c : cases) {
    auto r = NewReader(NewOwningMemoryStream(c.tgz));
    // A null configuration leaves the reader without one, which is what the "no config" case is
    // about: a signed bundle is then refused instead of being read unverified.
    if (c.vc) r->WithBundleVerificationConfig(c.vc);
    auto b = r->Read();
    ASSERT_FALSE(b) << c.name;
    EXPECT_THAT(b.error().message(), HasSubstr(c.err)) << c.name;
  }
  // An excluded file needs no entry; optional signatures let unsigned bundles through.
  auto ex = NewVerificationConfig(keyMap(kp.pub, "RS256"), "", "", {"b/*"});
  // The same archive fails above as "extra file". Here b/data.json matches the excluded pattern,
  // so its missing entry is accepted.
  EXPECT_TRUE(ReadVerified(withSig({files[0], files[1], {"/b/data.json", "{}"}}), ex));
  auto opt = NewVerificationConfig(keyMap(kp.pub, "RS256"), "", "", {});
  opt->WithOptionalSignature(true);
  EXPECT_TRUE(ReadVerified(MakeTarGz(files), opt));
}

TEST(Signatures, DigestsAndKeyConfiguration) {
  auto h = NewSignatureHasher("SHA-256");
  ASSERT_TRUE(h);
  // The canonical form sorts keys and drops spaces but keeps the number as written, 1.50 and not
  // 1.5. "<&>" stays as it is, while U+2028 and the control character are written as escapes.
  EXPECT_EQ(CanonicalJSON(J(R"({"b": 1.50, "a": [true, null], "t": "<&>\u2028\u0001"})")),
            "{\"a\":[true,null],\"b\":1.50,\"t\":\"<&>\\u2028\\u0001\"}");
  for (std::string alg : {"MD5", "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512", "SHA-512-224", "SHA-512-256"}) {
    EXPECT_TRUE(NewSignatureHasher(alg)) << alg;
  }
  // Algorithm names must match exactly; a lowercase name without the dash is refused.
  EXPECT_EQ(NewSignatureHasher("sha256").error().message(), "unsupported hashing algorithm: sha256");
  // An uppercase digest verifies like a lowercase one; YAML and JSON data with the same content agree.
  SignedFiles files;
  std::string digest = HexEncode((*h)->HashFile(J(R"({"a":1})")));
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  files["x/data.yaml"] = {"x/data.yaml", digest, "SHA-256"};
  // The digest was computed from the JSON value {"a":1} while the file is YAML, so this passes
  // only if the parsed content is hashed and not the text. A verified file is taken out of the
  // map, hence the emptiness check after it.
  EXPECT_TRUE(VerifyBundleFile("x/data.yaml", "a: 1\n", files));
  EXPECT_TRUE(files.empty());

  // The first case gives no algorithm and must end up with RS256. An algorithm without any key is
  // refused, and so is a name that is unknown or in the wrong case.
  struct Case {
    std::string json, err;
  } cases[] = {
      {R"({"k":{"private_key":"x"}})", ""},
      {R"({"k":{"algorithm":"HS256"}})", "invalid keys configuration: no keys provided for key ID k"},
      {R"({"k":{"key":"x","algorithm":"EdDSA"}})", "unsupported algorithm 'EdDSA'"},
      {R"({"k":{"key":"x","algorithm":"rs256"}})", "unsupported algorithm 'rs256'"},
  };
  for (const auto& c : cases) {
    auto k = keys::ParseKeysConfig(c.json);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << c.json;
      EXPECT_EQ((*k)["k"]->Algorithm, "RS256");
    } else {
      ASSERT_FALSE(k) << c.json;
      EXPECT_EQ(k.error().message(), c.err);
    }
  }
}

// Persistence.

TEST(Persist, SaveRenameLoad) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/persist_test_XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string dir = root + "/bundles/b1";
  std::string tgz = MakeTarGz({{"/a/data.json", R"({"x":1})"}});
  std::istringstream in(tgz);
  auto saved = SaveBundleToDisk(dir, &in);
  ASSERT_FALSE(saved.err) << saved.err->message();
  // Saving only produces a temporary file with a number in its name, different for each save. The
  // caller moves it to bundle.tar.gz, the name the loader reads.
  EXPECT_THAT(saved.path, ::testing::MatchesRegex(".*/\\.bundle\\.tar\\.gz\\.[0-9]+\\.tmp"));
  std::istringstream in2(tgz);
  auto saved2 = SaveBundleToDisk(dir, &in2);
  EXPECT_NE(saved.path, saved2.path);
  fs::rename(saved.path, dir + "/bundle.tar.gz");
  ASSERT_TRUE(SyncDirectory(dir));
  auto loaded = LoadBundleFromDiskForLirraVersion(ast::LirraVersion::kV1, root + "/bundles", "b1", nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(util::MustMarshalJSON((*loaded)->Data), R"({"a":{"x":1}})");
  // A bundle that was never saved is not an error: the call succeeds and the optional inside is
  // empty.
  auto none = LoadBundleFromDiskForLirraVersion(ast::LirraVersion::kV1, root + "/bundles", "nope", nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // With no input stream the directory is created, but no temporary file may be left in it.
  // fs::is_empty would throw if the directory did not exist.
  auto absent = SaveBundleToDisk(root + "/other", nullptr);
  ASSERT_TRUE(absent.err);
  EXPECT_EQ(absent.err->message(), "no raw bundle bytes to persist to disk");
  EXPECT_TRUE(fs::is_empty(root + "/other"));
  // A corrupt persisted archive is the reader's error; required signatures are enforced.
  std::ofstream(dir + "/bundle.tar.gz", std::ios::binary) << tgz.substr(0, 20);
  EXPECT_FALSE(LoadBundleFromDiskForLirraVersion(ast::LirraVersion::kV1, root + "/bundles", "b1", nullptr));
  std::ofstream(dir + "/bundle.tar.gz", std::ios::binary) << tgz;
  auto vc =
      NewVerificationConfig({{"k", std::make_shared<keys::Config>(keys::Config{"x", "", "HS256", ""})}}, "", "", {});
  auto req = LoadBundleFromDiskForLirraVersion(ast::LirraVersion::kV1, root + "/bundles", "b1", vc);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "bundle missing .signatures.json file");
  fs::remove_all(root);
}

// WebAssembly resolvers.

class FakeInstance final : public resolver::wasm::Instance {
 public:
  // Stands in for a wasm engine: it knows the one entry point a/b under id 0, accepts all data
  // calls and answers each evaluation with the fixed text it was given.
  explicit FakeInstance(std::string answer) : answer_(std::move(answer)) {}
  ostrel::Status Init(std::string, const util::Native&) override { return ostrel::OkStatus(); }
  ostrel::Result<std::map<std::string, int32_t>> Entrypoints(const ostrel::Context&) override {
    return std::map<std::string, int32_t>{{"a/b", 0}};
  }
  ostrel::Result<std::string> Eval(const ostrel::Context&, int32_t, const std::string*,
                                   const std::shared_ptr<metrics::Metrics>&) override {
    return answer_;
  }
  ostrel::Status SetData(const ostrel::Context&, const util::Native&) override { return ostrel::OkStatus(); }
  ostrel::Status SetDataPath(const ostrel::Context&, const std::vector<std::string>&, const util::Native&) override {
    return ostrel::OkStatus();
  }
  ostrel::Status RemoveDataPath(const ostrel::Context&, const std::vector<std::string>&) override {
    return ostrel::OkStatus();
  }
  void Close() override {}

 private:
  std::string answer_;
};

TEST(WasmResolvers, NoEngineInThisBuild) {
  Engine e;
  // Returns the number of resolvers loaded, or the load error. The callback itself returns OK
  // either way, so the error travels out through n and the transaction helper is not seen as
  // failing.
  auto load = [&]() {
    ostrel::Result<size_t> n = size_t{0};
    EXPECT_TRUE(storage::Txn(kCtx, *e.store, {}, [&](storage::Transaction& t) -> ostrel::Status {
      auto r = LoadWasmResolversFromStore(kCtx, *e.store, t, nullptr);
      n = r ? ostrel::Result<size_t>(r->size()) : ostrel::Result<size_t>(ostrel::Unexpected(r.error()));
      return ostrel::OkStatus();
    }));
    return n;
  };
  EXPECT_EQ(*load(), 0u);
  // The length is given explicitly because the text starts with a zero byte, at which the plain
  // string constructor would stop.
  Bundle plain = MustRead({{"/.manifest", R"({"roots":["a"]})"}, {"/a/policy.wasm", std::string("\0asm", 4)}});
  ASSERT_TRUE(e.Activate({{"w", &plain}}));
  EXPECT_EQ(*load(), 0u);  // a module that no manifest entry names is dropped
  Bundle with = MustRead({{"/.manifest", R"({"roots":["a"],"wasm":[{"entrypoint":"a/b","module":"/a/policy.wasm"}]})"},
                          {"/a/policy.wasm", std::string("\0asm", 4)}});
  // Activation only stores the module and its manifest entry, so it works without an engine. The
  // missing engine shows when the resolvers are loaded.
  ASSERT_TRUE(e.Activate({{"w", &with}}));
  auto failed = load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to initialize wasm module for entrypoints '[data.a.b]': engine not found");

  // An answer is a set in text form. One object with a result member gives that value, so
  // {{"result": 7}} yields 7, and the empty set means undefined. Two elements, or an object
  // without result, are an illegal type, and "{" does not parse at all.
  for (const auto& [answer, want] :
       std::vector<std::pair<std::string, std::string>>{{R"({{"result": 7}})", "7"},
                                                        {"set()", "<undefined>"},
                                                        {R"({1, 2})", "illegal result type"},
                                                        {R"({{"other": 1}})", "illegal result type"},
                                                        {"{", "failed to parse wasm result"}}) {
    // The factory keeps its own copy of the answer, so it does not refer to a loop variable that
    // ends before the factory is replaced.
    resolver::wasm::SetEngineFactory([a = answer]() -> ostrel::Result<std::unique_ptr<resolver::wasm::Instance>> {
      return std::unique_ptr<resolver::wasm::Instance>(std::make_unique<FakeInstance>(a));
    });
    auto r =
        resolver::wasm::NewWithContext(kCtx, {ast::NewTerm(*ast::PtrRef(ast::VarTerm("data"), "a/b"))}, "", J("{}"));
    ASSERT_TRUE(r);
    auto res = (*r)->Eval(kCtx, {ast::NewTerm(*ast::PtrRef(ast::VarTerm("data"), "a/b")), nullptr, nullptr});
    std::string got = res ? (res->Value ? res->Value->String() : "<undefined>") : res.error().message();
    EXPECT_THAT(got, HasSubstr(want)) << answer;
    auto unknown = (*r)->Eval(kCtx, {ast::NewTerm(*ast::PtrRef(ast::VarTerm("data"), "x")), nullptr, nullptr});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown entrypoint data.x");
  }
  // The factory is global state; clearing it keeps the fake engine from leaking into tests that
  // run later in the same process.
  resolver::wasm::SetEngineFactory(nullptr);
}

}  // namespace
}  // namespace pexo::bundle
