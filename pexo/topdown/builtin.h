#pragma once
// The calling convention of built-in functions: what an implementation receives (BuiltinContext,
// the operand terms, the output callback), the process-wide registry of implementations (filled at
// start-up, read without locks afterwards) and the sets of default implementations that register in
// it. The evaluator calls implementations through it; the built-in families (pexo/topdown/builtins)
// and the query interface's custom built-ins are written against it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/admission.h"
#include "internal/core/context.h"
#include "internal/core/membudget.h"
#include "internal/core/result.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/function_ref.h"
#include "pexo/ast/term.h"

namespace pexo::metrics {
class Metrics;
}

namespace pexo::ast {
struct Capabilities;
}

namespace pexo::topdown {

namespace builtins {
class Cache;
class NDBCache;
}  // namespace builtins

namespace cache {
class InterQueryCache;
class InterQueryValueCache;
}  // namespace cache

class QueryTracer;

// A cancellation handle: Cancel may be called from any thread; evaluation tests Cancelled before
// every expression and stops with "caller cancelled query execution".
class Cancel {
 public:
  virtual ~Cancel() = default;
  // Requests cancellation (the operation the contract calls Cancel).
  virtual void RequestCancel() = 0;
  virtual bool Cancelled() const = 0;
};
std::shared_ptr<Cancel> NewCancel();

// A source of bytes (the query's seed of randomness): Read fills a prefix of buf and returns its
// length; 0 with no error is the end of the source.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual ostrel::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};
// Fills buf completely from r: an ended source gives "EOF" before the first byte and "unexpected EOF"
// after it; a read error is returned as it is.
[[nodiscard]] ostrel::Status ReadFull(ByteReader& r, std::span<uint8_t> buf);
// The platform's cryptographically secure random source, shared by every query that was given none.
std::shared_ptr<ByteReader> SecureRandomSource();

// Bounds a caller sets for the evaluations it runs under one context (a server's safety limits,
// beside the context's own deadline); 0 means no limit. MaxValues: how many values one evaluation may
// build into collections altogether, counting every element a comprehension or a partial rule adds
// and every element of a range a built-in makes, and one value per 16 bytes that a built-in's long
// string result adds to the longest string of its operands (one per element a long collection result
// adds to the largest collection of its operands). MaxBytes: how many bytes one evaluation may build
// altogether, charged by size (HeldBytes) on every element those collections receive, on what a
// built-in's long result adds to its operands, on the function results and cache keys the evaluation
// keeps and on the built-in errors it records; a text a built-in assembles (or a response body it
// reads) stops at the bytes left. An evaluation that would build more ends with an eval_budget_error.
// Memory: the budget the bytes are also drawn from as they are charged, shared with every other
// evaluation (and every other holder) of the process; when it cannot give, the evaluation ends with
// an eval_budget_error whose cause is ErrMemoryBudget. The bytes go back when the evaluation ends.
// Slow: the call's place at the gate of slow work; the evaluation asks it for a slot now and then
// as it runs, and ends with an eval_cancel_error whose cause is ErrSlowAdmission when none can be
// had within its deadline.
// Kept: where an evaluation's charge of the shared budget goes when it ends, instead of back to the
// budget (none: back), for a caller that builds its answer from the evaluation's values and takes the
// charge over for it, so that no other work takes the room between the two. It is the caller's, who
// must keep it past the evaluations of the context, one at a time.
struct EvalLimits {
  int64_t MaxValues = 0;
  int64_t MaxBytes = 0;
  ostrel::MemoryBudget* Memory = nullptr;
  std::shared_ptr<ostrel::SlowAdmission::Ticket> Slow;
  ostrel::MemoryCharge* Kept = nullptr;
};
ostrel::Context WithEvalLimits(const ostrel::Context& ctx, EvalLimits limits);
// The limits set on ctx, or nullptr.
const EvalLimits* EvalLimitsFrom(const ostrel::Context& ctx);

// The bytes the value budget charges for one value that a collection holds: its record and term, a
// string's or number's text, a slot per element of a composite (the elements are charged where they
// were built). An estimate of what the allocator hands out, cheap enough to take per element.
int64_t HeldBytes(const ast::Value& v);
// The part of HeldBytes that one more element of a collection costs the collection itself.
inline constexpr int64_t kSlotBytes = 16;
// The record and term of one value (a number of a range, an element of a collection).
inline constexpr int64_t kValueBytes = 64;

// What one evaluation has built against its EvalLimits, counted by its evaluator and its built-ins
// on the evaluation's one thread. The counts only grow: what was built and dropped again stays
// charged, so the budget bounds the work of building as well as what is held at one time. The bytes
// are drawn from the shared Memory budget in chunks as the count passes what was drawn, so a charge
// costs one comparison more, and given back when the budget is destroyed with its evaluation.
class ValueBudget {
 public:
  explicit ValueBudget(EvalLimits limits)
      : limits_(limits), memory_(limits.Memory), drawn_(limits.Memory == nullptr ? INT64_MAX : 0) {}
  // Takes n values of `bytes` bytes altogether; false once either count is past its limit or the
  // shared budget cannot give the bytes.
  bool Take(int64_t n, int64_t bytes) {
    values_ = Add(values_, n);
    bytes_ = Add(bytes_, bytes);
    if (ValuesOver() || (limits_.MaxBytes != 0 && bytes_ > limits_.MaxBytes)) return false;
    return bytes_ <= drawn_ || Draw();
  }
  // Take on behalf of a built-in that charges what it builds itself; such a call's results are not
  // charged again by their size.
  bool TakeForBuiltin(int64_t n, int64_t bytes) {
    ++builtin_takes_;
    return Take(n, bytes);
  }
  int64_t builtin_takes() const { return builtin_takes_; }
  // The bytes that may still be built (INT64_MAX without a byte limit): within the evaluation's own
  // limit and what the shared budget has left.
  int64_t BytesLeft() const {
    int64_t left = INT64_MAX;
    if (limits_.MaxBytes != 0) left = bytes_ >= limits_.MaxBytes ? 0 : limits_.MaxBytes - bytes_;
    if (limits_.Memory != nullptr && limits_.Memory->limit() != 0) {
      const int64_t shared = std::max<int64_t>(drawn_ - bytes_, 0) + limits_.Memory->Available();
      left = std::min(left, shared);
    }
    return left;
  }
  // True when `more` bytes may still be built (a text a built-in assembles asks before it grows);
  // else false, noting whether it was the shared budget that could not give them.
  bool Fits(int64_t more) const {
    if (more <= BytesLeft()) return true;
    const int64_t own =
        limits_.MaxBytes == 0 ? INT64_MAX : (bytes_ >= limits_.MaxBytes ? 0 : limits_.MaxBytes - bytes_);
    if (more <= own) memory_refused_ = true;
    return false;
  }
  bool ValuesOver() const { return limits_.MaxValues != 0 && values_ > limits_.MaxValues; }
  // True once the shared budget refused bytes that the evaluation's own limits allowed.
  bool MemoryRefused() const { return memory_refused_; }
  const EvalLimits& limits() const { return limits_; }
  int64_t bytes() const { return bytes_; }
  // Gives what the shared budget gave to the limits' Kept charge, when they name one.
  void HandOver() {
    if (limits_.Kept != nullptr) limits_.Kept->Absorb(std::move(memory_));
  }

 private:
  static int64_t Add(int64_t a, int64_t b) {
    int64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? INT64_MAX : out;
  }
  bool Draw() {
    if (!memory_.Grow(bytes_ - memory_.used())) {
      memory_refused_ = true;
      return false;
    }
    drawn_ = memory_.reserved();
    return true;
  }
  const EvalLimits limits_;
  int64_t values_ = 0;
  int64_t bytes_ = 0;
  int64_t builtin_takes_ = 0;
  ostrel::MemoryCharge memory_;
  int64_t drawn_;  // the bytes charged may grow this far before the shared budget is asked again
  mutable bool memory_refused_ = false;
};
// The eval_budget_error of a spent budget: "evaluation would build more than N values" when the value
// count is past its limit, "evaluation would build more than N bytes" past the byte limit, and when
// the shared budget refused, a text saying so with ErrMemoryBudget as its cause.
ostrel::Error ValueBudgetError(const ValueBudget& b, ast::LocationPtr loc);

// Customises the HTTP client of the HTTP request built-in: called with the client's handle (a libcurl
// easy handle) after the built-in set its own options and before each exchange.
using CustomizeRoundTripper = std::function<void(void* handle)>;

// Where the lines of print statements go: Print receives each line with the context and location of
// the print call. Installed per query; concurrent queries may call one hook at once.
struct PrintContext {
  ostrel::Context Context;
  ast::LocationPtr Location;
};
class PrintHook {
 public:
  virtual ~PrintHook() = default;
  [[nodiscard]] virtual ostrel::Status Print(const PrintContext& ctx, std::string_view line) = 0;
};

// What every built-in implementation receives.
struct BuiltinContext {
  ostrel::Context Context;
  metrics::Metrics* Metrics = nullptr;
  ByteReader* Seed = nullptr;     // the query's source of randomness
  std::optional<int64_t> TimeNs;  // the evaluation time, nanoseconds since the Unix epoch
  topdown::Cancel* Cancel = nullptr;
  ast::TermPtr Runtime;
  builtins::Cache* Cache = nullptr;
  cache::InterQueryCache* InterQueryBuiltinCache = nullptr;
  cache::InterQueryValueCache* InterQueryBuiltinValueCache = nullptr;
  builtins::NDBCache* NDBuiltinCache = nullptr;
  ast::LocationPtr Location;
  const std::vector<QueryTracer*>* QueryTracers = nullptr;
  bool TraceEnabled = false;
  uint64_t QueryID = 0;
  uint64_t ParentID = 0;
  const std::map<std::string, std::string>* RequestMetadata = nullptr;
  std::map<std::string, std::string>* ResponseMetadata = nullptr;
  std::shared_ptr<const ast::Capabilities> Capabilities;
  topdown::PrintHook* PrintHook = nullptr;
  const CustomizeRoundTripper* RoundTripper = nullptr;  // none when the query has no customisation
  ValueBudget* Values = nullptr;                        // none when the evaluation has no limit

  // Takes n values of `bytes` bytes altogether from the evaluation's budget (a built-in that builds a
  // collection of n elements asks before it builds); once the budget is spent, a halt that ends the
  // whole evaluation.
  [[nodiscard]] ostrel::Status TakeValues(int64_t n, int64_t bytes) const;
  // Keeps a value in the per-query Cache under key, charging the key and `bytes` to the budget first
  // (its halt is returned and nothing is kept).
  [[nodiscard]] ostrel::Status CachePut(std::string key, std::shared_ptr<void> value, int64_t bytes) const;

  // The call's pseudo-random generator: made on the first request of a call from 8 bytes of Seed
  // (big-endian, signed), then kept for the rest of that call. A short read is an error.
  [[nodiscard]] ostrel::Result<std::mt19937_64*> Rand() const;
  // Forgets the generator, so that the next call reads a fresh seed.
  void ResetRand() { rand_.reset(); }
  // TimeNs as a number term, made on first use; null without an evaluation time.
  const ast::TermPtr& Time() const;

 private:
  mutable ast::TermPtr time_;
  mutable std::shared_ptr<std::mt19937_64> rand_;
};

// The output callback of a built-in: called once per result; it returns only after the rest of the
// query has been evaluated for that result, and its error must be returned unchanged.
using BuiltinIter = ast::FnRef<ostrel::Status(const ast::TermPtr&)>;
using BuiltinFunc =
    std::function<ostrel::Status(const BuiltinContext& bctx, std::span<const ast::TermPtr> operands, BuiltinIter iter)>;

// A custom built-in of one query: its declaration and implementation.
struct Builtin {
  ast::BuiltinPtr Decl;
  BuiltinFunc Func;
};

// Adds an implementation to the registry (start-up only).
void RegisterBuiltinFunc(std::string_view name, BuiltinFunc f);
// The registered implementation, or nullptr.
const BuiltinFunc* GetBuiltinFunc(std::string_view name);
// A number that changes with every registration, so that callers may keep GetBuiltinFunc's answers
// (which stay valid for the process) until it does.
uint64_t BuiltinFuncGeneration();
// The operands of a call, without the output operand.
using Operands = std::span<const ast::TermPtr>;

// Registers a set of default implementations: `register_set` registers them with RegisterBuiltinFunc,
// and each name that already has an implementation keeps it, so that an implementation a caller
// registered wins over a default whichever registers first. The built-in families register this way
// (builtins::RegisterFamilies).
void RegisterDefaultBuiltins(void (*register_set)());

}  // namespace pexo::topdown
