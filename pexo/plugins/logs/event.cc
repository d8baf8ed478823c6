/*
 * Converts a decision event between its forms: JSON text for upload, a policy value, a decoded
 * native tree, and the field map or attribute list used for logging. FromNative builds an event
 * from a decoded tree, and the other conversions start from the event and share the small *Native
 * builders, so nested parts such as bundles and the request context have one shape throughout.
 * Optional parts are left out when unset, with labels as the exception in JSON and in the policy
 * value, where they become null. Each output lists its keys by hand, so a new event field has to
 * be added to every conversion that should carry it.
 */
#include "pexo/plugins/logs/event.h"

#include <ctime>

#include "internal/core/format.h"
#include "internal/core/timetext.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/term.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"
#include "pexo/util/roundtrip.h"

namespace pexo::plugins::logs {
namespace {

using util::Native;
using util::NativeMap;

// Both append helpers share the caller's first flag, which decides whether a comma precedes the
// key: "path":"a" comes out as the first member and ,"path":"a" as a later one. The key is copied
// without escaping, so it must be a plain literal, while the value is escaped.
void AppendString(std::string& out, std::string_view key, std::string_view v, bool& first) {
  out += first ? "\"" : ",\"";
  first = false;
  out += key;
  out += "\":";
  util::AppendJSONString(out, v);
}

// On failure out already holds the key and perhaps part of the value, so the caller must discard
// the whole text, as MarshalJSON does by returning the error.
ostrel::Status AppendValue(std::string& out, std::string_view key, const Native& v, bool& first) {
  out += first ? "\"" : ",\"";
  first = false;
  out += key;
  out += "\":";
  return util::AppendJSON(out, v);
}

Native StringList(const std::vector<std::string>& v) {
  util::NativeList l;
  l.reserve(v.size());
  for (const auto& s : v) l.push_back(Native::String(s));
  return Native::List(std::move(l));
}

Native LabelsNative(const std::map<std::string, std::string>& m) {
  NativeMap out;
  for (const auto& [k, v] : m) out.Set(k, Native::String(v));
  return Native::Map(std::move(out));
}

Native BundlesNative(const std::map<std::string, BundleInfoV1>& m) {
  NativeMap out;
  for (const auto& [k, b] : m) {
    NativeMap one;
    // A bundle without a revision still appears under its name, as an empty object.
    if (!b.Revision.empty()) one.Set("revision", Native::String(b.Revision));
    out.Set(k, Native::Map(std::move(one)));
  }
  return Native::Map(std::move(out));
}

// Presence is kept at each level: a context without a request gives {}, and a request without
// headers gives {"http":{}}. FromNative reads both back as set but empty.
Native RequestContextNative(const RequestContext& rc) {
  NativeMap out;
  if (rc.HTTPRequest) {
    NativeMap http;
    if (!rc.HTTPRequest->Headers.empty()) {
      NativeMap headers;
      for (const auto& [k, vs] : rc.HTTPRequest->Headers) headers.Set(k, StringList(vs));
      http.Set("headers", Native::Map(std::move(headers)));
    }
    out.Set("http", Native::Map(std::move(http)));
  }
  return Native::Map(std::move(out));
}

// The code decides whether either key is written. With an empty code the result is {}, so the
// error still shows as present but carries no message.
Native ErrorNative(const EventError& e) {
  NativeMap out;
  if (!e.Code.empty()) {
    out.Set("code", Native::String(e.Code));
    out.Set("message", Native::String(e.Message));
  }
  return Native::Map(std::move(out));
}

Native RuleLabelsNative(const std::vector<NativeMap>& v) {
  util::NativeList l;
  l.reserve(v.size());
  for (const auto& m : v) l.push_back(Native::Map(m));
  return Native::List(std::move(l));
}

ostrel::Error Bad(std::string_view key) {
  return ostrel::Errorf("json: cannot unmarshal into decision event field %s", key);
}

// An absent key and a null both succeed and leave *out as it was, so the field keeps its default.
// Another kind of value is an error that names the key.
ostrel::Status ReadText(const NativeMap& m, std::string_view key, std::string* out) {
  const Native* v = m.Find(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_string()) return ostrel::Unexpected(Bad(key));
  *out = v->text();
  return ostrel::OkStatus();
}

// Unlike the readers for text, maps and lists, this keeps null apart from absent: {"input":null}
// gives a set optional holding null, and MarshalJSON then writes the null back.
std::optional<Native> ReadAny(const NativeMap& m, std::string_view key) {
  const Native* v = m.Find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

ostrel::Status ReadMap(const NativeMap& m, std::string_view key, NativeMap* out) {
  const Native* v = m.Find(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_map()) return ostrel::Unexpected(Bad(key));
  // A value can be of map kind and still have no storage behind it; it then counts as empty and
  // *out stays unchanged.
  if (v->map() != nullptr) *out = *v->map();
  return ostrel::OkStatus();
}

// Appends to *out without clearing it, so callers pass an empty vector. If an element is no
// string, the ones before it have already been added, and the caller has to drop the target along
// with the error.
ostrel::Status ReadStrings(const NativeMap& m, std::string_view key, std::vector<std::string>* out) {
  const Native* v = m.Find(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_list()) return ostrel::Unexpected(Bad(key));
  if (v->list() == nullptr) return ostrel::OkStatus();
  for (const auto& e : *v->list()) {
    if (!e.is_string()) return ostrel::Unexpected(Bad(key));
    out->push_back(e.text());
  }
  return ostrel::OkStatus();
}

// Adds key: value to the policy object.
void Put(ast::Object& o, std::string_view key, ast::ValuePtr v) {
  o.Insert(ast::StringTerm(key), ast::NewTerm(std::move(v)));
}
void PutText(ast::Object& o, std::string_view key, std::string_view v) {
  o.Insert(ast::StringTerm(key), ast::StringTerm(v));
}

ast::ValuePtr TextArray(const std::vector<std::string>& v) {
  std::vector<ast::TermPtr> terms;
  terms.reserve(v.size());
  for (const auto& s : v) terms.push_back(ast::StringTerm(s));
  return ast::NewArray(std::move(terms));
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time out;
  // Rounds towards minus infinity so that Nanos stays within 0 to 999999999 before 1970 too. For
  // ns = -1 this gives -((1 + 999999999) / 1000000000) = -1 second, and Nanos becomes -1 +
  // 1000000000 = 999999999. Plain division would give 0 seconds and a negative Nanos.
  out.Seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  out.Nanos = static_cast<int32_t>(ns - out.Seconds * 1000000000);
  return out;
}

// Writes the time with its own offset, as the JSON text, the policy value and the attributes do;
// eventToFields uses the UTC form below, so the same event can show two different texts for one
// instant.
std::string Time::RFC3339() const { return ostrel::timetext::FormatRFC3339(Seconds, Nanos, OffsetSeconds); }
std::string Time::RFC3339UTC() const { return ostrel::timetext::FormatRFC3339(Seconds, Nanos); }

ostrel::Result<Time> Time::ParseRFC3339(std::string_view s) {
  const auto t = ostrel::timetext::ParseRFC3339(s);
  if (!t) return ostrel::Unexpected(ostrel::Errorf("parsing time %q: not an RFC 3339 time", s));
  Time out;
  out.Seconds = t->seconds;
  out.Nanos = t->nanos;
  out.OffsetSeconds = t->offset_seconds;
  return out;
}

ast::ValuePtr BundleInfoV1::AST() const {
  auto o = ast::NewObject();
  if (!Revision.empty()) PutText(*o, "revision", Revision);
  return o;
}

// Whether the value holds only plain JSON kinds, so that it converts without a round trip first.
static bool IsPlainJSON(const Native& v, int depth) {
  // The outermost value has depth 0, so a number inside 64 nested lists is still checked at depth
  // 64, and one more list makes the answer false. A false here costs a round trip and is not an
  // error.
  if (depth > 64) return false;  // deep values take the general path, which bounds its own depth
  switch (v.kind()) {
    case Native::Kind::kNull:
    case Native::Kind::kBool:
    case Native::Kind::kNumber:
    case Native::Kind::kString:
      return true;
    case Native::Kind::kList:
      // A list or map without storage is not taken as plain; it goes through the round trip with
      // the other kinds.
      if (v.list() == nullptr) return false;
      for (const auto& x : *v.list()) {
        if (!IsPlainJSON(x, depth + 1)) return false;
      }
      return true;
    case Native::Kind::kMap:
      if (v.map() == nullptr) return false;
      for (const auto& e : *v.map()) {
        if (!IsPlainJSON(e.value, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Plain trees are converted directly, which spares the encode and decode. Anything else is first
// reduced to JSON kinds on a copy, because the round trip rewrites its argument in place and v
// belongs to the caller.
ostrel::Result<ast::ValuePtr> roundtripJSONToAST(const Native& v) {
  if (IsPlainJSON(v, 0)) return ast::InterfaceToValue(v);
  Native copy = v;
  OSTREL_RETURN_IF_ERROR(util::RoundTripFast(&copy));
  return ast::InterfaceToValue(copy);
}

// Scalars come back unchanged. Lists and maps are always written out and parsed again, even when
// they are plain already, so whatever they hold ends up as what the JSON parser produces.
ostrel::Result<Native> roundTripAny(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
    case Native::Kind::kBool:
    case Native::Kind::kString:
    case Native::Kind::kNumber:
      return v;
    default:
      break;
  }
  OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(v));
  Native out;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &out));
  return out;
}

// Builds the policy object for the event. The first part that fails to convert ends the call with
// its error, apart from rule labels. The method is not const because it stores the converted input
// in inputAST for later calls.
ostrel::Result<ast::ValuePtr> EventV1::AST() {
  // 24 is the number of distinct keys inserted below, so it needs to grow when a key is added.
  auto o = ast::NewObjectWithCapacity(24);
  PutText(*o, "decision_id", DecisionID);
  if (!BatchDecisionID.empty()) PutText(*o, "batch_decision_id", BatchDecisionID);
  if (!TraceID.empty()) PutText(*o, "trace_id", TraceID);
  if (!SpanID.empty()) PutText(*o, "span_id", SpanID);
  // Unset labels become null and an empty set becomes {}, so the labels key is always there for a
  // policy to look at.
  if (Labels) {
    auto l = ast::NewObjectWithCapacity(Labels->size());
    for (const auto& [k, v] : *Labels) PutText(*l, k, v);
    Put(*o, "labels", l);
  } else {
    o->Insert(ast::StringTerm("labels"), ast::NullTerm());
  }
  if (!Revision.empty()) PutText(*o, "revision", Revision);
  if (!Bundles.empty()) {
    auto b = ast::NewObjectWithCapacity(Bundles.size());
    for (const auto& [k, v] : Bundles) Put(*b, k, v.AST());
    Put(*o, "bundles", b);
  }
  if (!Path.empty()) PutText(*o, "path", Path);
  if (!Query.empty()) PutText(*o, "query", Query);
  // A value already in inputAST wins over Input, which saves converting a large input again. Code
  // that changes Input after a call must therefore reset or replace inputAST, or the next call
  // returns the old input.
  if (inputAST) {
    Put(*o, "input", inputAST);
  } else if (Input) {
    OSTREL_ASSIGN_OR_RETURN(inputAST, roundtripJSONToAST(*Input));
    Put(*o, "input", inputAST);
  }
  if (Result) {
    OSTREL_ASSIGN_OR_RETURN(auto v, roundtripJSONToAST(*Result));
    Put(*o, "result", std::move(v));
  }
  if (MappedResult) {
    OSTREL_ASSIGN_OR_RETURN(auto v, roundtripJSONToAST(*MappedResult));
    Put(*o, "mapped_result", std::move(v));
  }
  if (!IntermediateResults.empty()) {
    OSTREL_ASSIGN_OR_RETURN(auto v, roundtripJSONToAST(Native::Map(IntermediateResults)));
    Put(*o, "intermediate_results", std::move(v));
  }
  if (NDBuiltinCache) {
    OSTREL_ASSIGN_OR_RETURN(auto v, roundtripJSONToAST(*NDBuiltinCache));
    Put(*o, "nd_builtin_cache", std::move(v));
  }
  if (!Erased.empty()) Put(*o, "erased", TextArray(Erased));
  if (!Masked.empty()) Put(*o, "masked", TextArray(Masked));
  if (Error) {
    OSTREL_ASSIGN_OR_RETURN(auto v, roundtripJSONToAST(ErrorNative(*Error)));
    Put(*o, "error", std::move(v));
  }
  if (!RequestedBy.empty()) PutText(*o, "requested_by", RequestedBy);
  if (!RuleLabels.empty()) {
    // Rule labels are informative only: a value that does not convert is left out.
    if (auto v = ast::InterfaceToValue(RuleLabelsNative(RuleLabels))) Put(*o, "rule_labels", std::move(*v));
  }
  PutText(*o, "timestamp", Timestamp.RFC3339());
  // Metrics that are set but empty still give an empty object here, whereas MarshalJSON leaves
  // them out.
  if (Metrics) {
    OSTREL_ASSIGN_OR_RETURN(auto v, ast::InterfaceToValue(Native::Map(*Metrics)));
    Put(*o, "metrics", std::move(v));
  }
  // Zero stands for "no request ID". The number is built from its decimal text, so a large 64-bit
  // ID keeps all its digits where a double would round it.
  if (RequestID != 0) o->Insert(ast::StringTerm("req_id"), ast::NumberTerm(std::to_string(RequestID)));
  if (RequestContext) {
    OSTREL_ASSIGN_OR_RETURN(auto v, ast::InterfaceToValue(RequestContextNative(*RequestContext)));
    Put(*o, "request_context", std::move(v));
  }
  if (!Custom.empty()) {
    OSTREL_ASSIGN_OR_RETURN(auto v, roundtripJSONToAST(Native::Map(Custom)));
    Put(*o, "custom", std::move(v));
  }
  return ast::ValuePtr(o);
}

// Writes the members straight into one string in a fixed order, without building a tree for the
// whole event. Unset and empty parts are skipped, but labels, decision_id and timestamp always
// appear. The input is taken from Input; inputAST plays no part here.
ostrel::Result<std::string> EventV1::MarshalJSON() const {
  std::string out;
  out.reserve(256);
  out += '{';
  bool first = true;
  // Labels are written even when unset, as null, so the object is never empty and each later
  // member follows a comma.
  if (Labels) {
    OSTREL_RETURN_IF_ERROR(AppendValue(out, "labels", LabelsNative(*Labels), first));
  } else {
    OSTREL_RETURN_IF_ERROR(AppendValue(out, "labels", Native(), first));
  }
  AppendString(out, "decision_id", DecisionID, first);
  if (!BatchDecisionID.empty()) AppendString(out, "batch_decision_id", BatchDecisionID, first);
  if (!TraceID.empty()) AppendString(out, "trace_id", TraceID, first);
  if (!SpanID.empty()) AppendString(out, "span_id", SpanID, first);
  if (!Revision.empty()) AppendString(out, "revision", Revision, first);
  if (!Bundles.empty()) OSTREL_RETURN_IF_ERROR(AppendValue(out, "bundles", BundlesNative(Bundles), first));
  if (!Path.empty()) AppendString(out, "path", Path, first);
  if (!Query.empty()) AppendString(out, "query", Query, first);
  if (Input) OSTREL_RETURN_IF_ERROR(AppendValue(out, "input", *Input, first));
  if (Result) OSTREL_RETURN_IF_ERROR(AppendValue(out, "result", *Result, first));
  if (!IntermediateResults.empty())
    OSTREL_RETURN_IF_ERROR(AppendValue(out, "intermediate_results", Native::Map(IntermediateResults), first));
  if (MappedResult) OSTREL_RETURN_IF_ERROR(AppendValue(out, "mapped_result", *MappedResult, first));
  if (NDBuiltinCache) OSTREL_RETURN_IF_ERROR(AppendValue(out, "nd_builtin_cache", *NDBuiltinCache, first));
  if (!Erased.empty()) OSTREL_RETURN_IF_ERROR(AppendValue(out, "erased", StringList(Erased), first));
  if (!Masked.empty()) OSTREL_RETURN_IF_ERROR(AppendValue(out, "masked", StringList(Masked), first));
  if (Error) OSTREL_RETURN_IF_ERROR(AppendValue(out, "error", ErrorNative(*Error), first));
  if (!RequestedBy.empty()) AppendString(out, "requested_by", RequestedBy, first);
  AppendString(out, "timestamp", Timestamp.RFC3339(), first);
  if (Metrics && !Metrics->empty()) OSTREL_RETURN_IF_ERROR(AppendValue(out, "metrics", Native::Map(*Metrics), first));
  if (RequestID != 0) {
    // The comma is written without looking at first, which holds because labels and decision_id
    // have been written by now. Moving this member to the front would break the JSON.
    out += ",\"req_id\":";
    out += std::to_string(RequestID);
  }
  if (!RuleLabels.empty()) OSTREL_RETURN_IF_ERROR(AppendValue(out, "rule_labels", RuleLabelsNative(RuleLabels), first));
  if (RequestContext)
    OSTREL_RETURN_IF_ERROR(AppendValue(out, "request_context", RequestContextNative(*RequestContext), first));
  if (!Custom.empty()) OSTREL_RETURN_IF_ERROR(AppendValue(out, "custom", Native::Map(Custom), first));
  out += '}';
  return out;
}

// Builds the event field by field from a decoded JSON tree. Keys it doesn't know are ignored, and
// the first field it rejects ends the call, so a half-filled event is never returned. Most fields
// are strict about their kind, but error and request_context are left unset when they are no
// object.
ostrel::Result<EventV1> EventV1::FromNative(const Native& v) {
  if (!v.is_map() || v.map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into a decision event", util::FormatTypeName(v)));
  }
  const NativeMap& m = *v.map();
  EventV1 e;
  if (const Native* l = m.Find("labels"); l != nullptr && !l->is_null()) {
    if (!l->is_map()) return ostrel::Unexpected(Bad("labels"));
    // Set before the entries are read, so that "labels":{} gives an empty set and stays distinct
    // from null or a missing key, which leave Labels unset.
    e.Labels.emplace();
    if (l->map() != nullptr) {
      for (const auto& entry : *l->map()) {
        if (!entry.value.is_string()) return ostrel::Unexpected(Bad("labels"));
        (*e.Labels)[entry.key] = entry.value.text();
      }
    }
  }
  OSTREL_RETURN_IF_ERROR(ReadText(m, "decision_id", &e.DecisionID));
  OSTREL_RETURN_IF_ERROR(ReadText(m, "batch_decision_id", &e.BatchDecisionID));
  OSTREL_RETURN_IF_ERROR(ReadText(m, "trace_id", &e.TraceID));
  OSTREL_RETURN_IF_ERROR(ReadText(m, "span_id", &e.SpanID));
  OSTREL_RETURN_IF_ERROR(ReadText(m, "revision", &e.Revision));
  if (const Native* b = m.Find("bundles"); b != nullptr && !b->is_null()) {
    if (!b->is_map()) return ostrel::Unexpected(Bad("bundles"));
    if (b->map() != nullptr) {
      for (const auto& entry : *b->map()) {
        if (!entry.value.is_map()) return ostrel::Unexpected(Bad("bundles"));
        BundleInfoV1 info;
        if (entry.value.map() != nullptr)
          OSTREL_RETURN_IF_ERROR(ReadText(*entry.value.map(), "revision", &info.Revision));
        e.Bundles[entry.key] = info;
      }
    }
  }
  OSTREL_RETURN_IF_ERROR(ReadText(m, "path", &e.Path));
  OSTREL_RETURN_IF_ERROR(ReadText(m, "query", &e.Query));
  // Input, result, mapped result and the built-in cache may be any JSON value, so they are taken
  // over without a check on their kind.
  e.Input = ReadAny(m, "input");
  e.Result = ReadAny(m, "result");
  OSTREL_RETURN_IF_ERROR(ReadMap(m, "intermediate_results", &e.IntermediateResults));
  e.MappedResult = ReadAny(m, "mapped_result");
  e.NDBuiltinCache = ReadAny(m, "nd_builtin_cache");
  OSTREL_RETURN_IF_ERROR(ReadStrings(m, "erased", &e.Erased));
  OSTREL_RETURN_IF_ERROR(ReadStrings(m, "masked", &e.Masked));
  // An error of another kind, such as a bare string, is skipped without failing the event. Inside
  // an object, though, a code or message that is no string is rejected.
  if (const Native* er = m.Find("error"); er != nullptr && er->is_map() && er->map() != nullptr) {
    EventError err;
    OSTREL_RETURN_IF_ERROR(ReadText(*er->map(), "code", &err.Code));
    OSTREL_RETURN_IF_ERROR(ReadText(*er->map(), "message", &err.Message));
    e.Error = err;
  }
  OSTREL_RETURN_IF_ERROR(ReadText(m, "requested_by", &e.RequestedBy));
  std::string ts;
  OSTREL_RETURN_IF_ERROR(ReadText(m, "timestamp", &ts));
  // A missing, null or empty timestamp keeps the default Time; any other text must parse or the
  // whole event fails.
  if (!ts.empty()) {
    OSTREL_ASSIGN_OR_RETURN(e.Timestamp, Time::ParseRFC3339(ts));
  }
  // Metrics is set whenever the key exists, so "metrics":null gives a set but empty map, while a
  // missing key leaves it unset.
  if (m.Find("metrics") != nullptr) {
    NativeMap mm;
    OSTREL_RETURN_IF_ERROR(ReadMap(m, "metrics", &mm));
    e.Metrics = std::move(mm);
  }
  if (const Native* r = m.Find("req_id"); r != nullptr && !r->is_null()) {
    if (!r->is_number()) return ostrel::Unexpected(Bad("req_id"));
    try {
      size_t used = 0;
      e.RequestID = std::stoull(r->text(), &used);
      // stoull stops at the first character it can't use, so the length check rejects numbers with
      // a fraction or exponent: for 1.5 it reads the 1, used is 1 and the text has 3 characters.
      if (used != r->text().size()) return ostrel::Unexpected(Bad("req_id"));
    } catch (...) {
      // stoull throws when the text has no leading number or the value exceeds 64 bits; the catch
      // turns both into an ordinary error, so no exception leaves this function.
      return ostrel::Unexpected(Bad("req_id"));
    }
  }
  if (const Native* rl = m.Find("rule_labels"); rl != nullptr && !rl->is_null()) {
    if (!rl->is_list()) return ostrel::Unexpected(Bad("rule_labels"));
    if (rl->list() != nullptr) {
      for (const auto& x : *rl->list()) {
        if (!x.is_map()) return ostrel::Unexpected(Bad("rule_labels"));
        e.RuleLabels.push_back(x.map() ? *x.map() : NativeMap());
      }
    }
  }
  // Each level is checked for being an object before going deeper, and a level that isn't one is
  // skipped. So {"http":5} gives a set context without a request.
  if (const Native* rc = m.Find("request_context"); rc != nullptr && rc->is_map() && rc->map() != nullptr) {
    logs::RequestContext ctx;
    if (const Native* h = rc->map()->Find("http"); h != nullptr && h->is_map() && h->map() != nullptr) {
      HTTPRequestContext http;
      if (const Native* hs = h->map()->Find("headers"); hs != nullptr && hs->is_map() && hs->map() != nullptr) {
        for (const auto& entry : *hs->map()) {
          std::vector<std::string> vals;
          // Wraps the header value in a one-entry map so that ReadStrings can check it. A null
          // value therefore gives an empty list, and a bare string in place of a list fails the
          // event.
          NativeMap one;
          one.Set("v", entry.value);
          OSTREL_RETURN_IF_ERROR(ReadStrings(one, "v", &vals));
          http.Headers[entry.key] = std::move(vals);
        }
      }
      ctx.HTTPRequest = std::move(http);
    }
    e.RequestContext = std::move(ctx);
  }
  OSTREL_RETURN_IF_ERROR(ReadMap(m, "custom", &e.Custom));
  return e;
}

// Builds the field map for a log entry. It has no way to report an error, so a value that fails
// its round trip is left out and the other fields are still logged. The type field is added here
// and is not part of the event's JSON.
NativeMap eventToFields(const EventV1& e) {
  NativeMap f;
  f.Set("type", Native::String(std::string(kDecisionLogType)));
  f.Set("timestamp", Native::String(e.Timestamp.RFC3339UTC()));
  f.Set("decision_id", Native::String(e.DecisionID));
  if (!e.BatchDecisionID.empty()) f.Set("batch_decision_id", Native::String(e.BatchDecisionID));
  if (!e.TraceID.empty()) f.Set("trace_id", Native::String(e.TraceID));
  if (!e.SpanID.empty()) f.Set("span_id", Native::String(e.SpanID));
  if (e.Labels && !e.Labels->empty()) f.Set("labels", LabelsNative(*e.Labels));
  if (!e.Revision.empty()) f.Set("revision", Native::String(e.Revision));
  if (!e.Bundles.empty()) f.Set("bundles", BundlesNative(e.Bundles));
  if (!e.Path.empty()) f.Set("path", Native::String(e.Path));
  if (!e.Query.empty()) f.Set("query", Native::String(e.Query));
  // Tests the optional itself and not its content, so an input or result that is null is logged as
  // null while an unset one is left out.
  auto any = [&](std::string_view key, const std::optional<Native>& v) {
    if (!v) return;
    if (auto r = roundTripAny(*v)) f.Set(std::string(key), std::move(*r));
  };
  any("input", e.Input);
  any("result", e.Result);
  any("mapped_result", e.MappedResult);
  if (!e.IntermediateResults.empty()) f.Set("intermediate_results", Native::Map(e.IntermediateResults));
  // Takes the value by copy because RoundTripFast rewrites it in place, and the event must stay
  // unchanged.
  auto fast = [&](std::string_view key, Native v) {
    if (util::RoundTripFast(&v)) f.Set(std::string(key), std::move(v));
  };
  if (e.NDBuiltinCache) fast("nd_builtin_cache", *e.NDBuiltinCache);
  if (!e.Erased.empty()) f.Set("erased", StringList(e.Erased));
  if (!e.Masked.empty()) f.Set("masked", StringList(e.Masked));
  // The log gets the message as plain text, not the code and message object that MarshalJSON
  // writes, so it shows the message even when the code is empty.
  if (e.Error) f.Set("error", Native::String(e.Error->Message));
  if (!e.RequestedBy.empty()) f.Set("requested_by", Native::String(e.RequestedBy));
  if (e.Metrics && !e.Metrics->empty()) f.Set("metrics", Native::Map(*e.Metrics));
  if (e.RequestID != 0) fast("req_id", Native::Uint(e.RequestID));
  if (e.RequestContext) f.Set("request_context", RequestContextNative(*e.RequestContext));
  if (!e.RuleLabels.empty()) fast("rule_labels", RuleLabelsNative(e.RuleLabels));
  if (!e.Custom.empty()) fast("custom", Native::Map(e.Custom));
  return f;
}

// Gives nearly the same entries as eventToFields, but as a list in the order added here. Values
// are passed on as they are, without a JSON round trip, so nothing is dropped for failing to
// convert and the receiver may meet kinds that are not plain JSON. The timestamp keeps its own
// offset.
std::vector<Attr> eventToAttrs(const EventV1& e) {
  std::vector<Attr> a;
  a.reserve(24);
  auto add = [&](std::string_view k, Native v) { a.emplace_back(std::string(k), std::move(v)); };
  auto addIfHasLen = [&](std::string_view k, const NativeMap& m) {
    if (!m.empty()) add(k, Native::Map(m));
  };
  auto addIfNotEmpty = [&](std::string_view k, const std::string& s) {
    if (!s.empty()) add(k, Native::String(s));
  };
  add("type", Native::String(std::string(kDecisionLogType)));
  add("timestamp", Native::String(e.Timestamp.RFC3339()));
  add("decision_id", Native::String(e.DecisionID));
  addIfNotEmpty("batch_decision_id", e.BatchDecisionID);
  addIfNotEmpty("trace_id", e.TraceID);
  addIfNotEmpty("span_id", e.SpanID);
  if (e.Labels && !e.Labels->empty()) add("labels", LabelsNative(*e.Labels));
  addIfNotEmpty("revision", e.Revision);
  if (!e.Bundles.empty()) add("bundles", BundlesNative(e.Bundles));
  addIfNotEmpty("path", e.Path);
  addIfNotEmpty("query", e.Query);
  if (e.Input) add("input", *e.Input);
  if (e.Result) add("result", *e.Result);
  addIfHasLen("intermediate_results", e.IntermediateResults);
  if (e.MappedResult) add("mapped_result", *e.MappedResult);
  if (e.NDBuiltinCache) add("nd_builtin_cache", *e.NDBuiltinCache);
  if (!e.Erased.empty()) add("erased", StringList(e.Erased));
  if (!e.Masked.empty()) add("masked", StringList(e.Masked));
  if (e.Error) add("error", Native::String(e.Error->Message));
  addIfNotEmpty("requested_by", e.RequestedBy);
  // Set but empty metrics are left out, as in MarshalJSON.
  if (e.Metrics) addIfHasLen("metrics", *e.Metrics);
  if (e.RequestID != 0) add("req_id", Native::Uint(e.RequestID));
  if (e.RequestContext) add("request_context", RequestContextNative(*e.RequestContext));
  if (!e.RuleLabels.empty()) add("rule_labels", RuleLabelsNative(e.RuleLabels));
  addIfHasLen("custom", e.Custom);
  return a;
}

}  // namespace pexo::plugins::logs
