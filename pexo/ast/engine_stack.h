#pragma once
// The stack the policy engine's recursive work runs on. Parsing and compiling (and evaluating) recurse
// along the nesting of the policy, so each runs on a thread of its own with this stack size
// (ostrel::RunWithStack), never on the caller's stack: the limits of the parser (kDefaultMaxRecursionDepth,
// kMaxTreeLevels in pexo/ast/parser.h) then hold alike on every calling thread. The size holds the
// deepest input those limits accept with room to spare; builds with sanitizers use larger frames and
// get a larger stack. Only the pages a parse or compile really touches are ever backed by memory.
#include <cstddef>
#include <string_view>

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

// The error when no engine thread could be started (the process is out of threads or memory).
inline constexpr std::string_view kEngineThreadUnavailable = "unable to start a policy engine thread";

}  // namespace pexo::ast
