/*
 * Turns authorization decisions into lines of a rolling log file and reads the settings that
 * govern this. A decision passes from LogDecision, which fills in the registry members, through
 * DecisionJSON, which builds the record text by hand, and DecisionLine, which wraps that text as a
 * string, to the RollingFile. The factory chooses between the real logger and a no-op when the
 * plug-in is made. Settings are swapped atomically as a whole and the file pointer is guarded by a
 * mutex, so a call works on its own snapshot of both. Decisions are written only between Start and
 * Stop.
 */
#include "ostreld/authorizer/decisionlog.h"

#include <google/protobuf/util/json_util.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"
#include "pexo/util/unmarshal.h"

namespace ostrel::authorizer {

namespace util = pexo::util;
namespace plugins = pexo::plugins;
namespace api = brevane::authorizer::v2::api;

namespace {

// Null both when `obj` is not a map and when the name is absent, so a `logger` setting that is a
// plain scalar reads like an empty section.
const util::Native* Member(const util::Native& obj, std::string_view name) {
  const util::NativeMap* m = obj.map();
  return m == nullptr ? nullptr : m->Find(name);
}

// A value of another kind counts as missing: `filename: 5` gives an empty name, not an error. Int
// is stricter.
std::string Text(const util::Native& obj, std::string_view name) {
  const util::Native* v = Member(obj, name);
  return v != nullptr && v->kind() == util::Native::Kind::kString ? v->text() : std::string();
}

// Only a real boolean counts; the string "true" reads as false.
bool Bool(const util::Native& obj, std::string_view name) {
  const util::Native* v = Member(obj, name);
  return v != nullptr && v->kind() == util::Native::Kind::kBool && v->bool_value();
}

// A missing or null member is 0, while a value that is no integer is an error that fails the whole
// settings parse.
Result<int64_t> Int(const util::Native& obj, std::string_view name) {
  const util::Native* v = Member(obj, name);
  if (v == nullptr || v->kind() == util::Native::Kind::kNull) return int64_t{0};
  switch (v->kind()) {
    case util::Native::Kind::kInt:
      return v->int_value();
    case util::Native::Kind::kUint:
      return static_cast<int64_t>(v->uint_value());
    case util::Native::Kind::kNumber: {
      const std::string& t = v->text();
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(t.c_str(), &end, 10);
      // Both checks are needed: errno catches a number out of range, which strtoll would clamp,
      // and the end pointer catches a partial parse, such as "1.5" stopping at the point.
      if (errno == 0 && end != nullptr && *end == '\0') return static_cast<int64_t>(n);
      break;
    }
    default:
      break;
  }
  return Unexpected(Errorf("%s: cannot unmarshal %s into an integer", std::string(name), v->String()));
}

// Appends `"key":` and the string, unless the string is empty.
void Str(std::string& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  // The last character tells whether a member came before. Right after the opening brace no comma
  // is due, so `out` must already hold that brace.
  if (out.back() != '{') out += ',';
  util::AppendJSONString(out, key);
  out += ':';
  util::AppendJSONString(out, v);
}

// Appends `json` unescaped, so it must be valid JSON by itself. An object without members is
// dropped together with its key: a user with no field set builds "{}" and leaves no "user" member.
// A number 0 is not dropped, so callers test for it first.
void Raw(std::string& out, std::string_view key, const std::string& json) {
  if (json.empty() || json == "{}") return;
  if (out.back() != '{') out += ',';
  util::AppendJSONString(out, key);
  out += ':';
  out += json;
}

// The type is written as its enum number, not its name, and is left out when 0.
std::string IdentityJSON(const api::IdentityContext& c) {
  std::string out = "{";
  Str(out, "identity", c.identity());
  if (c.type() != 0) Raw(out, "type", std::to_string(static_cast<int>(c.type())));
  return out + "}";
}

// The decision names keep the caller's order, unlike the map members of the record, which are
// sorted.
std::string PolicyContextJSON(const api::PolicyContext& c) {
  std::string out = "{";
  Str(out, "path", c.path());
  if (!c.decisions().empty()) {
    std::string list = "[";
    for (int i = 0; i < c.decisions_size(); ++i) {
      if (i > 0) list += ',';
      util::AppendJSONString(list, c.decisions(i));
    }
    Raw(out, "decisions", list + "]");
  }
  return out + "}";
}

}  // namespace

// Text that decodes to something other than a map yields the defaults, which leave the logger
// disabled; text that cannot be decoded is an error.
Result<DecisionLoggerConfig> ParseDecisionLoggerConfig(std::string_view raw) {
  util::Native n;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw, &n));
  DecisionLoggerConfig c;
  if (n.map() == nullptr) return c;
  c.Enabled = Bool(n, "enabled");
  if (const util::Native* l = Member(n, "logger"); l != nullptr) {
    c.Logger.Filename = Text(*l, "filename");
    OSTREL_ASSIGN_OR_RETURN(c.Logger.MaxSizeMB, Int(*l, "max_size"));
    OSTREL_ASSIGN_OR_RETURN(c.Logger.MaxAgeDays, Int(*l, "max_age"));
    OSTREL_ASSIGN_OR_RETURN(c.Logger.MaxBackups, Int(*l, "max_backups"));
    c.Logger.LocalTime = Bool(*l, "local_time");
    c.Logger.Compress = Bool(*l, "compress");
  }
  if (const util::Native* p = Member(n, "policy_info"); p != nullptr) {
    c.PolicyInfo.PolicyName = Text(*p, "policy_name");
    c.PolicyInfo.RegistryService = Text(*p, "registry_service");
    c.PolicyInfo.RegistryImage = Text(*p, "registry_image");
    c.PolicyInfo.RegistryTag = Text(*p, "registry_tag");
    c.PolicyInfo.Digest = Text(*p, "digest");
  }
  return c;
}

// Builds nested objects in strings of their own and passes them to Raw, so that emptiness spreads
// outwards: a policy whose context has neither path nor decisions, and no other member, disappears
// from the record. The order of the statements is the order of the members.
Result<std::string> DecisionJSON(const api::Decision& d) {
  std::string out = "{";
  Str(out, "id", d.id());
  if (d.has_timestamp()) {
    std::string ts = "{";
    if (d.timestamp().seconds() != 0) Raw(ts, "seconds", std::to_string(d.timestamp().seconds()));
    if (d.timestamp().nanos() != 0) Raw(ts, "nanos", std::to_string(d.timestamp().nanos()));
    Raw(out, "timestamp", ts + "}");
  }
  Str(out, "path", d.path());
  if (d.has_user()) {
    std::string u = "{";
    if (d.user().has_context()) Raw(u, "context", IdentityJSON(d.user().context()));
    Str(u, "id", d.user().id());
    Str(u, "email", d.user().email());
    Raw(out, "user", u + "}");
  }
  if (d.has_policy()) {
    const auto& p = d.policy();
    std::string po = "{";
    if (p.has_context()) Raw(po, "context", PolicyContextJSON(p.context()));
    Str(po, "registry_service", p.registry_service());
    Str(po, "registry_image", p.registry_image());
    Str(po, "registry_tag", p.registry_tag());
    Str(po, "registry_digest", p.registry_digest());
    // The deprecated instance record is still written when a caller fills it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (p.has_policy_instance()) {
      std::string pi = "{";
      Str(pi, "name", p.policy_instance().name());
      Str(pi, "instance_label", p.policy_instance().instance_label());
      Raw(po, "policy_instance", pi + "}");
    }
#pragma GCC diagnostic pop
    Raw(out, "policy", po + "}");
  }
  if (!d.outcomes().empty()) {
    // Protobuf maps iterate in no fixed order; the copy makes equal decisions give equal text.
    // False outcomes are written too, since a denied decision differs from one that was not asked
    // for.
    std::map<std::string, bool> sorted(d.outcomes().begin(), d.outcomes().end());
    std::string o = "{";
    for (const auto& [k, v] : sorted) {
      if (o.size() > 1) o += ',';
      util::AppendJSONString(o, k);
      o += v ? ":true" : ":false";
    }
    Raw(out, "outcomes", o + "}");
  }
  if (d.has_resource() && !d.resource().fields().empty()) {
    std::string js;
    auto st = google::protobuf::util::MessageToJsonString(d.resource(), &js);
    if (!st.ok()) return Unexpected(Error(std::string(st.message())));
    // Re-encoded so that its keys are sorted and its strings escaped like the rest of the record.
    util::Native n;
    OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(js, &n));
    OSTREL_ASSIGN_OR_RETURN(std::string norm, util::MarshalJSON(n));
    Raw(out, "resource", norm);
  }
  if (!d.annotations().empty()) {
    std::map<std::string, std::string> sorted(d.annotations().begin(), d.annotations().end());
    std::string a = "{";
    for (const auto& [k, v] : sorted) {
      if (a.size() > 1) a += ',';
      util::AppendJSONString(a, k);
      a += ':';
      util::AppendJSONString(a, v);
    }
    Raw(out, "annotations", a + "}");
  }
  return out + "}";
}

// The record is JSON text already, so its quotes are escaped once more: {"id":"i"} becomes
// {"message":"{\"id\":\"i\"}"}, and a reader has to decode twice. Line feeds inside the record are
// escaped as well, which keeps one record to one line.
std::string DecisionLine(std::string_view record) {
  // The short escapes, DEL escaped too; <, >, & and the line separators copied.
  static constexpr ostrel::JSONStringOptions kMessage{.short_escapes = true, .escape_del = true};
  std::string out = "{\"message\":";
  // The wrapper takes 15 bytes: 11 up to the colon, two quotes, the brace and the line feed.
  // Escapes may still make the string grow.
  out.reserve(record.size() + 16);
  ostrel::AppendJSONString(out, record, kMessage);
  out += "}\n";
  return out;
}

// --- plug-ins --------------------------------------------------------------------------------------

Status Noop::Start(const Context&) {
  Manager->UpdatePluginStatus(Name,
                              std::make_shared<plugins::Status>(plugins::Status{std::string(plugins::kStateOK), ""}));
  return OkStatus();
}

void Noop::Stop(const Context&) {
  Manager->UpdatePluginStatus(
      Name, std::make_shared<plugins::Status>(plugins::Status{std::string(plugins::kStateNotReady), ""}));
}

DecisionLogger::DecisionLogger(plugins::Manager* m, DecisionLoggerConfig cfg, logger::Logger log)
    : manager_(m), cfg_(std::make_shared<const DecisionLoggerConfig>(std::move(cfg))), log_(std::move(log)) {}

DecisionLogger::~DecisionLogger() = default;

Status DecisionLogger::Start(const Context&) {
  auto cfg = Settings();
  log_.Info().Bool("enabled", cfg->Enabled).Msg("start");
  if (const char* c = std::getenv("OSTREL_RUNNING_IN_CONTAINER"); c != nullptr && std::string_view(c) == "true") {
    log_.Info().Bool("enabled", cfg->Enabled).Str("file", cfg->Logger.Filename).Msg("running in container");
  }
  // The file is made from the settings of this moment. Reconfigure does not touch `file_`, so a
  // new file name or size limit takes effect at the next Start.
  auto file = std::make_shared<RollingFile>(cfg->Logger);
  {
    ostrel::MutexLock lock(mu_);
    file_ = file;
  }
  // The empty write makes the file open now, so that a bad path fails the start instead of showing
  // up at the first decision.
  if (auto st = file->Write(""); !st) {
    log_.Error()
        .Bool("enabled", cfg->Enabled)
        .Str("file", file->Filename())
        .Err(st.error())
        .Msg("file-logger write failed");
    return st;
  }
  manager_->UpdatePluginStatus(std::string(kDecisionLoggerName),
                               std::make_shared<plugins::Status>(plugins::Status{std::string(plugins::kStateOK), ""}));
  log_.Info().Bool("enabled", cfg->Enabled).Str("file", file->Filename()).Msg("started");
  return OkStatus();
}

void DecisionLogger::Stop(const Context&) {
  auto cfg = Settings();
  std::shared_ptr<RollingFile> file;
  {
    ostrel::MutexLock lock(mu_);
    // Taken out under the lock but closed after it is released, so callers of LogDecision do not
    // wait for the close. A second Stop finds null and skips the close.
    file = std::move(file_);
    file_.reset();
  }
  if (file) {
    log_.Info().Bool("enabled", cfg->Enabled).Str("file", file->Filename()).Msg("stop");
    file->Close();
  }
  manager_->UpdatePluginStatus(std::string(kDecisionLoggerName), std::make_shared<plugins::Status>(plugins::Status{
                                                                     std::string(plugins::kStateNotReady), ""}));
  log_.Info().Bool("enabled", cfg->Enabled).Msg("stopped");
}

// A payload of another type is ignored and the old settings stay. Disabling this way stops the
// writing but leaves the file open, so enabling again resumes without a new Start.
void DecisionLogger::Reconfigure(const Context&, const std::any& config) {
  if (const auto* c = std::any_cast<DecisionLoggerConfig>(&config)) {
    // Pairs with the atomic load in Settings; a call already under way keeps the older settings
    // alive through its own pointer.
    std::atomic_store(&cfg_, std::make_shared<const DecisionLoggerConfig>(*c));
  }
}

Status DecisionLogger::LogDecision(const Context&, api::Decision d) {
  auto cfg = Settings();
  std::shared_ptr<RollingFile> file;
  {
    ostrel::MutexLock lock(mu_);
    file = file_;
  }
  // Being disabled or not started is no error to the caller.
  if (!cfg->Enabled || !file) return OkStatus();
  // Creates the policy message when the caller set none. The setters below replace what the caller
  // put there, even with empty settings, and DecisionJSON then leaves the empty ones out.
  auto* p = d.mutable_policy();
  p->set_registry_service(cfg->PolicyInfo.RegistryService);
  p->set_registry_image(cfg->PolicyInfo.RegistryImage);
  p->set_registry_tag(cfg->PolicyInfo.RegistryTag);
  p->set_registry_digest(cfg->PolicyInfo.Digest);
  auto json = DecisionJSON(d);
  // Unlike a failed write, a record that cannot be encoded is returned to the caller.
  if (!json) return Unexpected(Wrap(json.error(), "error marshaling decision"));
  // The decision log is its own record, independent of the server's log level; a line that cannot be
  // written is reported in the server log and counted, and the call goes on.
  if (auto st = file->Write(DecisionLine(*json)); !st) {
    write_failures_.fetch_add(1);
    log_.Error().Str("file", file->Filename()).Err(st.error()).Msg("decision log write failed");
  }
  return OkStatus();
}

namespace {

class Factory final : public plugins::Factory {
 public:
  explicit Factory(logger::Logger log) : log_(std::move(log)) {}
  // A config of an unexpected type counts as the defaults and so gives a Noop. Noop ignores
  // Reconfigure, so a plug-in made while disabled stays silent until a new one is made.
  plugins::PluginPtr New(plugins::Manager& m, const std::any& config) override {
    const auto* c = std::any_cast<DecisionLoggerConfig>(&config);
    DecisionLoggerConfig cfg = c != nullptr ? *c : DecisionLoggerConfig{};
    if (!cfg.Enabled) return std::make_shared<Noop>(&m, std::string(kDecisionLoggerName));
    return std::make_shared<DecisionLogger>(&m, std::move(cfg), log_);
  }
  // The type stored here must stay the one that New and Reconfigure cast to, or both would treat
  // the settings as absent.
  Result<std::any> Validate(plugins::Manager&, std::string_view raw) override {
    OSTREL_ASSIGN_OR_RETURN(DecisionLoggerConfig c, ParseDecisionLoggerConfig(raw));
    return std::any(std::move(c));
  }

 private:
  logger::Logger log_;
};

}  // namespace

plugins::FactoryPtr NewDecisionLoggerFactory(const Context& ctx) {
  return std::make_shared<Factory>(logger::Ctx(ctx).With().Str("component", std::string(kDecisionLoggerName)).Logger());
}

}  // namespace ostrel::authorizer
