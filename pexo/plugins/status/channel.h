#pragma once
// Chan: a queue between tasks with a fixed capacity. With capacity 0 a sender hands its element over
// in person: Send returns only once a receiver has taken it. With a capacity above 0 Send waits only
// while the queue is full. Several queues may share one Signal, so that one task can wait for the
// first of them to have something (the way a loop serves several queues). Every operation is safe for
// concurrent use.
//
// PushFIFO puts an element into a queue without ever waiting: when the queue is full it discards the
// oldest pending element (counting each discard in a metrics registry when one is given) and tries
// again, up to 1000 times, after which the new element is dropped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/mutex.h"
#include "pexo/metrics/metrics.h"

namespace pexo::plugins::status {

// Wakes a task that waits for any of several queues. Wait returns once Notify was called after the
// generation the waiter read with Generation.
class Signal {
 public:
  uint64_t Generation() {
    ostrel::MutexLock l(mu_);
    return gen_;
  }
  void Notify() {
    {
      ostrel::MutexLock l(mu_);
      ++gen_;
    }
    cv_.notify_all();
  }
  void Wait(uint64_t seen) {
    ostrel::UniqueLock l(mu_);
    cv_.wait(l, [&]() REQUIRES(mu_) { return gen_ != seen; });
  }

 private:
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity, std::shared_ptr<Signal> signal = nullptr)
      : capacity_(capacity), signal_(std::move(signal)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }

  // Puts the element in when there is room, without waiting. A queue of capacity 0 never has room.
  bool TrySend(T v) {
    {
      ostrel::MutexLock l(mu_);
      if (capacity_ == 0 || items_.size() >= capacity_) return false;
      items_.push_back(Item{std::move(v), 0});
    }
    Wake();
    return true;
  }

  // Puts the element in, waiting while the queue is full; with capacity 0, waits until it is taken.
  void Send(T v) {
    ostrel::UniqueLock l(mu_);
    if (capacity_ > 0) {
      cv_.wait(l, [&]() REQUIRES(mu_) { return items_.size() < capacity_; });
      items_.push_back(Item{std::move(v), 0});
      l.unlock();
      Wake();
      return;
    }
    const uint64_t ticket = ++lastTicket_;
    items_.push_back(Item{std::move(v), ticket});
    l.unlock();
    Wake();
    l.lock();
    cv_.wait(l, [&]() REQUIRES(mu_) { return takenUpTo_ >= ticket; });
  }

  // Takes the oldest element without waiting.
  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      ostrel::MutexLock l(mu_);
      if (items_.empty()) return out;
      Item it = std::move(items_.front());
      items_.pop_front();
      if (it.ticket > takenUpTo_) takenUpTo_ = it.ticket;
      out.emplace(std::move(it.value));
    }
    cv_.notify_all();
    return out;
  }

  // Takes the oldest element, waiting for one.
  T Recv() {
    while (true) {
      {
        ostrel::UniqueLock l(mu_);
        cv_.wait(l, [&]() REQUIRES(mu_) { return !items_.empty(); });
      }
      if (auto v = TryRecv()) return std::move(*v);
    }
  }

  size_t Len() {
    ostrel::MutexLock l(mu_);
    return items_.size();
  }

 private:
  struct Item {
    T value;
    uint64_t ticket;  // capacity 0: the sender's place in line
  };
  void Wake() {
    cv_.notify_all();
    if (signal_) signal_->Notify();
  }

  const size_t capacity_;
  const std::shared_ptr<Signal> signal_;
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  uint64_t lastTicket_ GUARDED_BY(mu_) = 0;
  uint64_t takenUpTo_ GUARDED_BY(mu_) = 0;
};

inline constexpr int kPushFIFOAttempts = 1000;

template <class T>
void PushFIFO(Chan<T>& ch, const T& v, const std::shared_ptr<metrics::Metrics>& m, const std::string& counter) {
  for (int i = 0; i < kPushFIFOAttempts; ++i) {
    if (ch.TrySend(v)) return;
    if (ch.TryRecv().has_value() && m != nullptr && !counter.empty()) m->Counter(counter)->Incr();
  }
}

}  // namespace pexo::plugins::status
