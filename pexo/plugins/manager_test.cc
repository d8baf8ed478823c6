/*
 * Exercises the manager over an in-memory store, from construction, registration and status
 * updates to commits, shutdown and reconfiguration, and then the free functions for services,
 * variable substitution and policy insertion. Fake plug-ins and triggers write a line per call
 * into a journal owned by the test, so call order is checked by comparing strings. LifecycleTest
 * holds a started manager and writes through storage transactions, because a commit is what makes
 * the manager install a compiler and call its triggers.
 */
#include "pexo/plugins/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>

#include "internal/core/format.h"
#include "internal/core/testing.h"
#include "pexo/ast/parser.h"
#include "pexo/storage/inmem/inmem.h"

namespace pexo::plugins {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::ElementsAre;

// A plug-in that records what happens to it in a shared journal.
class FakePlugin : public Plugin {
 public:
  // The journal is borrowed and written without a lock, so it must be alive at each call and the
  // calls must not overlap.
  FakePlugin(std::string name, std::vector<std::string>* journal, bool fail_start = false)
      : name_(std::move(name)), journal_(journal), fail_(fail_start) {}
  void Reconfigure(const ostrel::Context&, const std::any&) override { journal_->push_back("reconfigure " + name_); }
  ostrel::Status Start(const ostrel::Context&) override {
    // Recorded before the failure is returned, so a failed start still shows in the journal.
    journal_->push_back("start " + name_);
    if (fail_) return ostrel::Unexpected(ostrel::Errorf("start failed: %s", name_));
    return ostrel::OkStatus();
  }
  void Stop(const ostrel::Context& ctx) override {
    // The context is sampled on entry: " expired" marks a stop that began after its time had
    // already run out.
    journal_->push_back("stop " + name_ + (ctx.Done() ? " expired" : ""));
    // Holds the caller until the context ends, like a plug-in that uses up the whole grace period.
    if (block_stop) ctx.Wait();
  }
  bool block_stop = false;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  bool fail_;
};

// A failed New is recorded as a test failure and gives null. The manager keeps the raw store
// pointer, so the store has to outlive the result.
std::unique_ptr<Manager> MustNew(storage::Store* store, std::string_view cfg = "{}",
                                 std::vector<ManagerOption> opts = {}) {
  auto m = Manager::New(cfg, "i1", store, opts);
  EXPECT_THAT(m, IsOk());
  return m ? std::move(*m) : nullptr;
}

TEST(TriggerMode, Defaults) {
  using O = std::optional<TriggerMode>;
  struct Case {
    O d, p;
    // Holds the expected mode or the expected error message, depending on how the call ends.
    const char* want;
  };
  const Case kCases[] = {
      {{}, {}, "periodic"},
      {{}, O("manual"), "manual"},
      {O("immediate"), {}, "immediate"},
      {O("manual"), O("manual"), "manual"},
      {O("periodic"), O("manual"), "trigger mode mismatch: periodic and manual (hint: check discovery configuration)"},
      {O("often"), {}, R"(invalid trigger mode "often" (want "periodic", "manual" or "immediate"))"},
  };
  // One column serves both outcomes because no mode equals an error message: a row that fails
  // where it should succeed compares a message with a mode and is reported.
  for (const Case& c : kCases) {
    auto got = ValidateAndInjectDefaultsForTriggerMode(c.d, c.p);
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Refuses every configuration with a fixed message, which lets a test tell from the text which
// hooks ran.
class FailingHook : public hooks::Hook, public hooks::ConfigHook {
 public:
  explicit FailingHook(std::string msg) : msg_(std::move(msg)) {}
  ostrel::Result<config::Config> OnConfig(const ostrel::Context&, const config::Config&) override {
    return ostrel::Unexpected(ostrel::Errorf("%s", msg_));
  }

 private:
  std::string msg_;
};
// Changes only a copy of the configuration it is given, so its key can reach the manager only
// through the returned value.
class KeysHook : public hooks::Hook, public hooks::ConfigHook {
 public:
  ostrel::Result<config::Config> OnConfig(const ostrel::Context&, const config::Config& c) override {
    config::Config out = c;
    out.Keys = R"({"k": {"key": "secret", "algorithm": "HS256"}})";
    return out;
  }
};
// Implements the base Hook and no specific hook interface, which is what Validate rejects. It
// reports the type by the name returned here.
class NotAHook : public hooks::Hook {
 public:
  std::string TypeName() const override { return "*plugins.NotAHook"; }
};

TEST(Manager, NewDefaultsAndHooks) {
  auto store = storage::inmem::New();
  auto m = MustNew(store.get());
  EXPECT_EQ(m->MaxErrorsForTesting(), -1);
  EXPECT_EQ(m->ParserOptions().lirraVersion, ast::LirraVersion::kV1);
  EXPECT_TRUE(m->CloseStoreOnStopForTesting());
  EXPECT_EQ(m->ConsoleLogger()->GetLevel(), logging::Level::kInfo);
  EXPECT_EQ(m->GetConfig().DefaultDecision, "/system/main");

  hooks::Hooks ok;
  ok.Append(std::make_shared<KeysHook>());
  auto with_keys = MustNew(store.get(), "{}", {WithHooks(ok)});
  // The configuration text is empty, so this key can only come from the hook: New parses keys
  // after the hooks have run.
  EXPECT_EQ(with_keys->PublicKeys().count("k"), 1u);
  EXPECT_TRUE(with_keys->GetConfig().Keys.empty());  // the hooks' result is not stored

  hooks::Hooks one;
  one.Append(std::make_shared<KeysHook>());
  one.Append(std::make_shared<FailingHook>("hook a failed"));
  // With one failing hook the message comes back alone, although a successful hook ran before it.
  EXPECT_THAT(Manager::New("{}", "i1", store.get(), {WithHooks(one)}), HasMessage("hook a failed"));
  // Starts as a copy of the list above, so "hook a failed" occurs again and the new hook runs
  // after it. Both messages appear, joined by a newline in hook order.
  hooks::Hooks two = one;
  two.Append(std::make_shared<FailingHook>("hook b failed"));
  EXPECT_THAT(Manager::New("{}", "i1", store.get(), {WithHooks(two)}), HasMessage("hook a failed\nhook b failed"));

  hooks::Hooks bad;
  bad.Append(std::make_shared<NotAHook>());
  EXPECT_THAT(bad.Validate(), HasMessage("unknown hook type *plugins.NotAHook"));
  EXPECT_THAT(ok.Validate(), IsOk());

  EXPECT_THAT(Manager::New(R"({"keys": {"k": {"algorithm": "RS256"}}})", "i1", store.get()),
              HasMessage(::testing::HasSubstr("k")));
}

// Two plug-ins share one name; both must be listed, started and stopped, while lookup by name
// returns the earlier one.
TEST(Manager, RegistryKeepsEveryRegistrationInOrder) {
  auto store = storage::inmem::New();
  auto m = MustNew(store.get());
  std::vector<std::string> journal;
  auto first = std::make_shared<FakePlugin>("first", &journal);
  auto second = std::make_shared<FakePlugin>("second", &journal);
  m->Register("p", first);
  m->UpdatePluginStatus("p", std::make_shared<Status>(Status{"OK", ""}));
  m->Register("p", second);
  EXPECT_THAT(m->Plugins(), ElementsAre("p", "p"));
  EXPECT_EQ(m->Plugin("p"), first);
  // FakePlugin is not an HTTPAuthPlugin, so the name is found but the cast gives null.
  EXPECT_EQ(m->AuthPlugin("p"), nullptr);
  EXPECT_EQ(m->PluginStatus().at("p")->State, "OK");  // a second registration keeps the status
  ostrel::Context ctx;
  ASSERT_THAT(m->Start(ctx), IsOk());
  m->Stop(ctx);
  // Stop follows registration order, as Start does, and not the reverse.
  EXPECT_THAT(journal, ElementsAre("start first", "start second", "stop first", "stop second"));
}

TEST(Manager, StatusListenersShareOneCopyPerUpdate) {
  auto store = storage::inmem::New();
  std::vector<std::string> journal;
  auto m = MustNew(store.get());
  m->Register("a", std::make_shared<FakePlugin>("a", &journal));
  // Kept only to compare addresses; the maps must not be read through these pointers once the
  // listeners have returned.
  std::vector<const StatusMap*> seen;
  std::vector<std::string> states;
  for (const char* name : {"l1", "l2"}) {
    // The listener captures locals of the test by reference, so both are unregistered further
    // down. Registering does not call it: one update later the two listeners have been called
    // twice in total.
    m->RegisterPluginStatusListener(name, [&](const StatusMap& s) {
      seen.push_back(&s);
      states.push_back(s.at("a")->State);
      s.at("a")->State = "CHANGED";  // listeners share one copy; the loop's own is not touched
    });
  }
  m->UpdatePluginStatus("a", std::make_shared<Status>(Status{"OK", ""}));
  // UpdatePluginStatus returns only after every listener ran.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(states[0], "OK");
  // The first listener saw "OK" and wrote "CHANGED", which the second then read from the same map.
  // This also fixes the order in which they run.
  EXPECT_EQ(states[1], "CHANGED");
  EXPECT_EQ(m->PluginStatus().at("a")->State, "OK");
  m->UnregisterPluginStatusListener("l1");
  m->UnregisterPluginStatusListener("l2");

  ostrel::Context ctx;
  m->Stop(ctx);
  EXPECT_EQ(m->PluginStatus().at("a")->State, "OK");
  // After Stop the update and the registration return without effect, and the last status map can
  // still be read.
  m->UpdatePluginStatus("a", std::make_shared<Status>(Status{"NOT_READY", "late"}));
  m->RegisterPluginStatusListener("late", [](const StatusMap&) {});
  EXPECT_EQ(m->PluginStatus().at("a")->State, "OK");
  EXPECT_EQ(Status({"OK", "x y"}).String(), R"({OK "x y"})");
  EXPECT_TRUE(StatusEqual(nullptr, nullptr));
  EXPECT_FALSE(StatusEqual(nullptr, std::make_shared<Status>()));
}

// Commits through the store, counting compiler triggers and store compilations.
class LifecycleTest : public ::testing::Test {
 protected:
  // Both triggers are registered before Start, and their numbers show in the journal the order in
  // which they are called.
  void SetUp() override {
    store_ = storage::inmem::New();
    m_ = MustNew(store_.get());
    m_->RegisterCompilerTrigger([this](storage::Transaction&) { journal_.push_back("trigger 1"); });
    m_->RegisterCompilerTrigger([this](storage::Transaction&) { journal_.push_back("trigger 2"); });
    ASSERT_THAT(m_->Start(ctx_), IsOk());
  }
  void TearDown() override { m_->Stop(ctx_); }

  // Runs fn in a write transaction that commits if fn succeeds. Without a given context each call
  // makes a new one, so a compiler placed in one transaction's context is not seen by the next.
  ostrel::Status Commit(const std::function<ostrel::Status(storage::Transaction&)>& fn,
                        storage::ContextPtr txn_ctx = nullptr) {
    storage::TransactionParams p;
    p.Write = true;
    p.Context = txn_ctx ? txn_ctx : storage::Context::NewContext();
    return storage::Txn(ctx_, *store_, p, fn);
  }
  ostrel::Status PutPolicy(const std::string& id, const std::string& src) {
    return Commit([&](storage::Transaction& t) { return store_->UpsertPolicy(ctx_, t, id, src); });
  }

  // Members are destroyed in reverse order, so m_ goes before store_, which it points to. Keep
  // store_ declared first.
  ostrel::Context ctx_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<Manager> m_;
  std::vector<std::string> journal_;
};

TEST_F(LifecycleTest, StartInstallsACompilerOverAnEmptyStore) {
  // No policy is stored yet, but a usable compiler must be there once Start returns.
  ASSERT_NE(m_->GetCompiler(), nullptr);
  EXPECT_FALSE(m_->GetCompiler()->Failed());
  // Init writes the version record.
  storage::TransactionParams read;
  // The macro returns a failed read from the transaction function, so a missing version record
  // fails the outer check instead of being dereferenced.
  ASSERT_THAT(storage::Txn(ctx_, *store_, read,
                           [&](storage::Transaction& t) -> ostrel::Status {
                             OSTREL_ASSIGN_OR_RETURN(
                                 auto doc, store_->Read(ctx_, t, storage::MustParsePath("/system/version/version")));
                             EXPECT_EQ(doc.native.text(), "1.22.4");
                             return ostrel::OkStatus();
                           }),
              IsOk());
}

TEST_F(LifecycleTest, CommitsInstallCompilersAndCallTriggers) {
  // Drops whatever SetUp left in the journal, so that only the commits below count.
  journal_.clear();
  // Baseline for the counter: the policy commit below must raise it by one and the later carried
  // compiler must not.
  int64_t builds = m_->StoreCompilationsForTesting();

  // Data only: nothing installed, no trigger.
  CompilerPtr before = m_->GetCompiler();
  ASSERT_THAT(Commit([&](storage::Transaction& t) {
                return store_->Write(ctx_, t, storage::PatchOp::PatchAdd, storage::MustParsePath("/x"),
                                     util::Native::Number("1"));
              }),
              IsOk());
  // Compares pointers: a data-only commit must leave the very same compiler in place, not an equal
  // new one.
  EXPECT_EQ(m_->GetCompiler(), before);
  EXPECT_TRUE(journal_.empty());

  // A policy change without a compiler: recompiled from the store, triggers in order.
  ASSERT_THAT(PutPolicy("p.lirra", "package p\nallow := true\n"), IsOk());
  EXPECT_EQ(m_->StoreCompilationsForTesting(), builds + 1);
  CompilerPtr good = m_->GetCompiler();
  EXPECT_NE(good, before);
  EXPECT_THAT(journal_, ElementsAre("trigger 1", "trigger 2"));

  // A compiler carried in the transaction context is installed as it is.
  auto carried = std::shared_ptr<ast::Compiler>(ast::NewCompiler());
  auto txn_ctx = storage::Context::NewContext();
  SetCompilerOnContext(*txn_ctx, carried);
  ASSERT_THAT(
      Commit([&](storage::Transaction& t) { return store_->UpsertPolicy(ctx_, t, "q.lirra", "package q\n"); }, txn_ctx),
      IsOk());
  // The carried compiler was not given q.lirra, so finding it installed, with the counter still at
  // builds + 1, shows that nothing was compiled from the store.
  EXPECT_EQ(m_->GetCompiler(), carried);
  EXPECT_EQ(m_->StoreCompilationsForTesting(), builds + 1);

  // A stored policy that no longer compiles leaves the last good compiler and calls no trigger.
  journal_.clear();
  // The first source refers to an undefined y and the second, below, lacks a value. Both commits
  // still succeed: a policy that cannot be compiled does not undo the write.
  ASSERT_THAT(PutPolicy("bad.lirra", "package bad\nx := y\n"), IsOk());
  EXPECT_EQ(m_->GetCompiler(), carried);
  EXPECT_TRUE(journal_.empty());
  ASSERT_THAT(PutPolicy("bad.lirra", "package bad\nx := \n"), IsOk());
  EXPECT_EQ(m_->GetCompiler(), carried);
  EXPECT_TRUE(journal_.empty());
}

TEST(Manager, StartStopsAtTheFirstFailingPlugin) {
  auto store = storage::inmem::New();
  auto m = MustNew(store.get());
  std::vector<std::string> journal;
  m->Register("a", std::make_shared<FakePlugin>("a", &journal));
  m->Register("b", std::make_shared<FakePlugin>("b", &journal, true));
  m->Register("c", std::make_shared<FakePlugin>("c", &journal));
  ostrel::Context ctx;
  EXPECT_THAT(m->Start(ctx), HasMessage("start failed: b"));
  // "c" is not started after "b" fails, and "a" is not stopped again: undoing a partial start is
  // left to the caller.
  EXPECT_THAT(journal, ElementsAre("start a", "start b"));
}

// The test's own context has no end, so only the one-second grace period releases the blocking
// plug-in. All plug-ins share that period: "a" uses it up and "b" is still stopped, but with an
// expired context. The second Stop adds nothing to the journal.
TEST(Manager, StopIsBoundedByTheGracePeriodAndHappensOnce) {
  auto store = storage::inmem::New();
  auto m = MustNew(store.get(), "{}", {GracefulShutdownPeriod(1)});
  std::vector<std::string> journal;
  auto blocking = std::make_shared<FakePlugin>("a", &journal);
  blocking->block_stop = true;
  m->Register("a", blocking);
  m->Register("b", std::make_shared<FakePlugin>("b", &journal));
  ostrel::Context ctx;
  m->Stop(ctx);  // before Start: every plug-in is still stopped
  m->Stop(ctx);
  EXPECT_THAT(journal, ElementsAre("stop a", "stop b expired"));
}

TEST(Manager, ReconfigureReplacesServicesAndKeysAndKeepsBootstrapLabels) {
  auto store = storage::inmem::New();
  auto m = MustNew(store.get(), R"({"labels": {"region": "eu"}, "services": {"old": {"url": "http://a"}},
                                    "keys": {"k1": {"key": "s", "algorithm": "HS256"}}})");
  std::vector<std::string> journal;
  m->RegisterCacheTrigger([&](const topdown::cache::Config&) { journal.push_back("cache"); });
  m->RegisterNDCacheTrigger([&](bool on) { journal.push_back(on ? "nd on" : "nd off"); });
  auto next = config::ParseConfig(R"({"labels": {"region": "us", "team": "t"}, "services": {"new": {"url": "http://b"}},
                                      "keys": {"k2": {"key": "s", "algorithm": "HS256"}}, "nd_builtin_cache": true})",
                                  "i1");
  ASSERT_THAT(next, IsOk());
  ASSERT_THAT(m->Reconfigure(*next), IsOk());
  auto labels = *m->Labels();
  // A label from the starting configuration wins over the new one: region stays "eu", not "us",
  // while team, which is new, is added.
  EXPECT_EQ(labels["region"], "eu");
  EXPECT_EQ(labels["team"], "t");
  EXPECT_THAT(m->Services(), ElementsAre("new"));
  // Services are replaced, not merged, so the old name now gives an empty client.
  EXPECT_TRUE(m->Client("old").empty());
  EXPECT_EQ(m->PublicKeys().count("k1"), 0u);
  EXPECT_EQ(m->PublicKeys().count("k2"), 1u);
  EXPECT_THAT(journal, ElementsAre("cache", "nd on"));

  config::Config bad = *next;
  // The value 5 is not a key object, so the reconfiguration fails, and k2 from the previous one
  // must still be in force.
  bad.Keys = R"({"k3": 5})";
  EXPECT_FALSE(m->Reconfigure(bad).has_value());
  EXPECT_EQ(m->PublicKeys().count("k2"), 1u);
}

// The service options a reconfiguration starts from are read under the manager's lock: a second
// thread that reconfigures meanwhile replaces the keys whole, and each read sees one set or the other.
TEST(Manager, ServiceOptionsReadWhileAnotherThreadReconfigures) {
  auto store = storage::inmem::New();
  auto m = MustNew(store.get(), R"({"keys": {"k1": {"key": "s", "algorithm": "HS256"}}})");
  std::vector<config::Config> configs;
  for (const char* id : {"k1", "k2"}) {
    auto c = config::ParseConfig(ostrel::Format(R"({"keys": {"%s": {"key": "s", "algorithm": "HS256"}}})", id), "i1");
    ASSERT_THAT(c, IsOk());
    configs.push_back(*std::move(c));
  }
  // Releases the writer and the reader together, so that their work overlaps.
  std::latch start(2);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    start.arrive_and_wait();
    // Alternates between k1 and k2, so each round replaces the whole key set and a read that mixed
    // two rounds would show up in the checks below.
    for (int i = 0; i < 200; ++i) EXPECT_THAT(m->Reconfigure(configs[i % 2]), IsOk());
    written = true;
  });
  start.arrive_and_wait();
  // Reads for as long as the writer replaces the keys.
  while (!written) {
    ServiceOptions o = m->DefaultServiceOpts(configs[0]);
    ASSERT_EQ(o.Keys.size(), 1u);
    EXPECT_TRUE(o.Keys.count("k1") == 1 || o.Keys.count("k2") == 1);
  }
  writer.join();
}

TEST(ParseServicesConfig, ListsAndMaps) {
  struct Case {
    const char* raw;
    std::vector<std::string> names;
    std::string url_of_first;
    const char* err = nullptr;
  };
  // With a repeated name in a list the last entry wins, so "s" has the URL of "two". In a map the
  // key is the name, and the inner "other" is ignored. Empty input means no services, while a bare
  // number is an error.
  const Case kCases[] = {
      {R"([{"name": "s", "url": "http://one"}, {"name": "s", "url": "http://two"}])", {"s"}, "http://two"},
      {R"({"key": {"name": "other", "url": "http://k"}})", {"key"}, "http://k"},
      {"", {}, ""},
      {"5", {}, "", "json: cannot unmarshal number into a list of service configurations"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    ServiceOptions o;
    o.Raw = c.raw;
    auto got = ParseServicesConfig(o);
    if (c.err != nullptr) {
      EXPECT_THAT(got, HasMessage(c.err));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    std::vector<std::string> names;
    for (const auto& [n, cl] : *got) names.push_back(n);
    EXPECT_EQ(names, c.names);
    if (!names.empty()) {
      EXPECT_EQ(got->begin()->second.GetConfig()->URL, c.url_of_first);
      // The client itself must carry the same name as its entry, so for the map row it reports
      // "key".
      EXPECT_EQ(got->begin()->second.Service(), names[0]);
    }
  }
}

TEST(SubEnvVars, Table) {
  // The three calls fix the environment, overwriting or removing inherited values, so the table
  // does not depend on where the test runs.
  setenv("PEXO_TEST_A", "va", 1);
  setenv("PEXO_TEST_EMPTY", "", 1);
  unsetenv("PEXO_TEST_UNSET");
  struct Case {
    const char* in;
    const char* want;
  };
  // An unset variable stays in the text as written, while one set to an empty string is replaced
  // by nothing. An empty name vanishes; an unclosed brace or a name with a newline is left
  // untouched.
  const Case kCases[] = {
      {"x ${PEXO_TEST_A} y", "x va y"},
      {"${PEXO_TEST_UNSET}!", "${PEXO_TEST_UNSET}!"},
      {"a${}b", "ab"},
      {"${PEXO_TEST_A}${PEXO_TEST_A}", "vava"},
      {"${PEXO_TEST_EMPTY}.", "."},
      {"${PEXO_TEST_A", "${PEXO_TEST_A"},
      {"${PEXO\n_TEST_A}", "${PEXO\n_TEST_A}"},
  };
  for (const Case& c : kCases) EXPECT_EQ(SubEnvVars(c.in), c.want) << c.in;
}

// The initial bundles give up their parsed modules once activated (the compiler keeps its own copy);
// another manager made from the same options, as a reconfiguration makes one, parses them again and
// activates the same policy.
TEST(Manager, InitBundlesGiveUpParsedModulesAndActivateAgain) {
  const std::string text = "package b\n\nallow if input.x == 1\n";
  ast::ParserOptions popts;
  popts.lirraVersion = ast::LirraVersion::kV1;
  auto mod = ast::ParseModuleWithOpts("/p.lirra", text, popts);
  ASSERT_THAT(mod, IsOk());
  // A weak pointer watches the module without keeping it alive. The strong one is moved into the
  // bundle below, so expiry shows that the manager has let go of it.
  std::weak_ptr<ast::Module> first = *mod;
  bundle::Bundle b;
  b.Data = util::Native::EmptyMap();
  // The source text and parser options travel with the module, so it can be parsed again after the
  // parsed form is released.
  b.Modules.push_back(bundle::ModuleFile{"/p.lirra", "/p.lirra", "p.lirra", text, std::move(*mod), popts});
  // Both rounds apply this one option, so the second manager meets the bundles as the first left
  // them.
  const ManagerOption init = InitBundles({{"b", std::move(b)}});

  ostrel::Context ctx;
  auto store = storage::inmem::New();
  // Keeps the first manager alive during the second round, in which another one initialises over
  // the same store.
  std::vector<std::unique_ptr<Manager>> managers;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    managers.push_back(MustNew(store.get(), "{}", {init}));
    ASSERT_NE(managers.back(), nullptr);
    ASSERT_THAT(managers.back()->Init(ctx), IsOk());
    EXPECT_TRUE(first.expired());
    CompilerPtr c = managers.back()->GetCompiler();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Modules.size(), 1u);
    const ast::ModulePtr& compiled = c->Modules.begin()->second;
    EXPECT_EQ(compiled->Package->Path->String(), "data.b");
    ASSERT_EQ(compiled->Rules.size(), 1u);
    EXPECT_EQ(compiled->Rules[0]->Head->Name, "allow");
  }
}

// Compiles a loose file against a policy already in the store, inside one transaction.
TEST(InsertAndCompile, LooseFilesAndData) {
  auto store = storage::inmem::New();
  ostrel::Context ctx;
  storage::TransactionParams p;
  p.Write = true;
  auto st = storage::Txn(ctx, *store, p, [&](storage::Transaction& txn) -> ostrel::Status {
    // Not committed yet: InsertAndCompile must read through the same transaction to see this
    // policy.
    EXPECT_THAT(store->UpsertPolicy(ctx, txn, "stored.lirra", "package stored\nv := 1\n"), IsOk());
    InsertAndCompileOptions o;
    o.Store = store.get();
    o.Txn = &txn;
    util::NativeMap data;
    data.Set("d", util::Native::Number("2"));
    o.Documents = util::Native::Map(std::move(data));
    auto mod = ast::ParseModule("loose.lirra", "package loose\nw := data.stored.v\n");
    EXPECT_THAT(mod, IsOk());
    // The entry pairs the parsed module with its source. The rule refers to data.stored.v, which
    // the stored policy defines.
    o.Files["loose.lirra"] = {*mod, "package loose\nw := data.stored.v\n"};
    OSTREL_ASSIGN_OR_RETURN(auto r, InsertAndCompile(ctx, o));
    EXPECT_FALSE(r.Compiler->Failed());
    // Two modules: the stored policy is compiled together with the loose one.
    EXPECT_EQ(r.Compiler->Modules.size(), 2u);
    OSTREL_ASSIGN_OR_RETURN(auto ids, store->ListPolicies(ctx, txn));
    // The loose file has also been written to the store, under its file name.
    EXPECT_THAT(ids, ElementsAre("loose.lirra", "stored.lirra"));
    return ostrel::OkStatus();
  });
  EXPECT_THAT(st, IsOk());
}

}  // namespace
}  // namespace pexo::plugins
