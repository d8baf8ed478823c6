#include "ostrel/cmd/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/cc/testutil.h"

namespace ostrel::cmd::tmpl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunOstrel;

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.Set(
        "/assets/templates/templates-v33.json",
        {200,
         R"({"todo":{"title":"Todo","short_description":"a todo app","ostrel_url":"todo/todo.json","docs_url":"https://docs.example/todo"},
                        "abs":{"ostrel_url":")" +
             http_.URL("/elsewhere/abs.json") + R"("},
                        "broken":{"ostrel_url":"broken/broken.json"},
                        "escape":{"ostrel_url":"escape/escape.json"},
                        "bogus":{"ostrel_url":"bogus/t.json"}})"});
    http_.Set("/assets/templates/bogus/t.json", {200, R"({"assets":{"manifest":"m.yaml"}})"});
    // YAML that is no model: a relation to a type that is not declared.
    http_.Set("/assets/templates/bogus/m.yaml",
              {200, "model:\n  version: 3\ntypes:\n  doc:\n    relations:\n      owner: ghost\n"});
    http_.Set("/assets/templates/todo/todo.json",
              {200, R"({"name":"ignored","assets":{"manifest":"/assets/templates/todo/model/manifest.yaml",
                        "policy":{"name":"policy-todo","resource":"ghcr.io/acme/todo:1"},
                        "idp_data":["data/citadel.json"],"domain_data":["data/todo.json"],"assertions":["assertions/a.json"]}})"});
    http_.Set("/assets/templates/todo/model/manifest.yaml", {200, "model:\n  version: 3\n"});
    http_.Set("/assets/templates/todo/data/citadel.json", {200, "{\"objects\":[]}"});
    http_.Set("/assets/templates/todo/data/todo.json", {200, "{\"objects\":[]}"});
    http_.Set("/assets/templates/todo/assertions/a.json", {200, "{\"assertions\":[]}"});
    http_.Set("/elsewhere/abs.json", {200, R"({"assets":{"manifest":"m.yaml"}})"});
    http_.Set("/assets/templates/broken/broken.json",
              {200, R"({"assets":{"manifest":"missing.yaml","assertions":["bad.json"]}})"});
    http_.Set("/assets/templates/broken/bad.json", {200, "not json"});
    http_.Set("/assets/templates/escape/escape.json",
              {200, R"({"assets":{"manifest":"..","idp_data":["x\\..\\..\\evil.json"]}})"});
    catalogue_ = http_.URL("/assets/templates/templates-v33.json");
    sb_.Set("OSTREL_TMPL_URL", catalogue_);
    sb_.Set("CONTAINER_TAG", "latest");
  }
  testutil::Sandbox sb_;
  testutil::HTTPServer http_;
  std::string catalogue_;
};

TEST_F(Catalogue, ResolvesEntriesAndAssets) {
  auto ref = getTemplateRef("todo", catalogue_);
  ASSERT_TRUE(ref.has_value()) << ref.error().message();
  EXPECT_EQ(ref->AbsURL, http_.URL("/assets/templates/todo/todo.json"));
  EXPECT_EQ(getTemplateRef("abs", catalogue_)->AbsURL, http_.URL("/elsewhere/abs.json"));
  EXPECT_THAT(getTemplateRef("nope", catalogue_).error().message(), HasSubstr("template nope"));
  auto t = getTemplate("todo", catalogue_);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Name, "todo");
  // An absolute manifest path below the template's folder resolves like the bare name.
  EXPECT_EQ(t->AbsURL(t->Manifest), http_.URL("/assets/templates/todo/model/manifest.yaml"));
  EXPECT_EQ(t->AbsURL("../../x/./y.json"), http_.URL("/assets/x/y.json"));
}

TEST_F(Catalogue, DownloadsAreCheckedAndConfined) {
  // An error page is no file.
  auto missing = getBytes(http_.URL("/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("unexpected status 404"));
  SetMaxDownloadForTesting(8);
  EXPECT_THAT(getBytes(http_.URL("/assets/templates/todo/model/manifest.yaml")).error().message(),
              HasSubstr("larger than 8 bytes"));
  SetMaxDownloadForTesting(0);
  for (const char* bad :
       {"http://h/a/..", "http://h/a/.", "x\\..\\evil.json", "http://h/", "C:evil", "http://h/a%2F..%2Fb"}) {
    EXPECT_FALSE(SafeFileName(bad).has_value()) << bad;
  }
  EXPECT_EQ(*SafeFileName("http://h/a/b.json?x=1"), "b.json");
  EXPECT_FALSE(RunOstrel({"templates", "download", "escape"}).code == 0);
  EXPECT_FALSE(std::filesystem::exists(sb_.root() + "/home/.local/share/ostrel/evil.json"));

  auto r = RunOstrel({"templates", "download", "todo"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string dir = sb_.root() + "/home/.local/share/ostrel/tmpl/todo";
  EXPECT_EQ(testutil::ReadAll(dir + "/model/manifest.yaml"), "model:\n  version: 3\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/citadel.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/assertions/a.json"));
  EXPECT_THAT(r.err, HasSubstr(dir + "/data/todo.json"));
  r = RunOstrel({"templates", "download", "todo", "--config-name", "Bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "todo name must match pattern ^[a-z0-9][a-z0-9_.-]*$\n");
  EXPECT_EQ(RunOstrel({"templates", "download", "nope"}).err, "template nope not found\n");
}

TEST_F(Catalogue, ListAndVerify) {
  auto r = RunOstrel({"templates", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" NAME    DESCRIPTION  DOCUMENTATION\n"));
  EXPECT_THAT(r.out, HasSubstr(" todo    a todo app   https://docs.example/todo\n"));
  r = RunOstrel({"templates", "verify", "broken"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(http_.URL("/assets/templates/broken/missing.yaml") + "  false   false   Get"));
  EXPECT_THAT(r.out,
              HasSubstr(http_.URL("/assets/templates/broken/bad.json") + "      true    false   not a JSON object"));
  r = RunOstrel({"templates", "verify", "bogus"});
  EXPECT_THAT(r.out, HasSubstr(http_.URL("/assets/templates/bogus/m.yaml") + "  true    false"));
  r = RunOstrel({"templates", "verify", "todo"});
  EXPECT_THAT(r.out, Not(HasSubstr("false")));
}

TEST_F(Catalogue, LocalTemplateFile) {
  std::string dir = sb_.root() + "/local";
  testutil::WriteFile(dir + "/t.json",
                      R"({"name":"mine","assets":{"manifest":"model/manifest.yaml","assertions":["a.json"]}})");
  auto t = getTemplate(dir + "/t.json", catalogue_);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Name, "mine");
  EXPECT_EQ(t->AbsURL(t->Manifest), dir + "/model/manifest.yaml");
}

}  // namespace
}  // namespace ostrel::cmd::tmpl
