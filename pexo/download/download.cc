/*
 * Fetches bundles over HTTP, on a polling thread or on request, and hands the outcome to a
 * callback. Attempts owns the threads and the timing and reaches the Downloader through two hooks:
 * one runs an attempt, the other asks whether to poll again at once. An attempt sends the held
 * ETag, reads the reply, updates the tag and calls the callback, with attemptMu_ held so that
 * polled and triggered attempts do not overlap. A Config must go through ValidateAndInjectDefaults
 * before polling starts, because the loop dereferences the parsed delays it sets.
 */
#include "pexo/download/download.h"

#include <future>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/reader.h"
#include "pexo/util/backoff.h"

namespace pexo::download {
namespace {

using util::Native;
namespace logging = plugins::logging;

constexpr size_t kMaxSuperseded = 8;

ostrel::Status ReadInt(const util::NativeMap& m, std::string_view key, std::optional<int64_t>* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (v->is_number()) {
    try {
      size_t used = 0;
      long long n = std::stoll(v->text(), &used);
      // The whole text must be consumed: 60 is taken, while for 1.5 stoll stops after one
      // character and the field is refused. Out-of-range numbers throw and end in the same error.
      if (used == v->text().size()) {
        *out = n;
        return ostrel::OkStatus();
      }
    } catch (...) {
    }
  }
  return ostrel::Unexpected(
      ostrel::Errorf("json: cannot unmarshal %s into field %s of type int64", util::FormatTypeName(*v), key));
}

}  // namespace

namespace detail {

std::string DurationText(std::chrono::nanoseconds d) {
  double s = std::chrono::duration<double>(d).count();
  if (s == 0) return "0s";
  std::string out;
  // For 3725 seconds whole_min is 62, giving 1h and then 2m, and rest is 3725 - 3720 = 5. Once
  // there are hours, the minutes are written even when zero.
  int64_t whole_min = static_cast<int64_t>(s) / 60;
  if (whole_min >= 60) {
    out += std::to_string(whole_min / 60) + "h";
    whole_min %= 60;
    out += std::to_string(whole_min) + "m";
  } else if (whole_min > 0) {
    out += std::to_string(whole_min) + "m";
  }
  double rest = s - static_cast<double>((static_cast<int64_t>(s) / 60) * 60);
  out += ostrel::FormatFloat(rest) + "s";
  return out;
}

namespace {
// Errors on separate lines; all stay reachable as causes.
class JoinedError final : public ostrel::ErrorRep {
 public:
  explicit JoinedError(const std::vector<ostrel::Error>& errs) {
    for (const auto& e : errs) {
      text_ += (text_.empty() ? "" : "\n") + e.message();
      causes_.push_back(e.rep_ptr());
    }
  }
};
}  // namespace

ostrel::Error JoinLines(const std::vector<ostrel::Error>& errs) {
  return ostrel::Error(std::make_shared<JoinedError>(errs));
}

// Tells the callback about a failed attempt and still returns a failure when the callback
// succeeds, so that the loop backs off. If the callback fails too, both messages are returned, the
// original first.
ostrel::Status ReportFailure(const Callback& f, const ostrel::Context& ctx, const ostrel::Error& err,
                             std::shared_ptr<metrics::Metrics> m) {
  if (!f) return ostrel::Unexpected(err);
  Update u;
  u.Error = err;
  u.Metrics = std::move(m);
  auto cb = f(ctx, u);
  if (!cb) return ostrel::Unexpected(JoinLines({err, cb.error()}));
  return ostrel::Unexpected(err);
}

Attempts::Attempts(Config config, const logging::LoggerPtr* logger, std::string prefix, bool stop_ends_triggers,
                   Hooks hooks)
    : config_(std::move(config)),
      logger_(logger),
      prefix_(std::move(prefix)),
      stopEndsTriggers_(stop_ends_triggers),
      hooks_(std::move(hooks)) {}

Attempts::~Attempts() { Close(); }

void Attempts::loop(const ostrel::Context& ctx) {
  int retry = 0;
  while (true) {
    auto st = hooks_.attempt(ctx);
    if (ctx.Done()) return;
    std::chrono::nanoseconds delay{0};
    if (!st) {
      // Both delays are in nanoseconds; 1e8 is 0.1 s. retry counts the earlier failures in a row
      // and is zero for the first.
      delay = util::Backoff(1e8, static_cast<double>(*config_.Polling.parsedMaxDelaySeconds), 0.2, 1.6, retry);
    } else if (!(hooks_.pollAgainAtOnce && hooks_.pollAgainAtOnce())) {
      double min = static_cast<double>(*config_.Polling.parsedMinDelaySeconds);
      double max = static_cast<double>(*config_.Polling.parsedMaxDelaySeconds);
      // A random point between the two delays spreads the requests; with 60 s and 120 s, a random
      // value of 0.25 gives 75 s.
      delay = std::chrono::nanoseconds(static_cast<int64_t>(min + util::RandomFloat64() * (max - min)));
    }
    (*logger_)->Debug(prefix_ + "Waiting %v before next download/retry.", DurationText(delay));
    if (ctx.WaitFor(delay)) return;
    retry = st ? 0 : retry + 1;
  }
}

void Attempts::Start() {
  if (config_.Trigger.value_or("periodic") != "periodic") return;
  ostrel::MutexLock l(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context::Background());
  cancel_ = cancel;
  loop_ = std::thread([this, ctx = ctx] { loop(ctx); });
}

// Cancels the loop and waits for its thread; a repeated call returns false at once. The threads
// are moved out under mu_ but joined after it is released, so other calls are not held up by a
// slow attempt. It must not be called from an attempt on the loop thread, which would then join
// itself.
bool Attempts::Stop() {
  std::thread t;
  std::vector<TriggerTask> triggers;
  {
    ostrel::MutexLock l(mu_);
    if (stopped_) return false;
    stopped_ = true;
    if (cancel_) cancel_();
    t = std::move(loop_);
    if (stopEndsTriggers_) triggers.swap(triggers_);
  }
  if (t.joinable()) t.join();
  for (auto& tr : triggers) tr.thread.join();
  return true;
}

// Joins the trigger threads that Stop left behind. They use this object through a captured
// pointer, so they must end before it is destroyed.
void Attempts::Close() {
  Stop();
  std::vector<TriggerTask> triggers;
  {
    ostrel::MutexLock l(mu_);
    triggers.swap(triggers_);
  }
  for (auto& t : triggers) t.thread.join();
}

ostrel::Status Attempts::Trigger(const ostrel::Context& ctx) {
  auto done = std::make_shared<std::promise<ostrel::Status>>();
  std::future<ostrel::Status> result = done->get_future();
  {
    ostrel::MutexLock l(mu_);
    if (stopEndsTriggers_ && stopped_) return ostrel::Unexpected(ostrel::Errorf("downloader stopped"));
    for (auto it = triggers_.begin(); it != triggers_.end();) {
      // Finished threads are collected here, which keeps the list from growing with each trigger.
      // The flag is set as the thread's last step, so the join is short.
      if (it->done->load()) {
        it->thread.join();
        it = triggers_.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The attempt runs on when the caller stops waiting; its result is then dropped.
    triggers_.push_back(TriggerTask{std::thread([this, actx = ostrel::WithoutCancel(ctx), done, finished] {
                                      done->set_value(hooks_.attempt(actx));
                                      finished->store(true);
                                    }),
                                    finished});
  }
  // Waits in steps of 5 ms because the future cannot be waited on together with ctx; a cancelled
  // caller notices at the end of a step.
  while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (ctx.Done()) return ctx.Err();
  }
  ostrel::Status st = result.get();
  if (!st) (*logger_)->Error(prefix_ + "Bundle download failed: %v.", st.error().message());
  return st;
}

}  // namespace detail

HTTPError::HTTPError(int code)
    : ErrorRep("server replied with " + std::string(rest::StatusText(code))), StatusCode(code) {}

ostrel::Error NewHTTPError(int code) { return ostrel::Error(std::make_shared<HTTPError>(code)); }

ostrel::Status Config::ValidateAndInjectDefaults() {
  if (!Trigger) Trigger = "periodic";
  if (*Trigger != "periodic" && *Trigger != "manual") {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid trigger mode %q (want %q or %q)", *Trigger, "periodic", "manual"));
  }
  int64_t min = 60, max = 120;
  // The two delays are set together or not at all: both missing gives 60 and 120, one alone is an
  // error, and equal values pass.
  if (Polling.MinDelaySeconds && Polling.MaxDelaySeconds) {
    if (*Polling.MinDelaySeconds > *Polling.MaxDelaySeconds) {
      return ostrel::Unexpected(ostrel::Errorf("max polling delay must be >= min polling delay"));
    }
    min = *Polling.MinDelaySeconds;
    max = *Polling.MaxDelaySeconds;
  } else if (Polling.MinDelaySeconds) {
    return ostrel::Unexpected(ostrel::Errorf("polling configuration missing 'max_delay_seconds'"));
  } else if (Polling.MaxDelaySeconds) {
    return ostrel::Unexpected(ostrel::Errorf("polling configuration missing 'min_delay_seconds'"));
  }
  // Held in nanoseconds despite the names: 60 becomes 60,000,000,000.
  Polling.parsedMinDelaySeconds = min * 1000000000;
  Polling.parsedMaxDelaySeconds = max * 1000000000;
  if (Polling.LongPollingTimeoutSeconds && *Polling.LongPollingTimeoutSeconds <= 0) {
    return ostrel::Unexpected(ostrel::Errorf("'long_polling_timeout_seconds' must be at least 1"));
  }
  if (Polling.SupersededETagTTLSeconds && *Polling.SupersededETagTTLSeconds < 0) {
    return ostrel::Unexpected(ostrel::Errorf("'superseded_etag_ttl_seconds' must not be negative"));
  }
  return ostrel::OkStatus();
}

// Reads the fields without checking their ranges or filling in defaults. Something other than a
// map gives an empty Config, and null fields count as absent.
ostrel::Result<Config> Config::FromNative(const util::Native& v) {
  Config c;
  if (!v.is_map() || v.map() == nullptr) return c;
  if (const Native* t = v.map()->FindField("trigger"); t != nullptr && !t->is_null()) {
    if (!t->is_string())
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field trigger of type string"));
    c.Trigger = t->text();
  }
  if (const Native* p = v.map()->FindField("polling"); p != nullptr && !p->is_null()) {
    if (!p->is_map() || p->map() == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field polling of type object"));
    }
    OSTREL_RETURN_IF_ERROR(ReadInt(*p->map(), "min_delay_seconds", &c.Polling.MinDelaySeconds));
    OSTREL_RETURN_IF_ERROR(ReadInt(*p->map(), "max_delay_seconds", &c.Polling.MaxDelaySeconds));
    OSTREL_RETURN_IF_ERROR(ReadInt(*p->map(), "long_polling_timeout_seconds", &c.Polling.LongPollingTimeoutSeconds));
    OSTREL_RETURN_IF_ERROR(ReadInt(*p->map(), "superseded_etag_ttl_seconds", &c.Polling.SupersededETagTTLSeconds));
  }
  return c;
}

// attempts_ gets the address of logger_, which is set in the body; this works because attempts_
// does not use it before Start or Trigger. The false makes Stop leave triggered attempts running,
// and Trigger still works after it.
Downloader::Downloader(Config config, rest::Client client, std::string path)
    : config_(std::move(config)),
      path_(std::move(path)),
      client_(std::move(client)),
      attempts_(config_, &logger_, "", false,
                {[this](const ostrel::Context& ctx) { return oneShot(ctx); }, [this] { return longPollOpen(); }}) {
  logger_ = client_.Logger() ? client_.Logger() : logging::Get();
  longPollingEnabled_ = config_.Polling.LongPollingTimeoutSeconds.has_value();
}

// Ends the threads while the members their hooks use are still alive.
Downloader::~Downloader() { attempts_.Close(); }

Downloader& Downloader::WithLazyLoadingMode(bool yes) {
  lazyLoadingMode_ = yes;
  return *this;
}
Downloader& Downloader::WithBundleName(std::string name) {
  bundleName_ = std::move(name);
  return *this;
}
std::string Downloader::IfNoneMatchForTesting() {
  ostrel::MutexLock l(attemptMu_);
  return ifNoneMatch();
}

// Gives the held tag followed by the superseded ones, newest first: held c after a and then b
// gives "c, b, a". Without a held tag the result is empty, whatever superseded_ holds. The caller
// must hold attemptMu_, since expired entries are dropped here.
std::string Downloader::ifNoneMatch() {
  const std::string etag = getETag();
  if (etag.empty()) return "";
  if (superseded_.empty()) return etag;
  int64_t ttl = config_.Polling.SupersededETagTTLSeconds.value_or(0);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(superseded_, [&](const auto& e) { return now - e.second >= std::chrono::seconds(ttl); });
  std::string v = etag;
  for (auto it = superseded_.rbegin(); it != superseded_.rend(); ++it) v += ", " + it->first;
  return v;
}

// Remembers the tag of a replaced bundle, with the oldest at the front. Both tags are removed
// beforehand: the old one so that it is added with a fresh time and not twice, the new one because
// it is now the held tag. A lifetime of zero or unset turns this off.
void Downloader::supersede(const std::string& old_tag, const std::string& new_tag) {
  if (config_.Polling.SupersededETagTTLSeconds.value_or(0) == 0) return;
  std::erase_if(superseded_, [&](const auto& e) { return e.first == old_tag || e.first == new_tag; });
  if (!old_tag.empty() && old_tag != new_tag) superseded_.emplace_back(old_tag, std::chrono::steady_clock::now());
  if (superseded_.size() > kMaxSuperseded) {
    superseded_.erase(superseded_.begin(),
                      superseded_.begin() + static_cast<long>(superseded_.size() - kMaxSuperseded));
  }
}

ostrel::Result<Downloader::Result> Downloader::download(const ostrel::Context& ctx, metrics::Metrics& m) {
  logger_->Debug("Download starting.");
  // Conditional headers go on a copy made for this request only, so a tag that is no longer held is
  // never sent again.
  rest::Client req = client_.WithHeader("If-None-Match", ifNoneMatch());
  std::string prefer = "modes=snapshot,delta";
  if (longPollingEnabled_ && config_.Polling.LongPollingTimeoutSeconds) {
    prefer += ";wait=" + std::to_string(*config_.Polling.LongPollingTimeoutSeconds);
    // A long-polled reply may come as late as the wait allows, so the response header timeout is
    // set to zero and its value kept for longPollOpen to restore. The request was built from the
    // earlier client and is built again.
    auto current = client_.GetConfig()->ResponseHeaderTimeoutSeconds;
    if (current.value_or(0) != 0) {
      respHdrTimeoutSec_ = current;
      client_ = client_.SetResponseHeaderTimeout(0);
      req = client_.WithHeader("If-None-Match", ifNoneMatch());
    }
  }
  req = req.WithHeader("Prefer", prefer);
  // The archive is held in memory while it is read: bound it by the size limit (at least the reader's
  // default per-file limit, since a bundle holds several files).
  uint64_t body_limit = static_cast<uint64_t>(bundle::kDefaultSizeLimitBytes) + 1;
  // The setting can only raise this bound; a smaller one leaves the default plus one here and is
  // passed to the loader and reader below.
  if (sizeLimitBytes_ && *sizeLimitBytes_ + 1 > static_cast<int64_t>(body_limit)) {
    body_limit = static_cast<uint64_t>(*sizeLimitBytes_) + 1;
  }
  req = req.WithBodyLimit(body_limit);

  auto timer = m.Timer("bundle_request");
  timer->Start();
  auto resp = req.Do(ctx, "GET", path_);
  timer->Stop();
  if (!resp) return ostrel::Unexpected(ostrel::Wrap(resp.error(), "request failed"));

  const std::string content_type = resp->Headers.Get("Content-Type");
  // The content type of a 200 decides whether long polling goes on: another type makes oneShot
  // turn it off, and the next request then carries no wait.
  const bool long_poll = content_type == "application/vnd.pexoworks.bundles";
  Result out;
  switch (resp->StatusCode) {
    case 200: {
      // An empty body yields neither bundle nor tag, so oneShot clears the held tag and the
      // callback gets an update with a null bundle.
      if (resp->Body.empty()) {
        logger_->Debug("Server replied with empty body.");
        out.longPoll = long_poll;
        return out;
      }
      logger_->Debug("Download in progress.");
      auto load_timer = m.Timer("lirra_load_bundles");
      load_timer->Start();
      std::string base = ostrel::CleanPath(client_.GetConfig()->URL + "/" + path_);
      auto body = std::make_shared<std::string>(std::move(resp->Body));
      auto stream = bundle::NewMemoryStream(*body);
      auto loader = bundle::NewTarballLoaderWithBaseURL(stream, base);
      if (sizeLimitBytes_) loader->WithSizeLimitBytes(*sizeLimitBytes_);
      auto reader = bundle::NewCustomReader(std::move(loader));
      // This pointer does not own: m belongs to the caller, so the deleter does nothing and the
      // pointer must not outlive the caller's metrics.
      std::shared_ptr<metrics::Metrics> shared_m(&m, [](metrics::Metrics*) {});
      reader->WithMetrics(shared_m)
          .WithBundleVerificationConfig(bvc_)
          .WithBundleEtag(resp->Headers.Get("ETag"))
          .WithLazyLoadingMode(lazyLoadingMode_)
          .WithBundleName(bundleName_)
          .WithBundlePersistence(persist_)
          .WithLirraVersion(bundleParserOpts_.lirraVersion)
          .WithProcessAnnotations(bundleParserOpts_.ProcessAnnotation);
      if (sizeLimitBytes_) reader->WithSizeLimitBytes(*sizeLimitBytes_ + 1);
      if (logger_->Enabled(logging::Level::kDebug) && content_type != "application/gzip" &&
          content_type != "application/octet-stream" && content_type != "application/vnd.pexoworks.bundles") {
        logger_->Debug(
            "Content-Type response header set to %v. Expected one of %v. Possibly not a bundle being downloaded.",
            content_type, "[application/gzip application/octet-stream application/vnd.pexoworks.bundles]");
      }
      auto b = reader->Read();
      load_timer->Stop();
      if (!b) return ostrel::Unexpected(b.error());
      out.b = std::make_shared<bundle::Bundle>(std::move(*b));
      if (persist_) out.raw = *body;
      out.etag = resp->Headers.Get("ETag");
      out.longPoll = long_poll;
      out.size = static_cast<int64_t>(body->size());
      return out;
    }
    case 304: {
      std::string tag = resp->Headers.Get("ETag");
      bool superseded = false;
      for (const auto& [t, _] : superseded_) superseded = superseded || t == tag;
      // With no tag, or with a superseded one, the held tag stays; otherwise the current bundle
      // would carry the tag of an older one.
      out.etag = tag.empty() || superseded ? getETag() : tag;
      out.longPoll = longPollingEnabled_;
      return out;
    }
    default:
      if (logger_->Enabled(logging::Level::kDebug) && !resp->Body.empty()) {
        logger_->Debug("bundle download error response with response body: %s", resp->Body);
      }
      return ostrel::Unexpected(NewHTTPError(resp->StatusCode));
  }
}

// The lock is held through the callback, so the callback must not wait for a Trigger on the same
// downloader: that attempt would itself wait for this lock.
ostrel::Status Downloader::oneShot(const ostrel::Context& ctx) {
  ostrel::MutexLock l(attemptMu_);
  auto m = metrics::New();
  auto r = download(ctx, *m);
  if (!r) {
    // Without a held tag the next request names no bundle, so the server can send a full one.
    setETag("");
    return detail::ReportFailure(f_, ctx, r.error(), m);
  }
  const std::string old = getETag();
  setETag(r->etag);
  longPollingEnabled_ = r->longPoll;
  if (f_) {
    Update u;
    u.ETag = r->etag;
    u.Bundle = r->b;
    u.Metrics = m;
    u.Raw = r->raw;
    u.Size = r->size;
    OSTREL_RETURN_IF_ERROR(f_(ctx, u));
  }
  if (r->b) supersede(old, r->etag);
  return ostrel::OkStatus();
}

// While a long poll is open the next request follows at once; once it closed, requests wait for their
// response headers again as long as the settings say.
bool Downloader::longPollOpen() {
  ostrel::MutexLock l(attemptMu_);
  if (longPollingEnabled_ && config_.Polling.LongPollingTimeoutSeconds) return true;
  if (client_.GetConfig()->ResponseHeaderTimeoutSeconds.value_or(0) == 0 && respHdrTimeoutSec_) {
    client_ = client_.SetResponseHeaderTimeout(respHdrTimeoutSec_);
  }
  return false;
}

// The context is not used: the loop runs on its own one and ends through Stop, not when the
// caller's is cancelled.
void Downloader::Start(const ostrel::Context&) { attempts_.Start(); }

void Downloader::Stop(const ostrel::Context&) { attempts_.Stop(); }

ostrel::Status Downloader::Trigger(const ostrel::Context& ctx) { return attempts_.Trigger(ctx); }

}  // namespace pexo::download
