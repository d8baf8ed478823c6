/*
 * Checks the client's context file, environment accessors, container naming, prompt, messages,
 * waits and directories by comparing exact texts and results. A test that depends on variables or
 * directories opens a Sandbox first, sets variables through it and then calls the accessors, which
 * read the environment anew on each call. Three things are shared by the whole process: the
 * context record that the first NewConfig installs, the console streams and the prompt's input.
 * Tests that replace the streams or the input hand back nullptr before they end, so that later
 * tests do not write to a stream that is gone.
 */
#include "ostrel/cc/context.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/cc/testutil.h"

namespace ostrel::cc {
namespace {

using testutil::Sandbox;

// Folds a failed result and a false answer into one false, so a comparison with false does not
// show that the call itself succeeded.
bool Yes(const Result<bool>& r) { return r.has_value() && *r; }

TEST(ContextFile, FreshRecordSavesOneLineOwnerOnly) {
  Sandbox sb;
  auto c = NewConfig(Context::Background(), false, sb.OstrelDir() + "/ostrel.json");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(EnsureDirs().has_value());
  // A file left with wider permissions does not keep them.
  testutil::WriteFile(sb.OstrelDir() + "/ostrel.json", "{}");
  ::chmod((sb.OstrelDir() + "/ostrel.json").c_str(), 0644);
  // The file already exists with mode 0644 here, so saving has to narrow the permissions as well
  // as replace the text.
  ASSERT_TRUE((*c)->SaveContextConfig("ostrel.json").has_value());
  std::string text = testutil::ReadAll(sb.OstrelDir() + "/ostrel.json");
  // The whole text is compared, so key order, the absence of spaces and the missing final line
  // break are all part of the format. A fresh record already names config.yaml as active, while
  // the running part stays empty.
  EXPECT_EQ(
      text,
      "{\"version\":1,\"active\":{\"config\":\"config.yaml\",\"config_file\":\"" + sb.CfgDir() +
          "/config.yaml\"},\"running\":{\"config\":\"\",\"config_file\":\"\",\"container_name\":\"\"},"
          "\"defaults\":{\"no_check\":false,\"no_color\":false,\"container_registry\":\"\",\"container_image\":\"\","
          "\"container_tag\":\"\",\"container_platform\":\"\"}}");
  struct stat st {};
  ASSERT_EQ(::stat((sb.OstrelDir() + "/ostrel.json").c_str(), &st), 0);
  // The mask drops the file-type bits that stat reports in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ContextFile, ReadingMatchesKeysWithoutCaseAndKeepsMissingValues) {
  Sandbox sb;
  // Leaves out active.config_file and the whole running object, and adds an unknown key, so that
  // one read covers missing, differently cased and ignored members.
  testutil::WriteFile(
      sb.OstrelDir() + "/ostrel.json",
      R"({"Version":1,"ACTIVE":{"Config":"orders"},"defaults":{"No_Check":true,"container_tag":"0.30.0"},"extra":1})");
  auto c = NewConfig(Context::Background(), false, sb.OstrelDir() + "/ostrel.json");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Active.Config, "orders");
  // The path is not derived from the name read from the file: the name becomes "orders" while the
  // path keeps its preset config.yaml.
  EXPECT_EQ((*c)->Active.ConfigFile, sb.CfgDir() + "/config.yaml");
  EXPECT_TRUE((*c)->Defaults.NoCheck);
  // ContainerTag takes no record; the tag reaches it through the process-wide defaults that
  // NewConfig installed.
  EXPECT_EQ(ContainerTag(), "0.30.0");
  // With no_check set the running-state check never asks the engine.
  EXPECT_FALSE((*c)->CheckRunStatus("", RunState::kRunning));
  // Both states answer false, so with no_check set a false for one state must not be read as true
  // for the other.
  EXPECT_FALSE((*c)->CheckRunStatus("", RunState::kNotRunning));
}

TEST(ContextFile, UndecodableFileFails) {
  Sandbox sb;
  // Three ways to fail: text that is not JSON, a member of the wrong type, and valid JSON whose
  // top level is not an object.
  for (const char* text : {"{not json", R"({"defaults":{"no_check":"yes"}})", "[1]"}) {
    testutil::WriteFile(sb.OstrelDir() + "/ostrel.json", text);
    // NewConfig installs its record only on the first call in the process, so each round starts
    // without one.
    cc::ResetForTesting();
    EXPECT_FALSE(NewConfig(Context::Background(), false, sb.OstrelDir() + "/ostrel.json").has_value()) << text;
  }
}

TEST(Environment, BoolsAndDurations) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // "tRUE" is refused because only the listed spellings count; this is not a comparison that
  // ignores case.
  for (const char* bad : {"", "yes", "tRUE"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  using namespace std::chrono;
  struct Case {
    const char* text;
    nanoseconds want;
  };
  // Parts add up, so 2h45m is 120 + 45 = 165 minutes, and fractions scale their unit, so 1.5h is
  // 90. The last text spells the micro sign as its two UTF-8 bytes; the hex escape ends before "s"
  // because that is no hex digit.
  for (const Case& c : {Case{"300ms", milliseconds(300)}, Case{"1.5h", minutes(90)}, Case{"2h45m", minutes(165)},
                        Case{"0", nanoseconds(0)}, Case{"-1s", seconds(-1)}, Case{"1\xC2\xB5s", microseconds(1)}}) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
  // A number without a unit is refused, although a bare "0" is accepted above; so are an unknown
  // unit, a unit without a number and a lone point.
  for (const char* bad : {"", "5", "1x", "s", "."}) EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  EXPECT_EQ(FormatDuration(seconds(5)), "5s");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");

  Sandbox sb;
  EXPECT_EQ(Timeout(), seconds(5));
  sb.Set("OSTREL_TIMEOUT", "nonsense");
  // A value that does not parse falls back to the five-second default instead of failing the
  // command.
  EXPECT_EQ(Timeout(), seconds(5));
  sb.Set("OSTREL_TIMEOUT", "250ms");
  EXPECT_EQ(Timeout(), milliseconds(250));
}

TEST(ContainerNaming, NamesAndReferences) {
  Sandbox sb;
  // The directory is dropped and the name is cut at its first dot, not its last: "a.b.yaml" gives
  // "a". An empty name still leaves the trailing dash.
  for (auto [in, want] : {std::pair{"myconfig.yaml", "ostrel"},
                          {"a.b.yaml", "ostrel-a"},
                          {"", "ostrel-"},
                          {"/x/y/orders.yaml", "ostrel-orders"},
                          {"orders", "ostrel-orders"}}) {
    EXPECT_EQ(ContainerName(in), want) << in;
  }
  sb.Set("CONTAINER_IMAGE", "custom");
  // The empty registry falls back to the default one and the empty image to CONTAINER_IMAGE; only
  // the tag comes from the call.
  EXPECT_EQ(Container("", "", "1.2.3"), std::string(kDefaultRegistry) + "/custom:1.2.3");
  sb.Set("CONTAINER_NAME", "mine");
  EXPECT_EQ(ContainerName("orders.yaml"), "mine");
  sb.Set("CONTAINER", "example.com/whole:ref");
  // CONTAINER replaces the whole reference, so the three arguments and the CONTAINER_IMAGE set
  // above no longer count.
  EXPECT_EQ(Container("r", "i", "t"), "example.com/whole:ref");

  EXPECT_EQ(ContainerVersionTag("", "1.0.0"), "1.0.0");
  EXPECT_EQ(ContainerVersionTag("1.0.0", "1.0.0"), "1.0.0");
  EXPECT_EQ(ContainerVersionTag("0.9.0", "1.0.0"), "0.9.0");
}

TEST(ContainerNaming, SemanticVersions) {
  auto v = ParseSemVer("0.34.0-rc1+b5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Canonical(), "0.34.0");
  EXPECT_EQ(v->Pre, "rc1");
  // A leading "v" is accepted and a missing patch number counts as 0.
  EXPECT_EQ(ParseSemVer("v1.2")->Canonical(), "1.2.0");
  for (const char* bad : {"nightly", "1.2.3.4", "", "1..2"}) EXPECT_FALSE(ParseSemVer(bad).has_value()) << bad;
}

TEST(Prompt, AnswersAndRepeats) {
  Sandbox sb;
  std::ostringstream err;
  ConMsg::SetStreamsForTesting(nullptr, &err);
  struct Case {
    std::string input;
    bool def, want;
    int prompts;
  };
  // An empty line and an ended input both take the default. Surrounding blanks and letter case do
  // not matter, and an unknown word such as "maybe" makes the question appear a second time.
  for (const Case& c :
       {Case{"\n", true, true, 1}, Case{"", true, true, 1}, Case{"N\n", true, false, 1},
        Case{"maybe\ny\n", false, true, 2}, Case{"  Y  \n", false, true, 1}, Case{"\n", false, false, 1}}) {
    err.str("");
    // The reader thread may outlive the prompt and the test: the streams are never destroyed.
    static auto* inputs = new std::vector<std::unique_ptr<std::istringstream>>();
    // The vector holds pointers, so its growth moves only those; a reader thread still using an
    // earlier stream keeps a valid address.
    inputs->push_back(std::make_unique<std::istringstream>(c.input));
    SetPromptInputForTesting(inputs->back().get());
    EXPECT_EQ(PromptYesNo("Go?", c.def), c.want) << c.input;
    std::string want_prompt = std::string("Go? (") + (c.def ? "Y/n" : "y/N") + ") ";
    size_t n = 0;
    for (size_t pos = 0; (pos = err.str().find(want_prompt, pos)) != std::string::npos; pos += want_prompt.size()) ++n;
    EXPECT_EQ(n, static_cast<size_t>(c.prompts)) << c.input;
    // The input is no terminal, so the answer was not echoed: each prompt's line is ended.
    EXPECT_THAT(err.str(), ::testing::EndsWith(want_prompt + "\n")) << c.input;
  }
  SetPromptInputForTesting(nullptr);
  ConMsg::SetStreamsForTesting(nullptr, nullptr);
}

// An input that is no terminal and never delivers a line (a pipe held open) does not hold the prompt:
// after the wait the question counts as unanswered. A line that does come in time is the answer.
TEST(Prompt, WaitWithoutATerminalIsBounded) {
  Sandbox sb;
  std::ostringstream err;
  ConMsg::SetStreamsForTesting(nullptr, &err);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader thread outlives the prompt; the stream lives until the test program ends.
  static auto* open_pipe = new std::ifstream("/proc/self/fd/" + std::to_string(fds[0]));
  // Opening the descriptor through /proc, which needs Linux, gives the stream a descriptor of its
  // own, so closing fds[0] later does not close the stream.
  ASSERT_TRUE(open_pipe->is_open());
  SetPromptInputForTesting(open_pipe, /*terminal=*/false, std::chrono::milliseconds(300));
  bool answered = true;
  const auto start = std::chrono::steady_clock::now();
  // A wait that runs out answers no even with a default of yes, unlike an ended input, which takes
  // the default.
  EXPECT_FALSE(PromptYesNo("Go?", true, &answered));
  // Five seconds leaves room for a slow machine yet stays well below kPromptWait, so passing shows
  // that the 300 ms wait was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(answered);
  EXPECT_THAT(err.str(), ::testing::HasSubstr("no answer within 300ms on standard input, which is not a terminal\n"));
  ::close(fds[1]);  // ends the reader left waiting on the pipe
  ::close(fds[0]);

  static auto* prompt_answer = new std::istringstream("y\n");
  SetPromptInputForTesting(prompt_answer, /*terminal=*/false, std::chrono::milliseconds(300));
  EXPECT_TRUE(PromptYesNo("Go?", false, &answered));
  // The flag is still false from the first prompt, so true here proves that an answer sets it too.
  EXPECT_TRUE(answered);
  SetPromptInputForTesting(nullptr);
  ConMsg::SetStreamsForTesting(nullptr, nullptr);
}

TEST(Messages, LineBreaksAndColour) {
  Sandbox sb;
  std::ostringstream out, err;
  ConMsg::SetStreamsForTesting(&out, &err);
  ConMsg::Con().Msg("");
  // Without arguments the text skips formatting, which keeps the percent sign, and it is written
  // without colour even through Info.
  ConMsg::Con().Info().Msg("100%");
  ConMsg::Out().Msg("data\n");
  EXPECT_EQ(err.str(), "\n100%\n");
  EXPECT_EQ(out.str(), "data\n");
  err.str("");
  sb.Set("OSTREL_NO_COLOR", "false");
  ConMsg::Con().Warn().Msg(">>> %s", "x");
  // The reset code comes before the line break, so the colour does not run into the next line.
  EXPECT_EQ(err.str(), "\x1b[33m>>> x\x1b[0m\n");
  ConMsg::SetStreamsForTesting(nullptr, nullptr);
}

// Colour codes reach only a terminal, and not when NO_COLOR or the client's own switch asks for plain
// text: redirected output stays free of escapes.
TEST(Messages, ColourOnlyOnTerminalsWithoutNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;         // NO_COLOR, nullptr: unset
    const char* ostrel_no_color;  // OSTREL_NO_COLOR
    bool want;
  };
  // The fourth row shows that an empty NO_COLOR counts as unset.
  for (const Case& c :
       {Case{true, nullptr, "false", true}, Case{false, nullptr, "false", false}, Case{true, "1", "false", false},
        Case{true, "", "false", true}, Case{true, nullptr, "true", false}}) {
    SCOPED_TRACE(::testing::Message() << "terminal=" << c.terminal << " NO_COLOR=" << (c.no_color ? c.no_color : "-")
                                      << " OSTREL_NO_COLOR=" << c.ostrel_no_color);
    Sandbox sb;
    if (c.no_color != nullptr) sb.Set("NO_COLOR", c.no_color);
    sb.Set("OSTREL_NO_COLOR", c.ostrel_no_color);
    std::ostringstream out, err;
    ConMsg::SetStreamsForTesting(&out, &err, c.terminal);
    ConMsg::Con().Warn().Msg(">>> %s", "x");
    ConMsg::Out().Info().Msg("%s", "data");
    EXPECT_EQ(err.str(), c.want ? "\x1b[33m>>> x\x1b[0m\n" : ">>> x\n");
    EXPECT_EQ(out.str(), c.want ? "\x1b[32mdata\x1b[0m\n" : "data\n");
    // Asked before the streams are restored, because the terminal setting belongs to the test
    // streams.
    EXPECT_EQ(ColorOutput(STDERR_FILENO), c.want);
    ConMsg::SetStreamsForTesting(nullptr, nullptr);
  }
}

TEST(Waits, PortsOpenAndClosed) {
  EXPECT_TRUE(WaitForPorts({}, PortStatus::kOpened).has_value());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which lets the system pick a free one; getsockname
  // reads it back after the bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 128);
  std::string open_port = std::to_string(ntohs(a.sin_port));
  // A server listening on all interfaces is seen through the loopback address.
  EXPECT_TRUE(WaitForPorts({open_port}, PortStatus::kOpened).has_value());
  auto st = WaitForPorts({open_port}, PortStatus::kClosed, std::chrono::milliseconds(100));
  ASSERT_FALSE(st.has_value());
  // The message names the state the port was found in, not the one waited for.
  EXPECT_EQ(st.error().message(), "127.0.0.1:" + open_port + " opened");
  ::close(fd);
  std::string closed = std::to_string(testutil::ReservePort());
  // The listener is closed by now, so neither port is open; the error names the first because
  // ports are waited for in order and the first failure ends the wait.
  st = WaitForPorts({closed, open_port}, PortStatus::kOpened, std::chrono::milliseconds(100));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "127.0.0.1:" + closed + " closed");
  // A limit of zero reports a time-out even though the function would succeed at once.
  EXPECT_EQ(Retry(std::chrono::nanoseconds(0), std::chrono::milliseconds(1), [] { return Status{}; }).error().message(),
            "timeout");
}

TEST(Directories, LayoutAndFailures) {
  Sandbox sb;
  ASSERT_TRUE(EnsureDirs().has_value());
  for (const std::string& d :
       {sb.OstrelDir(), sb.CfgDir(), sb.CertsDir(), sb.root() + "/home/.local/share/ostrel/tmpl"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  testutil::WriteFile(sb.root() + "/file", "x");
  // A regular file stands where the template directory belongs, so EnsureDirs has to fail rather
  // than accept the path because it exists.
  sb.Set("OSTREL_TMPL_DIR", sb.root() + "/file");
  EXPECT_FALSE(EnsureDirs().has_value());
  EXPECT_EQ(Yes(FileExistsEx(sb.root() + "/file")), true);
  // A directory does not count as an existing file.
  EXPECT_EQ(Yes(FileExistsEx(sb.root())), false);
  EXPECT_EQ(Yes(DirExistsEx(sb.root())), true);
  EXPECT_EQ(Yes(DirExistsEx(sb.root() + "/missing")), false);
  EXPECT_TRUE(ValidConfigName("orders-1.v2_x"));
  EXPECT_FALSE(ValidConfigName("Orders"));
  EXPECT_FALSE(ValidConfigName("-x"));
  // Fails on its first character, and the slash is outside the pattern too, so a valid name cannot
  // lead out of the configuration directory.
  EXPECT_FALSE(ValidConfigName("../x"));
}

}  // namespace
}  // namespace ostrel::cc
