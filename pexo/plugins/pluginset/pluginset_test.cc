/*
 * Checks how a configuration becomes a set of plug-ins, using real managers on in-memory stores
 * and a fake plug-in that writes its calls to a journal. Building two sets on one manager shows
 * new plug-ins turning into reconfigurations, since registration happens while the set is built.
 * The other cases cover the legacy bundle section, a failing start, the status section and the
 * errors for unknown names.
 */
#include "pexo/plugins/pluginset/pluginset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/storage/inmem/inmem.h"

namespace pexo::plugins::pluginset {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::ElementsAre;

// The journal is a raw pointer owned by the test, so it must be alive whenever Start or
// Reconfigure runs. Reconfigure expects the any to hold a std::string, which is what the factory's
// Validate returns.
class Recorder : public Plugin {
 public:
  explicit Recorder(std::vector<std::string>* j, bool fail) : j_(j), fail_(fail) {}
  void Reconfigure(const ostrel::Context&, const std::any& c) override {
    j_->push_back("reconfigure " + std::any_cast<std::string>(c));
  }
  ostrel::Status Start(const ostrel::Context&) override {
    j_->push_back("start");
    // The call is journalled before the failure is returned, so a failed start still leaves its
    // "start" entry.
    return fail_ ? ostrel::Status(ostrel::Unexpected(ostrel::Errorf("start failed"))) : ostrel::OkStatus();
  }
  void Stop(const ostrel::Context&) override {}

 private:
  std::vector<std::string>* j_;
  bool fail_;
};

class RecorderFactory : public Factory {
 public:
  explicit RecorderFactory(std::vector<std::string>* j, bool fail = false) : j_(j), fail_(fail) {}
  PluginPtr New(Manager&, const std::any&) override { return std::make_shared<Recorder>(j_, fail_); }
  ostrel::Result<std::any> Validate(Manager&, std::string_view raw) override { return std::any(std::string(raw)); }

 private:
  std::vector<std::string>* j_;
  bool fail_;
};

TEST(PluginSet, CreatesThenReconfigures) {
  auto store = storage::inmem::New();
  auto m = Manager::New(R"({"services": {"s": {"url": "http://127.0.0.1:1"}},
                            "bundles": {"b": {"trigger": "manual"}}, "plugins": {"rec": {"x": 1}}})",
                        "i1", store.get());
  ASSERT_THAT(m, IsOk());
  std::vector<std::string> journal;
  std::map<std::string, FactoryPtr> factories{{"rec", std::make_shared<RecorderFactory>(&journal)}};
  auto cfg = (*m)->GetConfig();
  auto first = New(factories, **m, cfg, nullptr, std::nullopt);
  ASSERT_THAT(first, IsOk());
  // Two to start: the bundle plug-in and "rec". There is no status section, and none is created
  // for it.
  EXPECT_EQ(first->Start.size(), 2u);
  EXPECT_THAT((*m)->Plugins(), ElementsAre("bundle", "rec"));
  auto again = New(factories, **m, cfg, nullptr, std::nullopt);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->Start.empty());
  EXPECT_EQ(again->Reconfigure.size(), 2u);
  ostrel::Context ctx;
  ASSERT_THAT(again->Apply(ctx), IsOk());
  // The first set was never applied, so there is no "start" entry, and the bundle plug-in does not
  // write here. The section was given as {"x": 1} and arrives without the space, so the text is
  // not passed through verbatim.
  EXPECT_THAT(journal, ElementsAre(R"(reconfigure {"x":1})"));
  // The factory is required even though "rec" is already registered, because Parse checks it
  // before MakeSet looks at the registry.
  EXPECT_THAT(New({}, **m, cfg, nullptr, std::nullopt), HasMessage(R"(plugin "rec" not registered)"));
  (*m)->Stop(ctx);
}

TEST(PluginSet, LegacySectionWinsAndApplyStopsAtTheFirstFailure) {
  auto store = storage::inmem::New();
  auto m = Manager::New(R"({"services": {"s": {"url": "http://127.0.0.1:1"}}, "bundle": {"name": "old"},
                            "bundles": {"new": {}}, "plugins": {"bad": {}}})",
                        "i1", store.get());
  ASSERT_THAT(m, IsOk());
  std::vector<std::string> journal;
  auto rec = std::make_shared<logging::RecordingLogger>();
  // Calling Parse alone registers nothing; passing rec sends the deprecation warning there instead
  // of to the manager's logger.
  auto cfgs =
      Parse({{"bad", std::make_shared<RecorderFactory>(&journal, true)}}, **m, (*m)->GetConfig(), rec, std::nullopt);
  ASSERT_THAT(cfgs, IsOk());
  ASSERT_TRUE(cfgs->bundle.has_value());
  EXPECT_EQ(cfgs->bundle->Name, "old");
  EXPECT_EQ(cfgs->bundle->Bundles.count("new"), 0u);
  EXPECT_THAT(rec->Dump(), ::testing::HasSubstr("Deprecated 'bundle' configuration specified. Use 'bundles' instead."));
  // A set filled by hand tests Apply without a manager.
  Set s;
  s.Start.push_back(std::make_shared<Recorder>(&journal, true));
  s.Reconfigure.push_back(Reconfig{std::any(std::string("x")), std::make_shared<Recorder>(&journal, false)});
  ostrel::Context ctx;
  EXPECT_THAT(s.Apply(ctx), HasMessage("start failed"));
  // The single entry comes from the failing start; "reconfigure x" is missing because Apply
  // returned before its second loop.
  EXPECT_THAT(journal, ElementsAre("start"));
  (*m)->Stop(ctx);
}

TEST(PluginSet, StatusSection) {
  auto store = storage::inmem::New();
  auto m = Manager::New(R"({"services": {"s": {"url": "http://127.0.0.1:1"}}, "status": {"partition_name": "p"},
                            "bundles": {"b": {"trigger": "manual"}}})",
                        "i1", store.get());
  ASSERT_THAT(m, IsOk());
  auto first = New({}, **m, (*m)->GetConfig(), nullptr, std::nullopt);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT((*m)->Plugins(), ElementsAre("bundle", "status"));
  // The lookup by the literal name must give a status::Plugin, the same cast that linking the two
  // plug-ins relies on.
  auto st = std::dynamic_pointer_cast<status::Plugin>((*m)->Plugin("status"));
  ASSERT_NE(st, nullptr);
  auto again = New({}, **m, (*m)->GetConfig(), nullptr, std::nullopt);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->Start.empty());
  EXPECT_EQ(again->Reconfigure.size(), 2u);

  // The manager itself accepts the unknown service name; the error appears only when the status
  // section is parsed.
  auto bad = Manager::New(R"({"status": {"service": "nope", "console": true}})", "i2", store.get());
  ASSERT_THAT(bad, IsOk());
  EXPECT_THAT(New({}, **bad, (*bad)->GetConfig(), nullptr, std::nullopt),
              HasMessage(R"(invalid service name "nope" in status)"));
  // The parse error came before MakeSet, so nothing was registered.
  EXPECT_TRUE((*bad)->Plugins().empty());
  ostrel::Context ctx;
  (*bad)->Stop(ctx);
  (*m)->Stop(ctx);
}

}  // namespace
}  // namespace pexo::plugins::pluginset
