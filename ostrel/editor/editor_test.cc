#include "ostrel/editor/editor.h"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.pb.h"
#include "ostrel/testutil.h"

namespace ostrel::editor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Editor, WordsAreSplitWithoutAShell) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"vim", {"vim"}}, Case{"code --wait", {"code", "--wait"}}, Case{"ed  -s", {"ed", "-s"}},
                        Case{"'/opt/my editor/ed' -x", {"/opt/my editor/ed", "-x"}},
                        Case{R"("a\"b" c\ d)", {"a\"b", "c d"}}, Case{"ed; rm -rf x", {"ed;", "rm", "-rf", "x"}}}) {
    auto w = SplitWords(c.text);
    ASSERT_TRUE(w.has_value()) << c.text;
    EXPECT_EQ(*w, c.want) << c.text;
  }
  EXPECT_FALSE(SplitWords("'open").has_value());
  EXPECT_FALSE(SplitWords("\"open").has_value());
}

TEST(Editor, ChoiceFromTheEnvironment) {
  testutil::Sandbox sb;
  EXPECT_EQ(defaultEnvEditor({"OSTREL_EDITOR", "EDITOR"})->Args, std::vector<std::string>{kDefaultEditor});
  sb.Set("EDITOR", "nano");
  EXPECT_EQ(defaultEnvEditor({"OSTREL_EDITOR", "EDITOR"})->Args, std::vector<std::string>{"nano"});
  sb.Set("OSTREL_EDITOR", "myed -w");
  EXPECT_THAT(defaultEnvEditor({"", "OSTREL_EDITOR", "EDITOR"})->args("/tmp/f"), ElementsAre("myed", "-w", "/tmp/f"));
}

TEST(Editor, LaunchRunsTheProgramOnTheFile) {
  testutil::Sandbox sb;
  // The "editor" appends its arguments to the file it is given (the last one).
  std::string ed = sb.root() + "/ed.sh";
  testutil::WriteFile(ed, "#!/bin/sh\nfor last; do :; done\nprintf 'args:%s|' \"$@\" >> \"$last\"\n");
  ::chmod(ed.c_str(), 0755);
  Editor e{{ed, "a;b $(x)"}};
  std::istringstream in("{}\n");
  std::string path;
  auto text = e.LaunchTempFile("ostrel", "GetObjectRequest", in, &path);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_THAT(*text, HasSubstr("{}\nargs:a;b $(x)|args:" + path + "|"));
  EXPECT_THAT(path, HasSubstr("/ostrel"));
  EXPECT_THAT(path, ::testing::EndsWith("GetObjectRequest"));
  ::unlink(path.c_str());

  EXPECT_EQ(Editor{{sb.root() + "/missing-editor"}}.Launch(path).error().message(),
            "unable to launch the editor \"" + sb.root() + "/missing-editor\"");
  EXPECT_EQ(Editor{{"false"}}.Launch(path).error().message(), "there was a problem with the editor \"false\"");
  EXPECT_EQ(Editor{}.Launch("x").error().message(), "no editor defined, can't open x");
}

TEST(JSON, OutputAndLenientInput) {
  grpc::health::v1::HealthCheckResponse msg;
  std::ostringstream out;
  ASSERT_TRUE(OutputJSONPB(out, msg).has_value());
  EXPECT_EQ(out.str(), "{\n  \"status\": \"UNKNOWN\"\n}\n");
  std::ostringstream line;
  auto enc = NewEncoder(line);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("model");
  ASSERT_TRUE(enc.Encode(req).has_value());
  ASSERT_TRUE(enc.Encode(grpc::health::v1::HealthCheckRequest()).has_value());
  EXPECT_EQ(line.str(), "{\"service\":\"model\"}\n{\"service\":\"\"}\n");
  grpc::health::v1::HealthCheckRequest back;
  ASSERT_TRUE(Unmarshal(R"({"service":"reader","unknown":1})", &back).has_value());
  EXPECT_EQ(back.service(), "reader");
  EXPECT_FALSE(Unmarshal("{", &back).has_value());
}

}  // namespace
}  // namespace ostrel::editor
