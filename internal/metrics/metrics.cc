/*
 * Keeps metric values in atomics and renders them as exposition text when asked. Recording finds a
 * series by its label values under the family's lock, then updates the atomics after releasing it.
 * The registry owns the families it creates and shares ownership of registered collectors;
 * gathering copies both lists under the registry's lock, then sorts and collects without it. Each
 * atomic is loaded separately, so text made during an observation may show it in a bucket but not
 * yet in the count.
 */
#include "internal/metrics/metrics.h"

#include <algorithm>
#include <cmath>

#include "internal/core/format.h"

namespace ostrel::metrics {

namespace {
// A raw newline or quote would break the sample line. Working character by character keeps the
// added backslashes from being escaped again.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// The extra pair carries a histogram's "le" after the family's own labels, as in
// {stage="read",le="0.5"}. Its value is written unescaped, so it must be plain text such as
// FormatValue returns.
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra_name = "", std::string_view extra_value = "") {
  if (names.empty() && extra_name.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i] + "=\"";
    // A value missing at the end of the list is written as empty text; surplus values are left
    // out.
    AppendLabelValue(out, i < values.size() ? values[i] : "");
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!names.empty()) out += ',';
    out += std::string(extra_name) + "=\"" + std::string(extra_value) + "\"";
  }
  return out + "}";
}
}  // namespace

std::string FormatValue(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return FormatFloat(v);
}

std::string FormatLabels(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  return Labels(names, values);
}

// Bucket bounds must ascend: Observe stops at the first bound that fits, and AppendText adds the
// buckets up in this order.
Family::Family(std::string name, std::string help, Type type, std::vector<std::string> labels,
               std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labels_(std::move(labels)),
      buckets_(type == Type::kHistogram && buckets.empty() ? DefaultBuckets() : std::move(buckets)) {}

// Tries a shared lock first, so that recorders of known series do not block each other, and takes
// the exclusive lock only to create one. Another thread may create the series between the two
// locks, so the second part looks it up again. The map holds pointers, so a returned reference
// stays valid while other series are added.
Family::Series& Family::Get(const std::vector<std::string>& values) {
  {
    ostrel::SharedLock lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
  }
  ostrel::MutexLock lock(mu_);
  std::vector<std::string> key = values;
  // At 2000 series a new combination is redirected to a key with "other" for every label; known
  // ones still find their own series. The "other" series itself is added on top of the 2000.
  if (series_.size() >= kMaxSeries && series_.count(values) == 0) key.assign(labels_.size(), "other");
  auto& s = series_[key];
  if (s == nullptr) {
    s = std::make_unique<Series>();
    if (type_ == Type::kHistogram) {
      // One counter per bound and none for values above the last; those show only in the sum and
      // the count.
      s->buckets = std::make_unique<std::atomic<uint64_t>[]>(buckets_.size());
      for (size_t i = 0; i < buckets_.size(); ++i) s->buckets[i] = 0;
    }
  }
  return *s;
}

void Family::Add(const std::vector<std::string>& values, double delta) { Get(values).value.fetch_add(delta); }

void Family::Set(const std::vector<std::string>& values, double v) { Get(values).value.store(v); }

void Family::Observe(const std::vector<std::string>& values, double v) { Observe(Get(values), v); }

void Family::Observe(Series& s, double v) {
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // Only the first bucket that fits is raised: with the default bounds 0.02 goes to the 0.025
    // bucket alone.
    if (v <= buckets_[i]) {
      s.buckets[i].fetch_add(1);
      break;
    }
  }
  s.sum.fetch_add(v);
  s.count.fetch_add(1);
}

void Family::Reset() {
  ostrel::MutexLock lock(mu_);
  series_.clear();
}

double Family::ValueForTesting(const std::vector<std::string>& values) const {
  ostrel::SharedLock lock(mu_);
  auto it = series_.find(values);
  // Uses find, so asking for an unknown combination does not create its series.
  if (it == series_.end()) return 0;
  return type_ == Type::kHistogram ? static_cast<double>(it->second->count.load()) : it->second->value.load();
}

size_t Family::SeriesCountForTesting() const {
  ostrel::SharedLock lock(mu_);
  return series_.size();
}

void Family::AppendText(std::string& out) const {
  // Indexed by the enum's value, so the order must match Family::Type.
  static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
  out += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " " + kTypes[static_cast<int>(type_)] + "\n";
  ostrel::SharedLock lock(mu_);
  for (const auto& [values, s] : series_) {
    if (type_ != Type::kHistogram) {
      out += name_ + Labels(labels_, values) + " " + FormatValue(s->value.load()) + "\n";
      continue;
    }
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      // Buckets are stored separately but exposed as running totals: stored counts 1, 0, 2 are
      // written as 1, 1, 3.
      cumulative += s->buckets[i].load();
      out += name_ + "_bucket" + Labels(labels_, values, "le", FormatValue(buckets_[i])) + " " +
             std::to_string(cumulative) + "\n";
    }
    // The count includes values above the last bound, which makes it the "+Inf" total.
    out += name_ + "_bucket" + Labels(labels_, values, "le", "+Inf") + " " + std::to_string(s->count.load()) + "\n";
    out += name_ + "_sum" + Labels(labels_, values) + " " + FormatValue(s->sum.load()) + "\n";
    out += name_ + "_count" + Labels(labels_, values) + " " + std::to_string(s->count.load()) + "\n";
  }
}

Family& Registry::Get(const std::string& name, const std::string& help, Family::Type type,
                      std::vector<std::string> labels, std::vector<double> buckets) {
  ostrel::MutexLock lock(mu_);
  auto& f = families_[name];
  // The first call for a name fixes its help, type, labels and buckets; later calls get that
  // family and their other arguments are ignored.
  if (f == nullptr) f = std::make_unique<Family>(name, help, type, std::move(labels), std::move(buckets));
  return *f;
}

Family& Registry::Counter(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Get(name, help, Family::Type::kCounter, std::move(labels), {});
}
Family& Registry::Gauge(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Get(name, help, Family::Type::kGauge, std::move(labels), {});
}
Family& Registry::Histogram(const std::string& name, const std::string& help, std::vector<std::string> labels,
                            std::vector<double> buckets) {
  return Get(name, help, Family::Type::kHistogram, std::move(labels), std::move(buckets));
}

void Registry::AddCollector(std::function<void(std::string&)> collector) {
  ostrel::MutexLock lock(mu_);
  collectors_.push_back(std::move(collector));
}

bool Registry::NameTaken(const std::string& name) const {
  if (families_.count(name) > 0) return true;
  for (const auto& c : registered_) {
    // Describe runs with mu_ held, so one that calls back into this registry would try to lock it
    // again.
    for (const auto& n : c->Describe()) {
      if (n == name) return true;
    }
  }
  return false;
}

Status Registry::Register(CollectorPtr c) {
  if (c == nullptr) return Unexpected(Error("no collector to register"));
  ostrel::MutexLock lock(mu_);
  // Compares pointers. The name check below would not catch a collector that describes no names.
  if (std::find(registered_.begin(), registered_.end(), c) != registered_.end()) {
    return Unexpected(Error("duplicate metrics collector registration attempted"));
  }
  // Every name is checked before the collector is added, so a refusal leaves the registry
  // unchanged.
  for (const auto& n : c->Describe()) {
    if (NameTaken(n)) {
      return Unexpected(Errorf("a collector for the metric %q is already registered", n));
    }
  }
  registered_.push_back(std::move(c));
  return OkStatus();
}

bool Registry::Unregister(const CollectorPtr& c) {
  ostrel::MutexLock lock(mu_);
  auto it = std::find(registered_.begin(), registered_.end(), c);
  if (it == registered_.end()) return false;
  registered_.erase(it);
  return true;
}

std::string Registry::Gather() const {
  std::string out;
  std::vector<std::function<void(std::string&)>> collectors;
  std::vector<std::pair<std::string, const Collector*>> ordered;
  std::vector<CollectorPtr> keep;  // registered collectors stay alive while they are gathered
  {
    ostrel::MutexLock lock(mu_);
    collectors = collectors_;
    // Plain pointers are enough for families, because none is ever removed from families_.
    for (const auto& [n, f] : families_) ordered.emplace_back(n, f.get());
    keep = registered_;
  }
  for (const auto& c : keep) {
    std::vector<std::string> names = c->Describe();
    // A collector is placed by its first name only; one without names sorts to the front.
    ordered.emplace_back(names.empty() ? std::string() : names.front(), c.get());
  }
  // Stable, so entries with equal names keep their order: families first, then collectors as
  // registered.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [_, c] : ordered) c->Collect(out);
  for (const auto& c : collectors) c(out);
  return out;
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

}  // namespace ostrel::metrics
