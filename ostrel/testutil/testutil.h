#pragma once
// Test helpers of the client: a scratch folder with the per-user variables pointing into it, a small
// HTTP server on loopback, and running the ostrel program (loopback ports for servers come from
// ReservePort in internal/core/testing_os.h).
//
// The helpers stand below every part of the client. A part that keeps process-wide state read from
// the environment adds its reset to SandboxResets (ostrel/cc/testutil.h does so for the context), and
// a sandbox runs the resets whenever it changes the environment.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/testing_os.h"
#include "internal/xdg/xdg.h"

namespace ostrel::testutil {

// What a sandbox runs after it has set or restored the environment and re-read the per-user folders.
inline std::vector<void (*)()>& SandboxResets() {
  static std::vector<void (*)()> resets;
  return resets;
}

// A scratch folder that is also the user's home; the variables the client reads are cleared or set
// to point into it, and restored afterwards.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/ostrel-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* v : {"HOME",
                          "XDG_CONFIG_HOME",
                          "XDG_DATA_HOME",
                          "OSTREL_DIR",
                          "OSTREL_CFG_DIR",
                          "OSTREL_CERTS_DIR",
                          "OSTREL_DB_DIR",
                          "OSTREL_DECISIONS_DIR",
                          "OSTREL_TMPL_DIR",
                          "OSTREL_TMPL_URL",
                          "CONTAINER",
                          "CONTAINER_NAME",
                          "CONTAINER_TAG",
                          "CONTAINER_IMAGE",
                          "CONTAINER_REGISTRY",
                          "CONTAINER_PLATFORM",
                          "CONTAINER_VERSION",
                          "DOCKER_HOST",
                          "DOCKER_API_VERSION",
                          "OSTREL_NO_CHECK",
                          "OSTREL_NO_COLOR",
                          "NO_COLOR",
                          "OSTREL_EDITOR",
                          "EDITOR",
                          "OSTREL_FFLAG",
                          "OSTREL_DIRECTORY_KEY",
                          "OSTREL_TIMEOUT",
                          "POLICY_FILE_STORE_ROOT",
                          "OSTREL_PLAINTEXT",
                          "OSTREL_INSECURE",
                          "OSTREL_DIRECTORY_SVC",
                          "OSTREL_DIRECTORY_SVC_HTTP",
                          "OSTREL_AUTHORIZER_SVC",
                          "DOCKER_CERT_PATH",
                          "DOCKER_TLS_VERIFY",
                          "BROWSER"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    Set("HOME", root_ + "/home");
    Set("XDG_CONFIG_HOME", root_ + "/home/.config");
    Set("XDG_DATA_HOME", root_ + "/home/.local/share");
    Set("OSTREL_NO_COLOR", "true");
    std::filesystem::create_directories(root_ + "/home");
    Reset();
  }
  ~Sandbox() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    Reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Set(const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); }
  const std::string& root() const { return root_; }
  std::string CfgDir() const { return root_ + "/home/.config/ostrel/cfg"; }
  std::string CertsDir() const { return root_ + "/home/.local/share/ostrel/certs"; }
  std::string OstrelDir() const { return root_ + "/home/.config/ostrel"; }

 private:
  static void Reset() {
    xdg::Reload();
    for (auto reset : SandboxResets()) reset();
  }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A minimal HTTP/1.0 server on 127.0.0.1 that answers GET requests from a table of paths.
class HTTPServer {
 public:
  struct Page {
    int status = 200;
    std::string body;
    std::string raw;  // when set, sent as the whole answer instead
  };
  HTTPServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HTTPServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void Set(const std::string& path, Page p) {
    ostrel::MutexLock lock(mu_);
    pages_[path] = std::move(p);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      Page p{404, "404 page not found\n"};
      {
        ostrel::MutexLock lock(mu_);
        if (auto it = pages_.find(path); it != pages_.end()) p = it->second;
      }
      const char* reason = p.status == 200 ? "OK" : p.status == 404 ? "Not Found" : "Error";
      std::string resp = !p.raw.empty() ? p.raw
                                        : "HTTP/1.0 " + std::to_string(p.status) + " " + reason +
                                              "\r\nContent-Length: " + std::to_string(p.body.size()) +
                                              "\r\nConnection: close\r\n\r\n" + p.body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  ostrel::Mutex mu_;
  std::map<std::string, Page> pages_ GUARDED_BY(mu_);
};

struct RunResult {
  int code = -1;  // -1 when the program was killed at its time limit or could not be started
  std::string out, err;
  // Set by RunOstrelOnTerminal when no terminal could be made (no /dev/pts, as in a minimal container):
  // why, and nothing ran.
  std::string no_terminal;
};

// How RunOstrel starts the program: standard output sent to a file instead of being captured, and
// a command (such as one that drops privileges) that runs the program.
struct RunOptions {
  std::string stdout_path;
  std::vector<std::string> wrapper;
};

// How long a run of the ostrel program may take before it is killed and its test fails.
inline constexpr std::chrono::seconds kRunLimit{120};

namespace detail {

// In the child: the program with `args`, run by `wrapper` when one is given, with every signal
// unblocked.
[[noreturn]] inline void ExecOstrel(const std::vector<std::string>& args,
                                    const std::vector<std::string>& wrapper = {}) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<std::string> all = wrapper;
  all.push_back(OSTREL_BINARY);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

inline int ExitCode(const ChildExit& e, RunResult& r) {
  if (e.timed_out) {
    r.err += "\n[killed after " + std::to_string(kRunLimit.count()) + " s]\n";
    return -1;
  }
  return WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1;
}

}  // namespace detail

// Runs the ostrel program with `args`, the current environment and `input` on standard input.
inline RunResult RunOstrel(const std::vector<std::string>& args, const std::string& input = "",
                           const RunOptions& opts = {}) {
  char tmpl[] = "/tmp/ostrel-run-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  WriteFile(in, input);
  RunResult r;
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string& stdout_path = opts.stdout_path.empty() ? out : opts.stdout_path;
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(stdout_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600),
        e = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    detail::ExecOstrel(args, opts.wrapper);
  }
  if (pid < 0) {
    r.err = std::string("fork: ") + std::strerror(errno);
  } else {
    const ChildExit e = WaitChild(pid, kRunLimit);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    r.code = detail::ExitCode(e, r);
  }
  std::filesystem::remove_all(dir);
  return r;
}

// Runs the ostrel program with `args` on a new terminal (standard input, output and error); returns
// what the terminal showed. Where no terminal can be made, `no_terminal` says why and nothing runs.
inline RunResult RunOstrelOnTerminal(const std::vector<std::string>& args) {
  RunResult r;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) detail::ExecOstrel(args);
  if (pid < 0) {
    r.no_terminal = std::string("forkpty: ") + std::strerror(errno);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended and closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  const auto left =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
               std::chrono::milliseconds(0));
  r.code = detail::ExitCode(WaitChild(pid, left), r);
  return r;
}

}  // namespace ostrel::testutil
