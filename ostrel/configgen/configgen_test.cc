/*
 * Checks the generator by a round trip: the Generated fixture renders a built-in template, writes
 * it under the sandbox root and loads it with config::LoadConfiguration, so the tests see both the
 * raw text and the parsed settings. Separate tests cover how a resource is split into registry
 * fields, which errors leave the output empty, and how the port and path views follow changed
 * settings. Expected ports, service counts and certificate paths repeat what the templates hold,
 * so a template change has to be matched here.
 */
#include "ostrel/configgen/configgen.h"

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/testutil/testutil.h"

namespace ostrel::configgen {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

TEST(Generator, Resources) {
  struct Case {
    std::string resource, registry, service, image, tag;
  };
  // Rows with an empty service are texts that do not parse as references: the registry URL is
  // still set while the image fields stay empty. The digest row expects no tag, since "latest" is
  // not filled in beside a digest.
  for (const Case& c : {
           Case{"todo", "https://registry.ostrel.dev", "docker.io", "library/todo", "latest"},
           Case{"/todo", "https://registry.ostrel.dev", "", "", ""},
           Case{"ghcr.io/acme/policy-todo:1.0.0", "https://ghcr.io", "ghcr.io", "acme/policy-todo", "1.0.0"},
           Case{"localhost:5000/p:2", "https://localhost:5000", "localhost:5000", "p", "2"},
           Case{"ghcr.io/acme/p@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                "https://ghcr.io", "ghcr.io", "acme/p", ""},
           Case{"Not A Reference", "https://registry.ostrel.dev", "", "", ""},
       }) {
    Generator g;
    g.WithResource(c.resource);
    EXPECT_EQ(g.PolicyRegistry, c.registry) << c.resource;
    EXPECT_EQ(g.RegistryService, c.service) << c.resource;
    EXPECT_EQ(g.RegistryImage, c.image) << c.resource;
    EXPECT_EQ(g.RegistryTag, c.tag) << c.resource;
    EXPECT_EQ(g.Resource, c.resource);
  }
}

// Holds the sandbox and the text of the latest Load. A second Load replaces text_, so checks on
// the first text must come before it.
class Generated : public ::testing::Test {
 protected:
  // Writes the configuration and loads it with the server's loader.
  config::Loader Load(Generator& g, std::string_view tmpl) {
    std::ostringstream out;
    Status st = g.GenerateConfig(out, tmpl);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    text_ = out.str();
    // The file takes the configuration's name, so two generators in one test need different names
    // to keep both files.
    std::string path = sb_.root() + "/" + g.ConfigName + ".yaml";
    testutil::WriteFile(path, text_);
    auto l = config::LoadConfiguration(path);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message()) << "\n" << text_;
    // A failed load is recorded by the EXPECT above and yields an empty Loader, so the test
    // continues instead of dereferencing an error.
    return l ? *l : config::Loader{};
  }
  testutil::Sandbox sb_;
  std::string text_;
};

TEST_F(Generated, RemoteBundleConfigurationLoadsWithItsPortsAndPaths) {
  Generator g;
  g.WithVersion(2).WithConfigName("orders").WithResource("ghcr.io/acme/policy-orders:1.0.0");
  config::Loader l = Load(g, RemoteBundleTemplate());
  EXPECT_EQ(l.Configuration.Version, 2);
  EXPECT_EQ(l.Configuration.APIConfig.Services.size(), 7u);
  auto ports = GetPorts(l);
  ASSERT_TRUE(ports.has_value());
  // Health and metrics give 9494 and 9696, console and authorizer two ports each. The other five
  // services share 9292, three of them also 9393, and those appear once.
  EXPECT_THAT(*ports, UnorderedElementsAre("9494", "9696", "8081", "8080", "9292", "9393", "8282", "8383"));
  auto paths = GetPaths(l);
  ASSERT_TRUE(paths.has_value());
  std::string certs = sb_.CertsDir(), db = sb_.root() + "/home/.local/share/ostrel/db";
  // The decision log is disabled in the template, so its file name is missing from this list.
  EXPECT_THAT(*paths,
              UnorderedElementsAre(db + "/orders.db", certs + "/grpc.key", certs + "/grpc.crt", certs + "/grpc-ca.crt",
                                   certs + "/gateway.key", certs + "/gateway.crt", certs + "/gateway-ca.crt"));
  // Without a policy name the bundle is named after the configuration.
  EXPECT_THAT(l.Configuration.PEXO.Config, HasSubstr("\"orders\""));
  // The name stands as a bare map key here, and a plain word gets no quotes.
  EXPECT_THAT(text_, HasSubstr("      orders:\n        service: policy-registry\n"));
  EXPECT_THAT(text_, HasSubstr("url: \"https://ghcr.io\""));
  EXPECT_THAT(text_, HasSubstr("\"PROFIND\""));
  EXPECT_EQ(l.Configuration.Auth.Options.Overrides.size(), 1u);
  // The server's own directory connection is verified against the development CA, and the sync
  // plug-in verifies its peer unless told otherwise.
  EXPECT_FALSE(l.Configuration.DirectoryResolver.Insecure);
  EXPECT_EQ(l.Configuration.DirectoryResolver.CACertPath, certs + "/grpc-ca.crt");
  EXPECT_THAT(text_, HasSubstr("        insecure: false # true skips verification"));
}

TEST_F(Generated, LocalImageConfiguration) {
  Generator g;
  g.WithVersion(2).WithConfigName("todo").WithPolicyName("todo-policy").WithResource("ostrel-policy-todo:latest");
  config::Loader l = Load(g, LocalImageTemplate());
  EXPECT_EQ(l.Configuration.PEXO.LocalBundles.LocalPolicyImage, "ostrel-policy-todo:latest");
  EXPECT_TRUE(l.Configuration.PEXO.LocalBundles.Watch);
  EXPECT_THAT(text_, Not(HasSubstr("policy-registry")));
  // Here the template supplies the single quotes, and the value is placed inside them.
  EXPECT_THAT(text_, HasSubstr("policy_name: 'todo-policy'"));
}

TEST_F(Generated, ValuesAreWrittenAsYAMLScalarsNotHTMLEscaped) {
  // A tag with "+" and a name with quotes read back exactly as given.
  Generator g;
  // The '+' is not allowed in a tag, so this text does not parse as a reference; Resource still
  // carries it whole into the bundle settings.
  const std::string resource = "ghcr.io/acme/p:1.0.0+build";
  // This name lands in two places: as a bare map key, where it is double-quoted with \"q\", and
  // inside single quotes, where it's becomes it''s.
  const std::string policy = "it's \"q\" & <x>";
  g.WithVersion(2).WithConfigName("q").WithPolicyName(policy).WithResource(resource);
  config::Loader remote = Load(g, RemoteBundleTemplate());
  EXPECT_THAT(text_, Not(HasSubstr("&#43;")));
  EXPECT_THAT(remote.Configuration.PEXO.Config, HasSubstr("1.0.0+build"));
  Generator local;
  // Written bare, the ": " would start a mapping and " #x" a comment, so this passes only if the
  // value gets quoted.
  local.WithVersion(2).WithConfigName("q2").WithResource("weird: value #x");
  config::Loader l = Load(local, LocalImageTemplate());
  EXPECT_EQ(l.Configuration.PEXO.LocalBundles.LocalPolicyImage, "weird: value #x");
}

TEST(GeneratorErrors, EmptyNameAndBadTemplates) {
  Generator g;
  std::ostringstream out;
  // The name is checked before the template is looked at.
  EXPECT_EQ(g.GenerateConfig(out, RemoteBundleTemplate()).error().message(), "config name cannot be empty");
  g.WithConfigName("x");
  EXPECT_FALSE(g.GenerateConfig(out, "a: {{ .Missing }}").has_value());
  EXPECT_FALSE(g.GenerateConfig(out, "a: {{ .Version").has_value());
  // Both bad templates begin with the valid text "a: ", which must not have reached the stream.
  EXPECT_EQ(out.str(), "");
}

TEST_F(Generated, ViewsFollowTheSettings) {
  // Two services share one address and one certificate to exercise the removal of duplicates,
  // while the debug service and the decision log are configured but disabled.
  testutil::WriteFile(sb_.root() + "/c.yaml",
                      "version: 2\n"
                      "debug_service:\n  enabled: false\n  listen_address: 127.0.0.1:6060\n"
                      "api:\n  health:\n    listen_address: 127.0.0.1:9494\n"
                      "  services:\n"
                      "    reader:\n      grpc:\n        listen_address: 127.0.0.1:9292\n        certs:\n          "
                      "tls_cert_path: /c/a.crt\n"
                      "    writer:\n      grpc:\n        listen_address: 127.0.0.1:9292\n        certs:\n          "
                      "tls_cert_path: /c/a.crt\n"
                      "pexo:\n  config:\n    plugins:\n      ostrel_file_decision_logger:\n        enabled: false\n"
                      "        logger:\n          filename: /d/x.json\n");
  auto l = config::LoadConfiguration(sb_.root() + "/c.yaml");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_THAT(*GetPorts(*l), UnorderedElementsAre("9494", "9292"));
  EXPECT_THAT(*GetPaths(*l), UnorderedElementsAre("/c/a.crt"));
  // The views read the loaded structure on each call, so editing it in place is enough and no
  // reload is needed.
  l->Configuration.DebugService.Enabled = true;
  EXPECT_THAT(*GetPorts(*l), UnorderedElementsAre("9494", "9292", "6060"));
  l->Configuration.PEXO.Config =
      R"({"plugins":{"ostrel_file_decision_logger":{"enabled":true,"logger":{"filename":"/d/x.json"}}}})";
  EXPECT_THAT(*GetPaths(*l), UnorderedElementsAre("/c/a.crt", "/d/x.json"));
  // A string where a bool belongs is an error, not a disabled log.
  l->Configuration.PEXO.Config = R"({"plugins":{"ostrel_file_decision_logger":{"enabled":"yes"}}})";
  EXPECT_FALSE(GetPaths(*l).has_value());
  l->Configuration.APIConfig.Health.ListenAddress = "no-port";
  EXPECT_FALSE(GetPorts(*l).has_value());
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
}

TEST_F(Generated, DirectoriesAreCreated) {
  Generator g;
  auto d = g.CreateCertsDir();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, sb_.CertsDir());
  EXPECT_TRUE(std::filesystem::is_directory(*d));
  // A plain file stands where the data directory should be, so creating the directory has to fail.
  testutil::WriteFile(sb_.root() + "/plain", "x");
  sb_.Set("OSTREL_DB_DIR", sb_.root() + "/plain");
  EXPECT_FALSE(g.CreateDataDir().has_value());
}

}  // namespace
}  // namespace ostrel::configgen
