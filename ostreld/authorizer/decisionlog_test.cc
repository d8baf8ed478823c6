/*
 * Tests the decision log from the text of a single line up to the life cycle of the plug-in, and
 * the rolling file beneath it. The encoding tests compare exact strings, so a change in member
 * order or escaping fails them. The plug-in and file tests write real files below a temporary
 * directory and read them back.
 */
#include "ostreld/authorizer/decisionlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/testing.h"
#include "ostreld/authorizer/rolling_file.h"
#include "pexo/storage/inmem/inmem.h"

namespace ostrel::authorizer {
namespace {

namespace fs = std::filesystem;
namespace api = brevane::authorizer::v2::api;
using ::testing::HasSubstr;

// The process id and a counter keep directories apart between parallel runs and within one. The
// directory is only named and cleared here; the code under test has to create it.
class TempDir {
 public:
  TempDir() : p_(fs::temp_directory_path() / ("ostrel-dl-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::remove_all(p_);
  }
  ~TempDir() { fs::remove_all(p_); }
  const fs::path& path() const { return p_; }

 private:
  static inline int n_ = 0;
  fs::path p_;
};

// A file that does not exist gives an empty list, the same as an empty file.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(DecisionLine, EscapesTheRecordOnce) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"path":"a\"b"})", R"({"message":"{\"path\":\"a\\\"b\"}"})"},
      {"tab\there\n", R"({"message":"tab\there\n"})"},
      {std::string("del\x7f ctl\x01", 9), R"({"message":"del\u007f ctl\u0001"})"},
      {"<&> é", R"({"message":"<&> é"})"},
      {"\xe2\x80\xa8 \xff", "{\"message\":\"\xe2\x80\xa8 \\ufffd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecisionLine(c.in), c.want + "\n") << c.in;
}

TEST(DecisionJSON, MembersInOrderEmptyOnesLeftOut) {
  api::Decision d;
  EXPECT_THAT(DecisionJSON(d), IsOkAndHolds("{}"));
  d.set_id("i");
  d.mutable_timestamp()->set_seconds(5);
  d.set_path("p<");
  d.mutable_user()->mutable_context()->set_type(api::IDENTITY_TYPE_JWT);
  (*d.mutable_outcomes())["b"] = false;
  (*d.mutable_outcomes())["a"] = true;
  d.mutable_policy()->mutable_context()->set_path("p");
  EXPECT_THAT(DecisionJSON(d), IsOkAndHolds(R"({"id":"i","timestamp":{"seconds":5},"path":"p\u003c",)"
                                            R"("user":{"context":{"type":3}},"policy":{"context":{"path":"p"}},)"
                                            R"("outcomes":{"a":true,"b":false}})"));
}

// The unknown member `other` is ignored, but a string where an integer belongs is an error.
TEST(DecisionLoggerConfig, ParsesJSONAndYAML) {
  auto c = ParseDecisionLoggerConfig("enabled: true\nlogger:\n  filename: /x/y.log\n  max_size: 2\nother: 1\n");
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(c->Enabled);
  EXPECT_EQ(c->Logger.Filename, "/x/y.log");
  EXPECT_EQ(c->Logger.MaxSizeMB, 2);
  EXPECT_FALSE(ParseDecisionLoggerConfig(R"({"logger": {"max_size": "big"}})").has_value());
  EXPECT_FALSE(ParseDecisionLoggerConfig("{").has_value());
}

TEST(DecisionLogger, WritesWhileStartedAndEnabled) {
  TempDir dir;
  auto store = pexo::storage::inmem::New();
  auto m = *pexo::plugins::Manager::New("{}", "t", store.get());
  auto factory = NewDecisionLoggerFactory(Context());
  auto off = factory->Validate(*m, R"({"enabled": false})");
  ASSERT_THAT(off, IsOk());
  EXPECT_NE(std::dynamic_pointer_cast<Noop>(factory->New(*m, *off)), nullptr);
  const fs::path file = dir.path() / "d.log";
  auto on = factory->Validate(*m, R"({"enabled": true, "logger": {"filename": ")" + file.string() +
                                      R"("}, "policy_info": {"registry_tag": "t1"}})");
  ASSERT_THAT(on, IsOk());
  auto p = std::dynamic_pointer_cast<DecisionLogger>(factory->New(*m, *on));
  ASSERT_NE(p, nullptr);
  api::Decision d;
  d.set_path("app");
  EXPECT_THAT(p->LogDecision(Context(), d), IsOk());  // not started: nothing written
  ASSERT_THAT(p->Start(Context()), IsOk());
  EXPECT_EQ(m->PluginStatus().at("ostrel_file_decision_logger")->State, "OK");
  ASSERT_THAT(p->LogDecision(Context(), d), IsOk());
  // One line proves that the call before Start left nothing behind. The registry tag comes from
  // the settings, as the decision has no policy of its own.
  EXPECT_THAT(Lines(file),
              ::testing::ElementsAre(R"({"message":"{\"path\":\"app\",\"policy\":{\"registry_tag\":\"t1\"}}"})"));
  // Disabled by reconfiguration: nothing more is written.
  p->Reconfigure(Context(), *off);
  ASSERT_THAT(p->LogDecision(Context(), d), IsOk());
  p->Reconfigure(Context(), *on);
  p->Stop(Context());
  // The settings are enabled again at this point, so it is the missing file that keeps this call
  // from writing.
  EXPECT_THAT(p->LogDecision(Context(), d), IsOk());
  EXPECT_EQ(Lines(file).size(), 1u);
  EXPECT_EQ(m->PluginStatus().at("ostrel_file_decision_logger")->State, "NOT_READY");
  // A file that cannot be opened fails the start.
  auto bad = factory->Validate(*m, R"({"enabled": true, "logger": {"filename": "/proc/no/such/d.log"}})");
  // Directories cannot be created under /proc, even by root, so the empty write in Start fails.
  EXPECT_FALSE(factory->New(*m, *bad)->Start(Context()).has_value());
}

TEST(RollingFile, RotatesBeforeAWriteThatWouldOverflow) {
  TempDir dir;
  RollingFileConfig cfg;
  cfg.Filename = (dir.path() / "sub" / "decisions.log").string();
  cfg.MaxSizeMB = 1;
  cfg.MaxBackups = 1;
  RollingFile f(cfg);
  ASSERT_THAT(f.Write(""), IsOk());
  EXPECT_TRUE(fs::exists(cfg.Filename));  // missing directories are created
  const std::string chunk(400 * 1024, 'x');
  // With a limit of 1024 KiB two chunks of 400 KiB fit; the third would make 1200, so it rotates
  // first, and so does the fifth. The current file ends with 800 KiB.
  for (int i = 0; i < 6; ++i) ASSERT_THAT(f.Write(chunk), IsOk());
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(dir.path() / "sub")) {
    if (e.path().filename() != "decisions.log") backups.push_back(e.path().filename().string());
  }
  // Two rotations happened; only the newest backup is kept.
  ASSERT_EQ(backups.size(), 1u);
  // "decisions-" + 2006-01-02T15-04-05.000 + ".log"
  ASSERT_EQ(backups[0].size(), std::string("decisions-2006-01-02T15-04-05.000.log").size()) << backups[0];
  EXPECT_THAT(backups[0], ::testing::StartsWith("decisions-20"));
  // "decisions-" and the date take ten characters each, which puts the T at index 20.
  EXPECT_EQ(backups[0].substr(20, 1), "T");
  EXPECT_THAT(backups[0], ::testing::EndsWith(".log"));
  EXPECT_LE(fs::file_size(cfg.Filename), 1024u * 1024u);
  EXPECT_EQ(fs::file_size(dir.path() / "sub" / backups[0]) % chunk.size(), 0u);  // writes land whole
  // One write larger than the maximum fails and writes nothing.
  EXPECT_THAT(f.Write(std::string(1024 * 1024 + 1, 'y')), HasMessage(HasSubstr("exceeds maximum file size")));
}

TEST(RollingFile, CompressesBackups) {
  TempDir dir;
  RollingFileConfig cfg;
  cfg.Filename = (dir.path() / "d.log").string();
  cfg.MaxSizeMB = 1;
  cfg.Compress = true;
  RollingFile f(cfg);
  // Two chunks would make 1400 KiB, over the limit of 1024, so the second write moves the first
  // into a backup.
  const std::string chunk(700 * 1024, 'x');
  ASSERT_THAT(f.Write(chunk), IsOk());
  ASSERT_THAT(f.Write(chunk), IsOk());
  int gz = 0;
  // Counted right after the write without waiting, so the compression must be finished when Write
  // returns.
  for (const auto& e : fs::directory_iterator(dir.path())) gz += e.path().extension() == ".gz" ? 1 : 0;
  EXPECT_EQ(gz, 1);
}

}  // namespace
}  // namespace ostrel::authorizer
