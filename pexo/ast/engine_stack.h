#pragma once
// The stack the policy engine's recursive work runs on. Parsing and compiling (and evaluating) recurse
// along the nesting of the policy, so each runs on a thread of its own with this stack size
// (ostrel::RunWithStack), never on the caller's stack: the limits of the parser (kDefaultMaxRecursionDepth,
// kMaxTreeLevels in pexo/ast/parser.h) then hold alike on every calling thread. The size holds the
// deepest input those limits accept with room to spare; builds with sanitizers use larger frames and
// get a larger stack. Only the pages a parse or compile really touches are ever backed by memory.
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/core/stack_runner.h"

namespace pexo::ast {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PEXO_AST_SANITIZED_STACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PEXO_AST_SANITIZED_STACK 1
#endif
#endif

constexpr size_t EngineStackBytes() {
#if defined(PEXO_AST_SANITIZED_STACK)
  return size_t{256} << 20;
#else
  return size_t{64} << 20;
#endif
}

// The room a walk over any tree the parser accepts needs (printing, copying, comparing, writing JSON):
// the deepest such tree takes well under half of it.
constexpr size_t EngineWalkRoom() {
#if defined(PEXO_AST_SANITIZED_STACK)
  return size_t{8} << 20;
#else
  return size_t{2} << 20;
#endif
}

// Runs fn here when this thread has EngineWalkRoom left, else on an engine stack thread, and returns
// its result: the entry points of the recursive walks over trees call it, so a deep policy prints,
// copies and compares alike on every thread. Nested entries find the room and run in place. Should no
// engine thread start, fn runs here all the same.
template <class F>
decltype(auto) WithEngineRoom(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (ostrel::StackRoomLeft() >= EngineWalkRoom()) return fn();
  if constexpr (std::is_void_v<R>) {
    if (!ostrel::RunWithStack(EngineStackBytes(), fn)) fn();
  } else {
    std::optional<R> out;
    if (!ostrel::RunWithStack(EngineStackBytes(), [&] { out.emplace(fn()); })) return fn();
    return R(std::move(*out));
  }
}

// The error when no engine thread could be started (the process is out of threads or memory).
inline constexpr std::string_view kEngineThreadUnavailable = "unable to start a policy engine thread";

}  // namespace pexo::ast
