/*
 * Creates the status plug-in's collectors and puts them into, or takes them out of, a metrics
 * registry. Ten are labelled families that the plug-in fills from its reports; the other two write
 * their own text in Collect, one from counters stored by update and one by asking the decision-log
 * plug-in at that moment. newCollectors builds the whole set, and registration and removal both
 * walk the list from All. The load-duration histogram can be swapped on its own when its buckets
 * change.
 */
#include "pexo/plugins/status/collectors.h"

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "pexo/config/version.h"
#include "pexo/plugins/plugins.h"

namespace pexo::plugins::status {

namespace {

using ostrel::metrics::Family;

constexpr const char* kBufferEventsName = "decision_logs_buffer_size_events";
constexpr const char* kBufferEventsHelp = "Number of items waiting in the decision log event buffer.";
constexpr const char* kBufferBytesName = "decision_logs_buffer_size_bytes";
constexpr const char* kBufferBytesHelp = "Number of bytes waiting in the decision log size buffer.";

ostrel::metrics::FamilyPtr NewFamily(const char* name, const char* help, Family::Type type,
                                     std::vector<std::string> labels, std::vector<double> buckets = {}) {
  return std::make_shared<Family>(name, help, type, std::move(labels), std::move(buckets));
}

// Writes one family with a single unlabelled sample in the Prometheus text format. The help text
// goes in unescaped, so it must not contain a line break or a backslash.
void AppendSample(std::string& out, std::string_view name, std::string_view help, std::string_view type, double v) {
  out += ostrel::Format("# HELP %s %s\n# TYPE %s %s\n%s %s\n", name, help, name, type, name,
                        ostrel::metrics::FormatValue(v));
}

}  // namespace

// The one list behind update, Describe and Collect: a name added here is picked up by all three.
// It is built on first use, and its order is the order of the output.
const std::vector<std::string>& DecisionLogsCounters::Names() {
  static const std::vector<std::string> names = {
      "decision_logs_dropped_rate_limit_exceeded",
      "decision_logs_dropped_buffer_size_limit_exceeded",
      "decision_logs_dropped_buffer_size_limit_bytes_exceeded",
      "decision_logs_encoding_failure",
      "decision_logs_nd_builtin_cache_dropped",
      "enc_log_exceeded_upload_size_limit_bytes",
      "decision_logs_chunks_uploaded",
      "decision_logs_chunks_upload_failed",
  };
  return names;
}

// The lock lets another thread run Collect while a report is being taken in.
void DecisionLogsCounters::update(const util::NativeMap& metrics) {
  ostrel::MutexLock l(mtx_);
  for (const auto& n : Names()) {
    // The prefix exists only in the report: "counter_decision_logs_encoding_failure" is stored as
    // "decision_logs_encoding_failure" and exposed as "decision_logs_encoding_failure_total".
    const util::Native* v = metrics.Find("counter_" + n);
    // The value replaces the stored one instead of being added, so reports must carry running
    // totals. A counter missing from this report keeps its last value.
    if (v != nullptr && v->kind() == util::Native::Kind::kUint) values_[n] = static_cast<double>(v->uint_value());
  }
}

std::vector<std::string> DecisionLogsCounters::Describe() const {
  std::vector<std::string> out;
  for (const auto& n : Names()) out.push_back(n + "_total");
  return out;
}

void DecisionLogsCounters::Collect(std::string& out) const {
  ostrel::MutexLock l(mtx_);
  for (const auto& n : Names()) {
    auto it = values_.find(n);
    if (it == values_.end()) continue;
    AppendSample(out, n + "_total", "Counter for the decision logs metric " + n + ".", "counter", it->second);
  }
}

// Names both gauges although Collect writes at most one of them, because the kind of buffer is
// known only at gathering time.
std::vector<std::string> DecisionLogsBufferCollector::Describe() const { return {kBufferEventsName, kBufferBytesName}; }

void DecisionLogsBufferCollector::Collect(std::string& out) const {
  if (manager_ == nullptr) return;
  // Looked up at every gathering, so a plug-in that appears later is still found, and the shared
  // pointer keeps it alive during BufferSize. If it is absent or does not implement
  // DecisionLogsBuffer, no sample is written.
  auto buffer = std::dynamic_pointer_cast<DecisionLogsBuffer>(manager_->Plugin("decision_logs"));
  if (buffer == nullptr) return;
  auto [kind, size] = buffer->BufferSize();
  if (kind == "size") {
    AppendSample(out, kBufferBytesName, kBufferBytesHelp, "gauge", static_cast<double>(size));
  } else {
    // Any kind other than "size" is reported as a number of events.
    AppendSample(out, kBufferEventsName, kBufferEventsHelp, "gauge", static_cast<double>(size));
  }
}

// Used for the first histogram and for its replacements, so that name and labels stay the same and
// only the buckets differ.
ostrel::metrics::FamilyPtr newBundleLoadDurationCollector(const std::vector<double>& buckets) {
  return NewFamily("bundle_loading_duration_ns", "Histogram for the bundle loading duration by stage.",
                   Family::Type::kHistogram, {"name", "stage"}, buckets);
}

collectors newCollectors(const std::vector<double>& buckets, Manager* m) {
  collectors c;
  c.pexoInfo = NewFamily("pexo_info", "Information about the PEXO environment.", Family::Type::kGauge, {"version"});
  // The value is a constant 1; the information is in the version label.
  c.pexoInfo->Set({std::string(version::kVersion)}, 1);
  c.pluginStatus =
      NewFamily("plugin_status_gauge", "Gauge for the plugin by status.", Family::Type::kGauge, {"name", "status"});
  c.loaded = NewFamily("bundle_loaded_counter", "Counter for the bundle loaded.", Family::Type::kCounter, {"name"});
  c.failLoad = NewFamily("bundle_failed_load_counter", "Counter for the failed bundle load.", Family::Type::kCounter,
                         {"name", "code", "message"});
  c.lastRequest =
      NewFamily("last_bundle_request", "Gauge for the last bundle request.", Family::Type::kGauge, {"name"});
  c.lastSuccessfulActivation =
      NewFamily("last_success_bundle_activation", "Gauge for the last success bundle activation.", Family::Type::kGauge,
                {"name", "active_revision"});
  c.lastSuccessfulDownload = NewFamily("last_success_bundle_download", "Gauge for the last success bundle download.",
                                       Family::Type::kGauge, {"name"});
  c.lastSuccessfulRequest = NewFamily("last_success_bundle_request", "Gauge for the last success bundle request.",
                                      Family::Type::kGauge, {"name"});
  c.bundleLoadDuration = newBundleLoadDurationCollector(buckets);
  c.decisionLogsStatus = NewFamily("decision_logs_status_gauge", "Gauge for the last decision log upload by status.",
                                   Family::Type::kGauge, {"code", "http_code"});
  c.decisionLogsCounters = std::make_shared<DecisionLogsCounters>();
  // Keeps the bare manager pointer, so the manager must outlive every gathering that reaches this
  // collector.
  c.decisionLogsBuffer = std::make_shared<DecisionLogsBufferCollector>(m);
  return c;
}

// The list is built anew on each call and thus holds the current histogram, also after a
// replacement.
std::vector<ostrel::metrics::CollectorPtr> collectors::All() const {
  return {pexoInfo,
          pluginStatus,
          loaded,
          failLoad,
          lastRequest,
          lastSuccessfulActivation,
          lastSuccessfulDownload,
          lastSuccessfulRequest,
          bundleLoadDuration,
          decisionLogsStatus,
          decisionLogsCounters,
          decisionLogsBuffer};
}

void collectors::RegisterAll(ostrel::metrics::Registry* r, const logging::LoggerPtr& logger) const {
  if (r == nullptr) return;
  for (const auto& c : All()) {
    if (auto st = r->Register(c); !st) logger->Error("Status metric failed to register on prometheus :%v.", st.error());
  }
}

void collectors::UnregisterAll(ostrel::metrics::Registry* r) const {
  if (r == nullptr) return;
  for (const auto& c : All()) r->Unregister(c);
}

void collectors::ReregisterBundleLoadDuration(ostrel::metrics::Registry* r, const std::vector<double>& buckets,
                                              const logging::LoggerPtr& logger) {
  if (r == nullptr) return;
  logger->Debug("Re-register bundleLoadDuration collector");
  // Old and new histogram share one name, so the old one leaves the registry first. Its
  // observations are not carried over.
  r->Unregister(bundleLoadDuration);
  bundleLoadDuration = newBundleLoadDurationCollector(buckets);
  // If the registry refuses, the member still points to the new family: observations go on, but
  // they are not exposed through this registry.
  if (auto st = r->Register(bundleLoadDuration); !st) {
    logger->Error("Status metric failed to register bundleLoadDuration collector on prometheus :%v.", st.error());
  }
}

}  // namespace pexo::plugins::status
