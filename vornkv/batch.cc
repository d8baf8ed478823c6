// Managed transactions (View, Update) and batched writes (Batch): concurrent Batch callers share one
// writing transaction, collected for MaxBatchDelay or up to MaxBatchSize calls; a function that fails
// there is removed and run again alone by its caller.

#include <exception>
#include <future>
#include <thread>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/tx_internal.h"

namespace vornkv {

using detail::DBImpl;

using ostrel::Error;
using ostrel::OkStatus;
using ostrel::Status;
using ostrel::Unexpected;

namespace detail {

namespace {

// Private signal from a batch to one of its callers; never returned by Batch.
const Error& ErrTrySolo() {
  static const Error* e = new Error("batch function returned an error and should be re-run solo");
  return *e;
}

// Runs fn; a failure raised inside it becomes an error value (the reason's text).
Status SafelyCall(const DB::TxFunc& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (const Fatal& f) {
    return Unexpected(f.error);
  } catch (const std::exception& e) {
    return Unexpected(Error(e.what()));
  } catch (...) {
    return Unexpected(Error("panic: unknown exception"));
  }
}

// Rolls the managed transaction back on every way out, also when fn throws.
struct ManagedGuard {
  Tx* tx;
  ~ManagedGuard() {
    if (tx != nullptr && tx->DB() != nullptr) {
      TxInternal::SetManaged(tx, false);
      std::ignore = tx->Rollback();
    }
  }
};

}  // namespace

class Batch {
 public:
  struct Call {
    DB::TxFunc fn;
    std::promise<Status> result;
  };

  explicit Batch(DBImpl* db) : db_(db) {}

  // Waits for the delay or for the batch to fill, then runs it. Runs on the batch's own thread.
  void Run(std::chrono::nanoseconds delay) {
    {
      ostrel::UniqueLock l(mu_);
      cv_.wait_for(l, delay, [&]() REQUIRES(mu_) { return full_; });
    }
    {
      ostrel::MutexLock l(db_->batchMu_);
      if (db_->batch_ == this) db_->batch_ = nullptr;
    }
    // No caller can join now, so the call list is ours alone.
    while (!calls_.empty()) {
      int failIdx = -1;
      Status st = db_->Update([&](Tx& tx) -> Status {
        for (size_t i = 0; i < calls_.size(); ++i) {
          if (Status r = SafelyCall(calls_[i].fn, tx); !r) {
            failIdx = static_cast<int>(i);
            return r;
          }
        }
        return OkStatus();
      });
      if (failIdx >= 0) {
        Call c = std::move(calls_[static_cast<size_t>(failIdx)]);
        if (static_cast<size_t>(failIdx) != calls_.size() - 1)
          calls_[static_cast<size_t>(failIdx)] = std::move(calls_.back());
        calls_.pop_back();
        c.result.set_value(Unexpected(ErrTrySolo()));
        continue;
      }
      for (auto& c : calls_) c.result.set_value(st);
      break;
    }
  }

  void Trigger() {
    {
      ostrel::MutexLock l(mu_);
      full_ = true;
    }
    cv_.notify_one();
  }

  DBImpl* db_;
  std::vector<Call> calls_;  // guarded by db_->batchMu_ until the run starts
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  bool full_ GUARDED_BY(mu_) = false;
};

}  // namespace detail

Status DBImpl::Update(const TxFunc& fn) {
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(true));
  detail::ManagedGuard guard{tx.get()};
  detail::TxInternal::SetManaged(tx.get(), true);
  Status st = detail::Guarded(tx.get(), Status(), [&] { return fn(*tx); });
  detail::TxInternal::SetManaged(tx.get(), false);
  if (tx->Err()) {
    if (!st) return st;
    return Unexpected(*tx->Err());
  }
  if (!st) return st;
  return tx->Commit();
}

Status DBImpl::View(const TxFunc& fn) {
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(false));
  detail::ManagedGuard guard{tx.get()};
  detail::TxInternal::SetManaged(tx.get(), true);
  Status st = detail::Guarded(tx.get(), Status(), [&] { return fn(*tx); });
  detail::TxInternal::SetManaged(tx.get(), false);
  if (!st) return st;
  if (tx->Err()) return Unexpected(*tx->Err());
  return tx->Rollback();
}

Status DBImpl::Batch(const TxFunc& fn) {
  std::future<Status> result;
  {
    ostrel::MutexLock l(batchMu_);
    if (batch_ == nullptr || static_cast<int>(batch_->calls_.size()) >= MaxBatchSize) {
      auto* b = new detail::Batch(this);
      batch_ = b;
      batchesRunning_++;
      const auto delay = MaxBatchDelay;
      std::thread([this, b, delay] {
        b->Run(delay);
        delete b;
        ostrel::MutexLock done(batchMu_);
        batchesRunning_--;
        batchesDone_.notify_all();
      }).detach();
    }
    detail::Batch::Call call{fn, std::promise<Status>()};
    result = call.result.get_future();
    batch_->calls_.push_back(std::move(call));
    if (static_cast<int>(batch_->calls_.size()) >= MaxBatchSize) batch_->Trigger();
  }
  Status st = result.get();
  if (!st && ostrel::Is(st.error(), detail::ErrTrySolo())) return Update(fn);
  return st;
}

}  // namespace vornkv
