// The last stages of a compilation: runtime functions that the compiled policy cannot reach get a body
// that only traps, and the finished module may pass through the external optimiser "wasm-opt".
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/compiler/wasm/builtin_table.h"
#include "pexo/compiler/wasm/compiler_internal.h"
#include "pexo/compiler/wasm/runtime_module.h"

extern char** environ;

namespace pexo::compiler::wasm::detail {

using ostrel::Error;
using ostrel::Errorf;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

namespace {

// The marks of the regular-expression and glob machinery, which the runtime reaches only through its
// function table.
constexpr const char* kPatternNameParts[] = {"re2::", "lexer::", "std::", "__cxa_pure_virtual", "operator", "parser_"};

}  // namespace

// Decodes a name of the call-graph table: each backslash starts a two-digit hexadecimal byte.
Result<std::string> Unquote(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '"') return Unexpected(Error("invalid syntax"));
    if (c != '\\') {
      out += c;
      continue;
    }
    // A digit missing at the end of the field counts as -1, like a wrong digit, so a cut-off
    // escape is an error. `\28` gives 2 * 16 + 8 = 40, an opening bracket.
    const int hi = i + 1 < field.size() ? ostrel::HexDigitValue(field[i + 1]) : -1;
    const int lo = i + 2 < field.size() ? ostrel::HexDigitValue(field[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Unexpected(Error("invalid syntax"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The records of the call-graph table, as fields; every record has as many fields as the first.
Result<std::vector<std::vector<std::string_view>>> ReadTable(std::string_view text) {
  // The fields are views into `text`, whose characters have to outlive the records.
  std::vector<std::vector<std::string_view>> records;
  size_t line = 0;
  while (!text.empty()) {
    // Blank lines are counted although they yield no record, so the number in an error is the line
    // in the table.
    ++line;
    const size_t nl = text.find('\n');
    std::string_view rec = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!rec.empty() && rec.back() == '\r') rec.remove_suffix(1);
    if (rec.empty()) continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    // i runs one step past the last character so that the end of the record closes the last field:
    // "a,b" gives "a" at i = 1 and "b" at i = 3.
    for (size_t i = 0; i <= rec.size(); ++i) {
      if (i == rec.size() || rec[i] == ',') {
        fields.push_back(rec.substr(start, i - start));
        start = i + 1;
      }
    }
    if (!records.empty() && fields.size() != records.front().size()) {
      return Unexpected(Errorf("record on line %d: wrong number of fields", line));
    }
    records.push_back(std::move(fields));
  }
  return records;
}

namespace {

// Adds to `kept` the root and all that it reaches in the graph. The set is carried over from one
// root to the next, so a function marked earlier ends the walk at once; its callees were marked
// along with it.
void Reach(const std::map<uint32_t, std::vector<uint32_t>>& graph, std::set<uint32_t>& kept, uint32_t root) {
  // Depth first, with an explicit stack: the runtime's call chains are deep enough to matter.
  std::vector<uint32_t> stack = {root};
  while (!stack.empty()) {
    const uint32_t f = stack.back();
    stack.pop_back();
    // Marking happens on popping, so a function pushed by two callers, or one in a call cycle, is
    // still expanded only once.
    if (!kept.insert(f).second) continue;
    auto it = graph.find(f);
    if (it == graph.end()) continue;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
      if (!kept.contains(*c)) stack.push_back(*c);
    }
  }
}

// When the name section is absent or lacks the function, the answer is false and the caller keeps
// the element. removeUnusedCode has to ask before it strips names.
bool NameContains(const Module& m, uint32_t index) {
  if (!m.names) return false;
  for (const NameEntry& e : m.names->functions) {
    if (e.index != index) continue;
    for (const char* part : kPatternNameParts) {
      if (e.name.find(part) != std::string::npos) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

// Marks what can be reached and turns the rest into traps. The graph joins the table of the
// runtime's direct calls with those of the compiled functions; the roots are imports, exports and
// compiled functions, followed by table elements. Bodies are replaced in place, never removed,
// because calls, exports and segments refer to functions by index.
Status CompilerState::removeUnusedCode() {
  auto table = ReadTable(RuntimeCallGraph());
  if (!table) return Unexpected(Errorf("csv read: %w", table.error()));
  std::map<uint32_t, std::vector<uint32_t>> graph;
  for (const auto& rec : *table) {
    if (rec.size() < 2) continue;
    auto caller = Unquote(rec[0]);
    if (!caller) return Unexpected(Errorf("unquote caller name %s: %w", rec[0], caller.error()));
    auto callee = Unquote(rec[1]);
    if (!callee) return Unexpected(Errorf("unquote callee name %s: %w", rec[1], callee.error()));
    auto from = funcs.find(*caller);
    // A caller that `funcs` does not know is skipped with its record. An unknown callee of a known
    // caller would leave a hole in the graph, so that is an error.
    if (from == funcs.end()) continue;
    auto to = funcs.find(*callee);
    if (to == funcs.end()) return Unexpected(Errorf("callee not found: %s (%s)", rec[1], *callee));
    graph[from->second].push_back(to->second);
  }
  // The table covers the runtime's own calls; those of the compiled functions are read from their
  // instruction trees.
  for (const FuncCode& f : funcsCode) graph[function(f.name)] = FindCallees(f.instrs);

  std::set<uint32_t> kept;
  for (const Import& imp : module.imports) {
    if (imp.kind != ExternalKind::Function) continue;
    if (auto it = funcs.find(imp.name); it != funcs.end()) Reach(graph, kept, it->second);
  }
  for (const Export& e : module.exports) {
    if (e.kind != ExternalKind::Function) continue;
    auto it = funcs.find(e.name);
    Reach(graph, kept, it != funcs.end() ? it->second : e.index);
  }
  for (const FuncCode& f : funcsCode) Reach(graph, kept, function(f.name));
  std::vector<uint32_t> patternFuncs;
  for (const std::string& name : PatternFunctions()) patternFuncs.push_back(function(name));
  for (const ElementSegment& seg : module.elements) {
    for (uint32_t idx : seg.indices) {
      // Asked again for each element, because reaching the one before may have brought in a
      // pattern function.
      const bool usesRE2 =
          std::any_of(patternFuncs.begin(), patternFuncs.end(), [&](uint32_t p) { return kept.contains(p); });
      // The index stays in the segment, so table slots keep their numbers; the function is only
      // left unmarked and gets the trap unless something else reaches it.
      if (!usesRE2 && NameContains(module, idx)) {
        Debugf(ostrel::Format("dropping element %d because policy does not depend on re2", idx));
        continue;
      }
      Reach(graph, kept, idx);
    }
  }
  if (module.names) {
    auto& names = module.names->functions;
    std::erase_if(names, [&](const NameEntry& e) { return !kept.contains(e.index); });
  }
  // One stub fits every signature, since validation accepts any result types after `unreachable`.
  auto stub = EncodeCodeEntry({}, {Instr{Opcode::Unreachable}});
  if (!stub) return Unexpected(Errorf("write code entry: %w", stub.error()));
  const uint32_t imports = module.FunctionImportCount();
  // Bodies are counted without the imports: with six imports, code[0] is function 6.
  for (size_t j = 0; j < module.code.size(); ++j) {
    if (!kept.contains(static_cast<uint32_t>(j) + imports)) module.code[j] = *stub;
  }
  return {};
}

namespace {

// The executable's path on the search path, or empty.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view p(path);
  while (true) {
    const size_t colon = p.find(':');
    std::string_view dir = p.substr(0, colon);
    // An empty entry stands for the current directory: "/usr/bin::/bin" looks in "." second.
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    p.remove_prefix(colon + 1);
  }
}

// Reads errno, so it has to be called before anything else can change it.
Error Errno(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

}  // namespace

// Pipes the encoded module through wasm-opt and replaces `module` with the decoded output. Without
// the opt-in or without the program it succeeds and changes nothing, and on failure `module` is
// left as it was.
Status CompilerState::optimizeBinaryen() {
  const char* opt = std::getenv("EXPERIMENTAL_WASM_OPT");
  const char* optArgs = std::getenv("EXPERIMENTAL_WASM_OPT_ARGS");
  const std::string optV = opt != nullptr ? opt : "";
  const std::string argsV = optArgs != nullptr ? optArgs : "";
  if (optV.empty() && argsV.empty()) {
    Debugf("not opted in, skipping wasm-opt optimization");
    return {};
  }
  const std::string exe = FindOnPath("wasm-opt");
  if (exe.empty()) {
    Debugf("wasm-opt binary not found, skipping optimization");
    return {};
  }
  if (optV != "silent") {
    const std::string dashes(63, '-');
    std::cerr << dashes << "\nWARNING: Using EXPERIMENTAL, unsupported wasm-opt optimization.\n"
              << "         It is not supported, and may go away in the future.\n"
              << dashes << "\n";
  }
  std::vector<std::string> args = {"wasm-opt"};
  if (argsV.empty()) {
    args.insert(args.end(), {"-O2", "--debuginfo"});
  } else {
    size_t start = 0;
    for (size_t i = 0; i <= argsV.size(); ++i) {
      if (i == argsV.size() || argsV[i] == ' ') {
        args.push_back(argsV.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  args.insert(args.end(), {"-o", "-"});

  auto bytes = EncodeModule(module);
  if (!bytes) return Unexpected(Errorf("encode module: %w", bytes.error()));

  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the copies made by dup2
  // lose the flag and stay open. A child holding the write end of its own input would never see
  // that input end.
  if (pipe2(in, O_CLOEXEC) != 0) return Unexpected(Errorf("get stdin: %w", Errno("pipe")));
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return Unexpected(Errorf("start wasm-opt: %w", Errno("pipe")));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies of these ends. With a write end still open here, reading the
  // outputs would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // posix_spawn returns its error number instead of setting errno, which is where Errno looks.
    errno = rc;
    return Unexpected(Errorf("start wasm-opt: %w", Errno("spawn")));
  }
  // Feed the module and drain both outputs at once, so that neither side blocks, under the deadline.
  // A writer whose reader has gone gets EPIPE rather than the signal that would end this process.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // poll promises room for some bytes only. A blocking write of a big module could wait for the
  // child while the child waits for its output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string stdoutBuf, stderrBuf;
  size_t written = 0;
  int fdIn = in[1], fdOut = out[0], fdErr = err[0];
  bool timedOut = false;
  std::optional<Error> writeErr;
  if (bytes->empty()) {
    close(fdIn);
    fdIn = -1;
  }
  while (fdOut >= 0 || fdErr >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    std::vector<pollfd> fds;
    if (fdIn >= 0) fds.push_back({fdIn, POLLOUT, 0});
    if (fdOut >= 0) fds.push_back({fdOut, POLLIN, 0});
    if (fdErr >= 0) fds.push_back({fdErr, POLLIN, 0});
    // After EINTR the revents are still 0, so the loop below does nothing and the time left is
    // worked out again.
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == fdIn) {
        const ssize_t n = write(fdIn, bytes->data() + written, bytes->size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) writeErr = Errno("write");
        // Closing right after the last byte tells the child that its input is complete; after a
        // write error there is no more to send.
        if (written == bytes->size() || writeErr) {
          if (close(fdIn) != 0 && !writeErr) writeErr = Errno("close");
          fdIn = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == fdOut ? stdoutBuf : stderrBuf).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(p.fd);
        (p.fd == fdOut ? fdOut : fdErr) = -1;
      }
    }
  }
  if (fdIn >= 0) close(fdIn);
  if (fdOut >= 0) close(fdOut);
  if (fdErr >= 0) close(fdErr);
  // Killed before waitpid, which could otherwise wait past the deadline.
  if (timedOut) kill(pid, SIGKILL);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE raised by the write is still pending and would be delivered once the old mask is
  // back, so it is taken off first. If the caller already had the signal blocked, it is left
  // pending.
  if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&oldSet, SIGPIPE) == 0) {
    const timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An optimiser that ends early closes its input; its own failure is the cause worth reporting.
  if (timedOut) return Unexpected(Errorf("wait for wasm-opt: %w", Error("signal: killed")));
  if (WIFSIGNALED(status)) {
    return Unexpected(Errorf("wait for wasm-opt: %w", Errorf("signal: %s", strsignal(WTERMSIG(status)))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Unexpected(Errorf("wait for wasm-opt: %w", Errorf("exit status %d", WEXITSTATUS(status))));
  }
  if (writeErr) return Unexpected(Errorf("write to wasm-opt: %w", *writeErr));
  if (!stderrBuf.empty()) Debugf(ostrel::Format("wasm-opt debug output: %s", stderrBuf));
  auto m = DecodeModule(std::span(reinterpret_cast<const uint8_t*>(stdoutBuf.data()), stdoutBuf.size()));
  if (!m) return Unexpected(Errorf("decode module: %w", m.error()));
  // `funcs` is not rebuilt here, so indices taken from it need not fit the optimised module.
  module = std::move(*m);
  return {};
}

}  // namespace pexo::compiler::wasm::detail
