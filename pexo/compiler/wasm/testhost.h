#pragma once
// Test helpers that run WebAssembly modules in the Node.js host of testdata/host.js: module bytes
// and a list of calls go in, one outcome per call comes back. Test-only code.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/result.h"

namespace pexo::compiler::wasm::testhost {

// One argument of a call.
struct Arg {
  enum Kind { kValue, kJson, kI32, kI64, kStr, kCStr, kResult, kHeapTop } kind = kValue;
  // kValue, kJson (a value text, or "undefined"), kStr (bytes passed as address and length), kCStr
  // (bytes passed as the address of their zero-terminated copy), kI64 (digits)
  std::string text;
  // kI32: the number; kResult: the index of an earlier call whose returned number is passed; kHeapTop
  // passes the heap's top once the arguments before it are in memory
  int32_t i32 = 0;
};
Arg Value(std::string text);
Arg Json(std::string text);
Arg I32(int32_t v);
Arg I64(int64_t v);
Arg Str(std::string bytes);
Arg CStr(std::string bytes);
Arg ResultOf(int32_t call);
Arg HeapTop();

struct Call {
  std::string fn;
  std::vector<Arg> args;
  std::string ret = "value";  // "value", "i32", "cstring" or "void"
  int64_t repeat = 0;         // for timing: run this many times, the heap reset before each run
};

// The outcome of one call: exactly one field is set (none for a void call).
struct Outcome {
  std::optional<std::string> value;  // the result's value text
  bool undefined = false;
  std::optional<int64_t> i32;
  std::optional<std::string> cstring;
  std::optional<std::string> abort;  // the message the module aborted with
  std::optional<std::string> error;  // a trap or a host-side failure
  std::optional<double> ns;          // with repeat: mean nanoseconds per call
  // "value:<text>", "undefined", "i32:<n>", "cstring:<text>", "abort:<msg>", "error:<msg>" or "void".
  std::string String() const;
};

// One evaluation of entry point 0 of a compiled policy through pexo_eval: the data document parsed,
// then the input text parsed by the module at the heap's top; the result set comes back as JSON text.
Call EvalCall(const std::string& data, const std::string& input);

// Skips the current test when the host cannot run here.
#define OSTREL_SKIP_WITHOUT_WASM_HOST()                                                   \
  if (std::string ostrel_wasm_host_why = ::pexo::compiler::wasm::testhost::Unavailable(); \
      !ostrel_wasm_host_why.empty()) {                                                    \
    GTEST_SKIP() << ostrel_wasm_host_why;                                                 \
  }

// Why the host cannot run here (no node on the search path, or no runtime built); empty when it can.
std::string Unavailable();

// The answer to one call of a host built-in.
struct HostReply {
  std::optional<std::string> value;  // the result's value text; none: undefined
  std::optional<std::string> abort;  // the evaluation aborts with this message
};
// Answers the module's calls of host built-ins: the built-in's name and its operands' value texts.
using HostBuiltinHandler = std::function<HostReply(const std::string& name, const std::vector<std::string>& args)>;

// Runs the calls in order in one instance (a fresh one after an abort or a trap). The module's
// host built-ins, by name, are answered by the host's function of that name ("echo", "concat"); the
// others by `handler`, which runs on this thread while the host waits for each answer.
[[nodiscard]] ostrel::Result<std::vector<Outcome>> Run(
    std::span<const uint8_t> module, const std::vector<Call>& calls,
    const std::vector<std::pair<std::string, std::string>>& hostBuiltins = {},
    const HostBuiltinHandler& handler = nullptr);

// "ok" when Debian's wasm-validate accepts the module, its complaint otherwise; empty when it is not
// installed.
std::string Validate(std::span<const uint8_t> module);

// The runtime module with its named functions exported under their names as well, so that tests can
// call functions that only compiled code reaches; also exports pexo_malloc_init.
[[nodiscard]] ostrel::Result<std::vector<uint8_t>> RuntimeWithExports(const std::vector<std::string>& names);

}  // namespace pexo::compiler::wasm::testhost
