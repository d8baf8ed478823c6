/*
 * Checks how bundles are read, validated and encoded. Most reader tests build a gzip tar in memory
 * with MakeTarGz or a tree under TempDir, pass it through NewReader or NewCustomReader, and
 * compare the resulting Bundle or error message. Other tests call the manifest, data insertion and
 * protobuf functions directly, or drive a loader without a reader to see which paths it delivers.
 * Many expected messages are compared in full, so rewording an error in the bundle code means
 * changing the case here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pexo/ast/parser.h"
#include "pexo/bundle/bundle.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/proto.h"
#include "pexo/bundle/reader.h"
#include "pexo/bundle/testutil.h"
#include "pexo/util/json.h"

namespace pexo::bundle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::MakeTarGz;
using testutil::TarEntry;

// A parse failure is recorded without stopping the test, so the caller goes on with whatever v
// holds. The printed text shows which literal was wrong.
util::Native J(std::string_view text) {
  util::Native v;
  EXPECT_TRUE(util::UnmarshalJSON(text, &v)) << text;
  return v;
}

std::string JS(const util::Native& v) { return util::MustMarshalJSON(v); }

class TempDir {
 public:
  // mkdtemp writes the chosen name over the trailing X characters, so the template has to be a
  // writable array and not a pointer to a literal.
  TempDir() {
    char tmpl[] = "/tmp/bundle_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Permissions are put back before removal because a test may have set a directory to mode 0. The
  // loop body runs on a directory before the iterator's next step descends into it, so a locked
  // directory is opened up in time for its contents to be visited too.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates missing parent directories and replaces an existing file of the same name. The size
  // limit test depends on that replacement when it writes dir/data.json twice.
  std::string Write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

// The stream keeps its own copy of the bytes, so a temporary archive string can be passed in.
// Verification is skipped unless the caller asks for it, which lets the tests use unsigned
// archives.
ostrel::Result<Bundle> ReadTar(const std::string& tgz, bool skipVerify = true) {
  auto r = NewReader(NewOwningMemoryStream(tgz));
  r->WithSkipBundleVerification(skipVerify);
  return r->Read();
}

// Roots and manifests.

TEST(Roots, ContainAndOverlap) {
  // Containment goes by whole path segments: root a holds a/b/c but not ab. A root does not hold
  // its own parent, so a/b refuses a, while the empty root holds even the empty path. With several
  // roots, one match is enough.
  struct Case {
    std::vector<std::string> roots;
    std::string path;
    bool contains;
  } cases[] = {
      {{""}, "", true},      {{"a"}, "a", true}, {{"a"}, "a/b/c", true},    {{"a"}, "ab", false},
      {{"a/b"}, "a", false}, {{"a"}, "", false}, {{"x", "a"}, "a/z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(RootPathsContain(c.roots, c.path), c.contains) << c.path;
  // Overlap means that one root equals the other or is an ancestor of it. The names a and ab share
  // letters but no segment, so they do not overlap.
  EXPECT_TRUE(RootPathsOverlap("a", "a/b"));
  EXPECT_TRUE(RootPathsOverlap("", "x"));
  EXPECT_TRUE(RootPathsOverlap("a", "a"));
  EXPECT_FALSE(RootPathsOverlap("a", "ab"));
}

// Roots are compared with their outer slashes removed, which makes "/a/" and "a" the same root. An
// empty object outside the roots is accepted, as {"a":{"x":{}}} under root a/b shows, while the
// value 1 at /x is refused. An explicitly empty root list permits nothing, so even empty data
// fails, at path '/'.
TEST(ManifestTest, ValidationOrderAndMessages) {
  struct Case {
    std::string manifest;
    std::string data;
    std::string err;  // empty: passes
  } cases[] = {
      {R"({"roots":["a","a/b"]})", "{}", "manifest has overlapped roots: 'a' and 'a/b'"},
      {R"({"roots":["/a/","a"]})", "{}", "manifest has overlapped roots: 'a' and 'a'"},
      {R"({"roots":["a","ab"]})", "{}", ""},
      {R"({"roots":["a/b"]})", R"({"a":{"b":{"c":1}}})", ""},
      {R"({"roots":["a/b"]})", R"({"x":1})",
       "manifest roots [a/b] do not permit data at path '/x' (hint: check bundle directory structure)"},
      {R"({"roots":["a/b"]})", R"({"a":{"x":{}}})", ""},
      {R"({"roots":[]})", "{}",
       "manifest roots [] do not permit data at path '/' (hint: check bundle directory structure)"},
      {R"({"lirra_version":7})", "{}", "manifest has unknown lirra-version 7"},
      {R"({"file_lirra_versions":{"x":9}})", "{}", "manifest has unknown lirra-version 9 for file 'x'"},
  };
  for (const auto& c : cases) {
    Bundle b;
    b.Data = J(c.data);
    auto m = Manifest::FromNative(J(c.manifest));
    ASSERT_TRUE(m) << c.manifest;
    // The check needs both sides: b.Data must be filled in before the call, because the roots are
    // tested against the data as well as against one another.
    auto st = validateAndInjectDefaults(*m, b);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.manifest << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.manifest;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// A module's package path has to lie inside a root. Package a.b is inside root a, but root a/b/c
// is deeper than the package and so does not cover it.
TEST(ManifestTest, ModulePackagesAndWasmResolvers) {
  Bundle b;
  b.Data = util::Native::EmptyMap();
  auto mod = ast::ParseModule("/p.lirra", "package a.b\n\nx := 1\n");
  ASSERT_TRUE(mod);
  b.Modules.push_back(ModuleFile{"/p.lirra", "/p.lirra", "/p.lirra", "", *mod});
  Manifest ok;
  ok.Roots = std::vector<std::string>{"a"};
  EXPECT_TRUE(validateAndInjectDefaults(ok, b));
  Manifest deep;
  deep.Roots = std::vector<std::string>{"a/b/c"};
  auto st = validateAndInjectDefaults(deep, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "manifest roots [a/b/c] do not permit 'package a.b' in module '/p.lirra'");

  Bundle w;
  w.Data = util::Native::EmptyMap();
  w.WasmModules.push_back(WasmModuleFile{"/m/policy.wasm", "/m/policy.wasm", {}, "x"});
  Manifest missing;
  // The resolver names a module path that is not among w.WasmModules. The file that is present
  // does not make up for it.
  missing.WasmResolvers = {{"x", "/nope.wasm", {}}};
  st = validateAndInjectDefaults(missing, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "manifest references wasm module '/nope.wasm' but the module file does not exist");
  Manifest dup;
  // Both resolvers name the same existing module, so the missing file check passes and the
  // repeated entrypoint alone causes the error.
  dup.WasmResolvers = {{"e", "/m/policy.wasm", {}}, {"e", "/m/policy.wasm", {}}};
  st = validateAndInjectDefaults(dup, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "entrypoint 'e' cannot be used by more than one wasm module");
}

// Both patterns match x/y.lirra, and the result comes from the one that sorts first, whatever
// order they are written in here. The character '*' has a lower code than 'x', so version 0 wins
// over version 2.
TEST(ManifestTest, PerFileVersionsUseSortedGlobs) {
  Manifest m;
  m.FileLirraVersions = {{"x/*", 2}, {"*.lirra", 0}};
  auto v = m.LirraVersionForFile("x/y.lirra");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ast::LirraVersion::kV0);  // "*" sorts before "x" and crosses "/"
  m.FileLirraVersions = {{"{a,b}/*.lirra", 2}};
  EXPECT_EQ(*m.LirraVersionForFile("b/q.lirra"), ast::LirraVersion::kV2);
  // A file that matches no pattern gives kUndefined as a successful result, which callers can tell
  // apart from the errors below.
  EXPECT_EQ(*m.LirraVersionForFile("c/q.lirra"), ast::LirraVersion::kUndefined);
  Manifest unclosed;
  // A pattern with an unclosed bracket is an error and does not count as a pattern that matches
  // nothing.
  unclosed.FileLirraVersions = {{"[a", 1}};
  EXPECT_FALSE(unclosed.LirraVersionForFile("a"));
  Manifest five;
  // The pattern is well formed and matches, so it is the number 5 that is refused, with the file
  // name in the message.
  five.FileLirraVersions = {{"*", 5}};
  auto bad = five.LirraVersionForFile("f.lirra");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown bundle lirra-version 5 for file 'f.lirra'");
}

// Unset, default and explicitly empty roots are different states. Init leaves the manifest Empty,
// while an explicit empty list does not, since it changes what the bundle may hold.
TEST(ManifestTest, EqualityCopyAndText) {
  Manifest a, b;
  EXPECT_TRUE(a.Empty());
  a.Init();
  EXPECT_TRUE(a.Empty());  // only the default root list
  b.Roots = std::vector<std::string>{};
  EXPECT_FALSE(b.Empty());
  a.Roots = std::vector<std::string>{"x", "y"};
  // Roots compare as a set: order and the repeated "x" make no difference.
  b.Roots = std::vector<std::string>{"y", "x", "x"};
  EXPECT_TRUE(a.Equal(b));
  Manifest e;
  // Metadata that is set to an empty map still counts as content, unlike metadata that was never
  // set.
  e.Metadata = util::Native::EmptyMap();
  EXPECT_FALSE(e.Empty());
  Manifest n;
  // Unset roots already stand for the whole tree, so adding "x" yields the root "" and does not
  // narrow the bundle to x.
  n.AddRoot("x");
  EXPECT_EQ(*n.Roots, std::vector<std::string>{""});
  Manifest t;
  t.Revision = "r\"1";
  t.Roots = std::vector<std::string>{"a", "b/c"};
  // The revision is quoted and escaped in the text form. The version is left out while unset and
  // appears once it has a value, as the next check shows.
  EXPECT_EQ(t.String(), "<revision: \"r\\\"1\", roots: [a b/c], wasm: [], metadata: map[]>");
  t.LirraVersion = 1;
  EXPECT_THAT(t.String(), HasSubstr("lirra_version: 1, roots: [a b/c]"));
  auto json = t.MarshalJSON();
  ASSERT_TRUE(json);
  // Unset wasm and metadata fields are omitted from the JSON, although the text form above prints
  // them as empty.
  EXPECT_EQ(*json, R"({"revision":"r\"1","roots":["a","b/c"],"lirra_version":1})");
}

// The type follows from the patch operations: without any, a bundle is a snapshot, and a single
// one makes it a delta.
TEST(BundleModel, InsertDataAndTypes) {
  Bundle b;
  EXPECT_EQ(b.Type(), kSnapshotBundleType);
  b.Patch.Data.push_back(PatchOperation{"upsert", "/a", util::Native()});
  EXPECT_EQ(b.Type(), kDeltaBundleType);
  Bundle d;
  // An empty path addresses the root of the data, which has to stay an object so that other files
  // can be merged into it. The number 5 is therefore refused.
  auto st = d.insertData({}, J("5"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "root value must be object");
  ASSERT_TRUE(d.insertData({"a", "b"}, J("1")));
  // Inserting the same value at the same path again is still a conflict. A different key under the
  // same parent, inserted next, is merged with what is there.
  st = d.insertData({"a", "b"}, J("1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to insert data file from path a/b");
  ASSERT_TRUE(d.insertData({"a", "c"}, J("2")));
  EXPECT_EQ(JS(d.Data), R"({"a":{"b":1,"c":2}})");
  EXPECT_EQ(modulePathWithPrefix("authz", "/x/y.lirra"), "authz/x/y.lirra");
  // The scheme in front of the host is dropped and the run of trailing slashes shrinks to one
  // separator. In the case above, the leading slash of the module path does not produce a double
  // slash either.
  EXPECT_EQ(modulePathWithPrefix("https://host.example/b//", "x.lirra"), "host.example/b/x.lirra");
}

// Unset roots, an empty list and a filled list mean different things to validation, so the
// encoding has to keep them apart.
TEST(ProtoManifest, RootsPresenceAndMetadataRoundTrip) {
  struct Case {
    std::optional<std::vector<std::string>> roots;
  } cases[] = {{std::nullopt}, {std::vector<std::string>{}}, {std::vector<std::string>{"a", "b"}}};
  for (const auto& c : cases) {
    Manifest m;
    m.Revision = "r";
    m.Roots = c.roots;
    // Zero is set on purpose: it has to come back as a present value of 0 and not as an unset
    // version.
    m.LirraVersion = 0;
    m.FileLirraVersions = {{"b", 1}, {"a", 2}};
    m.Metadata = J(R"({"n":1,"s":"x","l":[true,null]})");
    auto enc = EncodeManifestProto(m);
    ASSERT_TRUE(enc);
    auto back = DecodeManifestProto(*enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Roots, c.roots);
    EXPECT_EQ(back->LirraVersion, std::optional<int64_t>(0));
    EXPECT_EQ(back->FileLirraVersions, m.FileLirraVersions);
    // Metadata numbers come back as floating point, so the integer 1 does not keep its original
    // kind across the round trip.
    EXPECT_EQ(back->Metadata.map()->Find("n")->kind(), util::Native::Kind::kFloat64);
    // Deterministic: encoding twice gives the same bytes.
    EXPECT_EQ(*enc, *EncodeManifestProto(m));
  }
  // The top bit of a varint byte announces another byte. Here it is set in all three, so the input
  // ends inside the first field tag.
  EXPECT_FALSE(DecodeManifestProto("\xff\xff\xff"));
}

// Reading bundles.

TEST(Reader, TarballBundleReadsDataPoliciesAndManifest) {
  std::string tgz = MakeTarGz({
      {"/.manifest", R"({"revision":"7","roots":["a","authz"]})"},
      {"/a/data.json", R"({"x":1.50})"},
      {"/a/b/data.yaml", "y: [1, 2]\n"},
      {"/authz/p.lirra", "package authz\n\nallow if input.user == \"bob\"\n"},
      {"/README.md", "not part of the bundle"},
  });
  // The data lands under the directory of its file, so a/b/data.yaml fills a.b beside the x from
  // a/data.json. README.md is passed over without an error.
  auto b = ReadTar(tgz);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Manifest.Revision, "7");
  // The number keeps its written form: 1.50 is not shortened to 1.5.
  EXPECT_EQ(JS(b->Data), R"({"a":{"b":{"y":[1,2]},"x":1.50}})");
  ASSERT_EQ(b->Modules.size(), 1u);
  EXPECT_EQ(b->Modules[0].Path, "/authz/p.lirra");
  ASSERT_TRUE(b->Modules[0].Parsed);
  EXPECT_EQ(b->Type(), kSnapshotBundleType);
}

TEST(Reader, DirectoryBundleWithBaseDirAndDotRoot) {
  TempDir d;
  d.Write("bundle/.manifest", R"({"roots":["x"]})");
  d.Write("bundle/x/data.json", R"({"k":true})");
  d.Write("bundle/x/p.lirra", "package x\n\ny := 2\n");
  d.Write("bundle/.config/app/data.json", R"({"c":1})");
  std::string root = d.path() + "/bundle";
  auto r = NewCustomReader(NewDirectoryLoader(root));
  r->WithBaseDir(root);
  auto b = r->Read();
  ASSERT_FALSE(b);  // data under .config lands at config/app, outside the roots
  EXPECT_THAT(b.error().message(), HasSubstr("do not permit data at path '/config'"));

  fs::remove_all(root + "/.config");
  // A new loader is needed here because a directory loader lists its tree once, and the earlier
  // one has already done so with .config present.
  r = NewCustomReader(NewDirectoryLoader(root));
  r->WithBaseDir(root);
  b = r->Read();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(JS(b->Data), R"({"x":{"k":true}})");
  ASSERT_EQ(b->Modules.size(), 1u);
  // Path includes the directory the bundle was loaded from, while RelativePath starts at the
  // bundle root.
  EXPECT_EQ(b->Modules[0].Path, root + "/x/p.lirra");
  EXPECT_EQ(b->Modules[0].RelativePath, "/x/p.lirra");

  // Rooted at ".", dot-files keep their dots (the manifest and signature files are found).
  d.Write("bundle/.signatures.json", "{}");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The working directory belongs to the whole process. It has to stay changed until the loop
  // ends, since the tree is walked on the first NextFile call, and is then restored so that later
  // tests are not affected. The walk lists "./.manifest", from which the root "./" is cut to give
  // "/.manifest".
  ASSERT_EQ(chdir(root.c_str()), 0);
  auto dl = NewDirectoryLoader(".");
  std::vector<std::string> paths;
  while (auto f = dl->NextFile()) paths.push_back(f->Path());
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/.manifest", "/.signatures.json", "/x/data.json", "/x/p.lirra"));
}

// Skipping a/b drops a/b/data.json and a/b/c/data.json but must keep a/bc/data.json, whose name
// merely begins with the same letters.
TEST(Reader, TarFilterSkipsWholeDirectorySegments) {
  std::string tgz = MakeTarGz({{"a/b", "", TarEntry::kDir},
                               {"a/b/data.json", "{}"},
                               {"a/b/c/data.json", "{}"},
                               {"a/bc/data.json", "{}"},
                               {"z.lirra", "package z\n"}});
  auto loader = NewTarballLoader(NewOwningMemoryStream(tgz));
  std::vector<std::tuple<std::string, bool, int>> seen;
  // Returning true skips an entry. Recording the calls also checks the depth argument: "a/b/" has
  // two segments and gives 2, and the top-level z.lirra gives 1.
  loader->WithFilter([&](const std::string& p, const FileInfo& fi, int depth) {
    seen.emplace_back(p, fi.IsDir, depth);
    return fi.IsDir && (p == "a/b" || p == "a/b/");  // tar writers store directories with a trailing "/"
  });
  std::vector<std::string> paths;
  while (auto f = loader->NextFile()) paths.push_back(f->Path());
  EXPECT_THAT(paths, ::testing::ElementsAre("a/bc/data.json", "z.lirra"));
  EXPECT_THAT(seen, ::testing::Contains(std::make_tuple(std::string("a/b/"), true, 2)));
  EXPECT_THAT(seen, ::testing::Contains(std::make_tuple(std::string("z.lirra"), false, 1)));
}

TEST(Reader, UnreadableEntryFailsInsteadOfReadingPart) {
  // A followed link whose target is gone cannot be read: the walk fails, whoever runs it.
  TempDir l;
  l.Write("b/a/data.json", R"({"k":1})");
  ASSERT_EQ(symlink("/nonexistent/target", (l.path() + "/b/a/gone.lirra").c_str()), 0);
  auto dl = NewDirectoryLoader(l.path() + "/b");
  // With following on, the loader has to look up the link's target, and that lookup fails. The
  // readable data.json beside it must not be returned as a partial bundle.
  dl->WithFollowSymlinks(true);
  auto viaLink = NewCustomReader(std::move(dl))->Read();
  ASSERT_FALSE(viaLink);
  EXPECT_THAT(viaLink.error().message(), HasSubstr("bundle read failed: failed to list files:"));
  // Without following, the link is passed over.
  EXPECT_TRUE(NewCustomReader(NewDirectoryLoader(l.path() + "/b"))->Read());
}

TEST(Reader, UnreadableDirectoryFailsInsteadOfReadingPart) {
  // Mode 0 does not stop root from opening the directory, so as root the expected failure would
  // not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir d;
  d.Write("b/a/data.json", R"({"k":1})");
  d.Write("b/z/p.lirra", "package z\n");
  // The directory a sorts before z and is read without trouble, so the test shows that one locked
  // directory fails the load even after good files were found.
  ASSERT_EQ(chmod((d.path() + "/b/z").c_str(), 0), 0);
  auto b = NewCustomReader(NewDirectoryLoader(d.path() + "/b"))->Read();
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("bundle read failed: failed to list files:"));
  // A missing root is an empty bundle, not an error.
  auto empty = NewCustomReader(NewDirectoryLoader(d.path() + "/missing"))->Read();
  ASSERT_TRUE(empty);
  // The data of an empty bundle is an empty object and not null.
  EXPECT_EQ(JS(empty->Data), "{}");
}

// The limit is inclusive: with a limit of 10, the 10 byte file loads and the 11 byte file fails.
// The two sources word the error differently, which is why the expected texts differ.
TEST(Reader, SizeLimitsAcrossSources) {
  const std::string ten = R"({"a":"12"})";  // 10 bytes
  ASSERT_EQ(ten.size(), 10u);
  const std::string eleven = R"({"a":"123"})";
  TempDir d;
  for (const auto& [content, ok] : {std::pair{ten, true}, std::pair{eleven, false}}) {
    std::string tgz = MakeTarGz({{"data.json", content}});
    auto r = NewReader(NewOwningMemoryStream(tgz));
    r->WithSizeLimitBytes(10);
    auto b = r->Read();
    EXPECT_EQ(static_cast<bool>(b), ok) << content;
    if (!ok) {
      EXPECT_THAT(b.error().message(), HasSubstr("exceeded max size (10 bytes)"));
    }

    // The second pass overwrites the file from the first, so the directory holds one data file at
    // a time.
    d.Write("dir/data.json", content);
    auto rd = NewCustomReader(NewDirectoryLoader(d.path() + "/dir"));
    rd->WithSizeLimitBytes(10);
    auto bd = rd->Read();
    EXPECT_EQ(static_cast<bool>(bd), ok) << content;
    if (!ok) {
      EXPECT_THAT(bd.error().message(), HasSubstr("exceeds configured size_limit_bytes (10 bytes)"));
    }
  }
}

// The sizes of all a bundle's files together are bounded too, in every source: a bundle of many
// files each within the per-file limit is refused once their sum passes the total, and the policy
// text is delivered whole.
TEST(Reader, TotalSizeLimitAcrossSources) {
  const std::string policy = "package p\n\n# " + std::string(577, 'x') + "\nallow := true\n";  // 605 bytes
  const std::string data = R"({"k":")" + std::string(392, 'v') + R"("})";                      // 400 bytes
  TempDir d;
  d.Write("dir/p/policy.lirra", policy);
  d.Write("dir/data.json", data);
  const std::string tgz = MakeTarGz({{"p/policy.lirra", policy}, {"data.json", data}});
  // The two files add up to 605 + 400 = 1005 bytes, so a total limit of 1005 just admits them and
  // 1004 does not, although either file alone is far below it.
  for (int64_t limit : {int64_t{1005}, int64_t{1004}}) {
    SCOPED_TRACE(limit);
    auto tar = NewReader(NewOwningMemoryStream(tgz));
    tar->WithTotalSizeLimitBytes(limit);
    auto dir = NewCustomReader(NewDirectoryLoader(d.path() + "/dir"));
    dir->WithTotalSizeLimitBytes(limit);
    // Tar entries come in archive order, policy first, while the directory walk sorts names and
    // meets data.json first. The file that crosses the limit therefore differs, and the check
    // leaves its name out.
    for (auto* r : {tar.get(), dir.get()}) {
      auto b = r->Read();
      if (limit == 1005) {
        ASSERT_TRUE(b) << b.error().message();
        ASSERT_EQ(b->Modules.size(), 1u);
        // Comparing the full text shows that a file admitted right at the limit is not cut short.
        EXPECT_EQ(b->Modules[0].Raw, policy);
      } else {
        ASSERT_FALSE(b);
        EXPECT_THAT(b.error().message(), HasSubstr("exceeds the total size limit of 1004 bytes"));
      }
    }
  }
}

// The memory a bundle's data files take once parsed is bounded, all files together: a dense array of
// small numbers (several times its text in memory), a file the compact reader does not take (here
// malformed at its end), and a second file that takes the sum past the bound are refused, naming the
// file; the same bundle loads under a larger bound.
TEST(Reader, DataSizeLimitBoundsParsedData) {
  // The text is 1 + 20000 * 2 + 2 = 40003 bytes. It is refused at 100000 and accepted at 200000,
  // so its parsed form takes more than twice its text.
  std::string zeros = "[";
  for (int i = 0; i < 20000; ++i) zeros += "0,";
  zeros += "0]";
  // Drops the closing bracket and adds an element with a leading zero, which JSON forbids. The
  // error sits at the very end, so the bound is reached before the syntax error.
  const std::string malformed = zeros.substr(0, zeros.size() - 1) + ",01]";
  // One copy is 30008 bytes of text. Two fit under 70000 but not under 50000, and since the first
  // fits alone, the error has to name the second file.
  const std::string half = R"({"k":")" + std::string(30000, 'v') + R"("})";
  const struct {
    std::vector<TarEntry> files;
    int64_t limit;
    std::string failed;  // the file named, empty: loaded
  } cases[] = {
      {{{"z/data.json", zeros}}, 200000, ""},
      {{{"z/data.json", zeros}}, 100000, "z/data.json"},
      {{{"z/data.json", malformed}}, 100000, "z/data.json"},
      {{{"a/data.json", half}, {"b/data.json", half}}, 70000, ""},
      {{{"a/data.json", half}, {"b/data.json", half}}, 50000, "b/data.json"},
      {{{"a/data.yaml", "k: " + std::string(30000, 'v') + "\n"}}, 1000, "a/data.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = NewReader(NewOwningMemoryStream(MakeTarGz(c.files)));
    r->WithDataSizeLimitBytes(c.limit);
    auto b = r->Read();
    if (c.failed.empty()) {
      ASSERT_TRUE(b) << b.error().message();
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "bundle load failed on " + c.failed +
                                       ": the bundle's data would take more than data_size_limit_bytes (" +
                                       std::to_string(c.limit) + " bytes) in memory once parsed");
  }
  // A small malformed file still fails with the reader's own error.
  auto r = NewReader(NewOwningMemoryStream(MakeTarGz({{"z/data.json", "[0,01]"}})));
  auto b = r->Read();
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("invalid character '1' after array element"));
}

TEST(Reader, HostileArchives) {
  using testutil::Gzip;
  using testutil::UstarHeader;
  // A 1 KiB file declared as 2 GiB, then the archive ends: refused from its declared size.
  std::string hugeDeclared = Gzip(UstarHeader("data.json", uint64_t{2} << 30) + std::string(1024, ' '));
  // A file that really holds more than the limit (a compression bomb in miniature).
  std::string bomb = MakeTarGz({{"data.json", "[" + std::string(4 << 20, ' ') + "]"}});
  // Cutting the compressed bytes in half makes the archive end early. Where the break shows
  // depends on the compression, so its case leaves err empty and accepts any failure.
  std::string truncated = MakeTarGz({{"a/data.json", R"({"x":1})"}, {"b/p.lirra", "package b\n"}});
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::string name;
    std::string tgz;
    int64_t limit;
    std::string err;
  } cases[] = {
      {"traversal", MakeTarGz({{"../../etc/data.json", "{}"}}), 0, "path escapes the bundle root"},
      {"inner traversal", MakeTarGz({{"a/../../data.json", "{}"}}), 0, "path escapes the bundle root"},
      {"declared size", hugeDeclared, 0, "exceeded max size (1073741824 bytes)"},
      {"bomb", bomb, 1 << 20, "exceeded max size (1048576 bytes)"},
      {"truncated", truncated, 0, ""},
      {"not gzip", "plain text", 0, "archive read failed: gzip: invalid header"},
      {"empty", "", 0, "archive read failed"},
      {"bad tar in gzip", Gzip(std::string(1024, 'x')), 0, "archive read failed"},
      {"bad json", MakeTarGz({{"data.json", "{\"a\":"}}), 0, "bundle load failed on data.json"},
      {"bad yaml", MakeTarGz({{"data.yaml", "a: [1"}}), 0, "bundle load failed on data.yaml"},
      {"bad manifest", MakeTarGz({{".manifest", "[1]"}}), 0, "bundle load failed on manifest decode"},
      {"bad policy", MakeTarGz({{"x/p.lirra", "package x\n\nallow if {"}}), 0, "x/p.lirra"},
      {"two manifests", MakeTarGz({{"/.manifest", "{}"}, {"/x.manifest", "{}"}}), 0,
       "bundle contains multiple manifest files: \"/.manifest\" and \"/x.manifest\""},
  };
  for (const auto& c : cases) {
    auto r = NewReader(NewOwningMemoryStream(c.tgz));
    // A case with limit 0 keeps the reader's default, which the "declared size" case shows to be
    // 1073741824 bytes, half of the size that its header claims.
    if (c.limit > 0) r->WithSizeLimitBytes(c.limit);
    auto b = r->Read();
    ASSERT_FALSE(b) << c.name;
    if (!c.err.empty()) {
      EXPECT_THAT(b.error().message(), HasSubstr(c.err)) << c.name;
    }
  }
}

// The links and the fifo carry the name data.json, which would otherwise be loaded as data. Using
// the loader directly shows that they are dropped there and are not left for the reader to sort
// out.
TEST(Reader, LinksAndSpecialEntriesAreNeverDelivered) {
  std::string tgz = MakeTarGz({
      {"a/data.json", R"({"x":1})"},
      {"b/data.json", "", TarEntry::kSymlink, "../a/data.json"},
      {"c/data.json", "", TarEntry::kHardlink, "a/data.json"},
      {"d/data.json", "", TarEntry::kFifo},
  });
  auto loader = NewTarballLoader(NewOwningMemoryStream(tgz));
  std::vector<std::string> paths;
  while (auto f = loader->NextFile()) paths.push_back(f->Path());
  EXPECT_THAT(paths, ::testing::ElementsAre("a/data.json"));
}

TEST(Reader, DataPlacementAndConflicts) {
  // A JSON and a YAML file in one directory merge as long as their keys differ.
  auto b = ReadTar(MakeTarGz({{"/a/data.json", R"({"k":1})"}, {"/a/data.yml", R"(j: 2)"}}));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(JS(b->Data), R"({"a":{"j":2,"k":1}})");
  // Both files set k in the same directory. The YAML file comes second in the archive, so it is
  // the one named in the error.
  auto c = ReadTar(MakeTarGz({{"/a/data.json", R"({"k":1})"}, {"/a/data.yml", R"(k: 2)"}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "bundle load failed on /a/data.yml: failed to insert data file from path a");
  // A byte order mark makes a JSON file invalid, while the YAML reader accepts one.
  auto bom = ReadTar(MakeTarGz({{"/data.json", "\xEF\xBB\xBF{}"}}));
  EXPECT_FALSE(bom);
  auto bomYaml = ReadTar(MakeTarGz({{"/data.yaml", "\xEF\xBB\xBF{\"a\": 1}"}}));
  EXPECT_TRUE(bomYaml);
  // An array is valid JSON but cannot be the root of the data. The same array in a subdirectory
  // would have a key to sit under.
  auto root = ReadTar(MakeTarGz({{"/data.json", "[1]"}}));
  ASSERT_FALSE(root);
  EXPECT_THAT(root.error().message(), HasSubstr("root value must be object"));
}

TEST(Reader, DeltaBundleRules) {
  const std::string patch = R"({"data":[{"op":"upsert","path":"/a/b","value":1}]})";
  auto ok = ReadTar(MakeTarGz({{"/patch.json", patch}, {"/.manifest", R"({"roots":["a"]})"}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Type(), kDeltaBundleType);
  // A delta bundle has no data at all, which is null here and differs from the empty object of an
  // empty snapshot.
  EXPECT_TRUE(ok->Data.is_null());
  ASSERT_EQ(ok->Patch.Data.size(), 1u);
  EXPECT_EQ(ok->Patch.Data[0].Path, "/a/b");
  struct Case {
    std::vector<TarEntry> extra;
    bool persist;
    std::string err;
  } cases[] = {
      {{{"/a/data.json", "{}"}}, false, "delta bundle expected to contain only patch file but data files found"},
      {{{"/a/p.lirra", "package a\n"}},
       false,
       "delta bundle expected to contain only patch file but policy files found"},
      {{{"/a/policy.wasm", "\0asm"}}, false, "delta bundle expected to contain only patch file but wasm files found"},
      {{}, true, "'persist' property is true in config. persisting delta bundle to disk is not supported"},
  };
  for (auto& c : cases) {
    auto entries = c.extra;
    entries.push_back({"/patch.json", patch});
    // entries[0] exists because the patch was just appended, and it is the patch itself in the
    // persist case, which has no extra file. The empty object in the data case is replaced with a
    // real key so that the bundle holds data next to the patch.
    entries[0].content = entries[0].name == "/a/data.json" ? R"({"z":1})" : entries[0].content;
    auto r = NewReader(NewOwningMemoryStream(MakeTarGz(entries)));
    r->WithSkipBundleVerification(true).WithBundlePersistence(c.persist);
    auto b = r->Read();
    ASSERT_FALSE(b) << c.err;
    EXPECT_EQ(b.error().message(), c.err);
  }
  // A patch file without operations does not make a delta: the type depends on the operations and
  // not on the file being present.
  auto empty = ReadTar(MakeTarGz({{"/patch.json", R"({"data":[]})"}}));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Type(), kSnapshotBundleType);
}

TEST(Reader, LazyModeKeepsRawFilesAndIteratorOrdersThem) {
  auto r = NewReader(NewOwningMemoryStream(
      MakeTarGz({{"/a/data.json", R"({"x":1})"}, {"/data.json", R"({"y":2})"}, {"/a/b/p.lirra", "package a.b\n"}})));
  r->WithLazyLoadingMode(true).WithBundleName("nm");
  auto b = r->Read();
  ASSERT_TRUE(b) << b.error().message();
  // In lazy mode the files are kept as raw bytes, so the data remains an empty object and the
  // three files appear in Raw, with the bundle name put in front of their paths.
  EXPECT_EQ(JS(b->Data), "{}");
  ASSERT_EQ(b->Raw.size(), 3u);
  EXPECT_EQ(b->Raw[2].Path, "nm/a/b/p.lirra");
  EXPECT_EQ(b->Raw[2].module, 0);
  std::vector<Raw> raw = {{"/a/data.json", "1"}, {"/data.json", "2"}, {"/a/b/p.lirra", "3"}};
  // The iterator hands out short paths first: /data.json maps to the root with 0 segments,
  // /a/data.json to /a with 1, and the policy to a path of 3, since a policy keeps its file name.
  auto it = NewIterator(raw);
  std::vector<std::string> order;
  while (auto u = it->Next()) order.push_back(u->path.String() + (u->IsPolicy ? "!" : ""));
  EXPECT_THAT(order, ::testing::ElementsAre("/", "/a", "/a/b/p.lirra!"));
}

TEST(Reader, ManifestInDataAndWasmEntrypoints) {
  // The wasm content is built with an explicit length because its first byte is zero, which would
  // end a plain C string.
  auto r = NewReader(NewOwningMemoryStream(MakeTarGz({
      {"/.manifest", R"({"revision":"r","wasm":[{"entrypoint":"a/b","module":"/m/policy.wasm"}]})"},
      {"/m/policy.wasm", std::string("\0asm", 4)},
  })));
  r->IncludeManifestInData(true);
  auto b = r->Read();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->WasmModules.size(), 1u);
  ASSERT_EQ(b->WasmModules[0].Entrypoints.size(), 1u);
  EXPECT_EQ(b->WasmModules[0].Entrypoints[0]->String(), "data.a.b");
  // The manifest is stored under system.bundle.manifest with its defaults filled in, which is why
  // roots appears as [""] although the file does not set it. The entrypoint a/b became the
  // reference data.a.b above.
  EXPECT_EQ(
      JS(b->Data),
      R"({"system":{"bundle":{"manifest":{"revision":"r","roots":[""],"wasm":[{"entrypoint":"a/b","module":"/m/policy.wasm"}]}}}})");

  // The data already holds the number 1 at system.bundle, so there is no object in which the
  // manifest could be placed.
  auto clash = NewReader(NewOwningMemoryStream(MakeTarGz({{"/system/data.json", R"({"bundle":1})"}})));
  clash->IncludeManifestInData(true);
  auto c = clash->Read();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("bundle load failed on /system/bundle/manifest:"));
}

TEST(Reader, FormatModulesRewritesTexts) {
  auto b = ReadTar(MakeTarGz({{"/p.lirra", "package   p\nallow   if    true\n"}}));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->FormatModules(false));
  // Formatting replaces the stored text, normalizes the spacing and rewrites the rule to its
  // shorter form.
  EXPECT_EQ(b->Modules[0].Raw, "package p\n\nallow := true\n");
  Bundle copy = b->Copy();
  EXPECT_TRUE(copy.Equal(*b));
  // Changing the copy must leave the original alone. The inequality below also shows that Equal
  // takes the raw module text into account.
  copy.Modules[0].Raw += "# x\n";
  EXPECT_FALSE(copy.Equal(*b));
}

}  // namespace
}  // namespace pexo::bundle
