/*
 * Turns configuration text into a Config and a Config back into a generic value. ParseConfig gives
 * the decoded document, the runtime's identity and the registered specs to the configuration
 * policy, then fills the Config in two passes: first from the document, then from the members the
 * policy added or changed. Both passes go through DecodeField, which knows the named fields; other
 * keys are kept as raw JSON in Extra. In the other direction ToNative rebuilds the known fields,
 * and ActiveConfig adds Extra and removes credentials and key material.
 */
#include "pexo/config/config.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>

#include "internal/core/error.h"
#include "pexo/config/configpolicy.h"
#include "pexo/config/ref.h"
#include "pexo/config/spec.h"
#include "pexo/config/version.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::config {
namespace {

using util::Native;
using util::NativeMap;

// JSON's names for the kinds, used in error messages.
std::string KindName(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
      return "null";
    case Native::Kind::kBool:
      return "bool";
    case Native::Kind::kNumber:
      return "number";
    case Native::Kind::kString:
      return "string";
    case Native::Kind::kList:
      return "array";
    case Native::Kind::kMap:
      return "object";
    default:
      return std::string(util::FormatTypeName(v));
  }
}

ostrel::Error TypeError(const Native& v, std::string_view field, std::string_view want) {
  return ostrel::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), field, want);
}

// Null leaves *out as it was, so a caller that may decode a field twice has to reset it first, as
// DecodeField does.
ostrel::Status DecodeText(const Native& v, std::string_view field, std::optional<std::string>* out) {
  if (v.is_null()) return ostrel::OkStatus();
  if (!v.is_string()) return ostrel::Unexpected(TypeError(v, field, "string"));
  *out = v.text();
  return ostrel::OkStatus();
}

RawJSON EncodeRaw(const Native& v) { return util::MustMarshalJSON(v); }

ostrel::Status DecodeTextMap(const Native& v, std::string_view field,
                             std::optional<std::map<std::string, std::string>>* out) {
  // A map value without a map behind it counts as null here, while DecodeServer and DecodeStorage
  // refuse it.
  if (v.is_null() || (v.is_map() && v.map() == nullptr)) return ostrel::OkStatus();
  if (!v.is_map()) return ostrel::Unexpected(TypeError(v, field, "map[string]string"));
  // Filled aside and moved out at the end, so a value that is not a string leaves *out unchanged.
  std::map<std::string, std::string> m;
  for (const auto& e : *v.map()) {
    if (!e.value.is_string()) return ostrel::Unexpected(TypeError(e.value, field, "string"));
    m[e.key] = e.value.text();
  }
  *out = std::move(m);
  return ostrel::OkStatus();
}

// The three encoding and metrics members stay raw JSON for later readers; only logger_plugin is
// type-checked here. Members with other keys are dropped.
ostrel::Status DecodeServer(const Native& v, std::optional<ServerConfig>* out) {
  if (v.is_null()) return ostrel::OkStatus();
  if (!v.is_map() || v.map() == nullptr) return ostrel::Unexpected(TypeError(v, "server", "object"));
  ServerConfig s;
  for (const auto& e : *v.map()) {
    if (e.key == "metrics") s.Metrics = EncodeRaw(e.value);
    if (e.key == "encoding") s.Encoding = EncodeRaw(e.value);
    if (e.key == "decoding") s.Decoding = EncodeRaw(e.value);
    if (e.key == "logger_plugin") OSTREL_RETURN_IF_ERROR(DecodeText(e.value, "server.logger_plugin", &s.LoggerPlugin));
  }
  *out = std::move(s);
  return ostrel::OkStatus();
}

ostrel::Status DecodeStorage(const Native& v, std::optional<StorageConfig>* out) {
  if (v.is_null()) return ostrel::OkStatus();
  if (!v.is_map() || v.map() == nullptr) return ostrel::Unexpected(TypeError(v, "storage", "object"));
  StorageConfig s;
  // Only "disk" is kept. A storage object without it still sets the field, with Disk left empty.
  if (const Native* d = v.map()->Find("disk")) s.Disk = EncodeRaw(*d);
  *out = std::move(s);
  return ostrel::OkStatus();
}

// Decodes one top-level member into its field; false when the key names no field.
ostrel::Result<bool> DecodeField(Config& c, const std::string& key, const Native& v) {
  // Points at the field for keys whose content is stored as JSON text without a look at its type.
  // A key added here or below also needs its line in ToNative: known keys do not reach Extra, so
  // it would otherwise be missing from the active configuration.
  RawJSON* raw = nullptr;
  if (key == "services") raw = &c.Services;
  if (key == "discovery") raw = &c.Discovery;
  if (key == "bundle") raw = &c.Bundle;
  if (key == "bundles") raw = &c.Bundles;
  if (key == "decision_logs") raw = &c.DecisionLogs;
  if (key == "status") raw = &c.Status;
  if (key == "keys") raw = &c.Keys;
  if (key == "caching") raw = &c.Caching;
  if (key == "distributed_tracing") raw = &c.DistributedTracing;
  if (key == "metrics_export") raw = &c.MetricsExport;
  if (raw != nullptr) {
    *raw = EncodeRaw(v);
    return true;
  }
  if (key == "labels") {
    // Cleared first because the policy's value may be decoded over the document's; a null then
    // removes the earlier value instead of leaving it. The members below do the same.
    c.Labels.reset();
    OSTREL_RETURN_IF_ERROR(DecodeTextMap(v, "labels", &c.Labels));
    return true;
  }
  if (key == "plugins") {
    c.Plugins.reset();
    if (v.is_null() || (v.is_map() && v.map() == nullptr)) return true;
    if (!v.is_map()) return ostrel::Unexpected(TypeError(v, "plugins", "object"));
    std::map<std::string, RawJSON> m;
    // Each plugin's own configuration stays raw JSON, whatever its type.
    for (const auto& e : *v.map()) m[e.key] = EncodeRaw(e.value);
    c.Plugins = std::move(m);
    return true;
  }
  if (key == "default_decision") {
    c.DefaultDecision.reset();
    OSTREL_RETURN_IF_ERROR(DecodeText(v, key, &c.DefaultDecision));
    return true;
  }
  if (key == "default_authorization_decision") {
    c.DefaultAuthorizationDecision.reset();
    OSTREL_RETURN_IF_ERROR(DecodeText(v, key, &c.DefaultAuthorizationDecision));
    return true;
  }
  if (key == "persistence_directory") {
    c.PersistenceDirectory.reset();
    OSTREL_RETURN_IF_ERROR(DecodeText(v, key, &c.PersistenceDirectory));
    return true;
  }
  if (key == "nd_builtin_cache") {
    // Null means off, also when an earlier pass had switched it on.
    c.NDBuiltinCache = false;
    if (v.is_null()) return true;
    if (v.kind() != Native::Kind::kBool) return ostrel::Unexpected(TypeError(v, key, "bool"));
    c.NDBuiltinCache = v.bool_value();
    return true;
  }
  if (key == "server") {
    c.Server.reset();
    OSTREL_RETURN_IF_ERROR(DecodeServer(v, &c.Server));
    return true;
  }
  if (key == "storage") {
    c.Storage.reset();
    OSTREL_RETURN_IF_ERROR(DecodeStorage(v, &c.Storage));
    return true;
  }
  return false;
}

const Native* AsObject(const Native& doc) { return doc.is_map() && doc.map() != nullptr ? &doc : nullptr; }

// A null document gives a default Config; anything else that is not an object is an error.
ostrel::Result<Config> UnmarshalConfig(const Native& doc) {
  Config c;
  if (doc.is_null()) return c;
  if (AsObject(doc) == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %s into a configuration object", KindName(doc)));
  }
  for (const auto& e : *doc.map()) {
    OSTREL_ASSIGN_OR_RETURN(bool known, DecodeField(c, e.key, e.value));
    if (!known) c.Extra[e.key] = EncodeRaw(e.value);
  }
  return c;
}

// Takes over the members the policy added or changed; members equal to the document's stay as decoded.
ostrel::Status OverlayChanged(Config& c, const Native& doc, const Native& processed) {
  // Null when the document is not an object, as for empty input; then every member of the policy's
  // output is taken over.
  const NativeMap* in = AsObject(doc) != nullptr ? doc.map() : nullptr;
  for (const auto& e : *processed.map()) {
    if (in != nullptr) {
      // Compared by encoded text. If the policy returns "labels" with one more entry, the texts
      // differ and the whole member is decoded again over the first result. A member the policy
      // leaves out is not visited here and stays as the document had it.
      if (const Native* orig = in->Find(e.key); orig != nullptr && EncodeRaw(*orig) == EncodeRaw(e.value)) continue;
    }
    OSTREL_ASSIGN_OR_RETURN(bool known, DecodeField(c, e.key, e.value));
    if (!known) c.Extra[e.key] = EncodeRaw(e.value);
  }
  return ostrel::OkStatus();
}

// Skips an empty field, and also one whose text does not parse, without reporting it.
void PutRaw(NativeMap& m, const char* key, const RawJSON& raw) {
  if (raw.empty()) return;
  Native v;
  if (util::UnmarshalJSON(raw, &v)) m.Set(key, std::move(v));
}

}  // namespace

// Empty text gives a default value, not an error; text that does not parse is returned as the
// error PutRaw would swallow.
ostrel::Result<util::Native> DecodeRaw(const RawJSON& raw) {
  Native v;
  if (raw.empty()) return v;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(raw, &v));
  return v;
}

ostrel::Result<Config> ParseConfig(std::string_view raw, std::string_view id) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw, &doc));
  // The policy gets an empty object for an empty document, while doc itself stays null, which
  // UnmarshalConfig accepts.
  Native config_in = doc.is_null() ? Native::EmptyMap() : doc;

  NativeMap runtime;
  runtime.Set("id", Native::String(std::string(id)));
  runtime.Set("version", Native::String(std::string(version::kVersion)));
  NativeMap input;
  input.Set("config", config_in);
  input.Set("runtime", Native::Map(std::move(runtime)));
  input.Set("specs", registeredConfigSpecs());
  ostrel::Context ctx;
  // Runs before the document is decoded into fields, so an evaluation error is reported ahead of a
  // type error in a member.
  OSTREL_ASSIGN_OR_RETURN(auto outcome, configpolicy::ConfigPolicy().Eval(ctx, Native::Map(std::move(input))));

  OSTREL_ASSIGN_OR_RETURN(Config c, UnmarshalConfig(doc));
  // Has to follow UnmarshalConfig, since it changes only the members that differ.
  OSTREL_RETURN_IF_ERROR(OverlayChanged(c, doc, outcome.processed));
  c.Warnings = std::move(outcome.warnings);
  // Checked after the overlay, so that a path supplied by the policy is tested too. The parsed
  // result is discarded; the accessors below parse the text again.
  if (c.DefaultDecision) OSTREL_RETURN_IF_ERROR(ref::ParseDataPath(*c.DefaultDecision));
  if (c.DefaultAuthorizationDecision) OSTREL_RETURN_IF_ERROR(ref::ParseDataPath(*c.DefaultAuthorizationDecision));
  return c;
}

// "bundle" and "bundles" share the one name "bundles". Names are sorted but not merged, so a
// plugin called "status" beside a status section appears twice.
std::vector<std::string> Config::PluginNames() const {
  std::vector<std::string> names;
  if (!Bundle.empty() || !Bundles.empty()) names.push_back("bundles");
  if (!Status.empty()) names.push_back("status");
  if (!DecisionLogs.empty()) names.push_back("decision_logs");
  if (Plugins) {
    for (const auto& [name, _] : *Plugins) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True exactly when PluginNames would return at least one name; discovery counts in neither.
bool Config::PluginsEnabled() const {
  return !Bundle.empty() || !Bundles.empty() || !DecisionLogs.empty() || !Status.empty() ||
         (Plugins && !Plugins->empty());
}

// Parses on each call and gives null when the path does not parse. An unset decision goes to the
// parser as an empty string.
ast::TermPtr Config::DefaultDecisionRef() const {
  auto r = ref::ParseDataPath(DefaultDecision.value_or(""));
  return r ? *r : nullptr;
}

ast::TermPtr Config::DefaultAuthorizationDecisionRef() const {
  auto r = ref::ParseDataPath(DefaultAuthorizationDecision.value_or(""));
  return r ? *r : nullptr;
}

// A configured directory is returned as written. Otherwise the answer depends on the working
// directory at the time of the call: in /srv/app it is /srv/app/.pexo. Nothing is created.
ostrel::Result<std::string> Config::GetPersistenceDirectory() const {
  if (PersistenceDirectory) return *PersistenceDirectory;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ostrel::Unexpected(ostrel::Errorf("%s", ec.message()));
  return (cwd / ".pexo").string();
}

// Includes only what is set and leaves out Extra and Warnings. An empty Plugins map is omitted
// while an empty Labels map is written, and nd_builtin_cache appears only when it is true.
util::Native Config::ToNative() const {
  NativeMap m;
  PutRaw(m, "services", Services);
  if (Labels) {
    NativeMap l;
    for (const auto& [k, v] : *Labels) l.Set(k, Native::String(v));
    m.Set("labels", Native::Map(std::move(l)));
  }
  PutRaw(m, "discovery", Discovery);
  PutRaw(m, "bundle", Bundle);
  PutRaw(m, "bundles", Bundles);
  PutRaw(m, "decision_logs", DecisionLogs);
  PutRaw(m, "status", Status);
  if (Plugins && !Plugins->empty()) {
    NativeMap p;
    for (const auto& [k, raw] : *Plugins) {
      Native v;
      // A plugin whose text does not parse is left out while the others remain.
      if (util::UnmarshalJSON(raw, &v)) p.Set(k, std::move(v));
    }
    m.Set("plugins", Native::Map(std::move(p)));
  }
  PutRaw(m, "keys", Keys);
  if (DefaultDecision) m.Set("default_decision", Native::String(*DefaultDecision));
  if (DefaultAuthorizationDecision)
    m.Set("default_authorization_decision", Native::String(*DefaultAuthorizationDecision));
  PutRaw(m, "caching", Caching);
  if (NDBuiltinCache) m.Set("nd_builtin_cache", Native::Bool(true));
  if (PersistenceDirectory) m.Set("persistence_directory", Native::String(*PersistenceDirectory));
  PutRaw(m, "distributed_tracing", DistributedTracing);
  PutRaw(m, "metrics_export", MetricsExport);
  // A server section that was present is written even when none of its members were set; storage
  // behaves alike.
  if (Server) {
    NativeMap s;
    PutRaw(s, "metrics", Server->Metrics);
    PutRaw(s, "encoding", Server->Encoding);
    PutRaw(s, "decoding", Server->Decoding);
    if (Server->LoggerPlugin) s.Set("logger_plugin", Native::String(*Server->LoggerPlugin));
    m.Set("server", Native::Map(std::move(s)));
  }
  if (Storage) {
    NativeMap s;
    PutRaw(s, "disk", Storage->Disk);
    m.Set("storage", Native::Map(std::move(s)));
  }
  return Native::Map(std::move(m));
}

ostrel::Result<util::Native> Config::ActiveConfig() const {
  // The stripping below edits in place, so it works on a deep copy and leaves the Config
  // untouched.
  Native out = util::DeepCopy(ToNative());
  NativeMap& m = *out.mutable_map();
  for (const auto& [k, raw] : Extra) {
    // Unlike PutRaw, text that does not parse here fails the whole call.
    OSTREL_ASSIGN_OR_RETURN(Native v, DecodeRaw(raw));
    m.Set(k, std::move(v));
  }
  // Removes the given keys from one entry. An entry that is not an object is an error instead of
  // being passed through.
  auto strip = [](Native& v, std::initializer_list<std::string_view> keys) -> ostrel::Status {
    if (!v.is_map() || v.mutable_map() == nullptr) return ostrel::Unexpected(ostrel::Errorf("type assertion error"));
    for (auto k : keys) v.mutable_map()->Erase(k);
    return ostrel::OkStatus();
  };
  // Services may be an object by name or a list. Either way {"url": "u", "credentials": {}} comes
  // out as {"url": "u"}; any other type is an error.
  if (Native* services = m.Find("services")) {
    if (services->is_map() && services->mutable_map() != nullptr) {
      NativeMap& sm = *services->mutable_map();
      for (size_t i = 0; i < sm.size(); ++i) OSTREL_RETURN_IF_ERROR(strip(sm.value_at(i), {"credentials"}));
    } else if (services->is_list() && services->mutable_list() != nullptr) {
      for (Native& e : *services->mutable_list()) OSTREL_RETURN_IF_ERROR(strip(e, {"credentials"}));
    } else {
      return ostrel::Unexpected(ostrel::Errorf("illegal service config type: %s", KindName(*services)));
    }
  }
  // Keys are accepted only as an object by name. Each entry loses "key" and "private_key" and
  // keeps its other members.
  if (Native* keys = m.Find("keys")) {
    if (!keys->is_map() || keys->mutable_map() == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("illegal keys config type: %s", KindName(*keys)));
    }
    NativeMap& km = *keys->mutable_map();
    for (size_t i = 0; i < km.size(); ++i) OSTREL_RETURN_IF_ERROR(strip(km.value_at(i), {"key", "private_key"}));
  }
  return out;
}

}  // namespace pexo::config
