/*
 * Turns the bundle settings of a configuration into checked sources, and keeps and renders the
 * state and the errors of each bundle. JSON text is unmarshalled into generic values, DecodeSource
 * fills a Source from them, and a second step supplies defaults, resolves the service and
 * validates signing and downloader settings. The single-bundle form and the map form both end in
 * Config::Bundles, keyed by name. A Status is filled by its setters, rendered by ToNative and
 * compared by Equal, while Error and Errors carry failures with their causes attached.
 */
#include "pexo/plugins/bundle/config.h"

#include <ctime>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "pexo/ast/errors.h"
#include "pexo/plugins/plugins.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::plugins::bundle {
namespace {

using util::Native;

// An empty prefix leaves a leading slash, which is removed: "" and "authz" give "/authz" and then
// "authz", while "bundles" and "authz" give "bundles/authz".
std::string ResourcePath(const std::string& prefix, const std::string& name) {
  std::string p = ostrel::CleanPath(prefix + "/" + name);
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  return p;
}

ostrel::Result<std::string> ServiceFromList(const std::string& name, const std::vector<std::string>& services) {
  // Only an unnamed service falls back to the first one listed. With no services at all, even the
  // empty name is reported as not found.
  if (name.empty() && !services.empty()) return services.front();
  for (const auto& s : services) {
    if (s == name) return name;
  }
  return ostrel::Unexpected(ostrel::Errorf("service name %q not found", name));
}

ostrel::Status Text(const util::NativeMap& m, std::string_view key, std::string* out) {
  // An absent or null field leaves *out as it was, so the caller's default stands; a value of
  // another type is an error.
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_string())
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field %s of type string", key));
  *out = v->text();
  return ostrel::OkStatus();
}

// Decodes one source object (the downloader keys and the source's own).
ostrel::Result<Source> DecodeSource(const Native& v) {
  Source s;
  if (!v.is_map() || v.map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into a bundle source", util::FormatTypeName(v)));
  }
  const util::NativeMap& m = *v.map();
  OSTREL_ASSIGN_OR_RETURN(s.Config, download::Config::FromNative(v));
  OSTREL_RETURN_IF_ERROR(Text(m, "service", &s.Service));
  OSTREL_RETURN_IF_ERROR(Text(m, "resource", &s.Resource));
  if (const Native* p = m.FindField("persist"); p != nullptr && !p->is_null()) {
    if (p->kind() != Native::Kind::kBool) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field persist of type bool"));
    }
    s.Persist = p->bool_value();
  }
  if (const Native* p = m.FindField("size_limit_bytes"); p != nullptr && !p->is_null()) {
    try {
      if (!p->is_number()) throw std::invalid_argument("");
      s.SizeLimitBytes = std::stoll(p->text());
    } catch (...) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field size_limit_bytes of type int64"));
    }
  }
  if (const Native* sg = m.FindField("signing"); sg != nullptr && !sg->is_null()) {
    if (!sg->is_map() || sg->map() == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field signing of type object"));
    }
    auto vc = std::make_shared<::pexo::bundle::VerificationConfig>();
    OSTREL_RETURN_IF_ERROR(Text(*sg->map(), "keyid", &vc->KeyID));
    OSTREL_RETURN_IF_ERROR(Text(*sg->map(), "scope", &vc->Scope));
    if (const Native* ex = sg->map()->FindField("exclude_files"); ex != nullptr && ex->is_list() && ex->list()) {
      for (const auto& e : *ex->list()) {
        if (e.is_string()) vc->Exclude.push_back(e.text());
      }
    }
    if (const Native* a = sg->map()->FindField("allow_unsigned_delta_bundles");
        a != nullptr && a->kind() == Native::Kind::kBool) {
      vc->AllowUnsignedDeltaBundles = a->bool_value();
    }
    s.Signing = vc;
  }
  return s;
}

// The checks every source gets, in either form.
ostrel::Status CheckSource(const std::string& name, Source& src, const std::vector<std::string>& services,
                           const config::KeysMap& keys, const std::optional<std::string>& trigger) {
  // The default resource is set first because the scheme test below reads it: a source named authz
  // without a resource gets "bundles/authz" and so needs a service.
  if (src.Resource.empty()) src.Resource = ResourcePath("bundles", name);
  if (src.Signing) {
    if (auto st = src.Signing->ValidateAndInjectDefaults(keys); !st) {
      return ostrel::Unexpected(ostrel::Errorf("invalid configuration for bundle %q: %s", name, st.error().message()));
    }
  } else if (!keys.empty()) {
    // Keys are configured but this source has no signing block, so it gets a verification config
    // that carries the keys and marks the signature as optional.
    auto vc = std::make_shared<::pexo::bundle::VerificationConfig>();
    vc->PublicKeys = keys;
    vc->WithOptionalSignature(true);
    src.Signing = vc;
    src.optionalSignature = true;
  }
  if (src.Resource.rfind("file://", 0) == 0) {
    // The prefix alone is seven characters, so a resource of that length names no path. File
    // resources skip the service lookup, and their Service stays as decoded.
    if (src.Resource.size() <= 7) {
      return ostrel::Unexpected(ostrel::Errorf("invalid URL for bundle %q: %s", name, "missing path"));
    }
  } else {
    auto svc = ServiceFromList(src.Service, services);
    if (!svc) {
      return ostrel::Unexpected(ostrel::Errorf("invalid configuration for bundle %q: %s", name, svc.error().message()));
    }
    src.Service = *svc;
  }
  auto mode = plugins::ValidateAndInjectDefaultsForTriggerMode(trigger, src.Config.Trigger);
  if (!mode) return ostrel::Unexpected(ostrel::Wrap(mode.error(), "invalid configuration for bundle %q", name));
  src.Config.Trigger = *mode;
  if (auto st = src.Config.ValidateAndInjectDefaults(); !st) {
    return ostrel::Unexpected(ostrel::Wrap(st.error(), "invalid configuration for bundle %q", name));
  }
  if (src.SizeLimitBytes <= 0) src.SizeLimitBytes = kDefaultSizeLimitBytes;
  return ostrel::OkStatus();
}

std::string FrontEndErrorText(const Native& e) {
  if (e.is_map() && e.map() != nullptr) {
    if (const Native* m = e.map()->Find("message"); m != nullptr && m->is_string()) return m->text();
  }
  return util::MustMarshalJSON(e);
}

}  // namespace

bool Source::Equal(const Source& o) const {
  // Signing is compared by content, since each parse makes a new object and the pointers would
  // differ for the same settings. Two absent configs are equal; one absent and one present are
  // not.
  auto sign_eq = [](const auto& a, const auto& b) {
    if (!a || !b) return !a && !b;
    return a->KeyID == b->KeyID && a->Scope == b->Scope && a->Exclude == b->Exclude &&
           a->AllowUnsignedDeltaBundles == b->AllowUnsignedDeltaBundles && a->signatureOptional == b->signatureOptional;
  };
  const auto &p = Config.Polling, &q = o.Config.Polling;
  return Config.Trigger == o.Config.Trigger && p.MinDelaySeconds == q.MinDelaySeconds &&
         p.MaxDelaySeconds == q.MaxDelaySeconds && p.LongPollingTimeoutSeconds == q.LongPollingTimeoutSeconds &&
         p.SupersededETagTTLSeconds == q.SupersededETagTTLSeconds && Service == o.Service && Resource == o.Resource &&
         sign_eq(Signing, o.Signing) && Persist == o.Persist && SizeLimitBytes == o.SizeLimitBytes;
}

ostrel::Result<std::optional<Config>> ParseConfig(const std::string& raw, const std::vector<std::string>& services,
                                                  const config::KeysMap& keys) {
  if (raw.empty()) return std::optional<Config>();
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw, &doc));
  if (doc.is_null()) return std::optional<Config>();
  OSTREL_ASSIGN_OR_RETURN(Source src, DecodeSource(doc));
  Config c;
  c.Legacy = src.Config;
  // DecodeSource has already refused anything but an object, so doc.map() can be dereferenced from
  // here on.
  OSTREL_RETURN_IF_ERROR(Text(*doc.map(), "name", &c.Name));
  c.Service = src.Service;
  if (const Native* p = doc.map()->FindField("prefix"); p != nullptr && p->is_string()) c.Prefix = p->text();
  // An empty name cannot be let through, as IsMultiBundle takes it for the sign of the map form.
  if (c.Name.empty()) return ostrel::Unexpected(ostrel::Errorf("invalid bundle name %q", c.Name));
  // A prefix given as "" is kept and only an unset one becomes "bundles", so with "" the bundle
  // authz gets the default resource "authz".
  if (!c.Prefix) c.Prefix = "bundles";
  // The older form honours the same signature, persistence, size and resource settings as the newer
  // one: a configured signature check must never be silently off.
  if (src.Resource.empty()) src.Resource = ResourcePath(*c.Prefix, c.Name);
  auto svc = ServiceFromList(c.Service, services);
  if (!svc) {
    return ostrel::Unexpected(ostrel::Errorf("invalid configuration for bundle %q: %s", c.Name, svc.error().message()));
  }
  c.Service = *svc;
  src.Service = *svc;
  if (auto st = c.Legacy.ValidateAndInjectDefaults(); !st) {
    return ostrel::Unexpected(ostrel::Errorf("invalid configuration for bundle %q: %s", c.Name, st.error().message()));
  }
  // Legacy was copied from the source before the defaults were filled in, so it is copied back to
  // keep the two the same.
  src.Config = c.Legacy;
  if (src.Signing) {
    if (auto st = src.Signing->ValidateAndInjectDefaults(keys); !st) {
      return ostrel::Unexpected(
          ostrel::Errorf("invalid configuration for bundle %q: %s", c.Name, st.error().message()));
    }
  }
  if (src.SizeLimitBytes <= 0) src.SizeLimitBytes = kDefaultSizeLimitBytes;
  c.Bundles[c.Name] = std::move(src);
  return std::optional<Config>(std::move(c));
}

ostrel::Result<std::optional<Config>> ConfigBuilder::Parse() const {
  if (raw_.empty()) return std::optional<Config>();
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw_, &doc));
  if (doc.is_null()) return std::optional<Config>();
  if (!doc.is_map() || doc.map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into the bundles section", util::FormatTypeName(doc)));
  }
  Config c;
  for (const auto& e : *doc.map()) {
    if (e.value.is_null()) continue;
    OSTREL_ASSIGN_OR_RETURN(Source s, DecodeSource(e.value));
    c.Bundles[e.key] = std::move(s);
  }
  // Checks start once all entries are decoded, so a decoding error in one entry is reported ahead
  // of a failed check in another. The map is ordered by name, so of several failing bundles the
  // first by name is reported.
  for (auto& [name, src] : c.Bundles) OSTREL_RETURN_IF_ERROR(CheckSource(name, src, services_, keys_, trigger_));
  return std::optional<Config>(std::move(c));
}

void Status::SetError(const std::optional<ostrel::Error>& err) {
  // The fields are cleared first, so a call without an error wipes an earlier failure, and a new
  // error does not keep the HTTP code or the list of the last one.
  Code.clear();
  HTTPCode.clear();
  Message.clear();
  Errors.clear();
  if (!err) return;
  Code = "bundle_error";
  if (const ast::Errors* list = ast::AsErrors(*err)) {
    Message = "error(s) occurred while compiling module(s)";
    for (const auto& e : *list) {
      std::string json;
      e->MarshalJSONTo(json);
      Native v;
      // Each error goes through its JSON text to become a generic value; if that text does not
      // parse, the plain error text is kept instead, so no entry is lost.
      Errors.push_back(util::UnmarshalJSON(json, &v) ? v : Native::String(e->ErrorText()));
    }
    return;
  }
  if (const download::HTTPError* he = ostrel::As<download::HTTPError>(*err)) HTTPCode = std::to_string(he->StatusCode);
  Message = err->message();
}

// A time that was never set is the clock's epoch, so a count of zero stands for "not yet" and is
// not printed as 1970.
std::string FormatTime(Status::Time t) {
  // The zero time is written as midnight of January 1 of the year 1.
  if (t.time_since_epoch().count() == 0) return "0001-01-01T00:00:00Z";
  return ostrel::timetext::FormatRFC3339(t);
}

util::Native Status::ToNative() const {
  util::NativeMap m;
  m.Set("name", Native::String(Name));
  if (!ActiveRevision.empty()) m.Set("active_revision", Native::String(ActiveRevision));
  m.Set("last_successful_activation", Native::String(FormatTime(LastSuccessfulActivation)));
  if (!Type.empty()) m.Set("type", Native::String(Type));
  if (Size != 0) m.Set("size", Native::Number(std::to_string(Size)));
  m.Set("last_successful_download", Native::String(FormatTime(LastSuccessfulDownload)));
  m.Set("last_successful_request", Native::String(FormatTime(LastSuccessfulRequest)));
  m.Set("last_request", Native::String(FormatTime(LastRequest)));
  if (!Code.empty()) m.Set("code", Native::String(Code));
  if (!Message.empty()) m.Set("message", Native::String(Message));
  if (!Errors.empty()) m.Set("errors", Native::List(Errors));
  if (Metrics) m.Set("metrics", Native::Map(Metrics->All()));
  // The code is held as text but written as a JSON number: "404" becomes 404.
  if (!HTTPCode.empty()) m.Set("http_code", Native::Number(HTTPCode));
  return Native::Map(std::move(m));
}

bool Status::Equal(const Status& o) const {
  if (Name != o.Name || Type != o.Type || Size != o.Size || Code != o.Code || Message != o.Message ||
      HTTPCode != o.HTTPCode || ActiveRevision != o.ActiveRevision ||
      LastSuccessfulActivation != o.LastSuccessfulActivation || LastSuccessfulDownload != o.LastSuccessfulDownload ||
      LastSuccessfulRequest != o.LastSuccessfulRequest || LastRequest != o.LastRequest ||
      Errors.size() != o.Errors.size()) {
    return false;
  }
  // The sizes were found equal above, so one index serves both lists. Where an entry has a
  // message, only that message counts, so entries that differ in other fields compare equal.
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (FrontEndErrorText(Errors[i]) != FrontEndErrorText(o.Errors[i])) return false;
  }
  if (!Metrics || !o.Metrics) return !Metrics && !o.Metrics;
  return Native::Map(Metrics->All()) == Native::Map(o.Metrics->All());
}

// With an HTTP failure as the cause, the status supplies both the code and the message; otherwise
// HTTPCode stays -1 and the cause's own message is used. For bundle authz and status 404 the text
// reads "Bundle name: authz, Code: bundle_error, HTTPCode: 404, Message: server replied with Not
// Found".
Error::Error(std::string name, std::optional<ostrel::Error> cause) : BundleName(std::move(name)) {
  if (cause) {
    Code = "bundle_error";
    if (const download::HTTPError* he = ostrel::As<download::HTTPError>(*cause)) {
      HTTPCode = he->StatusCode;
      MessageText = "server replied with " + std::string(rest::StatusText(he->StatusCode));
    } else {
      MessageText = cause->message();
    }
    causes_.push_back(cause->rep_ptr());
  }
  text_ = ostrel::Format("Bundle name: %s, Code: %s, HTTPCode: %d, Message: %s", BundleName, "bundle_error", HTTPCode,
                         MessageText);
}

ostrel::Error NewBundleError(const std::string& name, std::optional<ostrel::Error> cause) {
  return ostrel::Error(std::make_shared<Error>(name, std::move(cause)));
}

// The text joins the members' messages with newlines, in their order and without a trailing one;
// no members give an empty text.
Errors::Errors(std::vector<ostrel::Error> errs) : Members(std::move(errs)) {
  for (size_t i = 0; i < Members.size(); ++i) {
    text_ += (i ? "\n" : "") + Members[i].message();
    causes_.push_back(Members[i].rep_ptr());
  }
}

// Distinct names give distinct results: "%" is itself encoded, so "a b" becomes "a%20b" and a
// bundle really named "a%20b" becomes "a%2520b". An empty name gives a lone "%", which no encoded
// name equals because there two hex digits follow each "%".
std::string NormalizedBundleName(const std::string& name) {
  if (name.empty()) return "%";  // never the persistence directory itself
  bool plain = name != "." && name != "..";
  for (unsigned char ch : name) plain = plain && (std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-');
  if (plain) return name;
  std::string out;
  for (unsigned char ch : name) {
    if (std::isalnum(ch) || ch == '_' || ch == '-' || (ch == '.' && name != "." && name != "..")) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      ostrel::AppendHexByte(out, ch, true);
    }
  }
  return out;
}

}  // namespace pexo::plugins::bundle
