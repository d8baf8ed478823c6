#include "ostreld/service/builder/gateway.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>

#include "google/api/annotations.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "internal/core/format.h"
#include "internal/core/membudget.h"
#include "internal/core/text.h"
#include "internal/core/utf8.h"
#include "internal/grpc/status.h"
#include "internal/headers/headers.h"
#include "logger/logger.h"
#include "ostreld/service/builder/pbjson.h"

namespace ostrel::builder {

namespace pb = google::protobuf;
using rpc::Code;

namespace {

// --- Path templates ---------------------------------------------------------------------------------

struct Segment {
  enum class Kind { kLiteral, kWild, kDeep } kind = Kind::kLiteral;
  std::string literal;
};

struct Variable {
  std::string field_path;
  size_t begin = 0;
  size_t end = 0;  // exclusive; for a deep tail, the number of segments after it counts from the end
  bool deep = false;
};

struct PathTemplate {
  std::vector<Segment> segments;
  std::vector<Variable> vars;
  std::string verb;
  std::string text;
  bool deep = false;  // holds a "**" segment
  // The leading literal segments as they start a matching path ("/api/v2/authz"): a path without
  // escapes that does not start so (followed by "/", ":" or its end) cannot match.
  std::string literal_prefix;
};

Result<PathTemplate> ParseTemplate(std::string_view text) {
  PathTemplate t;
  t.text = std::string(text);
  if (text.empty() || text[0] != '/') return Unexpected(Errorf("path template %q must start with \"/\"", text));
  std::string_view rest = text.substr(1);
  // The verb follows the last ":" outside braces, after the last "/".
  int depth = 0;
  size_t verb_at = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '{') ++depth;
    if (rest[i] == '}') --depth;
    if (rest[i] == '/' && depth == 0) verb_at = std::string_view::npos;
    if (rest[i] == ':' && depth == 0) verb_at = i;
  }
  if (verb_at != std::string_view::npos) {
    t.verb = std::string(rest.substr(verb_at + 1));
    rest = rest.substr(0, verb_at);
  }
  // Split at "/" outside braces.
  std::vector<std::string_view> parts;
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] == '{') ++depth;
    if (i < rest.size() && rest[i] == '}') --depth;
    if (i == rest.size() || (rest[i] == '/' && depth == 0)) {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return Unexpected(Errorf("path template %q has unbalanced braces", text));
  auto add_plain = [&](std::string_view p) -> Status {
    if (p == "*") {
      t.segments.push_back({Segment::Kind::kWild, ""});
    } else if (p == "**") {
      t.segments.push_back({Segment::Kind::kDeep, ""});
    } else if (p.empty() && !(t.segments.empty() && rest.empty())) {
      return Unexpected(Errorf("path template %q has an empty segment", text));
    } else if (!p.empty()) {
      t.segments.push_back({Segment::Kind::kLiteral, std::string(p)});
    }
    return OkStatus();
  };
  for (std::string_view p : parts) {
    if (!p.empty() && p.front() == '{') {
      if (p.back() != '}') return Unexpected(Errorf("path template %q: bad variable %q", text, p));
      std::string_view inner = p.substr(1, p.size() - 2);
      Variable v;
      size_t eq = inner.find('=');
      v.field_path = std::string(inner.substr(0, eq));
      v.begin = t.segments.size();
      if (eq == std::string_view::npos) {
        t.segments.push_back({Segment::Kind::kWild, ""});
      } else {
        std::string_view sub = inner.substr(eq + 1);
        size_t s2 = 0;
        for (size_t i = 0; i <= sub.size(); ++i) {
          if (i == sub.size() || sub[i] == '/') {
            OSTREL_RETURN_IF_ERROR(add_plain(sub.substr(s2, i - s2)));
            s2 = i + 1;
          }
        }
      }
      v.end = t.segments.size();
      t.vars.push_back(std::move(v));
    } else {
      OSTREL_RETURN_IF_ERROR(add_plain(p));
    }
  }
  size_t deep = 0;
  for (const Segment& s : t.segments) deep += s.kind == Segment::Kind::kDeep ? 1 : 0;
  if (deep > 1) return Unexpected(Errorf("path template %q has more than one \"**\"", text));
  t.deep = deep == 1;
  for (const Segment& s : t.segments) {
    if (s.kind != Segment::Kind::kLiteral) break;
    t.literal_prefix += '/';
    t.literal_prefix += s.literal;
  }
  return t;
}

// Decodes every escape except an encoded slash, which stays "%2F".
std::string UnescapeKeepSlash(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string_view esc = s.substr(i, 3);
      if (esc.size() == 3 && (esc == "%2F" || esc == "%2f")) {
        out += "%2F";
        i += 2;
        continue;
      }
      auto dec = PathUnescape(esc);
      if (dec) {
        out += *dec;
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A literal segment of a template against a segment of the request's path: equal once unescaped
// (an encoded slash aside). A segment without escapes is compared as it is.
bool LiteralMatches(std::string_view seg, const std::string& literal) {
  if (seg.find('%') == std::string_view::npos) return seg == literal;
  return UnescapeKeepSlash(seg) == literal;
}

// Matches the raw request path; fills field path → value for the template's variables.
bool Match(const PathTemplate& t, std::string_view raw_path, std::vector<std::pair<std::string, std::string>>* params) {
  if (raw_path.empty() || raw_path[0] != '/') return false;
  // Most routes differ from the request in their first segments: one comparison turns them away.
  if (const std::string& pre = t.literal_prefix; !pre.empty()) {
    const bool starts = raw_path.size() >= pre.size() && raw_path.compare(0, pre.size(), pre) == 0 &&
                        (raw_path.size() == pre.size() || raw_path[pre.size()] == '/' || raw_path[pre.size()] == ':');
    if (!starts && raw_path.find('%') == std::string_view::npos) return false;
  }
  std::string_view rest = raw_path.substr(1);
  if (!t.verb.empty()) {
    if (rest.size() < t.verb.size() + 1 || rest[rest.size() - t.verb.size() - 1] != ':' ||
        rest.substr(rest.size() - t.verb.size()) != t.verb) {
      return false;
    }
    rest = rest.substr(0, rest.size() - t.verb.size() - 1);
  }
  // Every route is tried for every request (several times: its route, body limit and handler are
  // looked up apart), so a template without a deep segment first compares its literal segments in
  // place, which turns most routes away without building anything.
  if (!t.deep) {
    const size_t count = rest.empty() ? 0 : 1 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '/'));
    if (count != t.segments.size()) return false;
    size_t start = 0;
    for (const Segment& seg : t.segments) {
      const size_t slash = rest.find('/', start);
      const std::string_view part = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (seg.kind == Segment::Kind::kLiteral && !LiteralMatches(part, seg.literal)) return false;
      start = slash + 1;
    }
    if (t.vars.empty()) {
      params->clear();
      return true;
    }
  }
  std::vector<std::string_view> segs;
  if (!rest.empty()) {
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
      if (i == rest.size() || rest[i] == '/') {
        segs.push_back(rest.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  // Position of request segment for each template segment (begin), with a deep segment taking the rest
  // minus what the later template segments need.
  const size_t n = t.segments.size();
  std::vector<size_t> at(n + 1, 0);
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    at[i] = j;
    const Segment& s = t.segments[i];
    if (s.kind == Segment::Kind::kDeep) {
      size_t after = n - i - 1;
      if (segs.size() < j + after) return false;
      j = segs.size() - after;
      continue;
    }
    if (j >= segs.size()) return false;
    if (s.kind == Segment::Kind::kLiteral && !LiteralMatches(segs[j], s.literal)) return false;
    ++j;
  }
  at[n] = j;
  if (j != segs.size()) return false;
  params->clear();
  for (const Variable& v : t.vars) {
    std::string value;
    for (size_t k = at[v.begin]; k < at[v.end]; ++k) {
      if (k > at[v.begin]) value += '/';
      // The first segment is decoded whole, an encoded slash included (so "%2Fa/b" names "/a/b");
      // later segments keep theirs encoded.
      if (k == at[v.begin]) {
        if (auto whole = PathUnescape(segs[k])) {
          value += *whole;
          continue;
        }
      }
      value += UnescapeKeepSlash(segs[k]);
    }
    params->emplace_back(v.field_path, std::move(value));
  }
  return true;
}

// --- Fields by path ---------------------------------------------------------------------------------

const pb::FieldDescriptor* FindField(const pb::Descriptor* d, std::string_view name) {
  const pb::FieldDescriptor* f = d->FindFieldByName(std::string(name));
  if (f == nullptr) f = d->FindFieldByCamelcaseName(std::string(name));
  if (f == nullptr) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->json_name() == name) return d->field(i);
    }
  }
  return f;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

template <class T>
bool ParseNum(std::string_view s, T* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseBool(std::string_view s, bool* out) {
  static const std::set<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(s)) {
    *out = true;
    return true;
  }
  if (kFalse.count(s)) {
    *out = false;
    return true;
  }
  return false;
}

// The kind of SetFieldFromText's error for a path that names no field; the query ignores such
// parameters.
const Error& ErrNoField() {
  static const Error* e = new Error("no field");
  return *e;
}

Status SetFieldFromText(pb::Message* msg, std::string_view path, std::string_view value) {
  const pb::Descriptor* d = msg->GetDescriptor();
  std::string_view rest = path;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view name = rest.substr(0, dot);
    const pb::FieldDescriptor* f = FindField(d, name);
    if (f == nullptr) {
      return Unexpected(Errorf("%w %q found in %s", ErrNoField(), std::string(path), d->full_name()));
    }
    const pb::Reflection* r = msg->GetReflection();
    if (dot != std::string_view::npos) {
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) {
        return Unexpected(Errorf("invalid path: %q is not a message", std::string(name)));
      }
      msg = r->MutableMessage(msg, f);
      d = msg->GetDescriptor();
      rest = rest.substr(dot + 1);
      continue;
    }
    const bool rep = f->is_repeated();
    auto bad = [&] {
      return Unexpected(Errorf("%s: invalid value %q for field %s", d->full_name(), std::string(value), f->name()));
    };
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        int32_t v;
        if (!ParseNum(value, &v)) return bad();
        rep ? r->AddInt32(msg, f, v) : r->SetInt32(msg, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        int64_t v;
        if (!ParseNum(value, &v)) return bad();
        rep ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t v;
        if (!ParseNum(value, &v)) return bad();
        rep ? r->AddUInt32(msg, f, v) : r->SetUInt32(msg, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v;
        if (!ParseNum(value, &v)) return bad();
        rep ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        std::string s(value);
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) return bad();
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
          rep ? r->AddDouble(msg, f, v) : r->SetDouble(msg, f, v);
        } else {
          rep ? r->AddFloat(msg, f, static_cast<float>(v)) : r->SetFloat(msg, f, static_cast<float>(v));
        }
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        bool v;
        if (!ParseBool(value, &v)) return bad();
        rep ? r->AddBool(msg, f, v) : r->SetBool(msg, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByName(std::string(value));
        int num = 0;
        if (ev == nullptr && ParseNum(value, &num)) ev = f->enum_type()->FindValueByNumber(num);
        if (ev == nullptr) return bad();
        rep ? r->AddEnum(msg, f, ev) : r->SetEnum(msg, f, ev);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          // Bytes arrive base64-encoded, as in the JSON mapping: let the JSON reader decode them.
          std::unique_ptr<pb::Message> tmp(msg->New());
          std::string json = "{" + JsonQuote(f->name()) + ":" + JsonQuote(value) + "}";
          if (!pb::util::JsonStringToMessage(json, tmp.get()).ok()) return bad();
          std::string bytes = tmp->GetReflection()->GetString(*tmp, f);
          rep ? r->AddString(msg, f, bytes) : r->SetString(msg, f, bytes);
        } else {
          // A text field holds UTF-8 only; the caller's bytes are refused here rather than by the
          // server's decoder.
          if (!IsValidUTF8(value)) {
            return Unexpected(
                Errorf("%s: invalid UTF-8 in value %q for field %s", d->full_name(), std::string(value), f->name()));
          }
          rep ? r->AddString(msg, f, std::string(value)) : r->SetString(msg, f, std::string(value));
        }
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        // Well-known types (timestamps, durations, field masks, wrappers) read their JSON text form.
        pb::Message* sub = rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
        if (!pb::util::JsonStringToMessage(JsonQuote(value), sub).ok()) return bad();
        break;
      }
    }
    return OkStatus();
  }
}

// Whether a query key names a single-valued field (a nested path counts by its last part).
bool IsSingularPath(const pb::Descriptor* d, std::string_view path) {
  for (;;) {
    size_t dot = path.find('.');
    const pb::FieldDescriptor* f = FindField(d, path.substr(0, dot));
    if (f == nullptr) return false;
    if (dot == std::string_view::npos) return !f->is_repeated();
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) return false;
    d = f->message_type();
    path = path.substr(dot + 1);
  }
}

// --- JSON helpers -----------------------------------------------------------------------------------

// Splits a body holding several JSON values one after the other (a request stream).
std::vector<std::string_view> SplitJSONValues(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    int depth = 0;
    bool in_str = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (in_str) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_str = false;
          if (depth == 0) {
            ++i;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        in_str = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          break;
        }
      } else if (depth == 0 && std::isspace(static_cast<unsigned char>(c))) {
        break;
      }
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct Marshaler {
  bool emit_unpopulated = true;
};

Result<std::string> ToJSON(const pb::Message& m, const Marshaler& opt) {
  pb::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = opt.emit_unpopulated;
  std::string out;
  if (pbjson::Print(m, opt.emit_unpopulated, &out, /*indent=*/true)) return out;
  out.clear();
  auto st = pb::util::MessageToJsonString(m, &out, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return IndentJSON(out);
}

bool ValidMetadataKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool ValidMetadataValue(std::string_view v) {
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  }
  return true;
}

bool IsPermanentHTTPHeader(std::string_view k) {
  static const std::set<std::string_view> kHeaders = {"Accept",
                                                      "Accept-Charset",
                                                      "Accept-Language",
                                                      "Accept-Ranges",
                                                      "Authorization",
                                                      "Cache-Control",
                                                      "Content-Type",
                                                      "Cookie",
                                                      "Date",
                                                      "Expect",
                                                      "From",
                                                      "Host",
                                                      "If-Match",
                                                      "If-Modified-Since",
                                                      "If-None-Match",
                                                      "If-Schedule-Tag-Match",
                                                      "If-Unmodified-Since",
                                                      "Max-Forwards",
                                                      "Origin",
                                                      "Pragma",
                                                      "Referer",
                                                      "User-Agent",
                                                      "Via",
                                                      "Warning"};
  return kHeaders.count(k) > 0;
}

// Metadata that may become an HTTP header: not the transport's own ("grpc-…"), not binary ("…-bin"),
// and printable, so a value can never break the header block.
bool ForwardableMetadata(std::string_view key, std::string_view value) {
  if (key.rfind("grpc-", 0) == 0) return false;
  if (key.size() >= 4 && key.substr(key.size() - 4) == "-bin") return false;
  return ValidMetadataKey(key) && ValidMetadataValue(value);
}

constexpr std::string_view kMaskedContentType = "application/json+masked";

// An answer this large is counted against the memory budget while it is held (the authorizer's count
// their own as they are built).
constexpr size_t kCountedAnswerFrom = size_t{1} << 20;

// The metadata of a forwarded call made from the request headers.
std::vector<std::pair<std::string, std::string>> HeaderMetadata(const GatewayRouterOptions& options,
                                                                const HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> out;
  // Room for every header and the two forwarded entries the caller adds.
  out.reserve(req.headers.entries().size() + 2);
  // Incoming header rule: allowed headers by exact canonical name, "Authorization" always, then the
  // standard rule (standard headers with the gateway prefix, "Grpc-Metadata-" headers without it).
  for (const auto& [k, v] : req.headers.entries()) {
    std::string key;
    if (k == headers::kAuthorization) {
      key = std::string(headers::kAuthorizationMetadata);
    } else if (std::find(options.allowed_headers.begin(), options.allowed_headers.end(), k) !=
               options.allowed_headers.end()) {
      key = ASCIILower(k);
    } else if (IsPermanentHTTPHeader(k)) {
      key = "grpcgateway-" + ASCIILower(k);
    } else if (k.rfind("Grpc-Metadata-", 0) == 0) {
      key = ASCIILower(k.substr(14));
    } else {
      continue;
    }
    if (!ValidMetadataKey(key) || !ValidMetadataValue(v) || key.rfind("grpc-", 0) == 0) continue;
    out.emplace_back(std::move(key), v);
  }
  return out;
}

}  // namespace

int HTTPStatusFromCode(int code) {
  switch (static_cast<Code>(code)) {
    case Code::kOk:
      return 200;
    case Code::kCanceled:
      return 499;
    case Code::kUnknown:
      return 500;
    case Code::kInvalidArgument:
      return 400;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
      return 409;
    case Code::kPermissionDenied:
      return 403;
    case Code::kUnauthenticated:
      return 401;
    case Code::kResourceExhausted:
      return 429;
    case Code::kFailedPrecondition:
      return 400;
    case Code::kAborted:
      return 409;
    case Code::kOutOfRange:
      return 400;
    case Code::kUnimplemented:
      return 501;
    case Code::kInternal:
      return 500;
    case Code::kUnavailable:
      return 503;
    case Code::kDataLoss:
      return 500;
  }
  return 500;
}

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_str = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_str) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_str = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

struct Route {
  std::string http_method;
  PathTemplate tpl;
  // Forwarded routes:
  const pb::MethodDescriptor* md = nullptr;
  std::string grpc_path;
  std::string body;           // "", "*" or a field path
  std::string response_body;  // "" or a field name
  bool local = false;         // a unary method the gateway's own gRPC server runs in this process
  RequestReader reader;       // the method's own reader of a whole body, when it has one
  // Custom routes:
  HttpHandler custom;
  size_t max_body_bytes = 0;  // 0: the router's
};

// The gateway router over the descriptors of the linked services: routes in registration order,
// matched last first.
class DescriptorRouter final : public host::GatewayRouter {
 public:
  struct Impl;
  explicit DescriptorRouter(std::unique_ptr<Impl> impl);
  ~DescriptorRouter() override;

  Status RegisterService(std::string_view full_name) override;
  Status RegisterMethod(std::string_view http_method, std::string_view path_template, std::string_view method_full_name,
                        std::string_view body) override;
  Status Handle(std::string_view method, std::string_view path_template, HttpHandler handler,
                size_t max_body_bytes = 0) override;
  std::vector<std::string> ServiceNames() const override;
  Status SetReader(std::string_view method_full_name, const RequestReader& reader);
  void ServeHTTP(HttpRequest& req, HttpResponse& resp) const override;
  HttpHandler AsHandler() const override;
  size_t BodyLimit(const HttpRequest& head) const override;
  BodyLimitFunc AsBodyLimit() const override;
  std::string RouteOf(const HttpRequest& head) const override;
  RouteFunc AsRouteFunc() const override;
  std::shared_ptr<grpc::Channel> Channel() const override;
  std::vector<std::pair<std::string, std::string>> CallMetadata(const HttpRequest& req) const override;
  void WriteCallError(HttpRequest& req, HttpResponse& resp, int grpc_code, const std::string& message,
                      const std::string& status_details) const override;

 private:
  std::unique_ptr<Impl> impl_;
};

struct DescriptorRouter::Impl {
  GatewayRouterOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::vector<Route> routes;  // the last registered route wins, as later registrations refine earlier

  Status SetReader(std::string_view method_full_name, const RequestReader& reader) {
    bool found = false;
    for (Route& r : routes) {
      if (r.md == nullptr || r.body != "*" || r.md->client_streaming() || r.md->full_name() != method_full_name)
        continue;
      r.reader = reader;
      found = true;
    }
    if (!found) return Unexpected(Errorf("no route takes the whole body of method %s", method_full_name));
    return OkStatus();
  }

  bool IsLocal(const pb::MethodDescriptor& md, const std::string& path) const {
    return options.local_server != nullptr && !md.client_streaming() && !md.server_streaming() &&
           options.local_server->HasUnaryMethod(path);
  }
  // The route of the request's method and path, the last registered that matches, with the path's
  // variables in *params; nullptr when none does. Found once per request and router.
  const Route* Find(const HttpRequest& req, std::vector<std::pair<std::string, std::string>>* params) const {
    HttpRequest::RouteMemo& memo = req.route_memo;
    constexpr size_t kNone = SIZE_MAX;
    if (memo.router == this && memo.routes == routes.size() && memo.method == req.method &&
        memo.raw_path == req.raw_path) {
      if (memo.route == kNone) return nullptr;
      *params = memo.params;
      return &routes[memo.route];
    }
    const Route* found = nullptr;
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->http_method == req.method && Match(it->tpl, req.raw_path, params)) {
        found = &*it;
        break;
      }
    }
    memo.router = this;
    memo.routes = routes.size();
    memo.method = req.method;
    memo.raw_path = req.raw_path;
    memo.route = found != nullptr ? static_cast<size_t>(found - routes.data()) : kNone;
    memo.params.clear();
    if (found != nullptr) memo.params = *params;
    return found;
  }
  void Forward(const Route& r, const std::vector<std::pair<std::string, std::string>>& params, HttpRequest& req,
               HttpResponse& resp) const;
  void WriteError(HttpRequest& req, HttpResponse& resp, const Marshaler& m, int code, const std::string& message,
                  const std::string& details, int http_status = 0) const;
};

DescriptorRouter::DescriptorRouter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DescriptorRouter::~DescriptorRouter() = default;

std::unique_ptr<host::GatewayRouter> NewGatewayRouter(GatewayRouterOptions options,
                                                      std::shared_ptr<grpc::Channel> channel) {
  auto impl = std::make_unique<DescriptorRouter::Impl>();
  impl->options = std::move(options);
  impl->channel = std::move(channel);
  // The error details the gateway renders must be in the generated pool.
  (void)google::rpc::ErrorInfo::descriptor();
  return std::make_unique<DescriptorRouter>(std::move(impl));
}

Status SetRequestReader(host::GatewayRouter& router, std::string_view method_full_name, RequestReader reader) {
  auto* own = dynamic_cast<DescriptorRouter*>(&router);
  if (own == nullptr) return OkStatus();
  return own->SetReader(method_full_name, reader);
}

Status DescriptorRouter::SetReader(std::string_view method_full_name, const RequestReader& reader) {
  return impl_->SetReader(method_full_name, reader);
}

std::vector<std::string> DescriptorRouter::ServiceNames() const {
  std::vector<std::string> out;
  for (const Route& r : impl_->routes) {
    if (r.md == nullptr) continue;
    const std::string& name = r.md->service()->full_name();
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

Status DescriptorRouter::RegisterService(std::string_view full_name) {
  const pb::ServiceDescriptor* sd = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
  if (sd == nullptr) return Unexpected(Errorf("service %s is not linked into this program", full_name));
  for (int i = 0; i < sd->method_count(); ++i) {
    const pb::MethodDescriptor* md = sd->method(i);
    if (!md->options().HasExtension(google::api::http)) continue;
    const google::api::HttpRule& top = md->options().GetExtension(google::api::http);
    std::vector<const google::api::HttpRule*> rules = {&top};
    for (const auto& b : top.additional_bindings()) rules.push_back(&b);
    for (const google::api::HttpRule* rule : rules) {
      Route r;
      std::string path;
      switch (rule->pattern_case()) {
        case google::api::HttpRule::kGet:
          r.http_method = "GET";
          path = rule->get();
          break;
        case google::api::HttpRule::kPut:
          r.http_method = "PUT";
          path = rule->put();
          break;
        case google::api::HttpRule::kPost:
          r.http_method = "POST";
          path = rule->post();
          break;
        case google::api::HttpRule::kDelete:
          r.http_method = "DELETE";
          path = rule->delete_();
          break;
        case google::api::HttpRule::kPatch:
          r.http_method = "PATCH";
          path = rule->patch();
          break;
        case google::api::HttpRule::kCustom:
          r.http_method = rule->custom().kind();
          path = rule->custom().path();
          break;
        default:
          continue;
      }
      auto tpl = ParseTemplate(path);
      if (!tpl) return Unexpected(Wrap(tpl.error(), "method %s", md->full_name()));
      r.tpl = std::move(*tpl);
      r.md = md;
      r.grpc_path = "/" + sd->full_name() + "/" + md->name();
      r.body = rule->body();
      r.response_body = rule->response_body();
      r.local = impl_->IsLocal(*md, r.grpc_path);
      impl_->routes.push_back(std::move(r));
    }
  }
  return OkStatus();
}

Status DescriptorRouter::RegisterMethod(std::string_view http_method, std::string_view path_template,
                                        std::string_view method_full_name, std::string_view body) {
  const pb::MethodDescriptor* md =
      pb::DescriptorPool::generated_pool()->FindMethodByName(std::string(method_full_name));
  if (md == nullptr) return Unexpected(Errorf("method %s is not linked into this program", method_full_name));
  auto tpl = ParseTemplate(path_template);
  if (!tpl) return Unexpected(Wrap(tpl.error(), "method %s", md->full_name()));
  Route r;
  r.http_method = std::string(http_method);
  r.tpl = std::move(*tpl);
  r.md = md;
  r.grpc_path = "/" + md->service()->full_name() + "/" + md->name();
  r.body = std::string(body);
  r.local = impl_->IsLocal(*md, r.grpc_path);
  impl_->routes.push_back(std::move(r));
  return OkStatus();
}

Status DescriptorRouter::Handle(std::string_view method, std::string_view path_template, HttpHandler handler,
                                size_t max_body_bytes) {
  auto tpl = ParseTemplate(path_template);
  if (!tpl) return Unexpected(tpl.error());
  Route r;
  r.http_method = std::string(method);
  r.tpl = std::move(*tpl);
  r.custom = std::move(handler);
  r.max_body_bytes = max_body_bytes;
  impl_->routes.push_back(std::move(r));
  return OkStatus();
}

size_t DescriptorRouter::BodyLimit(const HttpRequest& head) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* r = impl_->Find(head, &params)) {
    if (r->custom) return r->max_body_bytes != 0 ? r->max_body_bytes : impl_->options.max_body_bytes;
    if (r->body.empty()) return kNoBodyLimit;  // the body is not read into the request
    if (r->md->client_streaming()) return SIZE_MAX;
    return impl_->options.max_body_bytes;
  }
  return kNoBodyLimit;  // answered 404 or 405
}

BodyLimitFunc DescriptorRouter::AsBodyLimit() const {
  return [this](const HttpRequest& head) { return BodyLimit(head); };
}

std::string DescriptorRouter::RouteOf(const HttpRequest& head) const {
  std::vector<std::pair<std::string, std::string>> params;
  // The route that serves the request, else the first whose path matches (which answers 405).
  if (const Route* r = impl_->Find(head, &params)) return r->tpl.text;
  for (auto it = impl_->routes.rbegin(); it != impl_->routes.rend(); ++it) {
    if (Match(it->tpl, head.raw_path, &params)) return it->tpl.text;
  }
  return std::string();
}

RouteFunc DescriptorRouter::AsRouteFunc() const {
  return [this](const HttpRequest& head) { return RouteOf(head); };
}

namespace {
Marshaler ChooseMarshaler(const HttpRequest& req) {
  Marshaler m;
  if (req.headers.Get("Accept") == kMaskedContentType || req.headers.Get("Content-Type") == kMaskedContentType) {
    m.emit_unpopulated = false;
  }
  return m;
}
}  // namespace

std::shared_ptr<grpc::Channel> DescriptorRouter::Channel() const { return impl_->channel; }

std::vector<std::pair<std::string, std::string>> DescriptorRouter::CallMetadata(const HttpRequest& req) const {
  return HeaderMetadata(impl_->options, req);
}

void DescriptorRouter::WriteCallError(HttpRequest& req, HttpResponse& resp, int grpc_code, const std::string& message,
                                      const std::string& status_details) const {
  impl_->WriteError(req, resp, ChooseMarshaler(req), grpc_code, message, status_details);
}

HttpHandler DescriptorRouter::AsHandler() const {
  return [this](HttpRequest& req, HttpResponse& resp) { ServeHTTP(req, resp); };
}

void DescriptorRouter::ServeHTTP(HttpRequest& req, HttpResponse& resp) const {
  std::vector<std::pair<std::string, std::string>> params;
  const Marshaler m = ChooseMarshaler(req);
  if (const Route* r = impl_->Find(req, &params)) {
    if (r->custom) {
      r->custom(req, resp);
    } else {
      impl_->Forward(*r, params, req, resp);
    }
    return;
  }
  for (const Route& r : impl_->routes) {
    if (Match(r.tpl, req.raw_path, &params)) {
      impl_->WriteError(req, resp, m, static_cast<int>(Code::kUnimplemented), "Method Not Allowed", "", 405);
      return;
    }
  }
  impl_->WriteError(req, resp, m, static_cast<int>(Code::kNotFound), "Not Found", "", 404);
}

void DescriptorRouter::Impl::WriteError(HttpRequest& req, HttpResponse& resp, const Marshaler& m, int code,
                                        const std::string& message, const std::string& details, int http_status) const {
  google::rpc::Status st;
  if (details.empty() || !st.ParseFromString(details)) {
    st.Clear();
    st.set_code(code);
    st.set_message(message);
  }
  st.set_code(code);
  st.set_message(message);
  auto json = ToJSON(st, m);
  if (!json) {
    // A detail whose type this program does not know: answer without the details.
    st.clear_details();
    json = ToJSON(st, m);
  }
  if (http_status == 0 && options.error_handler)
    http_status = options.error_handler(req.ctx, code, st.SerializeAsString());
  if (http_status == 0) http_status = HTTPStatusFromCode(code);
  resp.status = http_status;
  resp.headers.Set("Content-Type", "application/json");
  // A server too busy for the call now (its memory or processors taken by others) says when to try
  // again, as its own refusals do.
  if (code == static_cast<int>(Code::kResourceExhausted) && http_status == 503) resp.headers.Set("Retry-After", "1");
  resp.body = json ? *json : std::string("{}");
}

void DescriptorRouter::Impl::Forward(const Route& r, const std::vector<std::pair<std::string, std::string>>& params,
                                     HttpRequest& req, HttpResponse& resp) const {
  const Marshaler m = ChooseMarshaler(req);
  auto fail = [&](const Error& err) {
    int code = 0;
    std::string message, details;
    rpc::ToStatusParts(err, &code, &message, &details);
    WriteError(req, resp, m, code, message, details);
  };
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(r.md->input_type());
  const bool client_stream = r.md->client_streaming();
  std::vector<std::unique_ptr<pb::Message>> requests;
  // What the method's reader hands over to the call, held until the call has ended.
  ReadBody read;

  // The request the method's reader made of the body, when it took it.
  std::unique_ptr<pb::Message> read_msg;

  auto build = [&](std::string_view body_json) -> Status {
    std::unique_ptr<pb::Message> msg = read.read ? std::move(read_msg) : std::unique_ptr<pb::Message>(proto->New());
    if (r.body == "*") {
      if (!body_json.empty() && !read.read) OSTREL_RETURN_IF_ERROR(DecodeRequestJSON(body_json, msg.get()));
    } else if (!r.body.empty() && !body_json.empty()) {
      // Decode the body into the named field by wrapping it in an object of that one member.
      std::string wrapped = "{" + JsonQuote(r.body.substr(0, r.body.find('.'))) + ":" + std::string(body_json) + "}";
      OSTREL_RETURN_IF_ERROR(DecodeRequestJSON(wrapped, msg.get()));
    }
    for (const auto& [field, value] : params) {
      if (auto st = SetFieldFromText(msg.get(), field, value); !st) {
        return Unexpected(rpc::NewStatusError(Code::kInvalidArgument, st.error().message()));
      }
    }
    if (r.body != "*") {
      // A parameter that does not unescape is refused, not dropped: dropped, the call would run
      // without it (a listing from its start for a page token, of every type for a type filter).
      auto query = host::ParseQueryStrict(req.raw_query);
      if (!query) return Unexpected(rpc::NewStatusError(Code::kInvalidArgument, query.error().message()));
      std::set<std::string> seen;
      for (const auto& [k, v] : *query) {
        bool taken = (!r.body.empty() && (k == r.body || k.rfind(r.body + ".", 0) == 0));
        for (const auto& p : params) taken = taken || p.first == k;
        if (taken) continue;
        // A single-valued field takes one value; a repeated one takes one element per occurrence.
        if (IsSingularPath(msg->GetDescriptor(), k) && !seen.insert(k).second) {
          return Unexpected(
              rpc::NewStatusError(Code::kInvalidArgument, Format("field %q is set twice in the query", k)));
        }
        // Unknown parameters are ignored; a known one that does not convert is an error.
        auto st = SetFieldFromText(msg.get(), k, v);
        if (!st && !Is(st.error(), ErrNoField())) {
          return Unexpected(rpc::NewStatusError(Code::kInvalidArgument, st.error().message()));
        }
      }
    }
    requests.push_back(std::move(msg));
    return OkStatus();
  };

  std::string_view body = req.body;
  // The method's own reader, when it has one, reads the body first, in one parse. It takes only
  // bodies that pass the check below (see RequestReader), so a body it takes is not scanned again; a
  // body it declines is checked and decoded as on any other route, with the same answers.
  // The reader gets the body as it came: TrimSpace also takes characters that are no JSON white space.
  if (r.reader && !client_stream && !TrimSpace(body).empty()) {
    read_msg.reset(proto->New());
    read = r.reader(body, read_msg.get());
    if (!read.read) read_msg.reset();
  }
  // A body is checked whole before any decoder reads it: one JSON value (a request stream: one after
  // another), nothing after it, nested no deeper than the server's decoder goes, strings of valid
  // UTF-8 without lone surrogates. So every route refuses the same bad bodies alike, and in time
  // linear in their size.
  if (!r.body.empty() && !read.read) {
    if (auto st = CheckRequestBody(body, client_stream); !st) return fail(st.error());
  }
  if (client_stream && (r.body == "*" || !r.body.empty())) {
    for (std::string_view v : SplitJSONValues(body)) {
      if (auto st = build(v); !st) return fail(st.error());
    }
  } else {
    // The check above leaves one value at most, with nothing after it.
    std::string_view first = body;
    if (!r.body.empty()) first = TrimSpace(body);
    if (auto st = build(first); !st) return fail(st.error());
  }

  // The call's metadata: the header rules' entries, then the forwarded host and client address.
  std::vector<std::pair<std::string, std::string>> md = HeaderMetadata(options, req);
  if (!req.host.empty() && ValidMetadataValue(req.host)) md.emplace_back("x-forwarded-host", req.host);
  const size_t colon = req.remote_addr.rfind(':');
  const std::string client_host = req.remote_addr.substr(0, colon);
  if (colon != std::string::npos) md.emplace_back("x-forwarded-for", client_host);
  const bool local = r.local && !client_stream && !r.md->server_streaming();
  // A call on the channel only: a local call carries its metadata and context itself.
  std::optional<grpc::ClientContext> channel_ctx;
  CallBinding bound;
  if (!local) {
    channel_ctx.emplace();
    for (const auto& [k, v] : md) channel_ctx->AddMetadata(k, v);
    bound = CallBinding(req, *channel_ctx);
  }

  auto to_buffer = [](const pb::Message& msg) {
    std::string bytes = msg.SerializeAsString();
    grpc::Slice s(bytes);
    return grpc::ByteBuffer(&s, 1);
  };
  auto to_string = [](const grpc::ByteBuffer& b) {
    std::vector<grpc::Slice> slices;
    (void)b.Dump(&slices);
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  };
  const pb::Message* out_proto = pb::MessageFactory::generated_factory()->GetPrototype(r.md->output_type());
  // The answer's JSON, written once from the response message.
  auto render_message = [&](const pb::Message& out) -> Result<std::string> {
    if (!r.response_body.empty()) {
      const pb::FieldDescriptor* f = FindField(out.GetDescriptor(), r.response_body);
      if (f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
        return ToJSON(out.GetReflection()->GetMessage(out, f), m);
      }
    }
    return ToJSON(out, m);
  };
  auto render = [&](const std::string& bytes) -> Result<std::string> {
    std::unique_ptr<pb::Message> out(out_proto->New());
    if (!out->ParseFromString(bytes))
      return Unexpected(rpc::NewStatusError(Code::kInternal, "failed to decode response"));
    return render_message(*out);
  };

  grpc::Status gs;
  std::vector<std::string> responses;
  std::unique_ptr<pb::Message> local_response;
  const bool server_stream = r.md->server_streaming();
  std::vector<std::pair<std::string, std::string>> header_md, trailer_md;
  // A method may write the answer's JSON text itself, in the layout render_message gives (for a route
  // that answers the whole response), straight from what it computed.
  rpc::AnswerSlot answer;
  std::string answer_json;
  answer.form = rpc::AnswerSlot::Form::kJson;
  answer.indent = true;
  answer.emit_unpopulated = m.emit_unpopulated;
  answer.out = &answer_json;
  if (local) {
    // The method reads the decoded request and fills the response message as they are: nothing is
    // encoded for the way through the server and back.
    rpc::LocalCall call;
    call.full_method = r.grpc_path;
    for (auto& [k, v] : md) call.metadata.emplace(std::move(k), std::move(v));
    call.ctx = req.ctx;
    call.arrival = req.arrival;
    call.caller = "http:" + client_host;
    if (r.response_body.empty()) call.answer = &answer;
    local_response.reset(out_proto->New());
    rpc::LocalCallResult res =
        options.local_server->CallUnaryMessage(std::move(call), *requests.front(), local_response.get());
    gs = grpc::Status(static_cast<grpc::StatusCode>(res.code), std::move(res.message), std::move(res.details));
    header_md = std::move(res.headers);
    trailer_md = std::move(res.trailers);
  } else if (!client_stream && !server_stream) {
    grpc::ByteBuffer in = to_buffer(*requests.front()), out;
    gs = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), grpc::internal::RpcMethod(r.grpc_path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
        &*channel_ctx, in, &out);
    if (gs.ok()) responses.push_back(to_string(out));
  } else {
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel.get(), grpc::internal::RpcMethod(r.grpc_path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING),
            &*channel_ctx));
    for (const auto& q : requests) {
      if (!stream->Write(to_buffer(*q))) break;
    }
    stream->WritesDone();
    grpc::ByteBuffer b;
    while (stream->Read(&b)) responses.push_back(to_string(b));
    gs = stream->Finish();
  }

  if (!local) {
    for (const auto& [k, v] : channel_ctx->GetServerInitialMetadata())
      header_md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    for (const auto& [k, v] : channel_ctx->GetServerTrailingMetadata())
      trailer_md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  // Response header metadata: "x-http-code" chooses the status, the rest is passed on.
  int status_override = 0;
  for (const auto& [key, value] : header_md) {
    if (key == headers::kHTTPCodeMetadata) {
      if (!ParseNum(std::string_view(value), &status_override) || status_override < 100 || status_override > 999) {
        return fail(rpc::NewStatusError(Code::kUnknown, Format("invalid x-http-code %q", value)));
      }
      continue;
    }
    if (ForwardableMetadata(key, value)) resp.headers.Add("Grpc-Metadata-" + key, value);
  }
  for (const auto& [key, value] : trailer_md) {
    if (ForwardableMetadata(key, value)) resp.headers.Add("Grpc-Trailer-" + key, value);
  }

  if (!server_stream) {
    if (!gs.ok()) return WriteError(req, resp, m, gs.error_code(), gs.error_message(), gs.error_details());
    if (answer.written) {
      resp.status = status_override != 0 ? status_override : 200;
      resp.headers.Set("Content-Type", "application/json");
      resp.body = std::move(answer_json);
      resp.held = std::move(answer.held);
      return;
    }
    auto json = local_response != nullptr ? render_message(*local_response)
                : responses.empty()       ? Result<std::string>(std::string("{}"))
                                          : render(responses.front());
    if (!json) return fail(json.error());
    // A large answer that its method did not count itself is counted here, until it is written.
    if (json->size() >= kCountedAnswerFrom) {
      auto charge = std::make_shared<MemoryCharge>(&ProcessMemoryBudget());
      if (!charge->Grow(static_cast<int64_t>(json->capacity()))) {
        return WriteError(
            req, resp, m, static_cast<int>(Code::kResourceExhausted),
            Format("server busy: the answer's %s would take more than the %s of memory left",
                   ByteSizeText(static_cast<int64_t>(json->size())), ByteSizeText(ProcessMemoryBudget().Available())),
            "", 503);
      }
      resp.held = std::move(charge);
    }
    resp.status = status_override != 0 ? status_override : 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = std::move(*json);
    return;
  }
  // A stream answers one {"result": …} object per message, each followed by a line end, and an
  // {"error": …} object when it fails.
  if (!gs.ok() && responses.empty())
    return WriteError(req, resp, m, gs.error_code(), gs.error_message(), gs.error_details());
  std::string out;
  for (const std::string& bytes : responses) {
    auto json = render(bytes);
    if (!json) break;
    out += "{\"result\":" + *json + "}\n";
  }
  if (!gs.ok()) {
    HttpResponse err;
    WriteError(req, err, m, gs.error_code(), gs.error_message(), gs.error_details());
    out += "{\"error\":" + err.body + "}\n";
  }
  resp.status = status_override != 0 ? status_override : 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = std::move(out);
}

}  // namespace ostrel::builder
