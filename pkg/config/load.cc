// Reading the configuration file: YAML into a small tree, ${NAME} substitution in scalar values,
// defaults, OSTREL_* overrides, and strict decoding into the record.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <yaml-cpp/yaml.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/text.h"
#include "internal/xdg/xdg.h"
#include "pkg/config/config.h"
#include "pkg/config/config_internal.h"

namespace ostrel::config {
namespace detail {

namespace {
// Turns configuration text into a filled record in stages: the text becomes a tree of Node values,
// the tree is edited in place, and the decoders copy it into typed fields. The edits run in a
// fixed order: variable references are expanded, missing or null keys get defaults, then
// environment variables replace what is there. Decoders share one error list and carry on after a
// bad value, so one load reports many problems. MapReader ties this together by noting which keys
// were asked for and reporting the rest when it is destroyed.
constexpr int kMaxDepth = 256;

// Copies the parsed document recursively into Node values, so that later passes can edit it
// without touching the YAML library. The first error abandons the whole conversion.
Result<Node> FromYAML(const YAML::Node& y, int depth) {
  // The root is depth 0, so depth 256 passes and 257 fails. Substitute, ApplyEnvOverrides and
  // AppendJSON recurse over the same tree without a check of their own, and rely on this bound.
  if (depth > kMaxDepth) return Unexpected(Errorf("yaml: nesting deeper than %d levels", kMaxDepth));
  Node n;
  switch (y.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      n.kind = Node::Kind::kNull;
      break;
    case YAML::NodeType::Scalar:
      n.kind = Node::Kind::kScalar;
      n.scalar = y.Scalar();
      // The YAML library tags quoted scalars with "!". AppendJSON needs the distinction: a quoted
      // "5" stays a string while a plain 5 becomes a number.
      n.quoted = y.Tag() == "!";
      break;
    case YAML::NodeType::Sequence:
      n.kind = Node::Kind::kSeq;
      for (const auto& item : y) {
        OSTREL_ASSIGN_OR_RETURN(Node c, FromYAML(item, depth + 1));
        n.seq.push_back(std::move(c));
      }
      break;
    case YAML::NodeType::Map:
      n.kind = Node::Kind::kMap;
      for (const auto& kv : y) {
        // Line marks count from zero, hence the added one in the message. A null key is not a
        // scalar either and ends up here.
        if (!kv.first.IsScalar())
          return Unexpected(Errorf("yaml: line %d: mapping keys must be scalars", kv.first.Mark().line + 1));
        OSTREL_ASSIGN_OR_RETURN(Node c, FromYAML(kv.second, depth + 1));
        std::string key = kv.first.Scalar();
        // A repeated key: the later value wins, in the earlier place.
        auto it = std::find_if(n.map.begin(), n.map.end(), [&](const auto& e) { return e.first == key; });
        // The comparison is exact, so "Address" and "address" both stay in the tree as separate
        // entries. FindKey and MapReader::Field deal with such spellings later, ignoring case.
        if (it != n.map.end()) {
          it->second = std::move(c);
        } else {
          n.map.emplace_back(std::move(key), std::move(c));
        }
      }
      break;
  }
  return n;
}

}  // namespace

// Empty text yields a null root rather than an error, and SetDefault later turns that root into a
// map. The library reports syntax errors by throwing; the catch converts them to a Result so that
// callers see one style of failure.
Result<Node> ParseYAML(std::string_view text) {
  try {
    YAML::Node y = YAML::Load(std::string(text));
    return FromYAML(y, 0);
  } catch (const YAML::Exception& e) {
    return Unexpected(Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
}

// Expands references in scalar values only; mapping keys keep their text. The quoted flag is left
// alone, so a plain ${PORT} that expands to 8080 is still written as a number by AppendJSON, while
// a quoted one is written as a string.
void Substitute(Node& n) {
  switch (n.kind) {
    case Node::Kind::kScalar:
      n.scalar = SubstituteEnv(n.scalar);
      break;
    case Node::Kind::kSeq:
      for (auto& c : n.seq) Substitute(c);
      break;
    case Node::Kind::kMap:
      for (auto& [k, c] : n.map) Substitute(c);
      break;
    case Node::Kind::kNull:
      break;
  }
}

// Only the tree's key is lowercased, so the caller must pass a lowercase name. Returns the first
// match, and null when the node is not a map. The pointer goes stale once the map gains an entry.
Node* FindKey(Node& n, std::string_view key) {
  if (n.kind != Node::Kind::kMap) return nullptr;
  for (auto& [k, c] : n.map) {
    if (ostrel::ASCIILower(k) == key) return &c;
  }
  return nullptr;
}

// Walks the path from the root, creating maps on the way, and writes the value at the last key
// only if that key is missing or null. For {"jwt", "acceptable_time_skew_seconds"} and an empty
// root it creates the map "jwt" and then the scalar inside it. Anything else already in the file
// is kept, including an empty string.
void SetDefault(Node& root, std::initializer_list<std::string_view> path, std::string value) {
  Node* n = &root;
  // An empty file gives a null root, which has to become a map before keys can be added.
  if (n->kind == Node::Kind::kNull) n->kind = Node::Kind::kMap;
  size_t i = 0;
  for (std::string_view key : path) {
    const bool last = ++i == path.size();
    if (n->kind != Node::Kind::kMap) return;  // the file has something else here: decoding will say so
    Node* c = FindKey(*n, key);
    if (c == nullptr) {
      n->map.emplace_back(std::string(key), Node{});
      // The address is taken after the insertion, since growing the vector may move its elements.
      c = &n->map.back().second;
      c->kind = last ? Node::Kind::kScalar : Node::Kind::kMap;
      if (last) c->scalar = value;
    } else if (c->kind == Node::Kind::kNull) {
      c->kind = last ? Node::Kind::kScalar : Node::Kind::kMap;
      if (last) c->scalar = value;
    }
    n = c;
  }
}

// Visits the nodes present in the tree and looks up one variable for each node that is not a map,
// so a setting absent from both file and defaults cannot be set this way. The name comes from the
// path: remote_directory.insecure is looked up as OSTREL_REMOTE_DIRECTORY_INSECURE.
void ApplyEnvOverrides(Node& n, const std::string& path) {
  if (n.kind == Node::Kind::kMap) {
    for (auto& [k, c] : n.map) {
      std::string child = path.empty() ? ostrel::ASCIILower(k) : path + "." + ostrel::ASCIILower(k);
      // The test is on the full path, so only the top-level version is exempt; a nested key of
      // that name can still be overridden.
      if (child == "version") continue;
      ApplyEnvOverrides(c, child);
    }
    return;
  }
  std::string name = "OSTREL_" + ostrel::ASCIIUpper(path);
  std::replace(name.begin(), name.end(), '.', '_');
  const char* v = std::getenv(name.c_str());
  // An empty variable counts as unset, so an override cannot blank a value.
  if (v == nullptr || *v == '\0') return;
  // Replaces the whole node, so a sequence becomes one scalar; DecodeStringList then splits it at
  // commas. Substitution has already run by now, so a ${NAME} inside the variable's value stays
  // literal.
  n = Node{};
  n.kind = Node::Kind::kScalar;
  n.scalar = v;
}

// Appends the node as JSON without clearing the output first. Used for the sections that are
// handed on as JSON text rather than decoded into fields, so plain scalars must be given a type
// here.
void AppendJSON(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      out += "null";
      return;
    case Node::Kind::kScalar: {
      // Plain scalars are tried as boolean, null and number in turn, and whatever is left becomes
      // a string. Words such as yes and on are not in these sets and stay strings, although
      // DecodeBool accepts them.
      if (!n.quoted) {
        static const std::set<std::string_view> kTrue = {"true", "True", "TRUE"};
        static const std::set<std::string_view> kFalse = {"false", "False", "FALSE"};
        static const std::set<std::string_view> kNull = {"null", "Null", "NULL", "~", ""};
        if (kTrue.count(n.scalar)) {
          out += "true";
          return;
        }
        if (kFalse.count(n.scalar)) {
          out += "false";
          return;
        }
        // The empty text is in this set, so a plain reference to an unset variable comes out as
        // null.
        if (kNull.count(n.scalar)) {
          out += "null";
          return;
        }
        if (IsJSONNumber(n.scalar)) {
          out += n.scalar;
          return;
        }
      }
      AppendJSONString(out, n.scalar);
      return;
    }
    case Node::Kind::kSeq:
      out += '[';
      for (size_t i = 0; i < n.seq.size(); ++i) {
        if (i > 0) out += ',';
        AppendJSON(out, n.seq[i]);
      }
      out += ']';
      return;
    case Node::Kind::kMap:
      out += '{';
      for (size_t i = 0; i < n.map.size(); ++i) {
        if (i > 0) out += ',';
        // Keys are written as strings even when they look like numbers, because JSON allows
        // nothing else.
        AppendJSONString(out, n.map[i].first);
        out += ':';
        AppendJSON(out, n.map[i].second);
      }
      out += '}';
      return;
  }
}

// --- Decoding -----------------------------------------------------------------------------------

MapReader::MapReader(const Node* n, std::string path, Errors* errs) : node_(n), path_(std::move(path)), errs_(errs) {
  if (node_ != nullptr && node_->kind != Node::Kind::kMap && node_->kind != Node::Kind::kNull) {
    errs_->push_back(Errorf("'%s' expected a map, got '%s'", path_, KindName(*node_)));
    node_ = nullptr;
  }
  if (node_ != nullptr) used_.assign(node_->kind == Node::Kind::kMap ? node_->map.size() : 0, false);
}

// Looks a key up without regard to case and marks it as known; the name passed in must be
// lowercase. Null values are returned as null pointers, so "key:" and no key at all look the same
// to the decoders.
const Node* MapReader::Field(std::string_view name) {
  if (node_ == nullptr || node_->kind != Node::Kind::kMap) return nullptr;
  const Node* found = nullptr;
  // The scan does not stop at a match. If a key appears in several spellings, all of them are
  // marked and the last one supplies the value.
  for (size_t i = 0; i < node_->map.size(); ++i) {
    if (ostrel::ASCIILower(node_->map[i].first) == name) {
      used_[i] = true;
      found = &node_->map[i].second;
    }
  }
  return found != nullptr && found->kind == Node::Kind::kNull ? nullptr : found;
}

// Builds the dotted path used in messages, for example "api.health" from "api" and "health". At
// the root there is no leading dot.
std::string MapReader::Sub(std::string_view name) const {
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

// Reports the keys that no Field call asked for, so every supported key must be requested before
// the reader goes out of scope, even if its value is then ignored. Readers of nested sections
// close first, which puts their messages before those of the enclosing one.
MapReader::~MapReader() {
  if (node_ == nullptr || node_->kind != Node::Kind::kMap) return;
  std::vector<std::string> unknown;
  for (size_t i = 0; i < node_->map.size(); ++i) {
    if (!used_[i]) unknown.push_back(node_->map[i].first);
  }
  if (unknown.empty()) return;
  std::string list;
  for (const auto& k : unknown) list += (list.empty() ? "" : ", ") + k;
  errs_->push_back(Errorf("'%s' has invalid keys: %s", path_, list));
}

// These words appear in error messages. Every scalar is called "string", because the tree holds
// scalars as text until a decoder parses them.
std::string KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kScalar:
      return "string";
    case Node::Kind::kSeq:
      return "slice";
    case Node::Kind::kMap:
      return "map";
  }
  return "?";
}

// Common first step of the scalar decoders. False means there is nothing to store: either the
// value is absent, which is no error, or it has the wrong kind, which is reported here. In both
// cases the caller leaves its target alone, so the value already in the record stands.
bool ScalarOf(const Node* n, const std::string& path, Errors* errs, std::string* out) {
  if (n == nullptr) return false;
  if (n->kind != Node::Kind::kScalar) {
    errs->push_back(Errorf("'%s' expected a scalar, got '%s'", path, KindName(*n)));
    return false;
  }
  *out = n->scalar;
  return true;
}

void DecodeString(const Node* n, const std::string& path, Errors* errs, std::string* out) {
  std::string s;
  if (ScalarOf(n, path, errs, &s)) *out = std::move(s);
}

void DecodeBool(const Node* n, const std::string& path, Errors* errs, bool* out) {
  std::string s;
  if (!ScalarOf(n, path, errs, &s)) return;
  // Matching is against these exact spellings, so "tRUE" is an error. The empty text counts as
  // false, which is what a reference to an unset variable produces.
  static const std::set<std::string_view> kTrue = {"1",   "t",   "T",   "true", "True", "TRUE",
                                                   "yes", "Yes", "YES", "on",   "On",   "ON"};
  static const std::set<std::string_view> kFalse = {"0",  "f",  "F",   "false", "False", "FALSE", "no",
                                                    "No", "NO", "off", "Off",   "OFF",   ""};
  if (kTrue.count(s)) {
    *out = true;
  } else if (kFalse.count(s)) {
    *out = false;
  } else {
    errs->push_back(Errorf("cannot parse '%s' as bool: invalid syntax %q", path, s));
  }
}

// Shared by the signed and unsigned decoders; the target's type sets the accepted range.
// Out-of-range numbers get the same message as malformed ones.
template <class T>
void DecodeIntT(const Node* n, const std::string& path, Errors* errs, T* out) {
  std::string s;
  if (!ScalarOf(n, path, errs, &s)) return;
  if (s.empty()) {
    *out = 0;
    return;
  }
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: from_chars stops quietly at the first character it cannot use, so "10s"
  // would otherwise be read as 10. It also takes no leading plus sign or blank, and for unsigned
  // targets no minus.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    errs->push_back(Errorf("cannot parse '%s' as int: invalid syntax %q", path, s));
    return;
  }
  *out = v;
}

void DecodeInt(const Node* n, const std::string& path, Errors* errs, int64_t* out) { DecodeIntT(n, path, errs, out); }
void DecodeUint32(const Node* n, const std::string& path, Errors* errs, uint32_t* out) {
  DecodeIntT(n, path, errs, out);
}

// Unlike the integer decoders, this one treats an empty text as an error, because ParseDuration
// rejects it.
void DecodeDuration(const Node* n, const std::string& path, Errors* errs, std::chrono::nanoseconds* out) {
  std::string s;
  if (!ScalarOf(n, path, errs, &s)) return;
  auto d = ParseDuration(s);
  if (!d) {
    errs->push_back(Errorf("'%s' %s", path, d.error().message()));
    return;
  }
  *out = *d;
}

void DecodeStringList(const Node* n, const std::string& path, Errors* errs, std::vector<std::string>* out) {
  if (n == nullptr) return;
  // A list that is given replaces the earlier contents instead of adding to them; an absent one
  // has already returned and changes nothing.
  out->clear();
  if (n->kind == Node::Kind::kScalar) {
    // A single text: its comma-separated items.
    std::string_view s = n->scalar;
    // Without this return an empty text would yield one empty item instead of an empty list.
    if (s.empty()) return;
    size_t start = 0;
    // The index runs one past the end so that the last item is flushed too. For "GET,POST" the
    // comma at 3 gives "GET" and moves the start to 4, then index 8 gives "POST". Blanks are not
    // trimmed, and "a,,b" gives three items with an empty one in the middle.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',') {
        out->emplace_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return;
  }
  if (n->kind != Node::Kind::kSeq) {
    errs->push_back(Errorf("'%s' expected a list, got '%s'", path, KindName(*n)));
    return;
  }
  for (size_t i = 0; i < n->seq.size(); ++i) {
    std::string v;
    // Null elements are dropped, but the index in messages still counts them, so it matches the
    // position in the file.
    if (n->seq[i].kind == Node::Kind::kNull) continue;
    if (ScalarOf(&n->seq[i], Format("%s[%d]", path, static_cast<int>(i)), errs, &v)) out->push_back(std::move(v));
  }
}

// Keys keep the case they have in the file, and entries are added to what the map already holds. A
// null value is stored as an empty string, so the key itself is not lost.
void DecodeStringMap(const Node* n, const std::string& path, Errors* errs, std::map<std::string, std::string>* out) {
  if (n == nullptr) return;
  if (n->kind != Node::Kind::kMap) {
    errs->push_back(Errorf("'%s' expected a map, got '%s'", path, KindName(*n)));
    return;
  }
  for (const auto& [k, v] : n->map) {
    std::string s;
    if (v.kind == Node::Kind::kNull) {
      (*out)[k] = "";
    } else if (ScalarOf(&v, path + "[" + k + "]", errs, &s)) {
      (*out)[k] = std::move(s);
    }
  }
}

void DecodeTLS(const Node* n, const std::string& path, Errors* errs, TLSConfig* out) {
  MapReader r(n, path, errs);
  DecodeString(r.Field("tls_cert_path"), r.Sub("tls_cert_path"), errs, &out->Cert);
  DecodeString(r.Field("tls_key_path"), r.Sub("tls_key_path"), errs, &out->Key);
  DecodeString(r.Field("tls_ca_cert_path"), r.Sub("tls_ca_cert_path"), errs, &out->CA);
}

// A list of records: a sequence, or a single mapping as a one-element list.
std::vector<const Node*> RecordList(const Node* n) {
  // The pointers refer into the tree, which must stay alive and unmodified while they are used.
  std::vector<const Node*> out;
  if (n == nullptr) return out;
  if (n->kind == Node::Kind::kSeq) {
    for (const auto& c : n->seq) out.push_back(&c);
  } else {
    out.push_back(n);
  }
  return out;
}

}  // namespace detail

using namespace detail;  // NOLINT: this file is the decoder

namespace {

// Decodes one service entry. Each nested reader lives in its own block, so its unknown-key report
// is made as soon as that section is finished.
void DecodeAPI(const Node* n, const std::string& path, Errors* errs, API* out) {
  MapReader r(n, path, errs);
  DecodeStringList(r.Field("needs"), r.Sub("needs"), errs, &out->Needs);
  {
    const std::string p = r.Sub("grpc");
    MapReader g(r.Field("grpc"), p, errs);
    DecodeString(g.Field("fqdn"), g.Sub("fqdn"), errs, &out->GRPC.FQDN);
    DecodeString(g.Field("listen_address"), g.Sub("listen_address"), errs, &out->GRPC.ListenAddress);
    DecodeUint32(g.Field("connection_timeout_seconds"), g.Sub("connection_timeout_seconds"), errs,
                 &out->GRPC.ConnectionTimeoutSeconds);
    DecodeTLS(g.Field("certs"), g.Sub("certs"), errs, &out->GRPC.Certs);
  }
  {
    const std::string p = r.Sub("gateway");
    MapReader g(r.Field("gateway"), p, errs);
    GatewayConfig& gw = out->Gateway;
    DecodeString(g.Field("fqdn"), g.Sub("fqdn"), errs, &gw.FQDN);
    DecodeString(g.Field("listen_address"), g.Sub("listen_address"), errs, &gw.ListenAddress);
    DecodeStringList(g.Field("allowed_origins"), g.Sub("allowed_origins"), errs, &gw.AllowedOrigins);
    DecodeStringList(g.Field("allowed_headers"), g.Sub("allowed_headers"), errs, &gw.AllowedHeaders);
    DecodeStringList(g.Field("allowed_methods"), g.Sub("allowed_methods"), errs, &gw.AllowedMethods);
    DecodeTLS(g.Field("certs"), g.Sub("certs"), errs, &gw.Certs);
    DecodeBool(g.Field("http"), g.Sub("http"), errs, &gw.HTTP);
    DecodeDuration(g.Field("read_timeout"), g.Sub("read_timeout"), errs, &gw.ReadTimeout);
    DecodeDuration(g.Field("read_header_timeout"), g.Sub("read_header_timeout"), errs, &gw.ReadHeaderTimeout);
    DecodeDuration(g.Field("write_timeout"), g.Sub("write_timeout"), errs, &gw.WriteTimeout);
    DecodeDuration(g.Field("idle_timeout"), g.Sub("idle_timeout"), errs, &gw.IdleTimeout);
    DecodeInt(g.Field("max_connections"), g.Sub("max_connections"), errs, &gw.MaxConnections);
    DecodeInt(g.Field("max_request_body_bytes"), g.Sub("max_request_body_bytes"), errs, &gw.MaxRequestBodyBytes);
    DecodeInt(g.Field("max_body_bytes_in_flight"), g.Sub("max_body_bytes_in_flight"), errs, &gw.MaxBodyBytesInFlight);
    DecodeInt(g.Field("max_connections_per_client"), g.Sub("max_connections_per_client"), errs,
              &gw.MaxConnectionsPerClient);
    DecodeInt(g.Field("max_body_bytes_per_client"), g.Sub("max_body_bytes_per_client"), errs,
              &gw.MaxBodyBytesPerClient);
    DecodeInt(g.Field("max_slow_requests"), g.Sub("max_slow_requests"), errs, &gw.MaxSlowRequests);
    DecodeInt(g.Field("min_body_bytes_per_second"), g.Sub("min_body_bytes_per_second"), errs,
              &gw.MinBodyBytesPerSecond);
    // Records which of these settings were present with a non-null value, since the decoded number
    // or flag alone cannot show whether it was given. The names are appended in the order of this
    // list, not that of the file. Asking for a field again is harmless, as it only repeats the
    // mark.
    for (std::string_view key :
         {"fqdn", "listen_address", "http", "read_timeout", "read_header_timeout", "write_timeout", "idle_timeout",
          "max_connections", "max_request_body_bytes", "max_body_bytes_in_flight", "max_connections_per_client",
          "max_body_bytes_per_client", "max_slow_requests", "min_body_bytes_per_second"}) {
      if (g.Field(key) != nullptr) gw.Given.emplace_back(key);
    }
  }
}

void DecodeOptions(const Node* n, const std::string& path, Errors* errs, Options* out) {
  MapReader r(n, path, errs);
  DecodeBool(r.Field("enable_api_key"), r.Sub("enable_api_key"), errs, &out->EnableAPIKey);
  DecodeBool(r.Field("enable_anonymous"), r.Sub("enable_anonymous"), errs, &out->EnableAnonymous);
}

// Fills the record from the edited tree. Fields without a value in the tree keep what they held
// before, and on failure the record may be partly filled.
Status Decode(const Node& root, Config* cfg) {
  Errors errs;
  {
    // This reader sits in an inner block because its destructor adds the unknown top-level keys to
    // the list; the block must end before the list is tested below.
    MapReader r(&root, "", &errs);
    DecodeInt(r.Field("version"), "version", &errs, &cfg->Version);
    DecodeInt(r.Field("max_memory_bytes"), "max_memory_bytes", &errs, &cfg->MaxMemoryBytes);
    {
      MapReader l(r.Field("logging"), "logging", &errs);
      DecodeBool(l.Field("prod"), l.Sub("prod"), &errs, &cfg->Logging.Prod);
      DecodeString(l.Field("log_level"), l.Sub("log_level"), &errs, &cfg->Logging.LogLevel);
      DecodeString(l.Field("grpc_log_level"), l.Sub("grpc_log_level"), &errs, &cfg->Logging.GrpcLogLevel);
    }
    {
      MapReader d(r.Field("debug_service"), "debug_service", &errs);
      DecodeBool(d.Field("enabled"), d.Sub("enabled"), &errs, &cfg->DebugService.Enabled);
      DecodeString(d.Field("listen_address"), d.Sub("listen_address"), &errs, &cfg->DebugService.ListenAddress);
      DecodeInt(d.Field("shutdown_timeout"), d.Sub("shutdown_timeout"), &errs, &cfg->DebugService.ShutdownTimeout);
    }
    {
      MapReader a(r.Field("api"), "api", &errs);
      {
        MapReader h(a.Field("health"), a.Sub("health"), &errs);
        DecodeString(h.Field("listen_address"), h.Sub("listen_address"), &errs, &cfg->APIConfig.Health.ListenAddress);
        DecodeTLS(h.Field("certs"), h.Sub("certs"), &errs, &cfg->APIConfig.Health.Certs);
      }
      {
        MapReader m(a.Field("metrics"), a.Sub("metrics"), &errs);
        DecodeString(m.Field("listen_address"), m.Sub("listen_address"), &errs, &cfg->APIConfig.Metrics.ListenAddress);
        DecodeTLS(m.Field("certs"), m.Sub("certs"), &errs, &cfg->APIConfig.Metrics.Certs);
        DecodeBool(m.Field("zpages"), m.Sub("zpages"), &errs, &cfg->APIConfig.Metrics.ZPages);
      }
      // The names under this key are chosen by the user, so the map is walked directly; a
      // MapReader would report each of them as unknown.
      if (const Node* s = a.Field("services")) {
        if (s->kind != Node::Kind::kMap) {
          errs.push_back(Errorf("'api.services' expected a map, got '%s'", KindName(*s)));
        } else {
          for (const auto& [name, svc] : s->map) {
            // Service names are identifiers of the system, matched without regard to case.
            std::string key;
            // The cast to unsigned char is required, since tolower is undefined for negative
            // values other than EOF.
            for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            API api;
            // A service named without a body still gets an entry, holding the defaults of API.
            if (svc.kind != Node::Kind::kNull) DecodeAPI(&svc, "api.services." + key, &errs, &api);
            // Assignment replaces the whole entry, so of two names that differ only in case the
            // later one wins and nothing is merged.
            cfg->APIConfig.Services[key] = std::move(api);
          }
        }
      }
    }
    {
      MapReader j(r.Field("jwt"), "jwt", &errs);
      DecodeInt(j.Field("acceptable_time_skew_seconds"), j.Sub("acceptable_time_skew_seconds"), &errs,
                &cfg->JWT.AcceptableTimeSkewSeconds);
      DecodeStringList(j.Field("allowed_issuers"), j.Sub("allowed_issuers"), &errs, &cfg->JWT.AllowedIssuers);
      DecodeString(j.Field("cache_refresh_min_interval"), j.Sub("cache_refresh_min_interval"), &errs,
                   &cfg->JWT.CacheRefreshMinInterval);
      DecodeString(j.Field("cache_refresh_max_interval"), j.Sub("cache_refresh_max_interval"), &errs,
                   &cfg->JWT.CacheRefreshMaxInterval);
      DecodeString(j.Field("expected_audience"), j.Sub("expected_audience"), &errs, &cfg->JWT.ExpectedAudience);
    }
    {
      MapReader d(r.Field("directory"), "directory", &errs);
      DecodeString(d.Field("db_path"), d.Sub("db_path"), &errs, &cfg->Edge.DBPath);
      DecodeDuration(d.Field("request_timeout"), d.Sub("request_timeout"), &errs, &cfg->Edge.RequestTimeout);
      DecodeBool(d.Field("seed_metadata"), d.Sub("seed_metadata"), &errs, &cfg->Edge.Seed);
      DecodeBool(d.Field("enable_v2"), d.Sub("enable_v2"), &errs, &cfg->Edge.EnableV2);
      DecodeDuration(d.Field("import_idle_timeout"), d.Sub("import_idle_timeout"), &errs, &cfg->Edge.ImportIdleTimeout);
      DecodeDuration(d.Field("import_max_write_delay"), d.Sub("import_max_write_delay"), &errs,
                     &cfg->Edge.ImportMaxWriteDelay);
      DecodeInt(d.Field("import_stage_bytes"), d.Sub("import_stage_bytes"), &errs, &cfg->Edge.ImportStageBytes);
      DecodeDuration(d.Field("export_idle_timeout"), d.Sub("export_idle_timeout"), &errs, &cfg->Edge.ExportIdleTimeout);
    }
    {
      MapReader d(r.Field("remote_directory"), "remote_directory", &errs);
      client::Config& c = cfg->DirectoryResolver;
      DecodeString(d.Field("address"), d.Sub("address"), &errs, &c.Address);
      DecodeString(d.Field("token"), d.Sub("token"), &errs, &c.Token);
      DecodeString(d.Field("api_key"), d.Sub("api_key"), &errs, &c.APIKey);
      DecodeString(d.Field("client_cert_path"), d.Sub("client_cert_path"), &errs, &c.ClientCertPath);
      DecodeString(d.Field("client_key_path"), d.Sub("client_key_path"), &errs, &c.ClientKeyPath);
      DecodeString(d.Field("ca_cert_path"), d.Sub("ca_cert_path"), &errs, &c.CACertPath);
      DecodeBool(d.Field("insecure"), d.Sub("insecure"), &errs, &c.Insecure);
      DecodeBool(d.Field("no_tls"), d.Sub("no_tls"), &errs, &c.NoTLS);
      DecodeBool(d.Field("no_proxy"), d.Sub("no_proxy"), &errs, &c.NoProxy);
      DecodeStringMap(d.Field("headers"), d.Sub("headers"), &errs, &c.Headers);
    }
    {
      MapReader p(r.Field("pexo"), "pexo", &errs);
      RuntimeConfig& rc = cfg->PEXO;
      {
        MapReader lb(p.Field("local_bundles"), p.Sub("local_bundles"), &errs);
        DecodeBool(lb.Field("watch"), lb.Sub("watch"), &errs, &rc.LocalBundles.Watch);
        DecodeString(lb.Field("local_policy_image"), lb.Sub("local_policy_image"), &errs,
                     &rc.LocalBundles.LocalPolicyImage);
        DecodeString(lb.Field("file_store_root"), lb.Sub("file_store_root"), &errs, &rc.LocalBundles.FileStoreRoot);
        DecodeStringList(lb.Field("paths"), lb.Sub("paths"), &errs, &rc.LocalBundles.Paths);
        DecodeStringList(lb.Field("ignore"), lb.Sub("ignore"), &errs, &rc.LocalBundles.Ignore);
        DecodeBool(lb.Field("skip_verification"), lb.Sub("skip_verification"), &errs,
                   &rc.LocalBundles.SkipVerification);
        DecodeInt(lb.Field("total_size_limit_bytes"), lb.Sub("total_size_limit_bytes"), &errs,
                  &rc.LocalBundles.TotalSizeLimitBytes);
        DecodeInt(lb.Field("data_size_limit_bytes"), lb.Sub("data_size_limit_bytes"), &errs,
                  &rc.LocalBundles.DataSizeLimitBytes);
        // Kept as JSON text whatever its kind; the keys inside are not checked here.
        if (const Node* v = lb.Field("verification_config")) {
          rc.LocalBundles.VerificationConfig.clear();
          AppendJSON(rc.LocalBundles.VerificationConfig, *v);
        }
      }
      DecodeString(p.Field("instance_id"), p.Sub("instance_id"), &errs, &rc.InstanceID);
      DecodeInt(p.Field("plugins_error_limit"), p.Sub("plugins_error_limit"), &errs, &rc.PluginsErrorLimit);
      DecodeInt(p.Field("graceful_shutdown_period_seconds"), p.Sub("graceful_shutdown_period_seconds"), &errs,
                &rc.GracefulShutdownPeriodSeconds);
      DecodeInt(p.Field("max_plugin_wait_time_seconds"), p.Sub("max_plugin_wait_time_seconds"), &errs,
                &rc.MaxPluginWaitTimeSeconds);
      DecodeDuration(p.Field("evaluation_timeout"), p.Sub("evaluation_timeout"), &errs, &rc.EvaluationTimeout);
      DecodeInt(p.Field("max_evaluation_values"), p.Sub("max_evaluation_values"), &errs, &rc.MaxEvaluationValues);
      DecodeInt(p.Field("max_evaluation_bytes"), p.Sub("max_evaluation_bytes"), &errs, &rc.MaxEvaluationBytes);
      {
        MapReader f(p.Field("flags"), p.Sub("flags"), &errs);
        DecodeBool(f.Field("enable_status_plugin"), f.Sub("enable_status_plugin"), &errs, &rc.Flags.EnableStatusPlugin);
      }
      // This section is also passed on as JSON and not decoded, so it gets no unknown-key report.
      // It must be a map, though, because its entries are searched below.
      if (const Node* c = p.Field("config")) {
        if (c->kind != Node::Kind::kMap) {
          errs.push_back(Errorf("'pexo.config' expected a map, got '%s'", KindName(*c)));
        } else {
          rc.Config.clear();
          AppendJSON(rc.Config, *c);
          for (const auto& [k, v] : c->map) {
            if (ostrel::ASCIILower(k) != "bundles") continue;
            // Bundles may be written as a map or as a list, and the count is the number of entries
            // either way: two named bundles give 2. Any other kind counts as none.
            rc.BundleCount = v.kind == Node::Kind::kMap ? v.map.size() : v.kind == Node::Kind::kSeq ? v.seq.size() : 0;
          }
        }
      }
    }
    {
      MapReader a(r.Field("auth"), "auth", &errs);
      DecodeStringMap(a.Field("api_keys"), a.Sub("api_keys"), &errs, &cfg->Auth.APIKeys);
      DecodeStringList(a.Field("keys"), a.Sub("keys"), &errs, &cfg->Auth.Keys);
      MapReader o(a.Field("options"), a.Sub("options"), &errs);
      DecodeOptions(o.Field("default"), o.Sub("default"), &errs, &cfg->Auth.Options.Default);
      size_t i = 0;
      // A single mapping is numbered like a one-element list, so its messages say
      // "auth.options.overrides[0]". A null list element is accepted and adds a record with
      // default values.
      for (const Node* ov : RecordList(o.Field("overrides"))) {
        const std::string p = Format("%s[%d]", o.Sub("overrides"), static_cast<int>(i++));
        MapReader orr(ov, p, &errs);
        OptionOverrides rec;
        DecodeStringList(orr.Field("paths"), orr.Sub("paths"), &errs, &rec.Paths);
        DecodeOptions(orr.Field("override"), orr.Sub("override"), &errs, &rec.Override);
        cfg->Auth.Options.Overrides.push_back(std::move(rec));
      }
    }
  }
  // Problems from all sections are joined into a single failure, so the user can correct them in
  // one pass.
  if (errs.empty()) return OkStatus();
  return Unexpected(JoinErrors(errs));
}

}  // namespace

// Replaces each ${NAME} with the variable's value, or with nothing if it is unset or the name is
// empty. For "${HOST}:8080" with HOST set to db, the brace is found at 6, the name is the four
// characters from 2, and copying resumes at 7, giving "db:8080". A $NAME without braces is left as
// it is.
std::string SubstituteEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t close = std::string_view::npos;
      for (size_t j = i + 2; j < text.size(); ++j) {
        // A reference must close on its own line. If it does not, the dollar sign is copied as
        // ordinary text and scanning goes on from the next character.
        if (text[j] == '\n') break;
        if (text[j] == '}') {
          close = j;
          break;
        }
      }
      if (close != std::string_view::npos) {
        std::string name(text.substr(i + 2, close - i - 2));
        const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
        if (v != nullptr) out += v;
        // Scanning resumes after the brace in the input, so the inserted value is not searched for
        // further references.
        i = close + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Accepts a bare integer as nanoseconds, or an optional sign followed by number and unit pairs
// that are added up: "1h30m" is 3600e9 plus 30 times 60e9, or 5.4e12 ns.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // The view is consumed while parsing, so a copy is kept for the messages.
  const std::string orig(text);
  if (text.empty()) return Unexpected(Errorf("time: invalid duration %q", orig));
  {
    int64_t ns = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), ns);
    // The whole text must be a number for this to apply; "5s" stops at the "s" and falls through
    // to the unit parser.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return std::chrono::nanoseconds(ns);
  }
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Plain "0" and "-0" were handled as integers above. This catches "+0", whose sign from_chars
  // does not accept.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Unexpected(Errorf("time: invalid duration %q", orig));
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    // Each round must begin with a digit or a point, which rejects a second sign or a unit without
    // a number. It also means every round consumes input, so the loop ends.
    if (i == 0) return Unexpected(Errorf("time: invalid duration %q", orig));
    std::string num(text.substr(0, i));
    if (std::count(num.begin(), num.end(), '.') > 1 || num == ".")
      return Unexpected(Errorf("time: invalid duration %q", orig));
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && !std::isdigit(static_cast<unsigned char>(text[u])) && text[u] != '.') ++u;
    // The unit is everything up to the next digit or point, blanks included, so "1h 30m" fails
    // with the unknown unit "h ".
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    long double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return Unexpected(Errorf("time: missing unit in duration %q", orig));
    else
      return Unexpected(Errorf("time: unknown unit %q in duration %q", std::string(unit), orig));
    total += std::strtold(num.c_str(), nullptr) * scale;
    // Checked after each addition, while the sum is still floating point. The limit lies just
    // below the largest int64_t, about 9.22e18, so the conversion after the loop cannot overflow.
    if (total > 9.2e18L) return Unexpected(Errorf("time: invalid duration %q", orig));
  }
  // Fractions of a nanosecond are cut off: "1.5ns" gives 1. The sign is applied last, so negative
  // values have the same limit.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

// Runs the stages in the order they depend on; the first stage that fails ends the load.
Result<Loader> LoadConfiguration(const Path& path) {
  OSTREL_ASSIGN_OR_RETURN(std::string text, ReadFile(path));

  Loader loader;
  // Searches the raw text, because substitution removes the references. Any occurrence counts,
  // even one in a YAML comment.
  loader.HasOstrelDir = text.find("OSTREL_DIR") != std::string::npos;

  // The per-user directories, so that references such as ${OSTREL_CERTS_DIR} resolve.
  const std::pair<const char*, std::string (*)()> dirs[] = {
      {"OSTREL_CFG_DIR", xdg::GetOstrelCfgDir},
      {"OSTREL_CERTS_DIR", xdg::GetOstrelCertsDir},
      {"OSTREL_DB_DIR", xdg::GetOstrelDataDir},
      {"OSTREL_DECISIONS_DIR", xdg::GetOstrelDecisionsDir},
  };
  // Must run before Substitute, which reads these variables through getenv. Values that are
  // already set and not empty are kept; the others are written to the environment of the whole
  // process and remain there after the load.
  for (const auto& [name, fn] : dirs) {
    const char* cur = std::getenv(name);
    if (cur != nullptr && *cur != '\0') continue;
    if (setenv(name, fn().c_str(), 1) != 0) return Unexpected(Errorf("setenv %s: %s", name, std::strerror(errno)));
  }

  OSTREL_ASSIGN_OR_RETURN(Node root, ParseYAML(text));
  // A null root is let through on purpose: an empty file is valid and yields a configuration made
  // of defaults and overrides.
  if (root.kind == Node::Kind::kScalar || root.kind == Node::Kind::kSeq) {
    return Unexpected(Errorf("'' expected a map, got '%s'", KindName(root)));
  }
  // Runs before the defaults, so a reference to an unset variable leaves an empty scalar, not a
  // missing key, and the default is not applied. An acceptable_time_skew_seconds written that way
  // becomes 0, not 5.
  Substitute(root);
  SetDefault(root, {"debug_service", "enabled"}, "false");
  SetDefault(root, {"debug_service", "listen_address"}, "localhost:6060");
  SetDefault(root, {"debug_service", "shutdown_timeout"}, "0");
  SetDefault(root, {"jwt", "acceptable_time_skew_seconds"}, "5");
  SetDefault(root, {"pexo", "max_plugin_wait_time_seconds"}, "30");
  SetDefault(root, {"remote_directory", "address"}, "0.0.0.0:9292");
  // Verified TLS unless the operator says otherwise; present as a default so that
  // OSTREL_REMOTE_DIRECTORY_INSECURE is still consulted.
  SetDefault(root, {"remote_directory", "insecure"}, "false");
  // Comes after the defaults because only nodes in the tree are looked up, and before decoding so
  // that overrides are parsed and checked like values from the file.
  ApplyEnvOverrides(root, "");
  OSTREL_RETURN_IF_ERROR(Decode(root, &loader.Configuration));
  return loader;
}

}  // namespace ostrel::config
