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
// on a new thread with a stack of that size, which is joined before RunWithStack returns. The callable
// must not throw. False, with the callable not run, when no such thread could be started (out of
// threads or memory).
#include <pthread.h>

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

struct Job {
  void (*run)(void*);
  void* fn;
  size_t stack_bytes;
};

inline void* Trampoline(void* p) {
  auto* job = static_cast<Job*>(p);
  // The thread has 128 KiB more than asked for: its own start-up frames and a margin below this mark.
  tls_stack_low = CurrentFrame() - job->stack_bytes;
  job->run(job->fn);
  return nullptr;
}

inline bool Run(size_t stack_bytes, void (*run)(void*), void* fn) {
  const uintptr_t low = tls_stack_low;
  if (low != 0 && CurrentFrame() > low && CurrentFrame() - low + kNestedSlack >= stack_bytes) {
    run(fn);
    return true;
  }
  Job job{run, fn, stack_bytes};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Round up to whole pages and leave room for the thread's own start-up frames.
  const size_t size = ((stack_bytes + (size_t{128} << 10)) + 4095) & ~size_t{4095};
  pthread_t th;
  const bool started =
      pthread_attr_setstacksize(&attr, size) == 0 && pthread_create(&th, &attr, &Trampoline, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(th, nullptr);
  return true;
}

}  // namespace stack_runner_internal

template <class F>
[[nodiscard]] bool RunWithStack(size_t stack_bytes, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  return stack_runner_internal::Run(
      stack_bytes, [](void* p) { (*static_cast<Fn*>(p))(); }, const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace ostrel
