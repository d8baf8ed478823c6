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

class Downloader final : public Loader {
 public:
  // The settings must have been validated.
  Downloader(Config config, rest::Client client, std::string path);
  ~Downloader() override;

  Downloader& WithCallback(Callback f);
  Downloader& WithLogAttrs(plugins::logging::Fields fields);
  Downloader& WithBundleVerificationConfig(std::shared_ptr<const bundle::VerificationConfig> c);
  Downloader& WithSizeLimitBytes(int64_t n);
  Downloader& WithBundlePersistence(bool yes);
  Downloader& WithLazyLoadingMode(bool yes);
  Downloader& WithBundleName(std::string name);
  Downloader& WithBundleParserOpts(ast::ParserOptions o);

  void ClearCache() override;
  void SetCache(const std::string& etag) override;
  void Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context& ctx) override;
  ostrel::Status Trigger(const ostrel::Context& ctx) override;

  // The entity tag held and the If-None-Match value the next request carries.
  std::string ETagForTesting();
  std::string IfNoneMatchForTesting();

 private:
  struct Result {
    std::shared_ptr<bundle::Bundle> b;
    std::optional<std::string> raw;
    std::string etag;
    bool longPoll = false;
    int64_t size = 0;
  };
  [[nodiscard]] ostrel::Result<Result> download(const ostrel::Context& ctx, metrics::Metrics& m);
  [[nodiscard]] ostrel::Status oneShot(const ostrel::Context& ctx);
  void loop(const ostrel::Context& ctx);
  std::string ifNoneMatch();
  void supersede(const std::string& old_tag, const std::string& new_tag);

  const Config config_;
  const std::string path_;
  Callback f_;
  std::optional<int64_t> sizeLimitBytes_;
  std::shared_ptr<const bundle::VerificationConfig> bvc_;
  plugins::logging::LoggerPtr logger_;
  bool persist_ = false;
  bool lazyLoadingMode_ = false;
  std::string bundleName_;
  ast::ParserOptions bundleParserOpts_;

  // The tag held; its own lock, because the callback (which runs inside an attempt) sets it back.
  std::mutex etagMu_;
  std::string etag_;
  std::string getETag();
  void setETag(const std::string& etag);

  // Held for the whole of every attempt; guards the state below.
  std::mutex attemptMu_;
  rest::Client client_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> superseded_;
  std::optional<int64_t> respHdrTimeoutSec_;
  bool longPollingEnabled_ = false;

  std::mutex runMu_;
  bool started_ = false;
  bool stopped_ = false;
  std::function<void()> cancel_;
  std::thread loop_;
  struct TriggerTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<TriggerTask> triggers_;  // finished ones are joined by the next Trigger
};

}  // namespace pexo::download
