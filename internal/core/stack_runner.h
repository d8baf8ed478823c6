#pragma once
// RunWithStack runs a callable to completion on a stack of a size the caller names and returns when it
// has: work whose recursion depth follows its input (parsing, compiling, evaluating policies) then
// behaves the same on every calling thread, whatever stack that thread was given.
//
//   if (!ostrel::RunWithStack(64 << 20, [&] { result = Parse(text); })) return ResourceError();
//
// Nested calls on a thread RunWithStack started run the callable right there when the room left below
// the current frame is at most kNestedSlack short of the size asked for (the size asked for is a budget
// with room to spare, and nested work starts near the top of the stack); otherwise the callable runs
// on a thread with a stack of at least that size and RunWithStack waits for it. Those threads are kept
// in a small process-wide pool, so a call costs a hand-over rather than a thread start; a pooled
// thread gives the pages its deep calls touched back to the system after each call, and ends after a
// while without work. The callable must not throw. False, with the callable not run, when no such
// thread could be started (out of threads or memory).
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace ostrel {

namespace stack_runner_internal {

inline constexpr size_t kNestedSlack = size_t{1} << 20;

// The lowest address the frames of a thread RunWithStack started may reach; 0 on every other thread.
inline thread_local uintptr_t tls_stack_low = 0;

inline uintptr_t CurrentFrame() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// The lowest address the frames of the current thread may reach, read from the thread's attributes;
// 1 when they cannot be read (the room is then taken as unbounded).
uintptr_t ThreadStackLow();
inline thread_local uintptr_t tls_thread_low = 0;

// Runs run(fn) on a large-stack thread of the process-wide pool (stack_runner.cc).
bool RunOnPool(size_t stack_bytes, void (*run)(void*), void* fn);

inline bool Run(size_t stack_bytes, void (*run)(void*), void* fn) {
  const uintptr_t low = tls_stack_low;
  if (low != 0 && CurrentFrame() > low && CurrentFrame() - low + kNestedSlack >= stack_bytes) {
    run(fn);
    return true;
  }
  return RunOnPool(stack_bytes, run, fn);
}

}  // namespace stack_runner_internal

// The bytes of stack left below the caller's frame on this thread. Recursive walks whose depth follows
// their input ask for it before they start, and move to a RunWithStack thread when it is short.
inline size_t StackRoomLeft() {
  using namespace stack_runner_internal;
  uintptr_t low = tls_stack_low;
  if (low == 0) {
    if (tls_thread_low == 0) tls_thread_low = ThreadStackLow();
    low = tls_thread_low;
  }
  const uintptr_t frame = CurrentFrame();
  return frame > low ? frame - low : 0;
}

template <class F>
[[nodiscard]] bool RunWithStack(size_t stack_bytes, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  return stack_runner_internal::Run(
      stack_bytes, [](void* p) { (*static_cast<Fn*>(p))(); }, const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace ostrel
