/*
 * Turns the raw decision-log configuration into a checked Config, or into an empty result when
 * there is nowhere to send decisions. ConfigBuilder collects the inputs, and its Parse unmarshals
 * the text, has Decode copy it field by field, then calls validateAndInjectDefaults. Decoding only
 * checks types and leaves absent fields unset; the second step relies on that to tell a configured
 * value from a default. That step rewrites fields in place, including their unit, so it must run
 * exactly once on a Config.
 */
#include "pexo/plugins/logs/config.h"

#include <algorithm>
#include <cmath>

#include "internal/core/text.h"
#include "pexo/config/ref.h"
#include "pexo/util/unmarshal.h"

namespace pexo::plugins::logs {
namespace {

using util::Native;
using util::NativeMap;

// The field is given as its full dotted path, such as reporting.trigger, so that the message
// points at the nested setting.
ostrel::Error TypeError(std::string_view field, std::string_view want, const Native& v) {
  return ostrel::Errorf("json: cannot unmarshal %s into decision_logs field %s of type %s", util::FormatTypeName(v),
                        field, want);
}

// An absent key and an explicit null both succeed and leave *out untouched; the other scalar
// readers below follow the same rule.
ostrel::Status Text(const NativeMap& m, std::string_view key, std::string_view field, std::optional<std::string>* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_string()) return ostrel::Unexpected(TypeError(field, "string", *v));
  *out = v->text();
  return ostrel::OkStatus();
}

// Reads through the optional overload so that a configured empty string is stored, while an absent
// or null one keeps what *out already held.
ostrel::Status Text(const NativeMap& m, std::string_view key, std::string_view field, std::string* out) {
  std::optional<std::string> s;
  OSTREL_RETURN_IF_ERROR(Text(m, key, field, &s));
  if (s) *out = *s;
  return ostrel::OkStatus();
}

ostrel::Status Bool(const NativeMap& m, std::string_view key, std::string_view field, bool* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (v->kind() != Native::Kind::kBool) return ostrel::Unexpected(TypeError(field, "bool", *v));
  *out = v->bool_value();
  return ostrel::OkStatus();
}

// Accepts only an optional minus sign followed by digits. The number's text is examined, not its
// value, so 5.0 and 1e3 are refused although they are whole.
ostrel::Status Int(const NativeMap& m, std::string_view key, std::string_view field, std::optional<int64_t>* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_number()) return ostrel::Unexpected(TypeError(field, "int64", *v));
  const std::string& t = v->text();
  size_t i = t[0] == '-' ? 1 : 0;
  // The size test refuses a lone "-", for which all_of over an empty range would otherwise return
  // true.
  bool digits = i < t.size() && std::all_of(t.begin() + static_cast<ptrdiff_t>(i), t.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
  if (!digits)
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal number %s into decision_logs field %s of type int64", t, field));
  // The digits can still exceed 64 bits: 9223372036854775808 makes stoll throw, and *out keeps its
  // old value.
  try {
    *out = std::stoll(t);
  } catch (...) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal number %s into decision_logs field %s of type int64", t, field));
  }
  return ostrel::OkStatus();
}

ostrel::Status Float(const NativeMap& m, std::string_view key, std::string_view field, std::optional<double>* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_number()) return ostrel::Unexpected(TypeError(field, "float64", *v));
  // Too large a number, such as 1e999, makes stod throw; a non-finite result is thrown by hand so
  // that both end in the same error.
  try {
    double d = std::stod(v->text());
    if (!std::isfinite(d)) throw std::out_of_range("inf");
    *out = d;
  } catch (...) {
    return ostrel::Unexpected(ostrel::Errorf(
        "json: cannot unmarshal number %s into decision_logs field %s of type float64", v->text(), field));
  }
  return ostrel::OkStatus();
}

// Null means absent, explicitly null or of the wrong type, and only the last sets *st. The caller
// must therefore check *st after a null result, or a mistyped section would pass for a missing
// one.
const NativeMap* Object(const NativeMap& m, std::string_view key, std::string_view field, ostrel::Status* st) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_map()) {
    *st = ostrel::Unexpected(TypeError(field, "object", *v));
    return nullptr;
  }
  return v->map();
}

ostrel::Result<Config> Decode(const Native& v) {
  Config c;
  // A null configuration counts as an empty one and gets the defaults later.
  if (v.is_null()) return c;
  if (!v.is_map() || v.map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into the decision_logs configuration", util::FormatTypeName(v)));
  }
  const NativeMap& m = *v.map();
  OSTREL_RETURN_IF_ERROR(Text(m, "plugin", "plugin", &c.Plugin));
  OSTREL_RETURN_IF_ERROR(Text(m, "service", "service", &c.Service));
  OSTREL_RETURN_IF_ERROR(Text(m, "partition_name", "partition_name", &c.PartitionName));
  ostrel::Status st = ostrel::OkStatus();
  if (const NativeMap* r = Object(m, "reporting", "reporting", &st)) {
    OSTREL_RETURN_IF_ERROR(Text(*r, "buffer_type", "reporting.buffer_type", &c.Reporting.BufferType));
    OSTREL_RETURN_IF_ERROR(
        Int(*r, "buffer_size_limit_bytes", "reporting.buffer_size_limit_bytes", &c.Reporting.BufferSizeLimitBytes));
    OSTREL_RETURN_IF_ERROR(
        Int(*r, "buffer_size_limit_events", "reporting.buffer_size_limit_events", &c.Reporting.BufferSizeLimitEvents));
    OSTREL_RETURN_IF_ERROR(
        Int(*r, "upload_size_limit_bytes", "reporting.upload_size_limit_bytes", &c.Reporting.UploadSizeLimitBytes));
    OSTREL_RETURN_IF_ERROR(Int(*r, "min_delay_seconds", "reporting.min_delay_seconds", &c.Reporting.MinDelaySeconds));
    OSTREL_RETURN_IF_ERROR(Int(*r, "max_delay_seconds", "reporting.max_delay_seconds", &c.Reporting.MaxDelaySeconds));
    OSTREL_RETURN_IF_ERROR(Float(*r, "max_decisions_per_second", "reporting.max_decisions_per_second",
                                 &c.Reporting.MaxDecisionsPerSecond));
    OSTREL_RETURN_IF_ERROR(Text(*r, "trigger", "reporting.trigger", &c.Reporting.Trigger));
  }
  // This check stands outside the block because a mistyped "reporting" yields a null pointer and
  // skips the block.
  OSTREL_RETURN_IF_ERROR(st);
  if (const NativeMap* rc = Object(m, "request_context", "request_context", &st)) {
    if (const NativeMap* h = Object(*rc, "http", "request_context.http", &st)) {
      // An "http" object without headers still sets HTTPRequest, with an empty header list, which
      // differs from having no "http" at all.
      HTTPRequestContextConfig http;
      if (const Native* hs = h->FindField("headers"); hs != nullptr && !hs->is_null()) {
        if (!hs->is_list()) return ostrel::Unexpected(TypeError("request_context.http.headers", "[]string", *hs));
        if (hs->list() != nullptr) {
          for (const auto& x : *hs->list()) {
            if (!x.is_string()) return ostrel::Unexpected(TypeError("request_context.http.headers", "string", x));
            http.Headers.push_back(x.text());
          }
        }
      }
      c.RequestContext.HTTPRequest = std::move(http);
    }
    OSTREL_RETURN_IF_ERROR(st);
  }
  OSTREL_RETURN_IF_ERROR(st);
  OSTREL_RETURN_IF_ERROR(Text(m, "mask_decision", "mask_decision", &c.MaskDecision));
  OSTREL_RETURN_IF_ERROR(Text(m, "drop_decision", "drop_decision", &c.DropDecision));
  OSTREL_RETURN_IF_ERROR(Bool(m, "console", "console", &c.ConsoleLogs));
  OSTREL_RETURN_IF_ERROR(Text(m, "resource", "resource", &c.Resource));
  OSTREL_RETURN_IF_ERROR(Bool(m, "nd_builtin_cache", "nd_builtin_cache", &c.NDBuiltinCache));
  return c;
}

// Whether the text reads as a URL reference: no control characters, well-formed percent escapes and
// no empty scheme.
ostrel::Status ParseURLReference(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would
  // be negative and count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      return ostrel::Unexpected(ostrel::Errorf("parse %q: net/url: invalid control character in URL", s));
    }
  }
  if (!s.empty() && s[0] == ':') return ostrel::Unexpected(ostrel::Errorf("parse %q: missing protocol scheme", s));
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length is tested first so that the two digits are never read past the end: "%4" stops
    // there, "%41" passes. substr cuts the quoted escape short at the end of the text.
    if (i + 2 >= s.size() || !ostrel::IsHexDigit(s[i + 1]) || !ostrel::IsHexDigit(s[i + 2])) {
      return ostrel::Unexpected(ostrel::Errorf("parse %q: invalid URL escape %q", s, s.substr(i, 3)));
    }
  }
  return ostrel::OkStatus();
}

}  // namespace

// maskDecisionRef and dropDecisionRef are not compared, since validation derives them from
// MaskDecision and DropDecision, which are.
bool operator==(const Config& a, const Config& b) {
  return a.Plugin == b.Plugin && a.Service == b.Service && a.PartitionName == b.PartitionName &&
         a.Reporting == b.Reporting && a.RequestContext == b.RequestContext && a.MaskDecision == b.MaskDecision &&
         a.DropDecision == b.DropDecision && a.ConsoleLogs == b.ConsoleLogs && a.Resource == b.Resource &&
         a.NDBuiltinCache == b.NDBuiltinCache;
}

// Checks the decoded values against each other and fills in the rest. A second run would multiply
// the delays again and refuse the 0 stored for an unset byte limit. On an error the fields handled
// so far stay changed, so the Config must be discarded.
ostrel::Status Config::validateAndInjectDefaults(const std::vector<std::string>& services,
                                                 const std::vector<std::string>& pluginsList,
                                                 const std::optional<TriggerMode>& trigger,
                                                 const logging::LoggerPtr& logger) {
  auto has = [](const std::vector<std::string>& l, const std::string& n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  // A named plugin takes precedence: Service is then neither checked nor filled in. With console
  // logging on and no service named, Service stays empty instead of taking the first one.
  if (Plugin) {
    if (!has(pluginsList, *Plugin)) {
      return ostrel::Unexpected(ostrel::Errorf("invalid plugin name %q in decision_logs", *Plugin));
    }
  } else if (Service.empty()) {
    // The service list is in name order, so the choice is the same on every start.
    if (!services.empty() && !ConsoleLogs) Service = services.front();
  } else if (!has(services, Service)) {
    return ostrel::Unexpected(ostrel::Errorf("invalid service name %q in decision_logs", Service));
  }

  auto t = ValidateAndInjectDefaultsForTriggerMode(trigger, Reporting.Trigger);
  if (!t) return ostrel::Unexpected(ostrel::Errorf("invalid decision_log config: %w", t.error()));
  Reporting.Trigger = *t;

  auto& mn = Reporting.MinDelaySeconds;
  auto& mx = Reporting.MaxDelaySeconds;
  // The two delays must be given together or not at all, so a configured value is never combined
  // with a default.
  if (mn && mx) {
    if (*mn > *mx) {
      return ostrel::Unexpected(ostrel::Errorf("max reporting delay must be >= min reporting delay in decision_logs"));
    }
  } else if (mn) {
    return ostrel::Unexpected(ostrel::Errorf("reporting configuration missing 'max_delay_seconds' in decision_logs"));
  } else if (mx) {
    return ostrel::Unexpected(ostrel::Errorf("reporting configuration missing 'min_delay_seconds' in decision_logs"));
  } else {
    mn = kDefaultMinDelaySeconds;
    mx = kDefaultMaxDelaySeconds;
  }
  // Delays beyond what nanoseconds in 64 bits hold are kept at that bound.
  auto toNanos = [](int64_t s) {
    // kMax is 9223372036 seconds, the largest whole number whose product with 1000000000 still
    // fits; comparing before multiplying avoids signed overflow.
    constexpr int64_t kMax = INT64_MAX / 1000000000;
    if (s > kMax) return INT64_MAX;
    if (s < -kMax) return INT64_MIN;
    return s * 1000000000;
  };
  // From here on both fields hold nanoseconds despite their names: 300 becomes 300000000000.
  // Capping never reverses the order of two values, so the check of minimum against maximum above
  // still holds.
  mn = toNanos(*mn);
  mx = toNanos(*mx);

  // A size out of range is moved to the nearest limit with a warning, not refused. The warning
  // comes before the assignment because it prints the configured value, and a null logger just
  // silences it.
  auto& up = Reporting.UploadSizeLimitBytes;
  if (!up) {
    up = kDefaultUploadSizeLimitBytes;
  } else if (*up > kMaxUploadSizeLimitBytes) {
    if (logger) {
      logger->Warn("the configured `upload_size_limit_bytes` (%d) has been set to the maximum limit (%d)", *up,
                   kMaxUploadSizeLimitBytes);
    }
    up = kMaxUploadSizeLimitBytes;
  } else if (*up < kMinUploadSizeLimitBytes) {
    if (logger) {
      logger->Warn("the configured `upload_size_limit_bytes` (%d) has been set to the minimum limit (%d)", *up,
                   kMinUploadSizeLimitBytes);
    }
    up = kMinUploadSizeLimitBytes;
  }

  auto& bt = Reporting.BufferType;
  // An empty type, whether absent or configured as "", selects the size buffer; only then can the
  // name be checked.
  if (bt.empty()) bt = std::string(kSizeBufferType);
  if (bt != kEventBufferType && bt != kSizeBufferType) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid buffer type %q, expected %q or %q", bt, kEventBufferType, kSizeBufferType));
  }
  // The limit of the other buffer type is refused only if it was configured. These checks must
  // precede the defaults for both limits below, or the filled-in values would be taken for
  // configured ones and refused.
  if (bt == kEventBufferType && Reporting.BufferSizeLimitBytes) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid decision_log config, 'buffer_size_limit_bytes' isn't supported for the %v buffer type",
                       kEventBufferType));
  }
  if (bt == kSizeBufferType && Reporting.BufferSizeLimitEvents) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid decision_log config, 'buffer_size_limit_events' isn't supported for the %v buffer type",
                       kSizeBufferType));
  }
  if (Reporting.BufferSizeLimitBytes && Reporting.MaxDecisionsPerSecond) {
    return ostrel::Unexpected(ostrel::Errorf(
        "invalid decision_log config, specify either 'buffer_size_limit_bytes' or 'max_decisions_per_second'"));
  }
  // After this, 0 can only mean that no byte limit was configured, since a configured 0 is
  // refused; the size buffer reads it as bounded by its ceiling alone. Both limits get a value
  // whichever buffer type is chosen.
  if (!Reporting.BufferSizeLimitBytes) {
    Reporting.BufferSizeLimitBytes = 0;
  } else if (*Reporting.BufferSizeLimitBytes < 1) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid decision_log config, 'buffer_size_limit_bytes' must be higher than 0"));
  }
  if (!Reporting.BufferSizeLimitEvents) {
    Reporting.BufferSizeLimitEvents = kDefaultBufferSizeLimitEvents;
  } else if (*Reporting.BufferSizeLimitEvents < 1) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid decision_log config, 'buffer_size_limit_entries' must be higher than 0"));
  }

  // Only an absent path gets the default; a configured empty string goes to the parser as it is.
  // Default and configured paths are parsed alike, and the parsed form is kept beside the text.
  if (!MaskDecision) MaskDecision = std::string(kDefaultMaskDecisionPath);
  auto mref = ref::ParseDataPath(*MaskDecision);
  if (!mref) return ostrel::Unexpected(ostrel::Errorf("invalid mask_decision in decision_logs: %w", mref.error()));
  maskDecisionRef = *mref;
  if (!DropDecision) DropDecision = std::string(kDefaultDropDecisionPath);
  auto dref = ref::ParseDataPath(*DropDecision);
  if (!dref) return ostrel::Unexpected(ostrel::Errorf("invalid drop_decision in decision_logs: %w", dref.error()));
  dropDecisionRef = *dref;

  // A partition name wins over a configured resource, which is overwritten: "p1" gives the default
  // path followed by "/p1". A resource is parsed only when it was configured and remains in use.
  if (!PartitionName.empty()) {
    Resource = std::string(kDefaultResourcePath) + "/" + PartitionName;
  } else if (!Resource) {
    Resource = std::string(kDefaultResourcePath);
  } else if (auto st = ParseURLReference(*Resource); !st) {
    return ostrel::Unexpected(ostrel::Errorf("invalid resource path %q: %w", *Resource, st.error()));
  }
  return ostrel::OkStatus();
}

// Leaving the raw text unset makes Parse return an empty result, not an error.
ConfigBuilder& ConfigBuilder::WithBytes(std::optional<std::string> raw) {
  raw_ = std::move(raw);
  return *this;
}
ConfigBuilder& ConfigBuilder::WithServices(std::vector<std::string> s) {
  services_ = std::move(s);
  return *this;
}
ConfigBuilder& ConfigBuilder::WithPlugins(std::vector<std::string> p) {
  plugins_ = std::move(p);
  return *this;
}
ConfigBuilder& ConfigBuilder::WithTriggerMode(std::optional<TriggerMode> t) {
  trigger_ = std::move(t);
  return *this;
}
// The logger is optional; it receives the warnings about an adjusted upload size.
ConfigBuilder& ConfigBuilder::WithLogger(logging::LoggerPtr l) {
  logger_ = std::move(l);
  return *this;
}

// Decodes a fresh Config on each call and leaves the builder unchanged, so it can be repeated
// without validating the same Config twice. An empty result means there is nothing to run; text
// that does not unmarshal or decode is an error.
ostrel::Result<std::optional<Config>> ConfigBuilder::Parse() const {
  if (!raw_) return std::optional<Config>();
  Native v;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(*raw_, &v));
  OSTREL_ASSIGN_OR_RETURN(Config c, Decode(v));
  // With no plugin, service or console there is no destination, so the result is empty and the
  // other settings are not validated. A service named while the list is empty does go on, and is
  // refused as invalid. The text "{}" with services a and b passes too, and ends up with service a
  // and the defaults.
  if (!c.Plugin && c.Service.empty() && services_.empty() && !c.ConsoleLogs) return std::optional<Config>();
  OSTREL_RETURN_IF_ERROR(c.validateAndInjectDefaults(services_, plugins_, trigger_, logger_));
  return std::optional<Config>(std::move(c));
}

}  // namespace pexo::plugins::logs
