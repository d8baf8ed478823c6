#pragma once
// Lineage of trace events: for every event a predicate accepts, the rule and body entries (Enter or
// Redo events) that lead to it, outermost first, followed by the event itself. An entry already shown
// for an earlier accepted event is shown again only when it was entered or redone anew after it.

#include <functional>
#include <vector>

#include "pexo/topdown/trace.h"

namespace pexo::topdown::lineage {

using Predicate = std::function<bool(const Event&)>;

std::vector<Event> Filter(const std::vector<Event>& events, const Predicate& accept);

// Accepts "Note" events.
bool Notes(const Event& e);
// Accepts "Fail" events.
bool Fails(const Event& e);

}  // namespace pexo::topdown::lineage
