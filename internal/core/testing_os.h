#pragma once
// Test-only helpers around the operating system: loopback ports reserved for servers under test,
// child processes started with their output in a file and bounded waits for them, and whether the name "localhost"
// resolves. Header-only, so that benchmarks can use them without GoogleTest; a failure of the system itself throws
// std::runtime_error, which GoogleTest reports as the test's.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/mutex.h"

extern char** environ;

namespace ostrel::testutil {

// A port on 127.0.0.1 for a server under test, kept for the rest of the test program. The port stays
// bound by a socket of ours that never listens: no other port request of this machine (another test's
// server, an outgoing connection) is given it, a connection to it is refused until a server listens
// there, and a server that binds with SO_REUSEADDR (the gRPC and HTTP servers, the stand-in engine) may
// take it at any time, in this process or in a child.
inline int ReservePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("reserving a loopback port: socket: ") + std::strerror(errno));
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("reserving a loopback port: " + why);
  }
  // Never closed: the reservations end with the program.
  static ostrel::Mutex mu;
  static auto* held = new std::vector<int>();
  ostrel::MutexLock lock(mu);
  held->push_back(fd);
  return ntohs(a.sin_port);
}

// A socket listening on 127.0.0.1:`port` (a port ReservePort gave: it binds with SO_REUSEADDR), or -1
// where it could not be made.
inline int ListenOnLoopback(int port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the program args[0] with those arguments in the caller's environment, its standard output and
// error going to the file `output` (made or emptied), or without one where the caller's go. The pid,
// or -1 where the program did not start.
inline pid_t SpawnWithOutput(std::vector<std::string> args, const std::string& output = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// How a child process ended, as WaitChild saw it.
struct ChildExit {
  int status = 0;          // the wait status (WIFEXITED, WEXITSTATUS, WTERMSIG apply)
  bool timed_out = false;  // still running at the deadline: it was killed (SIGKILL) and reaped
  // The exit code, or 128 + the signal that ended it.
  int Code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
};

// Waits at most `limit` for the child `pid` to end; past it the child is killed and reaped, so that a
// hung program fails its test instead of hanging it.
inline ChildExit WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  ChildExit r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    const pid_t got = ::waitpid(pid, &r.status, WNOHANG);
    if (got == pid) return r;
    if (got < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  r.timed_out = true;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// Whether the name "localhost" resolves to 127.0.0.1 here. A minimal container often has no
// /etc/hosts and a resolver that does not know the name; tests that are about the name itself skip
// there with kNoLocalhost, and every other test dials 127.0.0.1.
inline bool LocalhostResolves() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &res) != 0) return false;
  bool loopback = false;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    loopback = loopback || ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  ::freeaddrinfo(res);
  return loopback;
}
inline constexpr const char* kNoLocalhost =
    "\"localhost\" does not resolve to 127.0.0.1 on this machine (no /etc/hosts?)";

}  // namespace ostrel::testutil
