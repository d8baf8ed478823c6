// The evaluator's instrumentation: named timers and counters in a metrics registry.
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/topdown.h"

namespace pexo::topdown {

void Instrumentation::StartTimer(std::string_view name) const {
  if (m_ != nullptr) m_->Timer(name)->Start();
}

void Instrumentation::StopTimer(std::string_view name) const {
  if (m_ == nullptr) return;
  int64_t ns = m_->Timer(name)->Stop();
  m_->Histogram(name)->Update(ns);
}

void Instrumentation::CounterIncr(std::string_view name) const {
  if (m_ != nullptr) m_->Counter(name)->Incr();
}

}  // namespace pexo::topdown
