/*
 * Checks configuration loading from raw text to finished record, and beneath it data path parsing,
 * spec derivation and the policy evaluator. The ParseConfig tests run the configuration policy end
 * to end, so their expected defaults, labels, warnings and error texts restate rules written in
 * the policy source and have to change with them. The last two tests hand the evaluator small
 * policies of their own, to reach its failures directly. Loops over rows set SCOPED_TRACE so a
 * failure names its row, and an ASSERT that fails ends the whole test, leaving later rows unrun.
 */
#include "pexo/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/config/configpolicy.h"
#include "pexo/config/ref.h"
#include "pexo/config/spec.h"
#include "pexo/util/json.h"

namespace pexo::config {
namespace {

using ::ostrel::HasMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string JSON(const util::Native& v) { return util::MustMarshalJSON(v); }

TEST(ParseConfig, EmptyDocumentGetsDefaultsAndLabels) {
  // Four spellings of nothing: no bytes, an empty object, a JSON null, and an empty object behind
  // a UTF-8 byte order mark. Each must end in the same record.
  for (const char* doc : {"", "{}", "null", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(doc);
    auto c = ParseConfig(doc, "i1");
    ASSERT_THAT(c, ostrel::IsOk());
    EXPECT_EQ(c->DefaultDecision, "/system/main");
    EXPECT_EQ(c->DefaultAuthorizationDecision, "/system/authz/allow");
    ASSERT_TRUE(c->Labels.has_value());
    // Both labels are set by the policy from its runtime input, not by the document. The version
    // is pinned here and has to follow the one the engine reports.
    EXPECT_EQ(*c->Labels, (std::map<std::string, std::string>{{"id", "i1"}, {"version", "1.22.4"}}));
    EXPECT_THAT(c->Warnings, IsEmpty());
    EXPECT_THAT(c->Extra, IsEmpty());
    EXPECT_TRUE(c->Services.empty());
    EXPECT_FALSE(c->PluginsEnabled());
  }
}

TEST(ParseConfig, Table) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want_error;  // nullptr: success
    // Compared whole and in order, so a row lists its warnings sorted, and an empty list means
    // that none may appear.
    std::vector<std::string> want_warnings;
    // Rows leave this out unless their document sets another default decision; rows that expect an
    // error never reach the comparison.
    const char* want_default_decision = "/system/main";
  };
  // Null and the empty string part ways here: the policy counts null as absent and fills in
  // /system/main, while "" is a present string and stays. In a warning path a list position is a
  // segment like an object key, so the same stray key reads services.0.foo for a list and
  // services.acme.foo for a map.
  const Case kCases[] = {
      {"null default decision gets the default", R"({"default_decision": null})", nullptr, {}},
      {"empty default decision stays empty", R"({"default_decision": ""})", nullptr, {}, ""},
      {"default decision kept", "default_decision: /a/b\n", nullptr, {}, "/a/b"},
      {"number default decision", R"({"default_decision": 5})", "default_decision must be a string", {}},
      {"both defaults numbers, sorted",
       R"({"default_decision": 5, "default_authorization_decision": 6})",
       "default_authorization_decision must be a string; default_decision must be a string",
       {}},
      {"unknown top-level key", R"({"foo": 1})", nullptr, {R"(unknown configuration option "foo" encountered)"}},
      {"unknown bundle key",
       R"({"bundles": {"authz": {"resource": "r", "color": "red"}}})",
       nullptr,
       {R"(unknown configuration option "bundles.authz.color" encountered)"}},
      {"service list",
       R"({"services": [{"name": "s", "url": "u", "foo": 1}]})",
       nullptr,
       {R"(unknown configuration option "services.0.foo" encountered)"}},
      {"service map",
       R"({"services": {"acme": {"url": "u", "foo": 1}}})",
       nullptr,
       {R"(unknown configuration option "services.acme.foo" encountered)"}},
      {"open objects",
       R"({"plugins": {"p": {"x": 1}}, "labels": {"team": "a"},
           "services": {"s": {"url": "u", "credentials": {"bearer": {"token": "t", "odd": 1}}}}})",
       nullptr,
       {}},
      {"superseded etag ttl is warned about",
       R"({"bundles": {"b": {"polling": {"min_delay_seconds": 1, "superseded_etag_ttl_seconds": 5}}}})",
       nullptr,
       {R"(unknown configuration option "bundles.b.polling.superseded_etag_ttl_seconds" encountered)"}},
      {"registered server specs",
       R"({"server": {"decoding": {"gzip": {"max_length": 5, "level": 1}}}})",
       nullptr,
       {R"(unknown configuration option "server.decoding.gzip.level" encountered)"}},
      {"warnings sorted",
       R"({"zz": 1, "aa": 2, "status": {"bogus": true}})",
       nullptr,
       {R"(unknown configuration option "aa" encountered)",
        R"(unknown configuration option "status.bogus" encountered)",
        R"(unknown configuration option "zz" encountered)"}},
      {"deep known place",
       R"({"status": {"prometheus_config": {"collectors": {"bundle_loading_duration_ns": {"buckets": [1], "x": 1}}}}})",
       nullptr,
       {R"(unknown configuration option "status.prometheus_config.collectors.bundle_loading_duration_ns.x" encountered)"}},
      {"label of wrong type",
       R"({"labels": {"a": 1}})",
       "json: cannot unmarshal number into field labels of type string",
       {}},
      {"not json nor yaml", "{", "*", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.doc, "i1");
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got.has_value());
      // A star accepts whatever message comes back; the row only demands that loading fails.
      if (std::string(c.want_error) != "*") {
        EXPECT_EQ(got.error().message(), c.want_error);
      }
      continue;
    }
    ASSERT_THAT(got, ostrel::IsOk());
    EXPECT_EQ(got->Warnings, c.want_warnings);
    // The fallback text keeps a missing value apart from the empty string that one row expects.
    EXPECT_EQ(got->DefaultDecision.value_or("<absent>"), c.want_default_decision);
  }
}

TEST(ParseConfig, EnforcedLabelsWinAndOthersStay) {
  // Inside labels the patch wins where both sides hold a key: id "x" gives way to "i1", version is
  // added, and team, known only to the document, passes through.
  auto c = ParseConfig(R"({"labels": {"id": "x", "team": "a"}})", "i1");
  ASSERT_THAT(c, ostrel::IsOk());
  EXPECT_EQ(*c->Labels, (std::map<std::string, std::string>{{"id", "i1"}, {"team", "a"}, {"version", "1.22.4"}}));
}

TEST(ParseConfig, SectionsRoutedAndExtraKept) {
  auto c = ParseConfig(R"({"bundle": {"name": "b"}, "status": {}, "plugins": {"zeta": {}, "alpha": {"k": 1.50}},
                           "foo": 1, "nd_builtin_cache": true, "server": {"logger_plugin": "lp"}})",
                       "i1");
  ASSERT_THAT(c, ostrel::IsOk());
  // The singular bundle section is reported as "bundles", and status counts although it is only
  // {}, since its raw text is not empty.
  EXPECT_THAT(c->PluginNames(), ElementsAre("alpha", "bundles", "status", "zeta"));
  EXPECT_TRUE(c->PluginsEnabled());
  // The section is re-encoded rather than cut from the input: the space after the colon is gone.
  EXPECT_EQ(c->Bundle, R"({"name":"b"})");
  EXPECT_EQ((*c->Plugins)["alpha"], R"({"k":1.50})");  // numbers keep their text
  EXPECT_EQ(c->Extra.at("foo"), "1");
  EXPECT_TRUE(c->NDBuiltinCacheEnabled());
  EXPECT_EQ(c->Server->LoggerPlugin, "lp");
  auto active = c->ActiveConfig();
  ASSERT_THAT(active, ostrel::IsOk());
  // An unknown key draws a warning but is not dropped, so the active configuration still shows it.
  ASSERT_NE(active->map()->Find("foo"), nullptr);
  EXPECT_EQ(JSON(*active->map()->Find("foo")), "1");

  // The copy is compared while still equal and then altered; the original's plugin text must not
  // move with it.
  Config copy = c->Clone();
  EXPECT_EQ(copy, *c);
  (*copy.Plugins)["alpha"] = "{}";
  EXPECT_EQ((*c->Plugins)["alpha"], R"({"k":1.50})");
}

TEST(ActiveConfig, StripsSecrets) {
  // The same content twice, with services once as a list and once as a map, because both shapes
  // are accepted and each must lose its credentials.
  const char* kDocs[] = {
      R"({"services": [{"name": "a", "url": "u", "headers": {"h": "v"}, "credentials": {"bearer": {"token": "t"}}}],
          "keys": {"k1": {"key": "pub", "private_key": "priv", "algorithm": "RS256", "scope": "read"}}})",
      R"({"services": {"a": {"url": "u", "headers": {"h": "v"}, "credentials": {"bearer": {"token": "t"}}}},
          "keys": {"k1": {"key": "pub", "private_key": "priv", "algorithm": "RS256", "scope": "read"}}})",
  };
  for (const char* doc : kDocs) {
    SCOPED_TRACE(doc);
    auto c = ParseConfig(doc, "i1");
    ASSERT_THAT(c, ostrel::IsOk());
    auto active = c->ActiveConfig();
    ASSERT_THAT(active, ostrel::IsOk());
    std::string text = JSON(*active);
    EXPECT_EQ(text.find("credentials"), std::string::npos) << text;
    // Searching the whole text catches key material left at any depth; "priv" covers both the
    // private_key name and its value.
    EXPECT_EQ(text.find("priv"), std::string::npos) << text;
    EXPECT_EQ(text.find("pub"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("headers":{"h":"v"})"), std::string::npos) << text;
    // The match runs from the opening to the closing brace of the entry, so it also proves that
    // key and private_key are gone from it.
    EXPECT_NE(text.find(R"("k1":{"algorithm":"RS256","scope":"read"})"), std::string::npos) << text;
  }
  // Built by hand so that ill-typed sections get to ActiveConfig without passing through
  // ParseConfig.
  Config bad;
  bad.Services = "5";
  EXPECT_THAT(bad.ActiveConfig(), HasMessage("illegal service config type: number"));
  // A list is an accepted shape, so this gets past the type check and fails on the element, which
  // is no object.
  bad.Services = "[5]";
  EXPECT_THAT(bad.ActiveConfig(), HasMessage("type assertion error"));
  // Emptied so that the next error can only come from Keys.
  bad.Services.clear();
  bad.Keys = "[]";
  EXPECT_THAT(bad.ActiveConfig(), HasMessage("illegal keys config type: array"));
}

TEST(ParseDataPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The leading slash is optional, and a path without segments means the data root. A numeric
  // segment becomes an index: /a/0/b gives data.a[0].b.
  const Case kCases[] = {
      {"", "data"},
      {"/", "data"},
      {"system/main", "data.system.main"},
      {"/system/main", "data.system.main"},
      {"/a/0/b", "data.a[0].b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ref::ParseDataPath(c.in);
    ASSERT_THAT(r, ostrel::IsOk());
    EXPECT_EQ((*r)->String(), c.want);
  }
}

TEST(SpecsFromStruct, NestedFirstEmbeddedFlattenedElementsStarred) {
  // The top record refers to leaf and embedded by address, so they are declared first and must
  // outlive it.
  RecordType leaf{{{"A", "a"}}};
  RecordType embedded{{{"E", "e,omitempty"}}};
  RecordType top{{
      {"Skip", "-"},
      {"Hidden", "hidden", false},
      {"Inner", "inner", true, false, FieldType::Shape::kRecord, &leaf},
      {"", "", true, true, FieldType::Shape::kRecord, &embedded},
      {"Items", "items", true, false, FieldType::Shape::kListOfRecord, &leaf},
      {"NoTag", ""},
  }};
  auto specs = SpecsFromStruct(top, {"p"});
  // Nested records come before the record that holds them, and a list adds a "*" segment for its
  // elements. In the last spec Skip (tag "-") and Hidden are left out, "e,omitempty" is cut to "e"
  // and listed with the parent's own keys, and the field without a tag goes by its name.
  EXPECT_THAT(specs, ElementsAre(ConfigSpec{{"p", "inner"}, {"a"}}, ConfigSpec{{"p", "items", "*"}, {"a"}},
                                 ConfigSpec{{"p"}, {"inner", "e", "items", "NoTag"}}));
}

TEST(ConfigPolicy, BrokenPolicyFailsEveryEvaluation) {
  // The rule has no value after :=, so the module does not parse. Construction reports nothing;
  // the error first shows in Eval.
  configpolicy::Policy p("broken.lirra", "package broken\nx := ", "data.broken = x");
  ostrel::Context ctx;
  auto first = p.Eval(ctx, util::Native::EmptyMap());
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().message(), ::testing::StartsWith("broken.lirra: "));
  auto second = p.Eval(ctx, util::Native::EmptyMap());
  ASSERT_FALSE(second.has_value());
  // The outcome of the first compilation is kept, so a later call repeats the same message.
  EXPECT_EQ(second.error().message(), first.error().message());
}

TEST(ConfigPolicy, ResultShapeChecked) {
  struct Case {
    const char* src;
    const char* want;
  };
  // The query binds x to the rule of that name in package t, so each source hands its result
  // straight to the shape checks. In the second row the number among the errors is skipped and the
  // rest is sorted, giving "a; b" with no file name in front.
  const Case kCases[] = {
      {"package t\nx := 1", "t.lirra: unexpected result type number"},
      {"package t\nx := {\"errors\": [\"b\", 1, \"a\"]}", "a; b"},
      {"package t\nx := {\"processed\": 1}", "t.lirra: policy did not produce a processed configuration"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src);
    configpolicy::Policy p("t.lirra", c.src, "data.t = y; y.x = x");
    ostrel::Context ctx;
    EXPECT_THAT(p.Eval(ctx, util::Native::EmptyMap()), HasMessage(c.want));
  }
}

}  // namespace
}  // namespace pexo::config
