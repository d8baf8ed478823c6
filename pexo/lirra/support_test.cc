// Parser options from imports, the engine logger, the version record and the engine registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "pexo/ast/parser.h"
#include "pexo/lirra/future.h"
#include "pexo/lirra/lirra.h"
#include "pexo/lirra/logging.h"
#include "pexo/lirra/testutil.h"
#include "pexo/lirra/version.h"
#include "pexo/lirra/wasm.h"
#include "pexo/util/json.h"

namespace pexo::lirra {
namespace {

using ast::LirraVersion;
using ::testing::HasSubstr;

// Builds import nodes with only Path set; a test that needs an alias sets it on the returned node.
std::vector<ast::ImportPtr> Imports(std::initializer_list<const char*> paths) {
  std::vector<ast::ImportPtr> out;
  for (const char* p : paths) {
    auto t = ast::ParseTerm(p);
    EXPECT_TRUE(t.has_value()) << p;
    auto i = std::make_shared<ast::Import>();
    i->Path = *t;
    out.push_back(i);
  }
  return out;
}

// Each row runs against fresh ParserOptions, so keywords gathered by one row cannot show up in the
// next. The rows also pin how imports combine: a whole-set import empties the list collected so
// far and ends the scan, which is why future.foo after it raises no error while future.foo alone
// does.
TEST(FutureImports, Keywords) {
  struct {
    const char* name;
    std::vector<ast::ImportPtr> imports;
    // Compared in order: "in" comes before "if" because it was imported first.
    std::vector<std::string> keywords;
    bool all;
    // Null marks a row that must succeed; otherwise this is the exact message expected.
    const char* err;
  } cases[] = {
      {"two keywords", Imports({"future.keywords.in", "future.keywords.if"}), {"in", "if"}, false, nullptr},
      {"all after one drops the list", Imports({"future.keywords.in", "future.keywords"}), {}, true, nullptr},
      {"nothing after all is examined", Imports({"future.keywords", "future.foo"}), {}, true, nullptr},
      {"unknown future import", Imports({"future.foo"}), {}, false, "unknown future import: import future.foo"},
      {"future alone", Imports({"future"}), {}, false, nullptr},
      {"other roots are skipped", Imports({"data.x", "input.y"}), {}, false, nullptr},
  };
  for (auto& c : cases) {
    ast::ParserOptions opts;
    auto st = ParserOptionsFromFutureImports(c.imports, &opts);
    if (c.err != nullptr) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
      // After a failure the contents of opts are left unchecked, so nothing here fixes what they
      // hold.
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(opts.FutureKeywords, c.keywords) << c.name;
    EXPECT_EQ(opts.AllFutureKeywords, c.all) << c.name;
  }
  // The first row of the table accepts this same path, so the alias alone causes the failure.
  auto aliased = Imports({"future.keywords.in"});
  aliased[0]->Alias = "x";
  ast::ParserOptions opts;
  auto st = ParserOptionsFromFutureImports(aliased, &opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "alias not supported");
}

// An import can raise the version but not lower it: kV1 with lirra.v2 becomes kV2, while kV2 with
// lirra.v1 stays kV2. A path that selects no version, such as data.x or lirra.v3, leaves the
// incoming value as it was, kUndefined included.
TEST(FutureImports, LanguageVersions) {
  struct {
    LirraVersion in;
    const char* import;
    LirraVersion want;
  } cases[] = {
      {LirraVersion::kUndefined, "lirra.v1", LirraVersion::kV1},
      {LirraVersion::kV0, "lirra.v1", LirraVersion::kV1},
      {LirraVersion::kV0V1, "lirra.v1", LirraVersion::kV1},
      {LirraVersion::kV2, "lirra.v1", LirraVersion::kV2},
      {LirraVersion::kV1, "lirra.v2", LirraVersion::kV2},
      {LirraVersion::kUndefined, "data.x", LirraVersion::kUndefined},
      {LirraVersion::kV0, "lirra.v3", LirraVersion::kV0},
  };
  for (const auto& c : cases) {
    ast::ParserOptions opts;
    opts.lirraVersion = c.in;
    EXPECT_EQ(ParserOptionsWithLirraVersionImports(Imports({c.import}), opts).lirraVersion, c.want)
        << ast::String(c.in) << " + " << c.import;
  }
}

// A target that records what reaches it.
class Recorder final : public logging::Logger {
 public:
  // One logged call: its level, the text after formatting, and the fields of the logger it went
  // through.
  struct Entry {
    logging::Level level;
    std::string msg;
    logging::Fields fields;
  };
  // The entry list and the level sit behind shared pointers so that loggers derived through
  // WithFields add to the same list and follow the same level, while each keeps its own fields.
  // Without a given level a new zero-valued one is made.
  explicit Recorder(std::shared_ptr<std::vector<Entry>> out = std::make_shared<std::vector<Entry>>(),
                    logging::Fields f = {}, std::shared_ptr<logging::Level> lvl = nullptr)
      : out_(std::move(out)), fields_(std::move(f)), level_(lvl ? lvl : std::make_shared<logging::Level>()) {}
  logging::Level GetLevel() const override { return *level_; }
  void SetLevel(logging::Level l) override { *level_ = l; }
  // Starts from a copy of the current fields and lays f over it, so a repeated key takes the new
  // value and this logger stays unchanged.
  std::shared_ptr<logging::Logger> WithFields(const logging::Fields& f) const override {
    logging::Fields all = fields_;
    for (const auto& [k, v] : f) all[k] = v;
    return std::make_shared<Recorder>(out_, all, level_);
  }
  // There is no level check: whatever arrives is recorded, so a missing entry was held back before
  // it got here.
  void Log(logging::Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) override {
    out_->push_back(Entry{l, logging::Message(fmt, args, n), fields_});
  }
  const std::vector<Entry>& entries() const { return *out_; }

 private:
  std::shared_ptr<std::vector<Entry>> out_;
  logging::Fields fields_;
  std::shared_ptr<logging::Level> level_;
};

// In all 1002 entries go in: one through a derived logger, 1000 from the loop (2 to 1001) and one
// warning. The replay brings 1000, so the first message and "entry 2" are gone and "entry 3"
// leads.
TEST(Logging, BufferedLoggerKeepsTheLatestEntriesAndReplaysThem) {
  auto b = logging::NewBufferedLogger();
  b->WithFields({{"time", std::string("mine")}, {"k", std::string("v")}})->Info("first %d%%", 100);
  for (int i = 2; i <= 1001; ++i) b->Info("entry %d", i);
  b->Warn("100%");  // no values: the text is the message as it stands
  // Set while there is no target yet; Flush must carry the level over to t, which the GetLevel
  // check after the replay confirms.
  b->SetLevel(logging::Level::kDebug);
  auto t = std::make_shared<Recorder>();
  b->Flush(nullptr);  // no target: nothing changes
  b->Flush(t);
  // An ASSERT, because front() and back() on an empty vector would be undefined behaviour.
  ASSERT_EQ(t->entries().size(), 1000u);
  EXPECT_EQ(t->entries().front().msg, "entry 3");  // the first two were dropped
  EXPECT_EQ(t->entries().back().msg, "100%");
  EXPECT_EQ(t->entries().back().level, logging::Level::kWarn);
  for (const auto& e : t->entries()) {
    // Stops the test here if the key is missing, before at("time") would throw.
    ASSERT_EQ(e.fields.count("time"), 1u);
    EXPECT_TRUE(std::holds_alternative<std::chrono::system_clock::time_point>(e.fields.at("time")));
  }
  EXPECT_EQ(t->GetLevel(), logging::Level::kDebug);
  // From now on entries pass straight through, fields included.
  b->WithFields({{"a", int64_t{1}}})->Error("now");
  // Exactly one more than the replay: the new entry is not buffered, nothing is replayed twice,
  // and the limit of 1000 no longer applies.
  ASSERT_EQ(t->entries().size(), 1001u);
  EXPECT_EQ(t->entries().back().msg, "now");
  EXPECT_EQ(t->entries().back().fields.count("a"), 1u);

  // A buffered entry's own "time" field is replaced by the buffering time; Close drops the buffer.
  auto b2 = logging::NewBufferedLogger();
  b2->WithFields({{"time", std::string("mine")}})->Info("x");
  auto t2 = std::make_shared<Recorder>();
  b2->Flush(t2);
  ASSERT_EQ(t2->entries().size(), 1u);
  EXPECT_FALSE(std::holds_alternative<std::string>(t2->entries()[0].fields.at("time")));
  auto b3 = logging::NewBufferedLogger();
  b3->Info("gone");
  b3->Close();
  auto t3 = std::make_shared<Recorder>();
  b3->Flush(t3);
  EXPECT_TRUE(t3->entries().empty());
}

TEST(Logging, StandardAndNoOpLoggers) {
  std::ostringstream out;
  auto l = logging::New();
  // The stream is passed by address; out is declared before l and so is destroyed after it.
  l->SetOutput(&out);
  // Levels read back as they were set (warn stays warn).
  for (auto lv : {logging::Level::kError, logging::Level::kWarn, logging::Level::kInfo, logging::Level::kDebug}) {
    l->SetLevel(lv);
    EXPECT_EQ(l->GetLevel(), lv);
  }
  l->SetLevel(logging::Level::kInfo);
  l->Info("100%");
  EXPECT_THAT(out.str(), HasSubstr("msg=\"100%\""));
  // A level the logger does not know is reported in the output and not applied: kInfo stays in
  // force, which is why the Debug call below prints nothing.
  l->SetLevel(static_cast<logging::Level>(7));
  EXPECT_THAT(out.str(), HasSubstr("unknown log level 7"));
  EXPECT_EQ(l->GetLevel(), logging::Level::kInfo);
  l->Debug("hidden");
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("hidden")));
  // The derived logger writes to the same stream and puts its fields after the message.
  l->WithFields({{"req", std::string("r1")}})->Warn("with %s", "field");
  EXPECT_THAT(out.str(), HasSubstr("msg=\"with field\" req=\"r1\""));

  auto n = logging::NewNoOpLogger();
  // Here the second WithFields replaces the first set of fields, leaving only b; Recorder above
  // merges them instead.
  auto n2 = n->WithFields({{"a", true}})->WithFields({{"b", true}});
  const auto* nn = dynamic_cast<const logging::NoOpLogger*>(n2.get());
  ASSERT_NE(nn, nullptr);
  EXPECT_EQ(nn->fields().size(), 1u);
  EXPECT_EQ(nn->fields().count("b"), 1u);
}

// Takes handler levels from 8 upward and keeps a copy of each record for the test to inspect.
class TestHandler final : public logging::Handler {
 public:
  bool Enabled(const ostrel::Context&, int level) const override { return level >= 8; }
  void Handle(const ostrel::Context&, const Record& r) override { records.push_back(r); }
  std::vector<Record> records;
};

// The handler's Enabled turns the warning away although the logger's own kInfo would let it
// through. The error arrives with handler level 8, the lowest that TestHandler takes.
TEST(Logging, HandlerAdapter) {
  auto h = std::make_shared<TestHandler>();
  logging::HandlerLogger l(h, logging::Level::kInfo);
  l.Warn("skipped %d", 1);
  EXPECT_TRUE(h->records.empty());
  l.WithFields({{"n", int64_t{3}}})->Error("failed %s", "x");
  ASSERT_EQ(h->records.size(), 1u);
  EXPECT_EQ(h->records[0].Message, "failed x");
  EXPECT_EQ(h->records[0].Level, 8);
  ASSERT_EQ(h->records[0].Attrs.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(h->records[0].Attrs[0].second), 3);
}

// Checks first how values are resolved from a build info map, then that the record written to a
// store can be read back by a query.
TEST(Version, ValuesAndRecord) {
  EXPECT_EQ(version::Resolve({}, nullptr).Version, "1.22.4");
  const std::map<std::string, std::string> dirty = {
      {"vcs.revision", "abc"}, {"vcs.time", "2026-01-01T00:00:00Z"}, {"vcs.modified", "true"}};
  auto v = version::Resolve({}, &dirty);
  EXPECT_EQ(v.Commit, "abc-dirty");
  EXPECT_EQ(v.Timestamp, "2026-01-01T00:00:00Z");
  // A supplied commit wins and gets no dirty mark, even though vcs.modified is "true": the result
  // is "given", not "given-dirty".
  auto own = version::Resolve({"", "given", "", ""}, &dirty);
  EXPECT_EQ(own.Commit, "given");
  EXPECT_THAT(version::UserAgent(), ::testing::StartsWith("Pexo-Engine/1.22.4 ("));

  // The store starts without a system object, so Write has to create it before it can add the
  // record.
  auto store = testutil::StoreOf(R"({"a": 1})");
  ostrel::Context ctx;
  auto txn = store->NewTransaction(ctx, storage::WriteTransactionParams());
  ASSERT_TRUE(txn.has_value());
  ASSERT_TRUE(version::Write(ctx, *store, **txn).has_value());
  // The query below is not handed this transaction, so the record must be committed before it
  // runs.
  ASSERT_TRUE(store->Commit(ctx, **txn).has_value());
  // Policies read the record at data.system.version.
  auto rs = New({Store(store), Query("x = data.system.version")})->Eval(ctx);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), 1u);
  // Keys come out sorted although Write sets version first. The build fields mirror the
  // PEXO_BUILD_ macros, so a build that defines them changes this text.
  EXPECT_EQ(util::MustMarshalJSON(rs->front().Bindings.at("x")),
            R"({"build_commit":"","build_hostname":"","build_timestamp":"","version":"1.22.4"})");
}

TEST(EngineRegistry, NoWasmEngine) {
  auto e = LookupEngine("wasm");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "engine not found");
  // Guards the reference cast below, which would throw std::bad_cast for any other error type.
  ASSERT_TRUE(IsEngineNotFound(e.error()));
  auto lines = dynamic_cast<const EngineNotFoundError&>(e.error().rep()).Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "WebAssembly runtime not supported in this build.");
  EXPECT_EQ(lines[1], std::string(82, '-'));
  EXPECT_EQ(lines[2], "Please download an PEXO binary with Wasm enabled from");
  EXPECT_EQ(lines[4], "or build it yourself (with Wasm enabled).");
  EXPECT_EQ(lines[5], lines[1]);

  // Preparing for the "wasm" target ends with that error and closes its transaction.
  auto store = testutil::StoreOf("{}");
  auto pq = New({Store(store), Query("x = 1"), Target("wasm")})->PrepareForEval(ostrel::Context());
  ASSERT_FALSE(pq.has_value());
  EXPECT_TRUE(IsEngineNotFound(pq.error()));
  ostrel::Context ctx;
  // Opening and committing another write transaction on the same store is the evidence that the
  // failed preparation left none open.
  auto txn = store->NewTransaction(ctx, storage::WriteTransactionParams());
  ASSERT_TRUE(txn.has_value());
  EXPECT_TRUE(store->Commit(ctx, **txn).has_value());
}

}  // namespace
}  // namespace pexo::lirra
