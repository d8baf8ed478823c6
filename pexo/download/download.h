#pragma once
// Bundle downloaders: the settings they share, what they hand their callback after every attempt, and
// the HTTP downloader, which fetches one bundle resource from one service with conditional requests,
// snapshot/delta preference, long polling and retry delays. Attempts of one downloader never overlap:
// one lock is held for the whole of each attempt, whether the periodic loop or Trigger started it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/ast/parser.h"
#include "pexo/bundle/bundle.h"
#include "pexo/bundle/verify.h"
#include "pexo/metrics/metrics.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/plugins/rest/rest.h"
#include "pexo/util/native.h"

namespace pexo::download {

struct PollingConfig {
  std::optional<int64_t> MinDelaySeconds;
  std::optional<int64_t> MaxDelaySeconds;
  std::optional<int64_t> parsedMinDelaySeconds;  // nanoseconds, set by validation
  std::optional<int64_t> parsedMaxDelaySeconds;  // nanoseconds, set by validation
  std::optional<int64_t> LongPollingTimeoutSeconds;
  std::optional<int64_t> SupersededETagTTLSeconds;
};

struct Config {
  std::optional<std::string> Trigger;
  PollingConfig Polling;

  // Fills the trigger mode and the delays; the texts of invalid settings are the ones users see.
  [[nodiscard]] ostrel::Status ValidateAndInjectDefaults();
  // Reads "trigger" and "polling" from a settings object (other members are left to the caller).
  [[nodiscard]] static ostrel::Result<Config> FromNative(const util::Native& v);
};

struct Update {
  std::string ETag;
  std::shared_ptr<bundle::Bundle> Bundle;
  std::optional<ostrel::Error> Error;
  std::shared_ptr<metrics::Metrics> Metrics;
  std::optional<std::string> Raw;
  int64_t Size = 0;
};

// A response that was neither 200 nor 304: "server replied with <reason phrase>".
class HTTPError final : public ostrel::ErrorRep {
 public:
  explicit HTTPError(int code);
  int StatusCode;
};
ostrel::Error NewHTTPError(int code);

// A source of bundles, as the bundle plug-in holds it.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual void ClearCache() = 0;
  virtual void SetCache(const std::string& etag) = 0;
  virtual void Start(const ostrel::Context& ctx) = 0;
  virtual void Stop(const ostrel::Context& ctx) = 0;
  [[nodiscard]] virtual ostrel::Status Trigger(const ostrel::Context& ctx) = 0;
};

namespace detail {
// A duration as hours, minutes and seconds ("1m7.5s").
std::string DurationText(std::chrono::nanoseconds d);
// The errors' texts on separate lines; every error stays reachable as a cause.
ostrel::Error JoinLines(const std::vector<ostrel::Error>& errs);
}  // namespace detail

using Callback = std::function<ostrel::Status(const ostrel::Context&, const Update&)>;

namespace detail {

// A failed attempt: handed to the callback, when there is one, and returned, joined with the
// callback's own failure.
[[nodiscard]] ostrel::Status ReportFailure(const Callback& f, const ostrel::Context& ctx, const ostrel::Error& err,
                                           std::shared_ptr<metrics::Metrics> m);

// The attempts of one downloader, whatever its transport: the periodic loop (after a failure a
// back-off from 100ms up to the maximum polling delay, after a success a random delay between the
// polling bounds, or none while a long poll is open), the attempts Trigger starts, and the stop.
class Attempts {
 public:
  struct Hooks {
    // One attempt.
    std::function<ostrel::Status(const ostrel::Context&)> attempt;
    // Asked by the loop after a successful attempt: true when the next attempt starts at once.
    std::function<bool()> pollAgainAtOnce;
  };
  // The settings must have been validated. `logger` is read at every line, so the owner may replace
  // it before Start; `prefix` starts every line. With `stop_ends_triggers` Stop waits for triggered
  // attempts and Trigger after Stop fails with "downloader stopped"; otherwise triggered attempts run
  // on after Stop and only Close waits for them.
  Attempts(Config config, const plugins::logging::LoggerPtr* logger, std::string prefix, bool stop_ends_triggers,
           Hooks hooks);
  ~Attempts();  // Close

  // Starts the loop in the periodic mode, once; not after Stop.
  void Start();
  // Ends the loop and waits for it; true for the call that stopped.
  bool Stop();
  // Stops and waits for every triggered attempt.
  void Close();
  // Runs one attempt on a task of its own and waits for it or for the end of the context.
  [[nodiscard]] ostrel::Status Trigger(const ostrel::Context& ctx);

 private:
  void loop(const ostrel::Context& ctx);

  const Config config_;
  const plugins::logging::LoggerPtr* logger_;
  const std::string prefix_;
  const bool stopEndsTriggers_;
  const Hooks hooks_;

  ostrel::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::function<void()> cancel_ GUARDED_BY(mu_);
  std::thread loop_ GUARDED_BY(mu_);
  struct TriggerTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<TriggerTask> triggers_ GUARDED_BY(mu_);  // finished ones are joined by the next Trigger
};

// What every downloader has, whatever its transport: the callback, the settings of the bundles it
// reads, its logger and the entity tag it holds.
template <class Self>
class LoaderBase : public Loader {
 public:
  Self& WithCallback(Callback f) {
    f_ = std::move(f);
    return self();
  }
  Self& WithLogAttrs(plugins::logging::Fields fields) {
    logger_ = logger_->WithFields(std::move(fields));
    return self();
  }
  Self& WithBundleVerificationConfig(std::shared_ptr<const bundle::VerificationConfig> c) {
    bvc_ = std::move(c);
    return self();
  }
  Self& WithSizeLimitBytes(int64_t n) {
    sizeLimitBytes_ = n;
    return self();
  }
  Self& WithBundlePersistence(bool yes) {
    persist_ = yes;
    return self();
  }
  Self& WithBundleParserOpts(ast::ParserOptions o) {
    bundleParserOpts_ = std::move(o);
    return self();
  }

  // Forgets the tag held, so the next attempt delivers the bundle even when it is unchanged.
  void ClearCache() override { setETag(""); }
  void SetCache(const std::string& etag) override { setETag(etag); }
  std::string ETagForTesting() { return getETag(); }

 protected:
  std::string getETag() {
    ostrel::MutexLock l(etagMu_);
    return etag_;
  }
  void setETag(const std::string& etag) {
    ostrel::MutexLock l(etagMu_);
    etag_ = etag;
  }

  Callback f_;
  std::optional<int64_t> sizeLimitBytes_;
  std::shared_ptr<const bundle::VerificationConfig> bvc_;
  plugins::logging::LoggerPtr logger_;
  bool persist_ = false;
  ast::ParserOptions bundleParserOpts_;

 private:
  Self& self() { return static_cast<Self&>(*this); }

  // The tag held; its own lock, because the callback (which runs inside an attempt) sets it back.
  ostrel::Mutex etagMu_;
  std::string etag_ GUARDED_BY(etagMu_);
};

}  // namespace detail

class Downloader final : public detail::LoaderBase<Downloader> {
 public:
  // The settings must have been validated.
  Downloader(Config config, rest::Client client, std::string path);
  ~Downloader() override;

  Downloader& WithLazyLoadingMode(bool yes);
  Downloader& WithBundleName(std::string name);

  void Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context& ctx) override;
  ostrel::Status Trigger(const ostrel::Context& ctx) override;

  // The If-None-Match value the next request carries.
  std::string IfNoneMatchForTesting();

 private:
  struct Result {
    std::shared_ptr<bundle::Bundle> b;
    std::optional<std::string> raw;
    std::string etag;
    bool longPoll = false;
    int64_t size = 0;
  };
  [[nodiscard]] ostrel::Result<Result> download(const ostrel::Context& ctx, metrics::Metrics& m) REQUIRES(attemptMu_);
  [[nodiscard]] ostrel::Status oneShot(const ostrel::Context& ctx);
  bool longPollOpen();
  std::string ifNoneMatch() REQUIRES(attemptMu_);
  void supersede(const std::string& old_tag, const std::string& new_tag) REQUIRES(attemptMu_);

  const Config config_;
  const std::string path_;
  bool lazyLoadingMode_ = false;
  std::string bundleName_;

  // Held for the whole of every attempt, and while the callback sets the entity tag back: it comes
  // before the tag's own lock.
  ostrel::Mutex attemptMu_;
  rest::Client client_ GUARDED_BY(attemptMu_);
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> superseded_ GUARDED_BY(attemptMu_);
  std::optional<int64_t> respHdrTimeoutSec_ GUARDED_BY(attemptMu_);
  bool longPollingEnabled_ GUARDED_BY(attemptMu_) = false;

  // Last, so that it is torn down first.
  detail::Attempts attempts_;
};

}  // namespace pexo::download
