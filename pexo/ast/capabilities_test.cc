/*
 * Tests the capability record from construction through lookups, sorted insertion, minimum version
 * and JSON text, along with the version comparison beneath it. Records are built either from the
 * process-wide registry or by hand from built-ins that carry just a name. Registrations made by
 * one test stay in the registry for tests that run later in the same process, so expectations on
 * the registered list allow for extra entries.
 */
#include "pexo/ast/capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

#include "pexo/ast/capabilities_internal.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;
using V = LirraVersion;

// Only the name is set, which is enough for ordering, lookup and replacement, as these read
// nothing else of the record.
BuiltinPtr Named(std::string name) {
  auto b = std::make_shared<Builtin>();
  b->Name = std::move(name);
  return b;
}

// Keeps the record's own order and does not sort, so a misplaced built-in shows in the comparison.
std::vector<std::string> Names(const Capabilities& c) {
  std::vector<std::string> out;
  for (const BuiltinPtr& b : c.Builtins) out.push_back(b->Name);
  return out;
}

TEST(CapabilitiesForThisVersion, KeywordsAndFeaturesPerVersion) {
  struct Case {
    V version;
    std::vector<std::string> keywords, features;
  };
  // The expected lists are in byte order because the vectors are compared element by element. The
  // undefined and v1 rows are equal, as are the v0 and v0v1 rows.
  const Case kCases[] = {
      {V::kUndefined,
       {"and", "not", "or"},
       {"keywords_in_refs", "lirra_v1", "lirra_v2", "lirra_v2_import", "template_strings"}},
      {V::kV1,
       {"and", "not", "or"},
       {"keywords_in_refs", "lirra_v1", "lirra_v2", "lirra_v2_import", "template_strings"}},
      {V::kV0,
       {"and", "contains", "every", "if", "in", "not", "or"},
       {"keywords_in_refs", "lirra_v1", "lirra_v1_import", "lirra_v2", "lirra_v2_import",
        "rule_head_ref_string_prefixes", "rule_head_refs"}},
      {V::kV0V1,
       {"and", "contains", "every", "if", "in", "not", "or"},
       {"keywords_in_refs", "lirra_v1", "lirra_v1_import", "lirra_v2", "lirra_v2_import",
        "rule_head_ref_string_prefixes", "rule_head_refs"}},
      {V::kV2,
       {},
       {"keywords_in_refs", "lirra_v1", "lirra_v1_import", "lirra_v2", "lirra_v2_import", "template_strings"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(String(c.version));
    Capabilities caps = CapabilitiesForThisVersion({.CapabilitiesLirraVersion = c.version});
    EXPECT_EQ(caps.FutureKeywords, c.keywords);
    EXPECT_EQ(caps.Features, c.features);
    EXPECT_TRUE(caps.WasmABIVersions.empty());
    EXPECT_FALSE(caps.AllowNet.has_value());
    // A lower bound rather than an exact count, since other tests may have added built-ins to the
    // shared registry.
    EXPECT_GE(caps.Builtins.size(), 206u);
    EXPECT_TRUE(std::is_sorted(caps.Builtins.begin(), caps.Builtins.end(),
                               [](const BuiltinPtr& a, const BuiltinPtr& b) { return a->Name < b->Name; }));
  }
}

TEST(CapabilitiesForThisVersion, EachCallBuildsNewLists) {
  Capabilities a = CapabilitiesForThisVersion();
  Capabilities b = CapabilitiesForThisVersion();
  // Taken before the insertion, so that the later comparison shows that adding to a record leaves
  // the registry alone.
  const size_t registered = RegisteredBuiltins().size();
  a.addBuiltinSorted(Named("aaa.local_only"));
  EXPECT_EQ(a.Builtins.size(), b.Builtins.size() + 1);
  EXPECT_FALSE(b.ContainsBuiltin("aaa.local_only"));
  EXPECT_EQ(RegisteredBuiltins().size(), registered);
  // Records are shared with the registry, not copied.
  EXPECT_EQ(b.Builtins[0].get(), LookupBuiltin(b.Builtins[0]->Name));
}

TEST(CapabilitiesForThisVersion, SeesBuiltinsRegisteredBeforeTheCall) {
  // This record is taken before the registrations and must not change with them, as its list of
  // built-ins is its own.
  Capabilities before = CapabilitiesForThisVersion();
  ASSERT_THAT(RegisterBuiltin(Named("ds.object")), ostrel::IsOk());
  ASSERT_THAT(RegisterBuiltin(Named("ds.check")), ostrel::IsOk());
  Capabilities after = CapabilitiesForThisVersion();
  EXPECT_FALSE(before.ContainsBuiltin("ds.check"));
  EXPECT_TRUE(after.ContainsBuiltin("ds.check"));
  std::vector<std::string> names = Names(after);
  auto check = std::find(names.begin(), names.end(), "ds.check");
  ASSERT_NE(check, names.end());
  // The two names were registered in reverse order, so being neighbours here shows that the record
  // sorts them. "div" comes just before because 'i' is less than 's'.
  EXPECT_EQ(*(check + 1), "ds.object");
  EXPECT_EQ(*(check - 1), "div");
  // A name is listed once however often it was registered.
  ASSERT_THAT(RegisterBuiltin(Named("ds.check")), ostrel::IsOk());
  names = Names(CapabilitiesForThisVersion());
  EXPECT_EQ(std::count(names.begin(), names.end(), "ds.check"), 1);
}

TEST(Capabilities, ContainsFeatureAt) {
  Capabilities only_v2;
  only_v2.Features = {"lirra_v2"};
  EXPECT_TRUE(only_v2.ContainsFeatureAt(kFeatureTemplateStrings, V::kV2));
  EXPECT_TRUE(only_v2.ContainsFeatureAt(kFeatureKeywordsInRefs, V::kV2));
  EXPECT_FALSE(only_v2.ContainsFeatureAt(kFeatureTemplateStrings, V::kV1));
  // The version and "lirra_v2" both fit here, but this feature is not one that v2 implies.
  EXPECT_FALSE(only_v2.ContainsFeatureAt(kFeatureLirraV1Import, V::kV2));
  Capabilities without;
  without.Features = {"rule_head_refs"};
  // A listed feature counts whatever the version; the next check shows that v2 without "lirra_v2"
  // implies nothing.
  EXPECT_TRUE(without.ContainsFeatureAt(kFeatureRuleHeadRefs, V::kV2));
  EXPECT_FALSE(without.ContainsFeatureAt(kFeatureTemplateStrings, V::kV2));
}

TEST(Capabilities, AddBuiltinSortedInsertsInOrderAndReplacesByName) {
  Capabilities c;
  for (const char* n : {"b", "d", "f"}) c.addBuiltinSorted(Named(n));
  // The three additions cover the front, the end and a gap in the middle of b, d, f.
  c.addBuiltinSorted(Named("a"));
  c.addBuiltinSorted(Named("g"));
  c.addBuiltinSorted(Named("e"));
  EXPECT_THAT(Names(c), ElementsAre("a", "b", "d", "e", "f", "g"));
  BuiltinPtr d2 = Named("d");
  c.addBuiltinSorted(d2);
  EXPECT_EQ(c.Builtins.size(), 6u);
  // The pointer comparison shows that the entry itself was replaced, at its old index, and not
  // merely that the name is still there.
  EXPECT_EQ(c.Builtins[2], d2);
}

TEST(Capabilities, AllowNetAndAllowEnv) {
  Capabilities c;
  EXPECT_TRUE(c.AllowsNetHost("example.com"));  // absent: no restriction
  c.AllowNet = std::vector<std::string>{};
  EXPECT_FALSE(c.AllowsNetHost("example.com"));  // present and empty: none
  c.AllowNet = std::vector<std::string>{"example.com"};
  EXPECT_TRUE(c.AllowsNetHost("example.com"));
  EXPECT_TRUE(c.AllowsNetHost("Example.COM"));
  // The whole name has to match; starting with a listed host is not enough.
  EXPECT_FALSE(c.AllowsNetHost("example.com.evil"));
  EXPECT_FALSE(c.AllowsNetHost("169.254.169.254"));
  // AllowNet is set by now but AllowEnv is still absent, so the two lists are seen to work
  // independently.
  EXPECT_TRUE(c.AllowsEnvVar("HOME"));
  c.AllowEnv = std::vector<std::string>{"HOME"};
  EXPECT_TRUE(c.AllowsEnvVar("HOME"));
  EXPECT_FALSE(c.AllowsEnvVar("AWS_SECRET_ACCESS_KEY"));
}

TEST(Capabilities, MinimumCompatibleVersion) {
  // With no names to look up, the result is the version the search starts from.
  EXPECT_EQ(Capabilities{}.MinimumCompatibleVersion(), std::make_pair(std::string("0.17.0"), true));

  Capabilities v1 = CapabilitiesForThisVersion();
  // The registered list may hold names added by other tests, and one name without an index entry
  // would turn the result into the empty text. The default list replaces it so that the expected
  // version does not depend on test order.
  v1.Builtins.clear();
  for (const BuiltinPtr& b : DefaultBuiltinList()) v1.addBuiltinSorted(b);
  EXPECT_EQ(v1.MinimumCompatibleVersion(), std::make_pair(std::string("1.22.0"), true));

  Capabilities pre;
  pre.addBuiltinSorted(LookupBuiltinPtr("hex.encode"));
  // The pre-release suffix must survive into the text. 0.25.0-rc2 beats the starting 0.17.0 on the
  // minor number, before any pre-release is compared.
  EXPECT_EQ(pre.MinimumCompatibleVersion(), std::make_pair(std::string("0.25.0-rc2"), true));
  pre.addBuiltinSorted(LookupBuiltinPtr("strings.split_n"));
  EXPECT_EQ(pre.MinimumCompatibleVersion(), std::make_pair(std::string("1.19.0"), true));

  Capabilities server = v1;
  // The copy had a version of 1.22.0 a moment ago; a single name missing from the index is enough
  // to lose it.
  server.addBuiltinSorted(Named("ds.relation"));
  EXPECT_EQ(server.MinimumCompatibleVersion(), std::make_pair(std::string(), false));
  Capabilities unknown_feature;
  unknown_feature.Features = {"no_such_feature"};
  EXPECT_EQ(unknown_feature.MinimumCompatibleVersion().second, false);
}

TEST(SemVer, Precedence) {
  using detail::SemVer;
  struct Case {
    SemVer a, b;
    int want;
  };
  // Each row is decided at a different step. 1.10.0 beats 1.9.0 because the parts compare as
  // numbers, and "rc.1" beats "beta.11" on the first identifier, before the numbers are reached.
  const Case kCases[] = {
      {{1, 0, 0, ""}, {1, 0, 0, ""}, 0},
      {{1, 0, 0, ""}, {2, 0, 0, ""}, -1},
      {{1, 10, 0, ""}, {1, 9, 0, ""}, 1},
      {{0, 25, 0, "rc2"}, {0, 25, 0, ""}, -1},
      {{1, 0, 0, "alpha"}, {1, 0, 0, "alpha.1"}, -1},
      {{1, 0, 0, "alpha.1"}, {1, 0, 0, "alpha.beta"}, -1},
      {{1, 0, 0, "beta.2"}, {1, 0, 0, "beta.11"}, -1},
      {{1, 0, 0, "rc.1"}, {1, 0, 0, "beta.11"}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Compare(c.b), c.want);
    // Swapping the sides must flip the sign, which also covers the mirrored branches; a want of 0
    // stays 0.
    EXPECT_EQ(c.b.Compare(c.a), -c.want);
  }
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

TEST(Capabilities, JSONForm) {
  Capabilities c;
  // A default record has no members to write, and the result is still a complete object.
  EXPECT_THAT(c.MarshalJSON(), ostrel::IsOkAndHolds("{}"));
  auto min_eq = Equality().Minimal();
  ASSERT_THAT(min_eq, ostrel::IsOk());
  c.addBuiltinSorted(*min_eq);
  c.FutureKeywords = {"in"};
  c.Features = {"lirra_v1"};
  // The whole text is compared, so the order of members and the absence of spaces are part of what
  // is checked.
  EXPECT_THAT(c.MarshalJSON(),
              ostrel::IsOkAndHolds(R"({"builtins":[{"name":"eq","decl":{"args":[{"type":"any"},{"type":"any"}],)"
                                   R"("result":{"type":"boolean"},"type":"function"},"infix":"="}],)"
                                   R"("future_keywords":["in"],"features":["lirra_v1"]})"));
  // An empty allow-list is written, so that it keeps meaning "no hosts" for whoever reads it.
  Capabilities none;
  none.AllowNet = std::vector<std::string>{};
  EXPECT_THAT(none.MarshalJSON(), ostrel::IsOkAndHolds(R"({"allow_net":[]})"));
  none.AllowNet->push_back("example.com");
  // AllowEnv is set only to show that it leaves no trace in the JSON text.
  none.AllowEnv = std::vector<std::string>{"HOME"};
  EXPECT_THAT(none.MarshalJSON(), ostrel::IsOkAndHolds(R"({"allow_net":["example.com"]})"));
}

}  // namespace
}  // namespace pexo::ast
