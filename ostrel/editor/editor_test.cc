#include "ostrel/editor/editor.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.pb.h"
#include "ostrel/cc/testutil.h"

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

// SHELL for one test, restored afterwards.
class ShellVar {
 public:
  ShellVar() {
    if (const char* v = std::getenv("SHELL")) old_ = v;
  }
  ~ShellVar() {
    if (old_) {
      ::setenv("SHELL", old_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Editor, ShellFormsForQuotedEditorTexts) {
  testutil::Sandbox sb;
  ShellVar keep;
  struct Case {
    const char* shell;  // nullptr: unset
    const char* editor;
    std::vector<std::string> want;  // args for the path /tmp/a b"c
    bool shell_form;
  };
  const std::string path = "/tmp/a b\"c";
  for (const Case& c : {
           Case{"/bin/sh", "myed -w", {"myed", "-w", path}, false},
           Case{"/bin/sh", "myed  -w", {"myed", "", "-w", path}, false},  // every single space splits
           Case{"/bin/sh", "my\"ed", {"my\"ed", path}, false},            // no space: the program itself
           Case{"/bin/bash", "'/opt/my ed' -w", {"/bin/bash", "-c", R"('/opt/my ed' -w "/tmp/a b\"c")"}, true},
           Case{nullptr, R"(ed\ x -w)", {kDefaultShell, "-c", R"(ed\ x -w "/tmp/a b\"c")"}, true},
           Case{"cmd",
                R"("C:\Program Files\ed.exe" -w)",
                {"cmd", "/C", R"(""C:\Program Files\ed.exe" -w "/tmp/a b""c"")"},
                true},
       }) {
    if (c.shell != nullptr) {
      ::setenv("SHELL", c.shell, 1);
    } else {
      ::unsetenv("SHELL");
    }
    sb.Set("OSTREL_EDITOR", c.editor);
    auto e = defaultEnvEditor({"OSTREL_EDITOR", "EDITOR"});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Shell, c.shell_form) << c.editor;
    EXPECT_EQ(e->args(path), c.want) << c.editor;
  }
  ::setenv("SHELL", "cmd", 1);
  EXPECT_THAT(defaultEnvShell(), ElementsAre("cmd", "/C"));
  ::setenv("SHELL", "/bin/zsh", 1);
  EXPECT_THAT(defaultEnvShell(), ElementsAre("/bin/zsh", "-c"));
  EXPECT_EQ(cmdQuoteArg(R"(a"b)"), R"("a""b")");
  EXPECT_EQ(cmdQuoteArg(""), R"("")");
  EXPECT_EQ(shellQuoteArg(R"(a"b\c$d`e)"), R"("a\"b\\c\$d\`e")");
}

// The file path reaches a shell-run editor as one word, whatever it holds: no part of it runs.
TEST(Editor, PathNeverRunsThroughTheShell) {
  testutil::Sandbox sb;
  ShellVar keep;
  ::setenv("SHELL", "/bin/sh", 1);
  std::string ed = sb.root() + "/ed.sh";
  testutil::WriteFile(ed, "#!/bin/sh\nfor last; do :; done\nprintf 'args:%s|' \"$@\" >> \"$last\"\n");
  ::chmod(ed.c_str(), 0755);
  sb.Set("OSTREL_EDITOR", "'" + ed + "' -w");
  auto e = defaultEnvEditor({"OSTREL_EDITOR"});
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->Shell);
  const std::string dir = sb.root() + "/q\"b\\s$(touch " + sb.root() + "/ran);x`touch " + sb.root() + "/ran2`";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/f;touch " + sb.root() + "/ran3";
  testutil::WriteFile(path, "");
  ASSERT_TRUE(e->Launch(path).has_value());
  std::ifstream in(path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "args:-w|args:" + path + "|");
  for (const char* f : {"/ran", "/ran2", "/ran3"}) EXPECT_FALSE(std::filesystem::exists(sb.root() + f)) << f;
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
