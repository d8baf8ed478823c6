/*
 * Runs the loader end to end, on temporary directories and on an in-memory view, and compares the
 * merged documents, module keys and error texts with exact expectations. The disk tests build
 * their tree with TempDir, load it through a fresh NewFileLoader and usually compare JSON text
 * obtained with Docs. The view tests repeat much of this on NewMapFS and then drive the bundle
 * source behind it directly. Tests share no state, so they can run in any order, but within a test
 * the files must be written before the load that reads them.
 */
#include "pexo/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pexo/bundle/sign.h"
#include "pexo/bundle/testutil.h"
#include "pexo/util/json.h"

namespace pexo::loader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns a fresh directory for one test and deletes it with its contents when the test's scope ends,
// also after a failed ASSERT, which returns from the test early.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so the template has to be a writable array and
  // not a pointer to a literal.
  TempDir() {
    char tmpl[] = "/tmp/loader_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, which is ignored; the throwing
    // overload could end the program from inside a destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates missing parent directories, so a test can name a nested file directly, and returns the
  // full path for use in load calls and expected messages.
  std::string Write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps archive bytes unchanged.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

// Turns the merged tree into JSON text that can be compared as a string. Keys come out sorted, not
// in load order: below, "s" precedes "x" although the x.y file is named first.
std::string Docs(const Result& r) { return util::MustMarshalJSON(util::Native::Map(r.Documents)); }

// Three placements are checked. The prefixed file lands under x.y, a file below a given directory
// lands under its subdirectory names (d/s/data.json under "s", without "d"), and a file named
// directly lands at the root.
TEST(Filtered, PrefixesDirectoriesAndFiles) {
  TempDir d;
  std::string data = d.Write("data.json", R"({"a":1})");
  d.Write("d/s/data.json", R"({"k":true})");
  // Text that is no document is passed over when a directory walk finds it; the next test shows
  // that the same kind of file is an error when the caller names it.
  d.Write("d/README.md", "skipped below the top");
  d.Write("d/p.lirra", "package p\n\nx := 1\n");
  auto r = NewFileLoader()->Filtered({"x.y:" + data, d.path() + "/d"}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Docs(*r), R"({"s":{"k":true},"x":{"y":{"a":1}}})");
  ASSERT_EQ(r->Modules.size(), 1u);
  // The module key is the absolute path without its leading slash, hence substr(1).
  EXPECT_EQ(r->Modules.begin()->first, (d.path() + "/d/p.lirra").substr(1));
  auto direct = NewFileLoader()->All({d.path() + "/d/s/data.json"});
  ASSERT_TRUE(direct);
  EXPECT_EQ(Docs(*direct), R"({"k":true})");
  auto compiler = r->Compiler();
  ASSERT_TRUE(compiler) << compiler.error().message();
}

// Each case must fail with its own text and also yield a loader::Errors list, even when only one
// path failed.
TEST(Filtered, ErrorsAreCollectedWithTheirFiles) {
  TempDir d;
  // Both files define a.b with different scalars, which cannot be merged. The file loaded second
  // is blamed and the first one is named as the other definition.
  std::string a = d.Write("a.json", R"({"a":{"b":1}})");
  std::string b = d.Write("b.json", R"({"a":{"b":2}})");
  std::string arr = d.Write("arr.json", "[1]");
  std::string bad = d.Write("bad.lirra", "package p\n\nallow if {\n\nq if {\n");
  std::string txt = d.Write("note.txt", "just words");
  struct Case {
    std::vector<std::string> paths;
    std::string err;
  } cases[] = {
      {{a, b}, b + ": merge error: conflicting values at data.a.b, also defined in " + a},
      {{arr}, arr + ": document must be of type object"},
      {{txt}, txt + ": document must be of type object"},
      {{"//server/share"}, "UNC path read is not allowed: //server/share"},
      {{"http://example.invalid/x.json"}, "unsupported URL scheme: http://example.invalid/x.json"},
      {{"file://" + d.path() + "/missing.json"}, "missing.json"},
  };
  for (const auto& c : cases) {
    auto r = NewFileLoader()->Filtered(c.paths, nullptr);
    ASSERT_FALSE(r) << c.err;
    EXPECT_THAT(r.error().message(), HasSubstr(c.err));
    EXPECT_NE(AsErrors(r.error()), nullptr);
  }
  // The broken policy is checked apart from the table because the number and wording of the
  // parser's errors are not fixed here; at least one must arrive inside the list.
  auto parse = NewFileLoader()->All({bad});
  ASSERT_FALSE(parse);
  ASSERT_NE(AsErrors(parse.error()), nullptr);
  EXPECT_GE(AsErrors(parse.error())->errors().size(), 1u);
  EXPECT_THAT(parse.error().message(), HasSubstr("during loading"));
}

TEST(Filtered, SymlinkCycleIsWalkedOnce) {
  TempDir d;
  d.Write("root/x/data.json", R"({"v":1})");
  // The link root/x/loop points back to root. Entering it again would add the same document under
  // x.loop.x, so the exact comparison below proves that the walk stopped at the link.
  ASSERT_EQ(symlink((d.path() + "/root").c_str(), (d.path() + "/root/x/loop").c_str()), 0);
  auto r = NewFileLoader()->All({d.path() + "/root"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Docs(*r), R"({"x":{"v":1}})");
}

// An archive met during a walk is unpacked as a bundle: its data merges at the root with no key
// for "b.tar.gz", and its manifest appears under system.bundle.manifest. The manifest here gives
// no roots, so the default, one empty root, shows up in the output. The module keeps its path
// inside the archive as its key.
TEST(Filtered, TarballInsideDirectoryIsABundle) {
  TempDir d;
  std::string tgz = bundle::testutil::MakeTarGz(
      {{"/.manifest", R"({"revision":"1"})"}, {"/a/data.json", R"({"x":2})"}, {"/q.lirra", "package q\n"}});
  d.Write("dir/b.tar.gz", tgz);
  auto r = NewFileLoader()->All({d.path() + "/dir"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Docs(*r), R"({"a":{"x":2},"system":{"bundle":{"manifest":{"revision":"1","roots":[""]}}}})");
  EXPECT_EQ(r->Modules.count("/q.lirra"), 1u);
}

TEST(AsBundle, DirectoryAndArchive) {
  TempDir d;
  d.Write("b/.manifest", R"({"roots":["r"]})");
  d.Write("b/r/data.json", R"({"k":"v"})");
  std::string tgz = bundle::testutil::MakeTarGz({{"/r/data.json", R"({"k":"w"})"}});
  std::string file = d.Write("b.tar.gz", tgz);
  auto dir = NewFileLoader()->AsBundle(d.path() + "/b");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(util::MustMarshalJSON(dir->Data), R"({"r":{"k":"v"}})");
  auto arc = NewFileLoader()->AsBundle("file://" + file);
  ASSERT_TRUE(arc) << arc.error().message();
  EXPECT_EQ(util::MustMarshalJSON(arc->Data), R"({"r":{"k":"w"}})");
  auto missing = NewFileLoader()->AsBundle(d.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("error reading"));
  // Half of the archive's bytes make the compressed stream end early, so the path exists and the
  // failure comes from reading its content. That is why the "bundle <path>: " prefix is expected
  // here.
  d.Write("broken.tar.gz", tgz.substr(0, tgz.size() / 2));
  auto broken = NewFileLoader()->AsBundle(d.path() + "/broken.tar.gz");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("bundle " + d.path() + "/broken.tar.gz: "));
}

// A directory bundle signed by our own signing verifies from the path it is loaded from, and its
// module keys are the bundle's name followed by the path inside the bundle.
TEST(AsBundle, SignedDirectoryFromAnyPath) {
  TempDir d;
  const std::string root = d.path() + "/srv/pol";
  d.Write("srv/pol/.manifest", R"({"roots":["app"]})");
  d.Write("srv/pol/app/policy.lirra", "package app\n\nallow := true\n");
  d.Write("srv/pol/data.json", R"({"app": {"k": 1}})");
  // No signature exists yet, so this first load skips verification. The bundle it returns is the
  // one that gets signed below.
  auto unsigned_ = NewFileLoader()->WithSkipBundleVerification(true).AsBundle(root);
  ASSERT_TRUE(unsigned_) << unsigned_.error().message();
  ASSERT_EQ(unsigned_->Modules.size(), 1u);
  EXPECT_EQ(unsigned_->Modules[0].Path, root + "/app/policy.lirra");  // where it was read from
  std::vector<std::string> keys;
  for (const auto& [k, m] : unsigned_->ParsedModules(root)) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre(root + "/app/policy.lirra"));

  // The manifest as a bundle build writes it, defaults included, which is what the signature covers.
  auto manifest = unsigned_->Manifest.ToNative();
  ASSERT_TRUE(manifest.has_value());
  d.Write("srv/pol/.manifest", util::MustMarshalJSON(*manifest));
  bundle::SigningConfig sc;
  sc.Key = "secret";
  sc.Algorithm = "HS256";
  // Signing stores its token in the bundle's Signatures member in memory; the next line copies
  // that token to .signatures.json, where the verifying load finds it. The order matters: the
  // rewritten manifest must be on disk before the verifying load, since the signature covers that
  // form.
  ASSERT_TRUE(bundle::GenerateSignature(*unsigned_, sc, "k1", false));
  d.Write("srv/pol/.signatures.json", R"({"signatures":[")" + (*unsigned_->Signatures.Signatures)[0] + R"("]})");
  // HS256 is symmetric, so the verifying side holds the same secret as the signing side. The key
  // is registered as "k1", the id passed to GenerateSignature.
  auto key = std::make_shared<keys::Config>();
  key->PrivateKey = "secret";
  key->Algorithm = "HS256";
  auto vc = bundle::NewVerificationConfig({{"k1", key}}, "", "", {});
  auto verified = NewFileLoader()->WithBundleVerificationConfig(vc).AsBundle(root);
  ASSERT_TRUE(verified) << verified.error().message();

  // A file added after signing is still caught.
  d.Write("srv/pol/app/extra.lirra", "package app\n");
  // The signature file is unchanged and lists only the files present at signing, so the new module
  // has no entry and the load must fail naming it relative to the bundle root.
  auto extra = NewFileLoader()->WithBundleVerificationConfig(vc).AsBundle(root);
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().message(), HasSubstr("file app/extra.lirra not included in bundle signature"));
}

// The same loads from a read-only view as from disk.
TEST(FileSystemView, FilteredAndAsBundle) {
  std::string tgz = bundle::testutil::MakeTarGz({{"/r/data.json", R"({"k":"w"})"}});
  auto view = NewMapFS({{"top.json", R"({"a":1})"},
                        {"d/s/data.json", R"({"k":true})"},
                        {"d/README.md", "skipped below the top"},
                        {"d/p.lirra", "package p\n\nx := 1\n"},
                        {"b/.manifest", R"({"roots":["r"]})"},
                        {"b/r/data.json", R"({"k":"v"})"},
                        {"b/q.lirra", "package r\n\ny := 2\n"},
                        {"b.tar.gz", tgz},
                        {"c/a.json", R"({"a":{"b":1}})"},
                        {"c/b.json", R"({"a":{"b":2}})"}});
  auto r = NewFileLoader()->WithFS(view).Filtered({"x.y:top.json", "d"}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Docs(*r), R"({"s":{"k":true},"x":{"y":{"a":1}}})");
  ASSERT_EQ(r->Modules.size(), 1u);
  // View paths have no leading slash, so the key is the whole path.
  EXPECT_EQ(r->Modules.begin()->first, "d/p.lirra");

  auto conflict = NewFileLoader()->WithFS(view).All({"c"});
  ASSERT_FALSE(conflict);
  EXPECT_THAT(conflict.error().message(),
              HasSubstr("c/b.json: merge error: conflicting values at data.a.b, also defined in c/a.json"));
  auto missing = NewFileLoader()->WithFS(view).All({"nope.json"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("open nope.json: file does not exist"));

  auto dir = NewFileLoader()->WithFS(view).AsBundle("b");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(util::MustMarshalJSON(dir->Data), R"({"r":{"k":"v"}})");
  ASSERT_EQ(dir->Modules.size(), 1u);
  EXPECT_EQ(dir->Modules[0].Path, "b/q.lirra");
  auto arc = NewFileLoader()->WithFS(view).AsBundle("b.tar.gz");
  ASSERT_TRUE(arc) << arc.error().message();
  EXPECT_EQ(util::MustMarshalJSON(arc->Data), R"({"r":{"k":"w"}})");
  auto none = NewFileLoader()->WithFS(view).AsBundle("zzz");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("error reading \"zzz\""));
}

TEST(FileSystemView, SourceListingLimitsAndFilter) {
  auto view = NewMapFS({{"b/x/data.json", "{}"}, {"b/a.lirra", "package a\n"}, {"b/big.json", "012345678901"}});
  // Drains a source into "path=content" strings. End of file is the normal way out and returns
  // what was gathered; any other error is passed on, so a test can tell an empty listing from a
  // failed one.
  auto paths = [](bundle::DirectoryLoader& src) -> ostrel::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto d = src.NextFile();
      if (!d) {
        if (d.error().SameAs(util::ErrEOF())) return out;
        return ostrel::Unexpected(d.error());
      }
      out.push_back(d->Path() + "=" + *d->Bytes());
    }
  };
  auto all = paths(*NewFSLoaderWithRoot(view, "b"));
  ASSERT_TRUE(all) << all.error().message();
  // Paths are relative to the source's root "b" but start with a slash, and follow name order:
  // a.lirra, big.json, then the directory x.
  EXPECT_EQ(*all, (std::vector<std::string>{"/a.lirra=package a\n", "/big.json=012345678901", "/x/data.json={}"}));

  // A limit equal to a file's size lets it pass; one byte less fails.
  auto at = NewFSLoaderWithRoot(view, "b");
  // The limit has to be set before the first NextFile, because sizes are checked while listing.
  // big.json has 12 bytes, the largest of the three files.
  at->WithSizeLimitBytes(12);
  EXPECT_TRUE(paths(*at));
  auto below = NewFSLoaderWithRoot(view, "b");
  below->WithSizeLimitBytes(11);
  auto failed = paths(*below);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to list files: file b/big.json size 12 exceeds limit of 11");

  auto missing = paths(*NewFSLoaderWithRoot(view, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to list files: "));

  // The filter is asked about the root too; skipping it lists nothing.
  auto skipRoot = NewFSLoaderWithRoot(view, "b");
  skipRoot->WithFilter([](const std::string& p, const bundle::FileInfo&, int) { return p == "b"; });
  auto nothing = paths(*skipRoot);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  auto skipDir = NewFSLoaderWithRoot(view, "b");
  skipDir->WithFilter([](const std::string&, const bundle::FileInfo& fi, int) { return fi.IsDir && fi.Name == "x"; });
  auto some = paths(*skipDir);
  ASSERT_TRUE(some);
  // Skipping the directory x drops x/data.json with it, which leaves a.lirra and big.json.
  EXPECT_EQ(some->size(), 2u);
}

// Covers what counts as a prefix: an empty one leaves the path whole, colon included, and the
// colon of a file URL is no separator. Consecutive dots keep an empty key, so "a..b" gives three
// parts.
TEST(SplitPrefixTest, Forms) {
  struct Case {
    std::string in;
    std::vector<std::string> prefix;
    std::string rest;
  } cases[] = {
      {"x.y:data.json", {"x", "y"}, "data.json"},
      {":data.json", {}, ":data.json"},
      {"file:///tmp/a.json", {}, "file:///tmp/a.json"},
      {"a..b:p", {"a", "", "b"}, "p"},
      {"plain.json", {}, "plain.json"},
  };
  for (const auto& c : cases) {
    auto [p, r] = SplitPrefix(c.in);
    EXPECT_EQ(p, c.prefix) << c.in;
    EXPECT_EQ(r, c.rest) << c.in;
  }
  EXPECT_EQ(*url::Clean("file:///tmp/a.json"), "/tmp/a.json");
}

}  // namespace
}  // namespace pexo::loader
