#include "internal/core/context.h"

#include <atomic>
#include <map>
#include <thread>

#include "internal/core/mutex.h"

namespace ostrel {

const Error& ErrCanceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::any value;
};

class CancelNode;

// One process-wide thread that ends contexts at their deadlines. Never destroyed. Entries are keyed by
// (deadline, id), so removing an entry the timer has already fired is a harmless no-op.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  static DeadlineTimer& Instance() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  Key Add(Clock::time_point when, std::weak_ptr<CancelNode> node) {
    ostrel::MutexLock lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    const Key key{when, ++next_id_};
    entries_.emplace(key, std::move(node));
    added_ = true;
    // The thread looks again by itself at wake_at_; only an earlier deadline needs to wake it. Most
    // deadlines lie further off than its tick, so a call that sets one costs no wake-up.
    if (when < wake_at_) {
      wake_at_ = when;
      cv_.notify_one();
    }
    return key;
  }

  void Remove(const Key& key) {
    ostrel::MutexLock lock(mu_);
    entries_.erase(key);
  }

 private:
  void Run();

  // While deadlines are pending or come and go, the thread wakes at least once per tick; after a few
  // ticks in which none was pending or added it sleeps until one is added.
  static constexpr Clock::duration kTick = std::chrono::seconds(1);
  static constexpr int kIdleTicks = 5;

  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  std::map<Key, std::weak_ptr<CancelNode>> entries_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  Clock::time_point wake_at_ GUARDED_BY(mu_) = Clock::time_point::max();  // when the thread looks again
  bool added_ GUARDED_BY(mu_) = false;                                    // a deadline came since the last look
};

class CancelNode : public std::enable_shared_from_this<CancelNode> {
 public:
  ~CancelNode() {
    if (parent_ != nullptr) parent_->RemoveCallback(parent_id_);
    if (has_timer_) DeadlineTimer::Instance().Remove(timer_key_);
  }

  // Links this node below its nearest cancellable ancestor and arms its deadline.
  void Attach(const std::shared_ptr<CancelNode>& parent, std::optional<Clock::time_point> deadline) {
    deadline_ = deadline;
    if (parent != nullptr) {
      if (parent->deadline_ && (!deadline_ || *parent->deadline_ < *deadline_)) deadline_ = parent->deadline_;
      std::weak_ptr<CancelNode> weak = weak_from_this();
      parent_ = parent;
      parent_id_ = parent->AddCallback([weak, p = parent.get()] {
        if (auto self = weak.lock()) {
          std::optional<Error> err, cause;
          {
            ostrel::MutexLock lock(p->mu_);
            err = p->err_;
            cause = p->cause_;
          }
          self->Cancel(err.value_or(ErrCanceled()), cause);
        }
      });
    }
    if (deadline_ && deadline.has_value() && deadline_ == deadline) {
      if (Clock::now() >= *deadline_) {
        Cancel(ErrDeadlineExceeded(), std::nullopt);
      } else {
        timer_key_ = DeadlineTimer::Instance().Add(*deadline_, weak_from_this());
        has_timer_ = true;
      }
    }
  }

  // Returns the callback id, or 0 when the node had already ended and fn was run at once.
  uint64_t AddCallback(std::function<void()> fn) {
    {
      ostrel::MutexLock lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        const uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Once this returns, the callback will not run and is not running on another thread: what it points
  // at may be freed. (Called from the callback itself, it returns at once.)
  void RemoveCallback(uint64_t id) {
    if (id == 0) return;
    ostrel::UniqueLock lock(mu_);
    if (callbacks_.erase(id) != 0 || ending_.erase(id) != 0) return;
    while (running_id_ == id && running_on_ != std::this_thread::get_id()) ran_.wait(lock);
  }

  void Cancel(const Error& err, std::optional<Error> cause) {
    ostrel::UniqueLock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = err;
    cause_ = cause.has_value() ? std::move(cause) : std::optional<Error>(err);
    ending_.swap(callbacks_);
    done_.store(true, std::memory_order_release);
    cv_.notify_all();
    // The callbacks run one at a time without the lock; the one running is known, so that dropping
    // its registration elsewhere waits for it, and one dropped before its turn does not run.
    running_on_ = std::this_thread::get_id();
    while (!ending_.empty()) {
      auto first = ending_.begin();
      running_id_ = first->first;
      std::function<void()> fn = std::move(first->second);
      ending_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // what the callback holds goes before it counts as ended
      lock.lock();
      running_id_ = 0;
      ran_.notify_all();
    }
  }

  bool Done() {
    if (done_.load(std::memory_order_acquire)) return true;
    if (deadline_ && Clock::now() >= *deadline_) {
      Cancel(ErrDeadlineExceeded(), std::nullopt);
      return true;
    }
    return false;
  }

  Status Err() {
    if (!Done()) return OkStatus();
    ostrel::MutexLock lock(mu_);
    return Unexpected(*err_);
  }

  std::optional<Error> Cause() {
    if (!Done()) return std::nullopt;
    ostrel::MutexLock lock(mu_);
    return cause_;
  }

  bool WaitUntil(std::optional<Clock::time_point> until) {
    ostrel::UniqueLock lock(mu_);
    for (;;) {
      if (done_.load(std::memory_order_relaxed)) return true;
      std::optional<Clock::time_point> bound = until;
      if (deadline_ && (!bound || *deadline_ < *bound)) bound = deadline_;
      if (!bound) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() >= *bound) {
        if (deadline_ && *bound == *deadline_) {
          lock.unlock();
          Cancel(ErrDeadlineExceeded(), std::nullopt);
          return true;
        }
        return false;
      }
      cv_.wait_until(lock, *bound);
    }
  }

  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  std::atomic<bool> done_{false};
  std::optional<Error> err_;                             // guarded by mu_, set once
  std::optional<Error> cause_;                           // guarded by mu_, set once
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  uint64_t next_id_ = 0;                                 // guarded by mu_
  // While Cancel runs the callbacks: those still to run, the one running (0: none) and its thread.
  std::map<uint64_t, std::function<void()>> ending_ GUARDED_BY(mu_);
  uint64_t running_id_ GUARDED_BY(mu_) = 0;
  std::thread::id running_on_ GUARDED_BY(mu_);
  ostrel::CondVar ran_;

  // Fixed after Attach.
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<CancelNode> parent_;
  uint64_t parent_id_ = 0;
  DeadlineTimer::Key timer_key_;
  bool has_timer_ = false;
};

void DeadlineTimer::Run() {
  ostrel::UniqueLock lock(mu_);
  int idle = 0;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (entries_.empty()) {
      idle = added_ ? 0 : idle + 1;
      added_ = false;
      if (idle > kIdleTicks) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
      } else {
        wake_at_ = now + kTick;
        cv_.wait_until(lock, wake_at_);
      }
      continue;
    }
    idle = 0;
    auto first = entries_.begin();
    if (now < first->first.first) {
      // A copy: the entry may be removed (and its node freed) while the wait has the lock released.
      wake_at_ = std::min(first->first.first, now + kTick);
      cv_.wait_until(lock, wake_at_);
      continue;
    }
    std::weak_ptr<CancelNode> weak = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    // A node being destroyed fails to lock and needs nothing; the last reference may be dropped
    // here, and its destructor takes mu_, which is why the lock is released first.
    if (auto node = weak.lock()) node->Cancel(ErrDeadlineExceeded(), std::nullopt);
    lock.lock();
  }
}

}  // namespace detail

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) { o.id_ = 0; }

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (id_ != 0) {
    if (auto n = node_.lock()) n->RemoveCallback(id_);
  }
  id_ = 0;
  node_.reset();
}

Context Context::Background() { return Context(); }

Status Context::Err() const { return cancel_ == nullptr ? OkStatus() : cancel_->Err(); }

std::optional<Error> Context::Cause() const { return cancel_ == nullptr ? std::nullopt : cancel_->Cause(); }

bool Context::Done() const { return cancel_ != nullptr && cancel_->Done(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return cancel_ == nullptr ? std::nullopt : cancel_->deadline();
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (cancel_ == nullptr) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return cancel_->WaitUntil(t);
}

void Context::Wait() const {
  if (cancel_ == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  cancel_->WaitUntil(std::nullopt);
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (cancel_ == nullptr) return DoneRegistration();
  const uint64_t id = cancel_->AddCallback(std::move(fn));
  if (id == 0) return DoneRegistration();
  return DoneRegistration(cancel_, id);
}

const std::any* Context::FindValue(const void* key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::AddValue(const Context& parent, const void* key, std::any value) {
  Context c = parent;
  c.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{parent.values_, key, std::move(value)});
  return c;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  Context c = parent;
  auto node = std::make_shared<detail::CancelNode>();
  node->Attach(parent.cancel_, std::nullopt);
  c.cancel_ = node;
  return {c, [node] { node->Cancel(ErrCanceled(), std::nullopt); }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  Context c = parent;
  auto node = std::make_shared<detail::CancelNode>();
  node->Attach(parent.cancel_, std::nullopt);
  c.cancel_ = node;
  return {c, [node](Error cause) { node->Cancel(ErrCanceled(), std::move(cause)); }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = parent;
  auto node = std::make_shared<detail::CancelNode>();
  node->Attach(parent.cancel_, deadline);
  c.cancel_ = node;
  return {c, [node] { node->Cancel(ErrCanceled(), std::nullopt); }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

}  // namespace ostrel
