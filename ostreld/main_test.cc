// The ostreld program as its users see it: started as a process, with its exit status and output.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "internal/core/testing_os.h"
#include "internal/grpc/testutil.h"
#include "ostreld/testutil/http_client.h"

// Runs the built ostreld binary as a child process and checks its exit status and what it prints.
// A test starts a child with Spawn, may follow its stdout with ReadUntil until a log line shows
// how far it has come, and ends with Wait, which collects the remaining output and the status. The
// texts gathered in Proc are therefore complete only after Wait. Tests that start servers write a
// configuration file through the fixture first, with ports from ReservePort.
extern char** environ;

namespace {

using ostrel::testutil::ReservePort;

// The descriptors are the read ends of the child's two pipes. There is no destructor: Wait closes
// them, so it is called once for each spawned child, and a copy would share them.
struct Proc {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string stdout_text;
  std::string stderr_text;
};

Proc Spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child performs these actions in the order they are added: its stdout and stderr become the
  // write ends, then it drops the read ends.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv;
  std::string bin = OSTRELD_BINARY;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  // By reference, because argv keeps pointers into these strings, which have to live until
  // posix_spawn returns.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Proc p;
  EXPECT_EQ(posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its write ends; while it held them, the pipes would never report their end
  // and Wait would sit out its time limit.
  close(out[1]);
  close(err[1]);
  p.out = out[0];
  p.err = err[0];
  return p;
}

// Reads the output until `want` appears in stdout, the process closes it, or the time runs out.
bool ReadUntil(Proc& p, const std::string& want, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // An empty want never matches, so such a call reads on until both pipes end or the time runs
    // out.
    if (!want.empty() && p.stdout_text.find(want) != std::string::npos) return true;
    // Both pipes are watched although only stdout is searched: a child blocked on a full stderr
    // pipe would never get to print the awaited text. The 100 ms limit lets the loop look at the
    // deadline again.
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        // A pipe with nothing to report is quiet, not closed, and keeps the loop going.
        open = open || fds[i].fd >= 0;
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 bytes is the end of the pipe and leaves open as it is; the loop stops once
      // both pipes have ended.
      if (n > 0) {
        (i == 0 ? p.stdout_text : p.stderr_text).append(buf, static_cast<size_t>(n));
        open = true;
      }
    }
    if (!open) break;
  }
  // Looks once more, since the text may have come with the last bytes before the end or the
  // deadline.
  return !want.empty() && p.stdout_text.find(want) != std::string::npos;
}

// Drains the output before reaping, as a child that still has more to write than a pipe holds
// could not exit. Each of the two steps has its own 60 s limit.
int Wait(Proc& p) {
  ReadUntil(p, "", std::chrono::seconds(60));
  const int code = ostrel::testutil::WaitChild(p.pid, std::chrono::seconds(60)).Code();
  close(p.out);
  close(p.err);
  return code;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("ostreld-cli-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Every call overwrites the same c.yaml, so a server started on an earlier configuration must
  // have read it, or ended, before the next call.
  std::string Config(int gateway, int metrics, int grpc) {
    std::string path = (dir_ / "c.yaml").string();
    std::ofstream(path) << "version: 2\napi:\n  metrics:\n    listen_address: 127.0.0.1:" << metrics
                        << "\n  services:\n    console:\n      grpc:\n        listen_address: 127.0.0.1:" << grpc
                        << "\n      gateway:\n        listen_address: 127.0.0.1:" << gateway << "\n";
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(Cli, VersionAndHelp) {
  Proc v = Spawn({"version"});
  EXPECT_EQ(Wait(v), 0);
  // "ostreld <version> g<commit> linux-amd64 [<date>]", one line.
  const std::string& line = v.stdout_text;
  EXPECT_EQ(line.rfind("ostreld ", 0), 0u) << line;
  EXPECT_NE(line.find(" g"), std::string::npos) << line;
  EXPECT_NE(line.find(" linux-amd64 ["), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "]\n") << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Without a command the program prints the root help, which lists "run" with its short
  // description, and exits 0.
  Proc h = Spawn({});
  EXPECT_EQ(Wait(h), 0);
  EXPECT_NE(h.stdout_text.find("Start Ostrel authorization service"), std::string::npos);
  Proc hr = Spawn({"help", "run"});
  EXPECT_EQ(Wait(hr), 0);
  EXPECT_NE(hr.stdout_text.find("--config-file"), std::string::npos) << hr.stdout_text;
  // This sentence is the footer of "run" and differs from its short description, so it shows that
  // the help of the named command was printed.
  EXPECT_NE(hr.stdout_text.find("Start instance of the Ostrel authorization service."), std::string::npos);
}

// "--version" prints the same line as the "version" command; an unknown command is named.
TEST_F(Cli, VersionFlagAndUnknownCommand) {
  Proc v = Spawn({"version"});
  EXPECT_EQ(Wait(v), 0);
  Proc f = Spawn({"--version"});
  EXPECT_EQ(Wait(f), 0) << f.stderr_text;
  EXPECT_EQ(f.stdout_text, v.stdout_text);
  Proc u = Spawn({"nosuch"});
  EXPECT_EQ(Wait(u), 1);
  EXPECT_NE(u.stderr_text.find("The following argument was not expected: nosuch\n"), std::string::npos)
      << u.stderr_text;
}

TEST_F(Cli, StartUpFailuresExitOne) {
  Proc none = Spawn({"run"});
  EXPECT_EQ(Wait(none), 1);
  // "2006/01/02 15:04:05 <error>"
  const std::string& err = none.stderr_text;
  // The stamp takes 19 characters, with slashes at 4 and 7 and colons at 13 and 16; the message
  // starts with the space at 19. The size is asserted first because substr throws past the end.
  ASSERT_GT(err.size(), 20u) << err;
  EXPECT_EQ(err.substr(4, 1) + err.substr(7, 1) + err.substr(13, 1) + err.substr(16, 1), "//::") << err;
  EXPECT_EQ(err.substr(19), " required flag(s) \"config-file\" not set\n") << err;

  Proc missing = Spawn({"run", "-c", "/nonexistent/ostrel.yaml"});
  EXPECT_EQ(Wait(missing), 1);
  EXPECT_NE(
      missing.stderr_text.find("failed to create new config: config file '/nonexistent/ostrel.yaml' doesn't exist"),
      std::string::npos)
      << missing.stderr_text;

  // A busy metrics port fails start-up instead of leaving the process running without it.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below. The
  // socket stays open until both cases have run.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  // A port that is taken is said to be another process's, with where the server's port is set: a
  // second server on the same configuration, as a second scripts/run is, the gRPC port taken first.
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string held = "; port " + port +
                           " is held by another process: stop it, or give the server another port in " +
                           (dir_ / "c.yaml").string() + "\n";
  const int taken_port = ntohs(a.sin_port);
  // First the metrics port is the taken one, then the gRPC port; the two listeners word their
  // errors differently, but the explanation at the end is the same.
  for (const auto& [metrics, grpc, says] : std::vector<std::tuple<int, int, std::string>>{
           {taken_port, ReservePort(), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use" + held},
           {ReservePort(), taken_port, "failed to listen on 127.0.0.1:" + port + ": address already in use" + held}}) {
    Proc taken = Spawn({"run", "-c", Config(ReservePort(), metrics, grpc)});
    EXPECT_EQ(Wait(taken), 1);
    EXPECT_NE(taken.stderr_text.find(says), std::string::npos) << taken.stderr_text;
  }
  close(busy);
}

// An unknown option of "run" fails with the parser's message and status 1, before any server starts,
// with or without a configuration file. A word that is no option stays accepted ("run [args]").
TEST_F(Cli, RunRejectsUnknownOptions) {
  const std::string config = Config(ReservePort(), ReservePort(), ReservePort());
  const std::vector<std::vector<std::string>> cases = {{"run", "-c", config, "--nope"},
                                                       {"run", "-c", config, "-z"},
                                                       {"run", "--degub", "-c", config},
                                                       {"run", "-c", config, "--bundlee", "/x"},
                                                       {"run", "--nope"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Proc p = Spawn(args);
    EXPECT_EQ(Wait(p), 1) << p.stdout_text << p.stderr_text;
    EXPECT_NE(p.stderr_text.find("not expected"), std::string::npos) << p.stderr_text;
    EXPECT_EQ(p.stdout_text.find("Starting"), std::string::npos) << p.stdout_text;
  }
}

TEST_F(Cli, TerminateShutsDownGracefully) {
  const int gateway = ReservePort();
  // "a,b" is split at the comma into two bundle paths, and "extra" is a word that "run" accepts
  // and ignores.
  Proc p =
      Spawn({"run", "-c", Config(gateway, ReservePort(), ReservePort()), "--bundle", "a,b", "--ignore", ".*", "extra"});
  ASSERT_TRUE(ReadUntil(p, "gateway server", std::chrono::seconds(60))) << p.stdout_text << p.stderr_text;
  auto r = ostrel::testutil::Http("GET", "http://127.0.0.1:" + std::to_string(gateway) + "/");
  EXPECT_EQ(r.status, 303);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(Wait(p), 0) << p.stderr_text;
  EXPECT_NE(p.stdout_text.find("Stopping 127.0.0.1:" + std::to_string(gateway) + " gateway server"), std::string::npos);
}

// The first interrupt starts the shutdown; a second one while it is held up (here by a reflection
// stream that keeps the gRPC server's graceful stop waiting for its 30 s grace) ends the process at
// once with status 1.
TEST_F(Cli, SecondInterruptDuringShutdownExitsOne) {
  const int grpc_port = ReservePort();
  Proc p = Spawn({"run", "-c", Config(ReservePort(), ReservePort(), grpc_port)});
  ASSERT_TRUE(ReadUntil(p, "gateway server", std::chrono::seconds(60))) << p.stdout_text << p.stderr_text;
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials());
  auto stream = ostrel::rpc::testutil::ReflectionStream::Open(ch);
  ASSERT_TRUE(stream.has_value());
  // The answered request proves that the server has the stream open before the first signal;
  // otherwise nothing might hold the shutdown up.
  auto names = (*stream)->ListServices();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_NE(std::find(names->begin(), names->end(), "grpc.reflection.v1alpha.ServerReflection"), names->end());

  kill(p.pid, SIGINT);
  // The second signal must fall into the shutdown, so the test first waits for the line that says
  // the gRPC server is being stopped.
  ASSERT_TRUE(
      ReadUntil(p, "Stopping 127.0.0.1:" + std::to_string(grpc_port) + " gRPC server", std::chrono::seconds(60)))
      << p.stdout_text << p.stderr_text;
  const auto second = std::chrono::steady_clock::now();
  kill(p.pid, SIGINT);
  EXPECT_EQ(Wait(p), 1) << p.stdout_text << p.stderr_text;
  // 20 s lies below the 30 s grace, so a process that merely waited the grace out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(20));
}

}  // namespace
