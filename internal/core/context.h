#pragma once
// Context: cancellation, deadline and request-scoped values, passed as the first argument of anything
// that blocks or may run long. A Context is a cheap immutable value (two shared pointers) and is safe
// to share across threads. Cancelling a context cancels every context derived from it.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   OSTREL_RETURN_IF_ERROR(ctx.Err());
//   if (ctx.WaitFor(std::chrono::milliseconds(50))) return Unexpected(*ctx.Err().error());

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/result.h"

namespace ostrel {

using Clock = std::chrono::steady_clock;

namespace detail {
class CancelNode;
struct ValueNode;
}  // namespace detail

// The sentinel errors of contexts. Match them with Is(err, ErrCanceled()).
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A key for context values. Keys are compared by address: define each one once, as a static.
template <class T>
struct ContextKey {
  const char* name;
};

// Undoes an OnDone registration when destroyed or reset. Move-only.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::CancelNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  std::weak_ptr<detail::CancelNode> node_;
  uint64_t id_ = 0;
};

// Copyable value.
class Context {
 public:
  // The empty context: never done, no deadline, no values.
  static Context Background();
  Context() = default;  // same as Background()

  // OK while the context runs; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Status Err() const;
  // The cause given to the cancel function (WithCancelCause), else the same as Err's error.
  std::optional<Error> Cause() const;
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends or the time passes; return true when the context has ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has). The callback
  // runs on the thread that cancels and must not block. Dropping the registration unregisters it.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // The value stored under key by the nearest WithValue, or nullptr. Lives as long as this context.
  template <class T>
  const T* Value(const ContextKey<T>& key) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend Context WithoutCancel(const Context& parent);

  const std::any* FindValue(const void* key) const;
  static Context AddValue(const Context& parent, const void* key, std::any value);

  std::shared_ptr<detail::CancelNode> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// A child context with its own cancel function; calling it again is harmless.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// Like WithCancel; the function records the cause that Cause() reports.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
// Keeps the values of parent but never ends.
Context WithoutCancel(const Context& parent);

// Inline definitions.

template <class T>
const T* Context::Value(const ContextKey<T>& key) const {
  const std::any* v = FindValue(&key);
  return v == nullptr ? nullptr : std::any_cast<T>(v);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::AddValue(parent, &key, std::any(std::move(value)));
}

}  // namespace ostrel
