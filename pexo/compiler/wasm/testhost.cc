/*
 * Runs WebAssembly modules in a child Node.js process and turns what it prints back into C++
 * outcomes. Run writes the module bytes and a JSON request into a temporary directory, RunNode
 * spawns node on the host script with those two paths, and the JSON array on standard output
 * becomes one Outcome per call. With a handler, the child also writes request lines on descriptor
 * 3 and reads answers on descriptor 4, served by the same poll loop that collects the output.
 * Validate and RuntimeWithExports stand apart: one asks wasm-validate about a module, the other
 * re-encodes the runtime with more exports.
 */
#include "pexo/compiler/wasm/testhost.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "pexo/compiler/wasm/module.h"
#include "pexo/compiler/wasm/runtime_module.h"

extern char** environ;

namespace pexo::compiler::wasm::testhost {
namespace {

using nlohmann::json;

// OSTREL_NODE wins and is returned without a test that it exists. Otherwise the first PATH entry
// holding an executable "node" is taken; an empty string means none was found.
std::string FindNode() {
  if (const char* n = std::getenv("OSTREL_NODE"); n != nullptr && *n != '\0') return n;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string p(path);
  size_t start = 0;
  // For "/a:/b" the pieces are 0 to 2 and 3 to 5; the last one sets start to 6, past the size of
  // 5, which ends the loop.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/node";
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

// The host script beside this source; the test folder's copy only when the tree was moved after the
// build (tests of other folders use this host too, so their folder has no copy).
std::string HostScript() {
  if (std::filesystem::exists(OSTREL_WASM_HOST_JS)) return OSTREL_WASM_HOST_JS;
  if (const char* src = std::getenv("OSTREL_TEST_SRCDIR"); src != nullptr)
    return std::string(src) + "/testdata/host.js";
  // A script that exists nowhere is still named here, so that the failure surfaces as node's own
  // error in RunNode.
  return OSTREL_WASM_HOST_JS;
}

// A pipe whose two ends are above the descriptors the host is given (0 to 4), closed on exec.
bool HighPipe(int fds[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 5 up. Were ans[0] itself descriptor 3,
    // the child's dup2 of req[1] onto 3 would replace it before it could be copied to 4.
    fds[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 5);
    close(raw[i]);
  }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  return false;
}

// Short writes advance the view and interrupted ones are retried. Any other failure is dropped,
// because RunNode judges the host by its exit status.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The driver's answer to one request line of the host.
std::string Answer(const HostBuiltinHandler& handler, const std::string& line) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so takes
  // the abort branch below.
  json req = json::parse(line, nullptr, false);
  json ans = json::object();
  // Indexing a non-const object inserts null for a missing key, so an absent "name" or "args"
  // fails its type test like a wrong one.
  if (!req.is_object() || !req["name"].is_string() || !req["args"].is_array()) {
    ans["abort"] = "driver: bad request " + line;
  } else {
    std::vector<std::string> args;
    // Strings reach the handler as their plain text; other JSON kinds are passed as their
    // serialized form.
    for (const json& a : req["args"]) args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    HostReply r = handler(req["name"].get<std::string>(), args);
    // An abort outranks a value, and a reply with neither set means undefined.
    if (r.abort) {
      ans["abort"] = *r.abort;
    } else if (r.value) {
      ans["value"] = *r.value;
    } else {
      ans["undefined"] = true;
    }
  }
  // The compact dump escapes newlines inside strings, so an answer is exactly one line. Invalid
  // UTF-8 is replaced instead of making dump throw.
  return ans.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Runs the host and collects its standard output; with a handler, answers the host's requests on
// descriptors 3 and 4 meanwhile.
ostrel::Result<std::string> RunNode(const std::vector<std::string>& argv, const HostBuiltinHandler& handler) {
  int out[2];
  // -1 marks an end that was not opened, which the cleanup loops skip; without a handler these
  // four stay that way.
  int req[2] = {-1, -1};
  int ans[2] = {-1, -1};
  if (!HighPipe(out)) return ostrel::Unexpected(ostrel::Error("pipe failed"));
  if (handler && (!HighPipe(req) || !HighPipe(ans))) {
    for (int fd : {out[0], out[1], req[0], req[1], ans[0], ans[1]}) {
      if (fd >= 0) close(fd);
    }
    return ostrel::Unexpected(ostrel::Error("pipe failed"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves the copy open across exec, so the child keeps 1, 3 and 4 while the high originals
  // close themselves.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (handler) {
    posix_spawn_file_actions_adddup2(&fa, req[1], 3);
    posix_spawn_file_actions_adddup2(&fa, ans[0], 4);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: as long as it held out[1] or req[1] itself, the reads
  // below would never see end of file.
  for (int fd : {out[1], req[1], ans[0]}) {
    if (fd >= 0) close(fd);
  }
  if (rc != 0) {
    for (int fd : {out[0], req[0], ans[1]}) {
      if (fd >= 0) close(fd);
    }
    return ostrel::Unexpected(ostrel::Errorf("cannot start %s", argv[0]));
  }
  std::string text;
  std::string pending;
  char buf[65536];
  // Both streams are read as they come, so that neither side waits on a full pipe.
  std::vector<pollfd> fds = {{out[0], POLLIN, 0}};
  if (handler) fds.push_back({req[0], POLLIN, 0});
  // Runs until both streams have ended; without a handler there is only the first.
  while (fds[0].fd >= 0 || (fds.size() > 1 && fds[1].fd >= 0)) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors and reports no events for them, so an ended stream keeps
        // its slot and the indexes stay fixed.
        fds[i].fd = -1;
        continue;
      }
      if (i == 0) {
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A read may hold part of a request or several. After "a\nb" the line "a" is answered and
      // "b" waits for its newline.
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        WriteAll(ans[1], Answer(handler, pending.substr(0, nl)));
        pending.erase(0, nl + 1);
      }
    }
  }
  // Closed before the wait, so that a host still reading descriptor 4 sees end of file instead of
  // blocking while this process waits for it.
  if (ans[1] >= 0) close(ans[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal counts as failure too. The message shows the raw wait status, so on Linux
  // exit code 1 reads as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ostrel::Unexpected(ostrel::Errorf("host exited with status %d: %s", status, text));
  }
  return text;
}

}  // namespace

Arg Value(std::string text) { return Arg{Arg::kValue, std::move(text)}; }
Arg Json(std::string text) { return Arg{Arg::kJson, std::move(text)}; }
Arg I32(int32_t v) { return Arg{Arg::kI32, "", v}; }
// Sent as decimal text, since a JavaScript number holds integers exactly only up to 2^53.
Arg I64(int64_t v) { return Arg{Arg::kI64, std::to_string(v)}; }
Arg Str(std::string bytes) { return Arg{Arg::kStr, std::move(bytes)}; }
Arg CStr(std::string bytes) { return Arg{Arg::kCStr, std::move(bytes)}; }
Arg ResultOf(int32_t call) { return Arg{Arg::kResult, "", call}; }
Arg HeapTop() { return Arg{Arg::kHeapTop}; }

// HeapTop has to follow the data and input arguments, because it stands for the top after those
// were placed in memory.
Call EvalCall(const std::string& data, const std::string& input) {
  return Call{"pexo_eval", {I32(0), I32(0), Json(data), Str(input), HeapTop(), I32(0)}, "cstring"};
}

// The first set field in this order names the outcome; ns is left out of the text.
std::string Outcome::String() const {
  if (value) return "value:" + *value;
  if (undefined) return "undefined";
  if (i32) return "i32:" + std::to_string(*i32);
  if (cstring) return "cstring:" + *cstring;
  if (abort) return "abort:" + *abort;
  if (error) return "error:" + *error;
  return "void";
}

std::string Unavailable() {
  if (!RuntimeModuleAvailable())
    return "the build had no wasm32 tool chain (clang-14, wasm-ld, libclang-rt-14-dev-wasm32)";
  if (FindNode().empty()) return "node is not on the search path";
  return "";
}

// Trouble with the run as a whole (no node, an undecodable module, a failed host, a malformed
// reply) is the error result; an abort or trap of a single call is reported inside its Outcome.
ostrel::Result<std::vector<Outcome>> Run(std::span<const uint8_t> module, const std::vector<Call>& calls,
                                         const std::vector<std::pair<std::string, std::string>>& hostBuiltins,
                                         const HostBuiltinHandler& handler) {
  std::string node = FindNode();
  if (node.empty()) return ostrel::Unexpected(ostrel::Error("node is not on the search path"));
  // A host that ends early must not take this process with it when an answer is written.
  static const bool kIgnoreBrokenPipes = [] {
    // Runs once, and the setting then holds for the whole process. A write to a dead host now
    // fails with an error, at which WriteAll stops.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kIgnoreBrokenPipes;
  OSTREL_ASSIGN_OR_RETURN(Module m, DecodeModule(module));
  // The memory handed to the instance follows the minimum the module imports. Without a memory
  // import it is 2 pages, 2 * 65536 = 131072 bytes.
  uint32_t pages = 2;
  for (const Import& im : m.imports) {
    if (im.kind == ExternalKind::Memory) pages = im.memory.min;
  }
  json req;
  req["memoryPages"] = pages;
  req["driver"] = static_cast<bool>(handler);
  req["hostBuiltins"] = json::object();
  for (const auto& [name, impl] : hostBuiltins) req["hostBuiltins"][name] = impl;
  req["calls"] = json::array();
  for (const Call& c : calls) {
    json jc;
    jc["fn"] = c.fn;
    jc["ret"] = c.ret;
    if (c.repeat > 0) jc["repeat"] = c.repeat;
    jc["args"] = json::array();
    for (const Arg& a : c.args) {
      // An argument becomes an object with one key that tells its kind: I32(7) is sent as
      // {"i32":7}.
      switch (a.kind) {
        case Arg::kValue:
          jc["args"].push_back({{"value", a.text}});
          break;
        case Arg::kJson:
          jc["args"].push_back({{"json", a.text}});
          break;
        case Arg::kI32:
          jc["args"].push_back({{"i32", a.i32}});
          break;
        case Arg::kI64:
          jc["args"].push_back({{"i64", a.text}});
          break;
        case Arg::kStr:
          jc["args"].push_back({{"str", a.text}});
          break;
        case Arg::kCStr:
          jc["args"].push_back({{"cstr", a.text}});
          break;
        case Arg::kResult:
          jc["args"].push_back({{"result", a.i32}});
          break;
        case Arg::kHeapTop:
          jc["args"].push_back({{"heapTop", true}});
          break;
      }
    }
    req["calls"].push_back(std::move(jc));
  }
  // The process id keeps processes apart, but runs within one process share this directory, so one
  // must finish before the next starts.
  auto dir = std::filesystem::temp_directory_path() / ("pexo-wasm-host-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string modPath = (dir / "module.wasm").string();
  std::string reqPath = (dir / "request.json").string();
  {
    // Both streams close at the end of this block, which flushes them before node opens the files.
    std::ofstream f(modPath, std::ios::binary);
    f.write(reinterpret_cast<const char*>(module.data()), static_cast<std::streamsize>(module.size()));
    std::ofstream r(reqPath);
    r << req.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto out = RunNode({node, HostScript(), modPath, reqPath}, handler);
  std::error_code ec;
  // Done before the result is examined, so it happens on failure too; the error_code form keeps a
  // failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
  if (!out) return ostrel::Unexpected(out.error());
  json res = json::parse(*out, nullptr, false);
  // Outcomes are matched to calls by position, so a reply of another length is refused. Unparsable
  // output is no array and ends here as well.
  if (!res.is_array() || res.size() != calls.size()) {
    return ostrel::Unexpected(ostrel::Errorf("host answered %s", *out));
  }
  std::vector<Outcome> outcomes;
  for (const json& r : res) {
    Outcome o;
    if (r.contains("value")) o.value = r["value"].get<std::string>();
    if (r.contains("undefined")) o.undefined = true;
    if (r.contains("i32")) o.i32 = r["i32"].get<int64_t>();
    if (r.contains("cstring")) o.cstring = r["cstring"].get<std::string>();
    if (r.contains("abort")) o.abort = r["abort"].get<std::string>();
    if (r.contains("error")) o.error = r["error"].get<std::string>();
    if (r.contains("ns")) o.ns = r["ns"].get<double>();
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

std::string Validate(std::span<const uint8_t> module) {
  if (std::system("command -v wasm-validate >/dev/null 2>&1") != 0) return "";
  // Together with the process id this gives each validation its own file, also when several
  // threads validate at once.
  static std::atomic<int> seq{0};
  auto path = std::filesystem::temp_directory_path() /
              ("pexo-validate-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + ".wasm");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(module.data()), static_cast<std::streamsize>(module.size()));
  }
  std::string cmd = "wasm-validate " + path.string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = p != nullptr ? pclose(p) : -1;
  // Only after pclose has waited for the validator, which reads this file.
  std::filesystem::remove(path);
  return rc == 0 ? "ok" : out;
}

// Looks the names up in the module's name section and appends function exports for them. An
// unknown name is an error, not skipped.
ostrel::Result<std::vector<uint8_t>> RuntimeWithExports(const std::vector<std::string>& names) {
  OSTREL_ASSIGN_OR_RETURN(Module m, DecodeModule(RuntimeModuleBytes()));
  if (!m.names) return ostrel::Unexpected(ostrel::Error("runtime has no name section"));
  std::map<std::string, uint32_t> byName;
  for (const NameEntry& e : m.names->functions) byName.emplace(e.name, e.index);
  std::vector<std::string> all = names;
  all.push_back("pexo_malloc_init");
  for (const std::string& n : all) {
    bool exported = false;
    // WebAssembly demands unique export names. As the loop also sees exports added in earlier
    // rounds, a name listed twice is exported once.
    for (const Export& e : m.exports) exported = exported || e.name == n;
    if (exported) continue;
    auto it = byName.find(n);
    if (it == byName.end()) return ostrel::Unexpected(ostrel::Errorf("runtime has no function %s", n));
    m.exports.push_back(Export{n, ExternalKind::Function, it->second});
  }
  return EncodeModule(m);
}

}  // namespace pexo::compiler::wasm::testhost
