#include "pexo/topdown/lineage/lineage.h"

#include <algorithm>
#include <unordered_map>

namespace pexo::topdown::lineage {

bool Notes(const Event& e) { return e.Op == NoteOp; }
bool Fails(const Event& e) { return e.Op == FailOp; }

std::vector<Event> Filter(const std::vector<Event>& events, const Predicate& accept) {
  std::vector<Event> out;
  // The latest rule or body entry of each query since the last accepted event.
  std::unordered_map<uint64_t, const Event*> entries;
  for (const Event& e : events) {
    if (accept(e)) {
      std::vector<const Event*> chain = {&e};
      const Event* last = &e;
      auto it = entries.find(e.QueryID);
      // Query ids form a tree; the step bound only guards against a trace that says otherwise.
      for (size_t steps = 0; it != entries.end() && it->second != last && steps <= entries.size(); ++steps) {
        last = it->second;
        chain.push_back(last);
        it = entries.find(last->ParentID);
      }
      std::reverse(chain.begin(), chain.end());
      for (const Event* c : chain) out.push_back(*c);
      entries.clear();
    }
    if ((e.Op == EnterOp || e.Op == RedoOp) && (e.HasRule() || e.HasBody())) entries[e.QueryID] = &e;
  }
  return out;
}

}  // namespace pexo::topdown::lineage
