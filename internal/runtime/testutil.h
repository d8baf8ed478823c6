#pragma once
// Test helper: replaces the policy modules in a started runtime's store in one write transaction, the
// way a bundle activation changes them; the plug-in manager then installs the recompiled policy set.

#include <map>
#include <string>

#include "internal/runtime/runtime.h"

namespace ostrel::runtime {

inline Status ReplacePoliciesForTesting(Runtime& rt, const std::map<std::string, std::string>& modules) {
  pexo::storage::TransactionParams params;
  params.Write = true;
  pexo::storage::Store& store = *rt.GetStore();
  return pexo::storage::Txn(Context(), store, params, [&](pexo::storage::Transaction& txn) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto ids, store.ListPolicies(Context(), txn));
    for (const auto& id : ids) OSTREL_RETURN_IF_ERROR(store.DeletePolicy(Context(), txn, id));
    for (const auto& [id, text] : modules) OSTREL_RETURN_IF_ERROR(store.UpsertPolicy(Context(), txn, id, text));
    return OkStatus();
  });
}

}  // namespace ostrel::runtime
