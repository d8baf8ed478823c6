/*
 * Drives loggers through their public calls and compares the exact text that reaches in-memory
 * writers, in the JSON form of production and in the console form. Most tests share a fixture that
 * owns two such writers and resets the process-wide logging state around every test, since the
 * first logger made fixes the minimum level for the process. A record passes the level filters,
 * gathers its fields and ends in one write, and the tests then read the captured lines in call
 * order. Others cover level parsing, terminal colour detection, the gRPC and plain-log bridges,
 * failed writes and concurrent use.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "logger/grpc_log.h"
#include "logger/std_log.h"
#include "logger/testutil.h"

namespace ostrel::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// State is reset before the test as well as after it, so neither a plain TEST that ran earlier nor
// a fixture test can leave its minimum level or gRPC adapter behind.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessStateForTesting(); }
  // Looks at the writers held when the test ends. GRPCRecordsFollowTheGRPCLevel swaps in a new
  // pair for each case, so there just the last pair is checked.
  void TearDown() override {
    EXPECT_EQ(out_->unterminated(), 0);
    EXPECT_EQ(err_->unterminated(), 0);
    ResetProcessStateForTesting();
  }

  // `min` takes effect only for the first logger after a reset; a later Make in the same test gets
  // a new logger but leaves the process minimum alone. A test that needs another minimum, or a
  // different gRPC level for each case, must call ResetProcessStateForTesting first.
  Logger Make(bool prod, Level min = Level::kTrace, std::string grpc_level = "") {
    Config cfg;
    cfg.Prod = prod;
    cfg.LogLevelParsed = min;
    cfg.GrpcLogLevel = std::move(grpc_level);
    Logger log = NewLogger(out_, err_, cfg);
    // Forget what set-up wrote (the gRPC level record), so tests see only their own records.
    out_->Clear();
    err_->Clear();
    return log;
  }

  // Shared with the loggers built on them, so a test can still read the lines after handing the
  // writers over. GoogleTest builds a new fixture object per test, so each test starts with empty
  // ones.
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> err_ = std::make_shared<CaptureWriter>();
};

TEST_F(LoggerTest, ProductionSplitsByLevel) {
  Logger log = Make(true);
  log.Trace().Msg("t");
  log.Debug().Msg("d");
  log.Info().Msg("i");
  log.Warn().Msg("w");
  log.Error().Msg("e");
  log.Log().Msg("n");
  // Lines come back in write order: `out` holds t, d, i and `err` holds w, e, n. That is why index
  // 2 is the info record in one and the record without a level in the other.
  auto out = out_->lines();
  auto err = err_->lines();
  ASSERT_THAT(out, SizeIs(3));
  ASSERT_THAT(err, SizeIs(3));
  EXPECT_THAT(out[2], StartsWith(R"({"level":"info",)"));
  EXPECT_THAT(err[0], StartsWith(R"({"level":"warn",)"));
  // A record without a level has no "level" member and goes to the error writer.
  EXPECT_THAT(err[2], MatchesRegex(R"re(\{"time":"[^"]+","message":"n"\})re"));
}

TEST_F(LoggerTest, ProductionRecordMemberOrder) {
  Logger log = Make(true).With().Str("component", "x").Logger();
  log.Info().Str("k", "v").Int("n", -3).Bool("b", true).Msg("hello");
  log.Info().Send();
  auto out = out_->lines();
  ASSERT_THAT(out, SizeIs(2));
  // The order is fixed: level, the logger's own fields, the record's fields as they were called,
  // time, and the message last. Numbers and booleans stand unquoted.
  EXPECT_THAT(
      out[0],
      MatchesRegex(R"re(\{"level":"info","component":"x","k":"v","n":-3,"b":true,)re"
                   R"re("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})",)re"
                   R"re("message":"hello"\})re"));
  // An empty message is omitted.
  EXPECT_THAT(out[1], Not(HasSubstr("message")));
}

// Every level writes its text in one member: a "msg" detail (as a coded error's data carries) or a
// "message" field continues the message, in JSON and console records alike, and no key appears twice.
TEST_F(LoggerTest, DetailFieldsContinueTheMessage) {
  Logger log = Make(true);
  // A detail joins a non-empty message after ": ", giving "object type not found: user". In the
  // next record the message is empty, so the detail becomes the whole message with no separator;
  // in the third the detail is empty and adds nothing, not even the separator.
  log.Warn().Str("error-code", "E20026").Str("msg", "user").Msg("object type not found");
  log.Info().Str("message", "extra").Msg("");
  log.Error().Str("msg", "").Msg("plain");
  auto err = err_->lines();
  ASSERT_THAT(err, SizeIs(2));
  EXPECT_THAT(err[0], MatchesRegex(R"re(\{"level":"warn","error-code":"E20026","time":"[^"]+",)re"
                                   R"re("message":"object type not found: user"\})re"));
  EXPECT_THAT(err[1], MatchesRegex(R"re(\{"level":"error","time":"[^"]+","message":"plain"\})re"));
  ASSERT_THAT(out_->lines(), SizeIs(1));
  EXPECT_THAT(out_->lines()[0], MatchesRegex(R"re(\{"level":"info","time":"[^"]+","message":"extra"\})re"));
  // A default Config selects the console form. `w` isn't cleared after NewLogger, so the size
  // check also requires that this second logger of the process writes no set-up record.
  auto w = std::make_shared<CaptureWriter>();
  NewLogger(w, w, Config{}).Warn().Str("msg", "user").Msg("object type not found");
  ASSERT_THAT(w->lines(), SizeIs(1));
  EXPECT_THAT(w->lines()[0], HasSubstr("WRN object type not found: user"));
  EXPECT_THAT(w->lines()[0], Not(HasSubstr("msg=")));
}

TEST_F(LoggerTest, ConsoleWritesEverythingToWriter) {
  Logger log = Make(false);
  log.Info().Str("key", "value").Msg("started");
  log.Error().Str("key", "two words").Msg("failed");
  log.Log().Msg("plain");
  EXPECT_THAT(err_->lines(), IsEmpty());
  auto out = out_->lines();
  ASSERT_THAT(out, SizeIs(3));
  // The line without its colour codes (ESC [ ... m).
  auto plain = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Skips to the closing 'm', and the loop's own ++i then steps past it, so
      // "\x1b[31mERR\x1b[0m" becomes "ERR". An escape that never closes swallows the rest of the
      // line.
      if (s[i] == '\x1b') {
        while (i < s.size() && s[i] != 'm') ++i;
        continue;
      }
      out += s[i];
    }
    return out;
  };
  EXPECT_THAT(plain(out[0]), MatchesRegex(R"re([0-9]{1,2}:[0-9]{2}(AM|PM) INF started key=value)re"));
  EXPECT_THAT(plain(out[1]), HasSubstr(R"(ERR failed key="two words")"));
  EXPECT_THAT(plain(out[2]), HasSubstr("??? plain"));
}

TEST_F(LoggerTest, ConsoleColoursOnlyWhereTheWriterShowsThem) {
  struct Case {
    bool colored_writer, no_color, want_escapes;
  };
  // Colour needs both a writer that shows it and NoColor left off; the third case proves that
  // NoColor wins over a capable writer.
  for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "colored=" << c.colored_writer << " no_color=" << c.no_color);
    // Each case makes its own first logger, as the fixture's SetUp ran just once for the whole
    // loop.
    ResetProcessStateForTesting();
    auto w = std::make_shared<CaptureWriter>(c.colored_writer);
    Config cfg;
    cfg.NoColor = c.no_color;
    Logger log = NewLogger(w, w, cfg);
    w->Clear();
    log.Error().Str("key", "v").Msg("failed");
    ASSERT_THAT(w->lines(), SizeIs(1));
    EXPECT_EQ(w->lines()[0].find('\x1b') != std::string::npos, c.want_escapes) << w->lines()[0];
    if (!c.want_escapes) {
      EXPECT_THAT(w->lines()[0], MatchesRegex(R"re([0-9]{1,2}:[0-9]{2}(AM|PM) ERR failed key=v)re"));
    }
  }
}

TEST(TerminalColor, TerminalsOnlyAndNotWithNoColor) {
  // A pseudo-terminal stands for the user's terminal, a pipe for a redirected stream.
  // A minimal container may have no pseudo-terminals (no /dev/pts): nothing to check there.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no terminal can be made here: posix_openpt: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (tty < 0) {
    // Saved at once, because close() may overwrite errno before the skip message is built.
    const int e = errno;
    ::close(master);
    GTEST_SKIP() << "no terminal can be made here: " << ::ptsname(master) << ": " << std::strerror(e);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const char* saved = std::getenv("NO_COLOR");
  // Copied because the changes to the environment below may invalidate the pointer getenv
  // returned. After this `saved` serves only as a null test, which tells an unset variable from
  // one set to nothing.
  const std::string saved_value = saved != nullptr ? saved : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(TerminalColor(tty));
  EXPECT_FALSE(TerminalColor(pipe_fds[1]));
  ::setenv("NO_COLOR", "", 1);  // empty counts as unset
  EXPECT_TRUE(TerminalColor(tty));
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(TerminalColor(tty));
  // The environment belongs to the whole process, so a changed NO_COLOR would reach the tests that
  // run later.
  if (saved != nullptr) {
    ::setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  for (int fd : {master, tty, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST_F(LoggerTest, RecordKeysAreUniqueAndComponentsNest) {
  Logger base = Make(true);
  // Each With() starts from the fields of the logger before it. "component" is the key that
  // accumulates, joined with "/"; other keys are replaced.
  Logger kvs = base.With()
                   .Str("component", "edge-ds")
                   .Str("k", "parent")
                   .Logger()
                   .With()
                   .Str("component", "directory")
                   .Logger()
                   .With()
                   .Str("component", "kvs")
                   .Logger();
  // The record's "k" replaces the logger's "parent" but keeps its place before "n", and the second
  // "n" overwrites the first, so the line carries "k":"own","n":2.
  kvs.Info().Str("k", "own").Int("n", 1).Int("n", 2).Msg("opened");
  kvs.Info().Str("component", "scan").Msg("nested record");
  auto out = out_->lines();
  ASSERT_THAT(out, SizeIs(2));
  EXPECT_THAT(out[0],
              MatchesRegex(R"re(\{"level":"info","component":"edge-ds/directory/kvs","k":"own","n":2,"time".*)re"));
  EXPECT_THAT(out[1], HasSubstr(R"("component":"edge-ds/directory/kvs/scan")"));
  // The parent logger keeps its own fields.
  base.Info().Msg("plain");
  // Reads the lines afresh, since `out` is a snapshot taken before this third record.
  EXPECT_THAT(out_->lines()[2], Not(HasSubstr("component")));
  // The console form shows the same single value.
  ResetProcessStateForTesting();
  auto w = std::make_shared<CaptureWriter>();
  Logger console = NewLogger(w, w, Config{}).With().Str("component", "edge-ds").Logger();
  w->Clear();
  console.With().Str("component", "kvs").Logger().Info().Msg("x");
  ASSERT_THAT(w->lines(), SizeIs(1));
  EXPECT_THAT(w->lines()[0], HasSubstr("INF x component=edge-ds/kvs"));
  // Searches again from one past the first match; finding nothing proves that the key appears
  // once.
  EXPECT_EQ(w->lines()[0].find("component=", w->lines()[0].find("component=") + 1), std::string::npos);
}

TEST_F(LoggerTest, LevelsFilterByLoggerAndProcessMinimum) {
  Logger log = Make(true, Level::kWarn);
  log.Info().Msg("dropped by the process minimum");
  // WithLevel returns a logger with its own level and leaves `log` as it was, so the last Warn on
  // `log` is still written. A record has to pass both this level and the process minimum.
  log.WithLevel(Level::kError).Warn().Msg("dropped by the logger's level");
  log.WithLevel(Level::kDisabled).Error().Msg("disabled");
  log.Warn().Msg("kept");
  EXPECT_THAT(out_->lines(), IsEmpty());
  ASSERT_THAT(err_->lines(), SizeIs(1));
  EXPECT_THAT(err_->lines()[0], HasSubstr("kept"));
  // A default-constructed Logger has no writer behind it, yet logging through it is allowed and
  // does nothing.
  EXPECT_FALSE(Logger().Enabled());
  Logger().Error().Msg("the disabled logger writes nothing");
}

TEST_F(LoggerTest, SecondNewLoggerKeepsProcessMinimum) {
  // The returned logger is dropped at once: the minimum belongs to the process and outlives it.
  Make(true, Level::kWarn);
  Make(true, Level::kDebug);
  EXPECT_EQ(GlobalLevel(), Level::kWarn);
}

TEST(ParseLogLevel, Rule) {
  struct Case {
    std::string text;
    Level want;
    std::string error;
  };
  // Names match in any letter case, and a number is read as the level's value, so "-1" is trace
  // and "3" is error.
  const Case cases[] = {
      {"INFO", Level::kInfo, ""},
      {"Trace", Level::kTrace, ""},
      {"disabled", Level::kDisabled, ""},
      {"-1", Level::kTrace, ""},
      {"3", Level::kError, ""},
      {"200", Level::kNoLevel, "logging.log_level failed to parse: Out-Of-Bounds Level: '200', defaulting to NoLevel"},
      {"-129", Level::kNoLevel,
       "logging.log_level failed to parse: Out-Of-Bounds Level: '-129', defaulting to NoLevel"},
      {"verbose", Level::kNoLevel,
       "logging.log_level failed to parse: Unknown Level String: 'verbose', defaulting to NoLevel"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.LogLevel = c.text;
    // The argument is the default for an empty LogLevel alone. Text that fails to parse gives
    // kNoLevel, not kInfo, and LogLevelParsed is set even though the status is an error.
    Status st = cfg.ParseLogLevel(Level::kInfo);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk()) << c.text;
    } else {
      EXPECT_THAT(st, HasMessage(c.error)) << c.text;
    }
    EXPECT_EQ(cfg.LogLevelParsed, c.want) << c.text;
  }
  Config empty;
  ASSERT_THAT(empty.ParseLogLevel(Level::kDebug), IsOk());
  EXPECT_EQ(empty.LogLevelParsed, Level::kDebug);
}

TEST_F(LoggerTest, GRPCRecordsFollowTheGRPCLevel) {
  struct Case {
    std::string grpc_level;
    Level min;
    bool info_written;
    bool warn_written;
  };
  const Case cases[] = {
      {"info", Level::kWarn, false, true},                                       // the process minimum still applies
      {"info", Level::kTrace, true, true},    {"", Level::kTrace, false, true},  // empty means warn
      {"loud", Level::kTrace, false, true},                                      // not a level means warn
      {"error", Level::kTrace, false, false},
  };
  for (const auto& c : cases) {
    ResetProcessStateForTesting();
    out_ = std::make_shared<CaptureWriter>();
    err_ = std::make_shared<CaptureWriter>();
    // The logger itself isn't needed: NewLogger also installs the process-wide adapter fetched
    // next.
    Make(true, c.min, c.grpc_level);
    auto adapter = CurrentGRPCLogAdapter();
    ASSERT_NE(adapter, nullptr);
    // Operands are joined with a space only where neither neighbour is a string: "x" and 1 touch,
    // 1 and 2 are parted, giving "connecting to x1 2".
    adapter->Info("connecting to ", "x", 1, 2);
    adapter->Warningf("retry %d", 3);
    auto out = out_->lines();
    auto err = err_->lines();
    std::vector<std::string> infos, warns;
    for (const auto& l : out) {
      // Selects by source, so a record that didn't come through gRPC can't upset the counts.
      if (l.find("\"log-source\":\"grpc\"") != std::string::npos) infos.push_back(l);
    }
    for (const auto& l : err) {
      if (l.find("\"log-source\":\"grpc\"") != std::string::npos) warns.push_back(l);
    }
    EXPECT_EQ(infos.size(), c.info_written ? 1u : 0u) << c.grpc_level;
    EXPECT_EQ(warns.size(), c.warn_written ? 1u : 0u) << c.grpc_level;
    if (c.info_written) {
      EXPECT_THAT(infos[0], HasSubstr(R"("message":"connecting to x1 2")"));
    }
    if (c.warn_written) {
      EXPECT_THAT(warns[0], HasSubstr(R"("message":"retry 3")"));
    }
  }
}

// A fatal record of the gRPC runtime ends the process with exit code 1, also when the record itself is
// filtered out.
TEST_F(LoggerTest, GRPCFatalEndsTheProcess) {
  // In this style the child runs the test binary anew instead of continuing from a bare fork,
  // which matters when the gRPC runtime may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Level min : {Level::kTrace, Level::kDisabled}) {
    // The block runs in the child process, so Make has to be inside it, and the exit leaves the
    // parent free to go on to the next level. With kDisabled the record is dropped, but the exit
    // code must still be 1.
    EXPECT_EXIT(
        {
          Make(true, min, "error");
          CurrentGRPCLogAdapter()->Fatalf("cannot continue: %d", 7);
        },
        ::testing::ExitedWithCode(1), "");
  }
}

TEST_F(LoggerTest, GRPCRuntimeLinesReachTheLogger) {
  Make(true, Level::kTrace, "info");
  gpr_log(GPR_ERROR, "subchannel %s failed", "a");
  gpr_log(GPR_INFO, "resolving");
  auto err = err_->lines();
  ASSERT_THAT(err, SizeIs(1));
  EXPECT_THAT(err[0], MatchesRegex(R"re(\{"level":"error","log-source":"grpc",.*"message":"subchannel a failed"\})re"));
  // Searched for rather than counted, because the gRPC runtime may log info lines of its own.
  bool found_info = false;
  for (const auto& l : out_->lines())
    found_info = found_info || l.find("\"message\":\"resolving\"") != std::string::npos;
  EXPECT_TRUE(found_info);
}

TEST_F(LoggerTest, PlainLogBecomesInfoRecord) {
  Make(true);
  PlainLog("http: TLS handshake error");
  auto out = out_->lines();
  ASSERT_THAT(out, SizeIs(1));
  // The message keeps the standard log prefix, date and time as in "2024/01/02 03:04:05 ", and the
  // trailing newline, which JSON shows as the two characters \n.
  EXPECT_THAT(out[0],
              MatchesRegex(R"re(\{"level":"info","log-source":"std","time":"[^"]+",)re"
                           R"re("message":"[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} http: TLS handshake error\\n"\})re"));
}

TEST_F(LoggerTest, StdLogWriterLevels) {
  Logger log = Make(true);
  // A StdLogWriter takes kWarn as given, but kPanic falls back to info, so its record lands in
  // `out_`.
  StdLogWriter warn(log, Level::kWarn), odd(log, Level::kPanic);
  ASSERT_THAT(warn.Write("w\n"), IsOk());
  ASSERT_THAT(odd.Write("p"), IsOk());
  ASSERT_THAT(err_->lines(), SizeIs(1));
  EXPECT_THAT(err_->lines()[0], HasSubstr(R"("level":"warn")"));
  ASSERT_THAT(out_->lines(), SizeIs(1));
  EXPECT_THAT(out_->lines()[0], HasSubstr(R"("level":"info")"));
}

// An error that can describe itself as fields. AnErr writes such an error as a nested object, and
// one without the marshaler interface as its plain text.
class Marshaled final : public ErrorRep, public LogObjectMarshaler {
 public:
  Marshaled() : ErrorRep("E1 boom") {}
  void MarshalLogObject(ObjectEncoder& enc) const override { enc.Str("error", Message()).Str("msg", "detail"); }
};

TEST_F(LoggerTest, FieldEncoding) {
  Logger log = Make(true);
  log.Info()
      .Secret("api_key", "s3cr3t")
      .Secret("token", Secret("t0ken"))
      .Str("quote", "a\"b\\c\n\x01\xff")
      .Strs("list", {"x", "y"})
      .Err(Error("plain failure"))
      .AnErr("coded", Error(std::make_shared<Marshaled>()))
      .Float("f", 0.5)
      .Dur("d", std::chrono::microseconds(1500))
      .Msgf("%s and %v", "text", Secret("hidden"));
  auto out = out_->lines();
  ASSERT_THAT(out, SizeIs(1));
  const std::string& l = out[0];
  EXPECT_THAT(l, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(l, Not(HasSubstr("t0ken")));
  EXPECT_THAT(l, Not(HasSubstr("hidden")));
  EXPECT_THAT(l, HasSubstr(R"("api_key":"[REDACTED]","token":"[REDACTED]")"));
  EXPECT_THAT(l, HasSubstr(R"("quote":"a\"b\\c\n\u0001\ufffd")"));
  EXPECT_THAT(l, HasSubstr(R"("list":["x","y"])"));
  EXPECT_THAT(l, HasSubstr(R"("error":"plain failure")"));
  // Within a nested object "msg" remains a member; it continues the message only at the top level
  // of a record.
  EXPECT_THAT(l, HasSubstr(R"("coded":{"error":"E1 boom","msg":"detail"})"));
  // Durations are written as milliseconds with a fraction: 1500 microseconds give 1.5.
  EXPECT_THAT(l, HasSubstr(R"("f":0.5,"d":1.5)"));
  EXPECT_THAT(l, HasSubstr(R"("message":"text and [REDACTED]")"));
}

TEST_F(LoggerTest, ContextBinding) {
  Logger log = Make(true).With().Str("request", "r1").Logger();
  Context ctx = WithContext(Context::Background(), log);
  Ctx(ctx).Info().Msg("in call");
  // Without a bound logger Ctx yields a disabled one, so callers may log unconditionally, whereas
  // FromContext yields null and must be checked.
  EXPECT_FALSE(Ctx(Context::Background()).Enabled());
  EXPECT_EQ(FromContext(Context::Background()), nullptr);
  ASSERT_THAT(out_->lines(), SizeIs(1));
  EXPECT_THAT(out_->lines()[0], HasSubstr(R"("request":"r1")"));
}

// A sink that cannot be written: the record is reported on the standard error stream, unless the
// failure says the file was already closed; the caller never sees an error.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(std::string text) : text_(std::move(text)) {}
  // The error carries nothing but its text, so the closed-file case can be recognised by its
  // wording alone.
  Status Write(std::string_view) override { return Unexpected(Error(text_)); }

 private:
  std::string text_;
};

TEST_F(LoggerTest, FailedWritesAreReportedOnStandardError) {
  struct Case {
    std::string failure;
    bool reported;
  };
  const Case cases[] = {{"write /dev/full: No space left on device", true},
                        {"write out.log: file already closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto w = std::make_shared<FailingWriter>(c.failure);
    for (bool prod : {true, false}) {
      Config cfg;
      cfg.Prod = prod;
      // Made before the capture starts, so a failed set-up record isn't counted among the reports
      // checked below.
      Logger log = NewLogger(w, w, cfg);
      ::testing::internal::CaptureStderr();
      log.Warn().Msg("lost");
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (c.reported) {
        // One line naming the lost event and the failure.
        EXPECT_THAT(err, HasSubstr("not written"));
        EXPECT_THAT(err, HasSubstr(c.failure));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      } else {
        EXPECT_THAT(err, IsEmpty());
      }
    }
  }
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  Logger log = Make(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads are starting; the
    // rest is captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log.Info().Int("t", t).Int("i", i).Msg("x");
    });
  }
  for (auto& th : threads) th.join();
  auto out = out_->lines();
  ASSERT_THAT(out, SizeIs(400));
  // Order across threads is left open; what matters is that each of the 4 x 100 records is a
  // complete line, not mixed with another.
  for (const auto& l : out) ASSERT_THAT(l, MatchesRegex(R"re(\{"level":"info","t":[0-9],"i":[0-9]+,.*\})re"));
}

}  // namespace
}  // namespace ostrel::logger
