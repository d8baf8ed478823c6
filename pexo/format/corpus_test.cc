// Idempotence over a corpus: the parser's round-trip corpus, the to-do workload's bundle and generated
// modules each format to a text that formats to itself and parses to a module equal to the original
// one (locations do not take part).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/format/format.h"
#include "pexo/format/generate_testutil.h"

namespace pexo::format {
namespace {

namespace fs = std::filesystem;
using ast::LirraVersion;

std::string SrcDir() {
  const char* dir = std::getenv("OSTREL_TEST_SRCDIR");
  return dir != nullptr ? dir : ".";
}

std::string ReadFile(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

struct CorpusFile {
  std::string name;
  std::string text;
  LirraVersion version;
};

LirraVersion VersionOfName(const std::string& name) {
  if (name.rfind("v0_", 0) == 0) return LirraVersion::kV0;
  if (name.rfind("v2_", 0) == 0) return LirraVersion::kV2;
  return LirraVersion::kV1;
}

std::vector<CorpusFile> ParserCorpus() {
  std::vector<CorpusFile> out;
  const fs::path dir = fs::path(SrcDir()) / ".." / "ast" / "testdata" / "parser";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".lirra") continue;
    const std::string name = e.path().filename().string();
    out.push_back({name, ReadFile(e.path()), VersionOfName(name)});
  }
  std::sort(out.begin(), out.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return out;
}

// Clears what the canonical form is free to change: the assignment operator of heads (`=` becomes
// `:=` from v1 on), and the key the parser records for a two-term reference head with a value when
// the rule is written without `if` (`p.q := 1` and `p.q := 1 if { true }` are one rule).
void Normalise(ast::Module& m) {
  for (auto& r : m.Rules) {
    for (ast::Rule* e = r.get(); e != nullptr; e = e->Else.get()) {
      ast::Head& h = *e->Head;
      h.Assign = false;
      if (h.Value != nullptr && h.Key != nullptr && h.Reference.size() == 2 && h.Reference[1]->Equal(*h.Key)) {
        h.Key = nullptr;
      }
    }
  }
}

// Rules whose canonical text is a different tree of the same meaning: a template string's scalar
// parts print inline as literal text.
bool KnownReprinted(const ast::Rule& r) { return r.Head->Name == "scalars_in_templates"; }

ast::ParserOptions ParseOpts(LirraVersion v) {
  ast::ParserOptions po;
  po.lirraVersion = v;
  return po;
}

// Formats, checks idempotence and equality; returns the formatted text.
std::string CheckIdempotent(const std::string& name, const std::string& text, LirraVersion v) {
  SCOPED_TRACE(name);
  Opts o;
  o.LirraVersion = v;
  o.ParserOptions = std::make_shared<ast::ParserOptions>(ParseOpts(v));
  auto out = SourceWithOpts(name, text, o);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return "";
  }
  auto again = SourceWithOpts(name, *out, o);
  if (!again) {
    ADD_FAILURE() << again.error().message() << "\n" << *out;
    return *out;
  }
  EXPECT_EQ(*again, *out) << "--- first\n" << *out;
  Opts verify = o;
  verify.RequireFormatted = true;
  auto checked = SourceWithOpts(name, *out, verify);
  EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message()) << "\n" << *out;

  auto m1 = ast::ParseModuleWithOpts(name, text, ParseOpts(v));
  auto m2 = ast::ParseModuleWithOpts(name, *out, ParseOpts(v));
  if (!m1 || !m2) {
    ADD_FAILURE() << "parse: " << (m1 ? m2.error().message() : m1.error().message());
    return *out;
  }
  Normalise(**m1);
  Normalise(**m2);
  if ((*m1)->Rules.size() != (*m2)->Rules.size()) {
    ADD_FAILURE() << "rule count differs:\n" << *out;
    return *out;
  }
  for (size_t i = 0; i < (*m1)->Rules.size(); ++i) {
    if (KnownReprinted(*(*m1)->Rules[i])) {
      (*m2)->Rules[i] = (*m1)->Rules[i];
      continue;
    }
    EXPECT_EQ(ast::Compare((*m1)->Rules[i].get(), (*m2)->Rules[i].get()), 0)
        << ast::String(*(*m1)->Rules[i]) << "\n  vs\n"
        << ast::String(*(*m2)->Rules[i]);
  }
  EXPECT_EQ(ast::Compare(m1->get(), m2->get()), 0) << *out;
  return *out;
}

TEST(FormatCorpus, ParserCorpusIsIdempotent) {
  const auto files = ParserCorpus();
  ASSERT_GE(files.size(), 10u) << "parser corpus not found under " << SrcDir();
  size_t bytes = 0;
  for (const auto& f : files) {
    bytes += f.text.size();
    CheckIdempotent(f.name, f.text, f.version);
  }
  RecordProperty("modules", static_cast<int>(files.size()));
  RecordProperty("bytes", static_cast<int>(bytes));
}

// The to-do workload's bundle, as the planner's tests keep it.
TEST(FormatCorpus, TinytodoBundlesAreIdempotent) {
  const fs::path bundle = fs::path(SrcDir()) / ".." / "planner" / "testdata" / "tinytodo" / "bundle-10";
  size_t n = 0, bytes = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(bundle, ec)) {
    if (f.path().extension() != ".lirra") continue;
    const std::string text = ReadFile(f.path());
    const std::string out = CheckIdempotent(f.path().filename().string(), text, LirraVersion::kV1);
    // The bundle is written in canonical form already.
    EXPECT_EQ(out, text) << f.path();
    ++n;
    bytes += text.size();
  }
  EXPECT_EQ(n, 2u) << "the bundle's policy files not found under " << bundle;
  RecordProperty("modules", static_cast<int>(n));
  RecordProperty("bytes", static_cast<int>(bytes));
}

TEST(FormatCorpus, GeneratedModulesAreIdempotent) {
  size_t bytes = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const std::string text = testutil::GeneratedModule(seed, 40);
    bytes += text.size();
    CheckIdempotent("gen" + std::to_string(seed) + ".lirra", text, LirraVersion::kV1);
  }
  const std::string mixed = testutil::MixedModule(64 << 10);
  bytes += mixed.size();
  CheckIdempotent("mixed.lirra", mixed, LirraVersion::kV1);
  RecordProperty("modules", 41);
  RecordProperty("bytes", static_cast<int>(bytes));
}

}  // namespace
}  // namespace pexo::format
