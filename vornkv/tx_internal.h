#pragma once
// Operations the package needs on transactions, buckets and cursors beyond their public interface.

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/error.h"
#include "vornkv/bucket.h"
#include "vornkv/page.h"
#include "vornkv/tx.h"

namespace vornkv::detail {

// The deepest B+tree a reader follows; a deeper path means a cycle in a damaged file.
inline constexpr int kMaxTreeDepth = 64;

struct TxInternal {
  // Copies every key and value the writing transaction's nodes hold out of the mapping.
  static void Dereference(Tx* tx);
  // Walks every bucket from the root, recording each page reached; returns the problems found.
  static std::vector<ostrel::Error> CollectReachable(Tx* tx, std::unordered_map<Pgid, const Page*>& reachable);
  static void SetManaged(Tx* tx, bool managed) { tx->managed_ = managed; }
  // Zeroed, 8-byte aligned memory for page buffers that lives until the transaction ends.
  static uint64_t* SlabPages(Tx* tx, size_t bytes);
};

// Runs fn, turning a Fatal raised inside into the transaction's sticky error; returns fallback then.
template <class R, class F>
R Guarded(Tx* tx, R fallback, F&& fn);

// Inline definitions.

struct PoisonAccess {
  static void Poison(Tx* tx, const ostrel::Error& e);
};

template <class R, class F>
R Guarded(Tx* tx, R fallback, F&& fn) {
  try {
    return fn();
  } catch (const Fatal& f) {
    PoisonAccess::Poison(tx, f.error);
    if constexpr (std::is_same_v<R, ostrel::Status> || requires { typename R::error_type; }) {
      return ostrel::Unexpected(f.error);
    } else {
      return fallback;
    }
  }
}

}  // namespace vornkv::detail
