/*
 * These tests drive the parser through one Parse helper and compare the resulting record, warning
 * or error text. Most are tables of raw section texts whose rows run through a shared loop.
 * Together they pin the defaults, the conditions that turn logging off, the precedence between
 * settings, the clamping of the upload limit and the rejected combinations. A result has two
 * layers, so a test first checks for success and then for a present Config.
 */
#include "pexo/plugins/logs/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace pexo::plugins::logs {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::HasSubstr;

// The defaults offer two services and no plugins, trigger or logger, so a test passes only what it
// is about. Two services let a test see which one is picked.
ostrel::Result<std::optional<Config>> Parse(std::optional<std::string> raw,
                                            std::vector<std::string> services = {"s1", "s2"},
                                            std::vector<std::string> plugins = {},
                                            std::optional<TriggerMode> trigger = std::nullopt,
                                            logging::LoggerPtr log = nullptr) {
  return NewConfigBuilder()
      .WithBytes(std::move(raw))
      .WithServices(std::move(services))
      .WithPlugins(std::move(plugins))
      .WithTriggerMode(std::move(trigger))
      .WithLogger(std::move(log))
      .Parse();
}

TEST(Config, Defaults) {
  // An empty object is enough to switch logging on here, because a service is available. The first
  // one listed, "s1", becomes the target.
  auto c = Parse("{}");
  ASSERT_THAT(c, IsOk());
  ASSERT_TRUE(c->has_value());
  // The first star opens the Result and the second the optional, which is why both are asserted
  // beforehand.
  const Config& got = **c;
  EXPECT_EQ(got.Service, "s1");
  EXPECT_EQ(got.Resource, "/logs");
  EXPECT_EQ(got.Reporting.BufferType, "size");
  // Zero is what an omitted limit becomes. The same zero written in the section is an error, as
  // the Errors table shows.
  EXPECT_EQ(got.Reporting.BufferSizeLimitBytes, 0);
  EXPECT_EQ(got.Reporting.BufferSizeLimitEvents, 10000);
  EXPECT_EQ(got.Reporting.UploadSizeLimitBytes, 32768);
  // The int64_t operand keeps the product in 64 bits: 300 * 1000000000 does not fit a 32-bit int.
  EXPECT_EQ(got.Reporting.MinDelaySeconds, int64_t{300} * 1000000000);
  EXPECT_EQ(got.Reporting.MaxDelaySeconds, int64_t{600} * 1000000000);
  EXPECT_EQ(got.Reporting.Trigger, "periodic");
  EXPECT_FALSE(got.Reporting.MaxDecisionsPerSecond.has_value());
  EXPECT_EQ(got.MaskDecision, "/system/log/mask");
  EXPECT_EQ(got.DropDecision, "/system/log/drop");
  EXPECT_EQ(got.maskDecisionRef->value()->String(), "data.system.log.mask");
  EXPECT_EQ(got.dropDecisionRef->value()->String(), "data.system.log.drop");
}

// Logging is off when there is no section at all, and also when there is a section but no service,
// plugin or console to send to. An absent Config is a success here, not an error.
TEST(Config, WhenDecisionLoggingIsOff) {
  struct Case {
    std::optional<std::string> raw;
    std::vector<std::string> services;
  };
  const Case kCases[] = {
      {std::nullopt, {"s1"}},
      {R"({"reporting": {"min_delay_seconds": 1, "max_delay_seconds": 2}})", {}},
      {R"({"console": false})", {}},
  };
  for (const Case& c : kCases) {
    auto got = Parse(c.raw, c.services);
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->has_value());
  }
}

// Each row pairs a section with a check of the fields it affects. Both services are on offer
// throughout, so the empty Service in the console row shows that console logging stops the default
// of "s1" from being filled in. The "%zz" row shows that a resource replaced by the partition name
// is not rejected for bad escaping.
TEST(Config, Settings) {
  struct Case {
    const char* raw;
    std::vector<std::string> plugins;
    std::function<void(const Config&)> check;
  };
  const Case kCases[] = {
      {R"({"console": true})", {}, [](const Config& c) { EXPECT_EQ(c.Service, ""); }},
      {R"({"partition_name": "p1", "resource": "/x"})", {}, [](const Config& c) { EXPECT_EQ(c.Resource, "/logs/p1"); }},
      {R"({"partition_name": "p1", "resource": "%zz"})",
       {},
       [](const Config& c) { EXPECT_EQ(c.Resource, "/logs/p1"); }},
      {R"({"resource": "/upload/here"})", {}, [](const Config& c) { EXPECT_EQ(c.Resource, "/upload/here"); }},
      {R"({"mask_decision": "app/mask", "drop_decision": "/app/drop"})",
       {},
       [](const Config& c) {
         // One path is written without a leading slash and one with it, and both lead to a
         // reference under data.
         EXPECT_EQ(c.maskDecisionRef->value()->String(), "data.app.mask");
         EXPECT_EQ(c.dropDecisionRef->value()->String(), "data.app.drop");
       }},
      {R"({"plugin": "mine", "service": "nowhere"})",
       {"mine"},
       [](const Config& c) { EXPECT_EQ(c.Service, "nowhere"); }},
      {R"({"reporting": {"min_delay_seconds": 10, "max_delay_seconds": 10}})",
       {},
       [](const Config& c) { EXPECT_EQ(c.Reporting.MinDelaySeconds, int64_t{10000000000}); }},
      {R"({"reporting": {"buffer_type": "event", "buffer_size_limit_events": 5, "trigger": "manual"}})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Reporting.BufferSizeLimitEvents, 5);
         EXPECT_EQ(c.Reporting.Trigger, "manual");
       }},
      {"reporting:\n  max_decisions_per_second: 0.5\nservice: s2\n",
       {},
       [](const Config& c) {
         // This section is YAML rather than JSON, and it names the second service, so the value
         // cannot come from the default.
         EXPECT_EQ(c.Service, "s2");
         EXPECT_EQ(c.Reporting.MaxDecisionsPerSecond, 0.5);
       }},
      {R"({"request_context": {"http": {"headers": ["X-Team"]}}})",
       {},
       [](const Config& c) { EXPECT_EQ(c.RequestContext.HTTPRequest->Headers, std::vector<std::string>{"X-Team"}); }},
  };
  for (const Case& c : kCases) {
    // The checks run inside lambdas shared by one loop, so the trace is what ties a failure to its
    // row.
    SCOPED_TRACE(c.raw);
    auto got = Parse(c.raw, {"s1", "s2"}, c.plugins);
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->has_value());
    c.check(**got);
  }
}

// The rows sit just outside and exactly on the two limits. 4294967297 is lowered by one with a
// warning, while 4294967296 passes silently, which fixes the range as inclusive.
TEST(Config, UploadSizeLimitIsClamped) {
  struct Case {
    const char* given;
    int64_t want;
    const char* warning;
  };
  const Case kCases[] = {
      {"10", 90, "the configured `upload_size_limit_bytes` (10) has been set to the minimum limit (90)"},
      {"4294967297", 4294967296,
       "the configured `upload_size_limit_bytes` (4294967297) has been set to the maximum limit (4294967296)"},
      {"90", 90, ""},
      {"4294967296", 4294967296, ""},
  };
  for (const Case& c : kCases) {
    auto log = std::make_shared<logging::RecordingLogger>();
    // The literal stops after the key, so the number and the two closing braces complete it, as in
    // {"reporting": {"upload_size_limit_bytes": 10}}.
    auto got = Parse(std::string(R"({"reporting": {"upload_size_limit_bytes": )") + c.given + "}}", {"s1"}, {},
                     std::nullopt, log);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ((*got)->Reporting.UploadSizeLimitBytes, c.want);
    if (*c.warning) {
      // Asserting the count first protects the index below and also shows that the warning is
      // logged once.
      ASSERT_EQ(log->Entries().size(), 1u);
      EXPECT_EQ(log->Entries()[0].level, logging::Level::kWarn);
      EXPECT_EQ(log->Entries()[0].message, c.warning);
    } else {
      EXPECT_TRUE(log->Entries().empty());
    }
  }
}

// Expected texts are matched as substrings, so a row may give just the stable start of a message
// whose tail comes from elsewhere. The "s9" row with console on shows that an explicit service is
// checked even when the console could take the logs.
TEST(Config, Errors) {
  struct Case {
    const char* raw;
    const char* err;
    // Passed to the parser as the trigger mode from outside the section. It is set just for the
    // mismatch row, where "manual" meets "periodic".
    std::optional<TriggerMode> discovery = std::nullopt;
  };
  const Case kCases[] = {
      {R"({"plugin": "other"})", R"(invalid plugin name "other" in decision_logs)"},
      {R"({"service": "s9"})", R"(invalid service name "s9" in decision_logs)"},
      {R"({"service": "s9", "console": true})", R"(invalid service name "s9" in decision_logs)"},
      {R"({"reporting": {"trigger": "sometimes"}})",
       R"(invalid decision_log config: invalid trigger mode "sometimes")"},
      {R"({"reporting": {"trigger": "manual"}})", "invalid decision_log config: trigger mode mismatch",
       TriggerMode("periodic")},
      {R"({"reporting": {"min_delay_seconds": 10, "max_delay_seconds": 5}})",
       "max reporting delay must be >= min reporting delay in decision_logs"},
      {R"({"reporting": {"min_delay_seconds": 10}})",
       "reporting configuration missing 'max_delay_seconds' in decision_logs"},
      {R"({"reporting": {"max_delay_seconds": 10}})",
       "reporting configuration missing 'min_delay_seconds' in decision_logs"},
      {R"({"reporting": {"buffer_type": "disk"}})", R"(invalid buffer type "disk", expected "event" or "size")"},
      {R"({"reporting": {"buffer_type": "event", "buffer_size_limit_bytes": 10}})",
       "invalid decision_log config, 'buffer_size_limit_bytes' isn't supported for the event buffer type"},
      {R"({"reporting": {"buffer_size_limit_events": 10}})",
       "invalid decision_log config, 'buffer_size_limit_events' isn't supported for the size buffer type"},
      {R"({"reporting": {"buffer_size_limit_bytes": 10, "max_decisions_per_second": 1}})",
       "invalid decision_log config, specify either 'buffer_size_limit_bytes' or 'max_decisions_per_second'"},
      {R"({"reporting": {"buffer_size_limit_bytes": 0}})",
       "invalid decision_log config, 'buffer_size_limit_bytes' must be higher than 0"},
      {R"({"reporting": {"buffer_type": "event", "buffer_size_limit_events": 0}})",
       "invalid decision_log config, 'buffer_size_limit_entries' must be higher than 0"},
      {R"({"resource": "/a%zz"})", R"(invalid resource path "/a%zz": )"},
      {R"({"resource": "/a\nb"})", "invalid resource path "},
      {R"({"console": "yes"})", "json: cannot unmarshal string into decision_logs field console"},
      {R"({"reporting": {"upload_size_limit_bytes": 1.5}})", "json: cannot unmarshal number 1.5"},
      {"{", ""},  // neither JSON nor YAML
  };
  for (const Case& c : kCases) {
    EXPECT_THAT(Parse(c.raw, {"s1", "s2"}, {}, c.discovery), HasMessage(HasSubstr(c.err))) << c.raw;
  }
}

TEST(Config, EqualityIgnoresNothingThatWasConfigured) {
  // a and b come from separate parses, so their equality has to rest on contents and not on shared
  // objects. c differs from them in the delays alone.
  auto a = Parse("{}");
  auto b = Parse("{}");
  auto c = Parse(R"({"reporting": {"min_delay_seconds": 1, "max_delay_seconds": 2}})");
  ASSERT_THAT(a, IsOk());
  EXPECT_TRUE(**a == **b);
  EXPECT_FALSE(**a == **c);
}

}  // namespace
}  // namespace pexo::plugins::logs
