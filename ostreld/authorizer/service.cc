#include "ostreld/authorizer/service.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/field_mask_util.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>

#include "brevane/authorizer/pkg/aerr/aerr.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "errors/errors.h"
#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "internal/core/uuid.h"
#include "internal/grpc/call.h"
#include "internal/grpc/status.h"
#include "logger/redact.h"
#include "ostreld/authorizer/answer.h"
#include "ostreld/authorizer/decisionlog.h"
#include "ostreld/service/builder/body.h"
#include "ostreld/service/builder/body_parser.h"
#include "ostreld/version/version.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/json.h"

namespace ostrel::authorizer {

namespace ast = pexo::ast;
namespace util = pexo::util;
namespace pb = google::protobuf;
namespace reader = brevane::directory::reader::v3;

JWTResolver::~JWTResolver() = default;

void Resolvers::SetRuntime(std::shared_ptr<runtime::Runtime> rt) {
  ostrel::MutexLock lock(mu_);
  runtime_ = std::move(rt);
}
void Resolvers::SetDirectory(std::shared_ptr<grpc::Channel> conn) {
  ostrel::MutexLock lock(mu_);
  conn_ = std::move(conn);
}
std::shared_ptr<runtime::Runtime> Resolvers::GetRuntime() const {
  ostrel::MutexLock lock(mu_);
  return runtime_;
}
std::shared_ptr<grpc::Channel> Resolvers::GetConn() const {
  ostrel::MutexLock lock(mu_);
  return conn_;
}

namespace {

// Two errors in one: the coded error first, then the cause, each reachable by unwrapping; the text
// is both texts on two lines.
class JoinedError final : public ErrorRep {
 public:
  JoinedError(const Error& a, const Error& b) : ErrorRep(a.message() + "\n" + b.message()) {
    causes_ = {a.rep_ptr(), b.rep_ptr()};
  }
};

std::string ListText(const pb::RepeatedPtrField<std::string>& names) {
  std::string out = "[";
  for (int i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

Result<std::string> MessageJSON(const pb::Message& m) {
  pb::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = true;
  o.always_print_enums_as_ints = false;
  std::string out;
  auto st = pb::util::MessageToJsonString(m, &out, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return out;
}

template <class M>
Status JSONToMessage(const std::string& json, M* m) {
  auto st = pb::util::JsonStringToMessage(json, m);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return OkStatus();
}

Result<ast::TermPtr> NativeToTerm(const util::Native& n) {
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
  return ast::NewTerm(std::move(v));
}

// The input document as a log record shows it: a JWT identity without its token.
std::string LoggedInput(const util::NativeMap& input) {
  util::NativeMap copy = util::DeepCopyMap(&input);
  if (util::Native* id = copy.Find("identity")) {
    if (util::NativeMap* m = id->mutable_map()) {
      const util::Native* type = m->Find("type");
      if (type != nullptr && type->kind() == util::Native::Kind::kString && type->text() == "IDENTITY_TYPE_JWT") {
        m->Set("identity", util::Native::String(""));
      }
    }
  }
  auto text = util::MarshalJSON(util::Native::Map(std::move(copy)));
  return text ? *text : "{}";
}

std::string IdentityTypeName(int t) {
  const std::string& n = apiv2::IdentityType_Name(static_cast<apiv2::IdentityType>(t));
  return n.empty() ? std::to_string(t) : n;
}

runtime::ExplainMode ModeOf(v2::TraceLevel t) {
  switch (t) {
    case v2::TRACE_LEVEL_FULL:
      return runtime::ExplainMode::kFull;
    case v2::TRACE_LEVEL_NOTES:
      return runtime::ExplainMode::kNotes;
    case v2::TRACE_LEVEL_FAILS:
      return runtime::ExplainMode::kFails;
    default:
      return runtime::ExplainMode::kOff;
  }
}

// A result that no response can carry (a number beyond a double, nesting deeper than the protobuf
// reader of a client or of the gateway takes) is the query's doing, not a server fault.
Error Undeliverable(const Error& cause) { return aerr::ErrBadQuery().Msg("result cannot be returned").Err(cause); }

// The metrics, trace and trace summary of a Query or Compile answer, read from the runtime's JSON.
struct Extras {
  util::Native metrics;
  util::Native explanation;  // a list, or null
  std::vector<std::string> summary;
  bool trace = false;
};

Result<Extras> ReadExtras(Answer& answer, const std::optional<std::string>& metrics, const std::string& explanation,
                          const v2::QueryOptions& o) {
  Extras x;
  const std::string none = "{}";
  const std::string& m = metrics ? *metrics : none;
  // Native data takes a few times its text.
  OSTREL_RETURN_IF_ERROR(answer.Hold(static_cast<int64_t>(m.size()) * 4));
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(m, &x.metrics));
  if (x.metrics.map() == nullptr) return Unexpected(Error("metrics are not an object"));
  if (o.trace() <= v2::TRACE_LEVEL_OFF && !o.trace_summary()) return x;
  if (!explanation.empty()) {
    OSTREL_RETURN_IF_ERROR(answer.Hold(static_cast<int64_t>(explanation.size()) * 4));
    if (auto st = util::UnmarshalJSON(explanation, &x.explanation); !st) {
      return Unexpected(Undeliverable(Wrap(st.error(), "unmarshal json")));
    }
    if (x.explanation.list() == nullptr) return Unexpected(Undeliverable(Error("unmarshal json: not a list")));
  }
  x.trace = o.trace() > v2::TRACE_LEVEL_OFF;
  if (o.trace_summary() && x.explanation.list() != nullptr) {
    for (const auto& v : *x.explanation.list()) {
      x.summary.push_back(v.kind() == util::Native::Kind::kString ? v.text() : "");
    }
  }
  return x;
}

// The answer of a Query or Compile: field 1 (`result_name`) written by `result`, then the extras.
Status WriteEvaluated(Answer& answer, std::string_view result_name, StructSource result, const Extras& x,
                      pb::Message* resp) {
  const util::NativeList* events = x.explanation.list();
  AnswerField fields[4];
  fields[0] = {.number = 1, .name = result_name, .kind = AnswerField::Kind::kStruct, .source = std::move(result)};
  fields[1] = {.number = 2, .name = "metrics", .kind = AnswerField::Kind::kStruct, .source = [&x](AnswerSink& out) {
                 return WriteNative(x.metrics, out);
               }};
  // One trace entry per event: the event when it is an object, an empty object otherwise.
  fields[2] = {.number = 3,
               .name = "trace",
               .kind = AnswerField::Kind::kStructs,
               .source = [events](AnswerSink& out) -> Status {
                 for (const auto& e : *events) {
                   if (e.map() != nullptr) {
                     OSTREL_RETURN_IF_ERROR(WriteNative(e, out));
                     continue;
                   }
                   OSTREL_RETURN_IF_ERROR(out.BeginObject());
                   OSTREL_RETURN_IF_ERROR(out.EndObject());
                 }
                 return OkStatus();
               },
               .elements = x.trace && events != nullptr ? static_cast<int64_t>(events->size()) : 0};
  fields[3] = {.number = 4, .name = "trace_summary", .kind = AnswerField::Kind::kStrings, .strings = &x.summary};
  return answer.Write(fields, resp);
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

namespace {

util::Native StructValue(const pb::Value& v);

util::Native StructMap(const pb::Struct& st) {
  util::NativeMap m;
  for (const auto& [k, v] : st.fields()) m.Set(k, StructValue(v));
  return util::Native::Map(std::move(m));
}

util::Native StructValue(const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kBoolValue:
      return util::Native::Bool(v.bool_value());
    case pb::Value::kNumberValue:
      return util::Native::Float64(v.number_value());
    case pb::Value::kStringValue:
      return util::Native::String(v.string_value());
    case pb::Value::kStructValue:
      return StructMap(v.struct_value());
    case pb::Value::kListValue: {
      util::NativeList l;
      for (const auto& e : v.list_value().values()) l.push_back(StructValue(e));
      return util::Native::List(std::move(l));
    }
    default:
      return util::Native();
  }
}

Result<util::Native> MessageNative(const pb::Message& m);

Result<util::Native> FieldValue(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f, int i) {
  using FD = pb::FieldDescriptor;
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_BOOL:
      return util::Native::Bool(rep ? r.GetRepeatedBool(m, f, i) : r.GetBool(m, f));
    case FD::CPPTYPE_INT32:
      return util::Native::Float64(rep ? r.GetRepeatedInt32(m, f, i) : r.GetInt32(m, f));
    case FD::CPPTYPE_UINT32:
      return util::Native::Float64(rep ? r.GetRepeatedUInt32(m, f, i) : r.GetUInt32(m, f));
    case FD::CPPTYPE_INT64:
      return util::Native::String(std::to_string(rep ? r.GetRepeatedInt64(m, f, i) : r.GetInt64(m, f)));
    case FD::CPPTYPE_UINT64:
      return util::Native::String(std::to_string(rep ? r.GetRepeatedUInt64(m, f, i) : r.GetUInt64(m, f)));
    case FD::CPPTYPE_DOUBLE:
      return util::Native::Float64(rep ? r.GetRepeatedDouble(m, f, i) : r.GetDouble(m, f));
    case FD::CPPTYPE_FLOAT:
      return util::Native::Float64(rep ? r.GetRepeatedFloat(m, f, i) : r.GetFloat(m, f));
    case FD::CPPTYPE_STRING:
      if (f->type() == FD::TYPE_BYTES) break;  // base64 text: left to the JSON mapping below
      return util::Native::String(rep ? r.GetRepeatedString(m, f, i) : r.GetString(m, f));
    case FD::CPPTYPE_ENUM: {
      int n = rep ? r.GetRepeatedEnumValue(m, f, i) : r.GetEnumValue(m, f);
      const auto* ev = f->enum_type()->FindValueByNumber(n);
      if (ev != nullptr) return util::Native::String(ev->name());
      return util::Native::Float64(n);
    }
    case FD::CPPTYPE_MESSAGE:
      return MessageNative(rep ? r.GetRepeatedMessage(m, f, i) : r.GetMessage(m, f));
  }
  return Unexpected(Error("unsupported field"));
}

// The plain form by reflection: field names, every field without presence written (zero values
// included), fields with presence only when set. Well-known types other than Struct, Value and
// ListValue, and bytes fields, go through the protobuf JSON mapping.
Result<util::Native> MessageNative(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (d == pb::Struct::descriptor()) return StructMap(static_cast<const pb::Struct&>(m));
  if (d == pb::Value::descriptor()) return StructValue(static_cast<const pb::Value&>(m));
  if (d == pb::ListValue::descriptor()) {
    pb::Value v;
    *v.mutable_list_value() = static_cast<const pb::ListValue&>(m);
    return StructValue(v);
  }
  bool plain = d->file()->name().rfind("google/protobuf/", 0) != 0;
  for (int i = 0; plain && i < d->field_count(); ++i) plain = d->field(i)->type() != pb::FieldDescriptor::TYPE_BYTES;
  if (!plain) {
    OSTREL_ASSIGN_OR_RETURN(std::string json, MessageJSON(m));
    util::Native out;
    OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(json, &out));
    return out;
  }
  const pb::Reflection& r = *m.GetReflection();
  util::NativeMap out;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_map()) {
      util::NativeMap mm;
      const pb::FieldDescriptor* kf = f->message_type()->map_key();
      const pb::FieldDescriptor* vf = f->message_type()->map_value();
      for (int j = 0; j < r.FieldSize(m, f); ++j) {
        const pb::Message& entry = r.GetRepeatedMessage(m, f, j);
        const pb::Reflection& er = *entry.GetReflection();
        OSTREL_ASSIGN_OR_RETURN(util::Native key, FieldValue(entry, er, kf, -1));
        OSTREL_ASSIGN_OR_RETURN(util::Native val, FieldValue(entry, er, vf, -1));
        mm.Set(key.kind() == util::Native::Kind::kString ? key.text() : key.String(), std::move(val));
      }
      out.Set(f->name(), util::Native::Map(std::move(mm)));
    } else if (f->is_repeated()) {
      util::NativeList l;
      for (int j = 0; j < r.FieldSize(m, f); ++j) {
        OSTREL_ASSIGN_OR_RETURN(util::Native v, FieldValue(m, r, f, j));
        l.push_back(std::move(v));
      }
      out.Set(f->name(), util::Native::List(std::move(l)));
    } else {
      if (f->has_presence() && !r.HasField(m, f)) continue;
      OSTREL_ASSIGN_OR_RETURN(util::Native v, FieldValue(m, r, f, -1));
      out.Set(f->name(), std::move(v));
    }
  }
  return util::Native::Map(std::move(out));
}

// The evaluation's own error under err (the eval_budget_error that says what was spent, the refusal
// of slow work), else err.
Error BudgetCause(const Error& err) {
  std::vector<std::shared_ptr<const ErrorRep>> todo{err.rep_ptr()};
  while (!todo.empty()) {
    std::shared_ptr<const ErrorRep> r = std::move(todo.back());
    todo.pop_back();
    if (dynamic_cast<const pexo::topdown::Error*>(r.get()) != nullptr) return Error(std::move(r));
    for (const auto& c : r->causes()) todo.push_back(c);
  }
  return err;
}

}  // namespace

Result<util::Native> ProtoToAny(const pb::Message& m) { return MessageNative(m); }

AuthorizerService::AuthorizerService(logger::Logger log, std::shared_ptr<Resolvers> resolvers,
                                     std::shared_ptr<JWTResolver> jwt, size_t max_cached_queries, EvalBounds bounds)
    : log_(log.With().Str("component", "api.grpc").Logger()),
      resolvers_(std::move(resolvers)),
      jwt_(std::move(jwt)),
      cache_(max_cached_queries),
      bounds_(bounds) {
  aerr::Register();
}

Context AuthorizerService::CallContext(const Context& caller, MemoryCharge* kept) const {
  Context ctx = caller;
  if (bounds_.MaxValues > 0 || bounds_.MaxBytes > 0 || bounds_.Memory != nullptr || bounds_.Slow != nullptr) {
    // The call's place at the gate of slow work, from its evaluation's start (not its arrival: a
    // call that waited for a thread is not slow work for that).
    // Waiting slow calls are served by caller in turn.
    std::shared_ptr<SlowAdmission::Ticket> slow;
    if (bounds_.Slow != nullptr) {
      const rpc::CallInfo* info = rpc::CallInfoFrom(caller);
      slow = std::make_shared<SlowAdmission::Ticket>(bounds_.Slow, Clock::now(),
                                                     info != nullptr ? info->caller : std::string());
    }
    ctx = pexo::topdown::WithEvalLimits(ctx,
                                        {bounds_.MaxValues, bounds_.MaxBytes, bounds_.Memory, std::move(slow), kept});
  }
  // Counted from the call's arrival, so that a call that waited is not served past it. The deadline's
  // timer goes when the context does.
  if (bounds_.Timeout.count() > 0 && !caller.Deadline()) {
    const rpc::CallInfo* info = rpc::CallInfoFrom(caller);
    const Clock::time_point from =
        info != nullptr && info->arrival != Clock::time_point{} ? info->arrival : Clock::now();
    ctx = WithDeadline(ctx, from + std::chrono::duration_cast<Clock::duration>(bounds_.Timeout)).first;
  }
  return ctx;
}

Error AuthorizerService::EvalFailure(const Context& call_ctx, Error err) {
  Status ended = call_ctx.Err();
  if (ended) {
    // Ended by the server's stop while the caller still waited: cut off, as a forced stop answers.
    if (ostrel::Is(err, runtime::ErrEngineStopped())) {
      return rpc::NewStatusError(rpc::Code::kCanceled, "server stopped");
    }
    // The server's memory or processors, taken by other calls, are no fault of this one: busy, retry.
    if (ostrel::Is(err, ErrMemoryBudget()) || ostrel::Is(err, ErrSlowAdmission())) {
      return aerr::ErrServerBusy().Err(BudgetCause(err));
    }
    // A spent value budget is the query's fault: an invalid query, with the budget's message.
    if (pexo::topdown::IsCode(err, pexo::topdown::BudgetErr) && !errors::UnwrapBrevaneError(err)) {
      return aerr::ErrBadQuery().Err(err);
    }
    return err;
  }
  if (ostrel::Is(ended.error(), ErrDeadlineExceeded())) {
    return rpc::NewStatusError(rpc::Code::kDeadlineExceeded, "evaluation deadline exceeded");
  }
  return rpc::NewStatusError(rpc::Code::kCanceled, "evaluation cancelled");
}

AnswerBounds AuthorizerService::AnswerBoundsOf(bool evaluating) const {
  return {bounds_.Memory, bounds_.MaxBytes, evaluating};
}

Result<std::shared_ptr<runtime::Runtime>> AuthorizerService::GetRuntime() const {
  auto rt = resolvers_ ? resolvers_->GetRuntime() : nullptr;
  if (rt == nullptr) return Unexpected(aerr::ErrInvalidPolicyID().Msg("undefined policy context"));
  return rt;
}

// --- identities ------------------------------------------------------------------------------------

Status AuthorizerService::ResolveIdentityContext(const Context& ctx, const apiv2::IdentityContext* id,
                                                 util::NativeMap& input) {
  if (id == nullptr) return Unexpected(aerr::ErrInvalidArgument().Msg("identity context not set"));
  if (id->type() == apiv2::IDENTITY_TYPE_NONE) return OkStatus();
  OSTREL_ASSIGN_OR_RETURN(util::Native ident, ProtoToAny(*id));
  input.Set("identity", std::move(ident));
  OSTREL_ASSIGN_OR_RETURN(util::Native user, ResolveIdentityUser(ctx, *id));
  input.Set("user", std::move(user));
  return OkStatus();
}

Result<util::Native> AuthorizerService::ResolveIdentityUser(const Context& ctx, const apiv2::IdentityContext& id) {
  if (id.type() == apiv2::IDENTITY_TYPE_MANUAL) {
    OSTREL_RETURN_IF_ERROR(ResolveSubject(ctx, id));
    return util::Native::EmptyMap();
  }
  // The directory and key-set calls of one resolution share 60 seconds (a MANUAL identity makes none).
  auto [lctx, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel};
  OSTREL_ASSIGN_OR_RETURN(std::string subject, ResolveSubject(lctx, id));
  return ResolveUser(lctx, subject);
}

Result<std::string> AuthorizerService::ResolveSubject(const Context& ctx, const apiv2::IdentityContext& id) {
  if (id.identity().empty()) {
    return Unexpected(
        Wrap(aerr::ErrNoIdentitySubject(), "identity value not set (type: %s)", IdentityTypeName(id.type())));
  }
  switch (id.type()) {
    case apiv2::IDENTITY_TYPE_SUB:
    case apiv2::IDENTITY_TYPE_MANUAL:
      return id.identity();
    case apiv2::IDENTITY_TYPE_JWT: {
      // A token that is no JWT, names no allowed issuer or fails verification is the caller's: the
      // call is unauthenticated, with the reason.
      if (jwt_ == nullptr) return Unexpected(aerr::ErrAuthenticationFailed().Msg("no JWT issuer is configured"));
      auto subject = jwt_->ResolveSubject(ctx, id.identity());
      if (!subject) return Unexpected(aerr::ErrAuthenticationFailed().Err(subject.error()));
      return subject;
    }
    default:
      return Unexpected(Wrap(aerr::ErrNoIdentitySubject(), "invalid identity type %s", IdentityTypeName(id.type())));
  }
}

grpc::ClientContext* WithDeadline(grpc::ClientContext& cc, const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    cc.set_deadline(std::chrono::system_clock::now() + (*d - Clock::now()));
  }
  return &cc;
}

namespace {

Result<brevane::directory::common::v3::Object> LookupUser(const Context& ctx, reader::Reader::Stub& stub,
                                                          const reader::GetRelationRequest& req) {
  grpc::ClientContext cc;
  reader::GetRelationResponse resp;
  grpc::Status st = stub.GetRelation(WithDeadline(cc, ctx), req, &resp);
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) return Unexpected(aerr::ErrDirectoryObjectNotFound().error());
  if (!st.ok()) {
    return Unexpected(
        Errorf("rpc error: code = %s desc = %s", errors::GRPCCodeName(st.error_code()), st.error_message()));
  }
  if (!resp.has_result()) return Unexpected(aerr::ErrDirectoryObjectNotFound().error());
  if (resp.objects().empty()) {
    brevane::directory::common::v3::Object user;
    user.set_type("user");
    const auto& rel = resp.result();
    user.set_id(rel.object_type() == "user" ? rel.object_id() : rel.subject_id());
    return user;
  }
  for (const auto& [key, obj] : resp.objects()) {
    if (key.rfind("user:", 0) == 0) return obj;
  }
  return Unexpected(aerr::ErrDirectoryObjectNotFound().error());
}

}  // namespace

Result<brevane::directory::common::v3::Object> ResolveDirectoryIdentity(const Context& ctx,
                                                                        const std::shared_ptr<grpc::Channel>& conn,
                                                                        const std::string& subject) {
  if (conn == nullptr) return Unexpected(Error("no directory connection"));
  auto stub = reader::Reader::NewStub(conn);
  // The model shape: a directory without the relation "identifier" on "user" keeps the older form.
  bool legacy = false;
  {
    reader::CheckRequest probe;
    probe.set_object_type("user");
    probe.set_object_id("ostrel-user");
    probe.set_relation("identifier");
    probe.set_subject_type("identity");
    probe.set_subject_id("ostrel-identity");
    grpc::ClientContext cc;
    reader::CheckResponse resp;
    (void)stub->Check(WithDeadline(cc, ctx), probe, &resp);
    auto it = resp.context().fields().find("reason");
    if (it != resp.context().fields().end() && it->second.has_string_value() &&
        it->second.string_value().rfind("E20036 relation type not found", 0) == 0) {
      legacy = true;
    }
  }
  reader::GetRelationRequest req;
  req.set_relation("identifier");
  req.set_with_objects(true);
  if (legacy) {
    req.set_object_type("identity");
    req.set_object_id(subject);
    req.set_subject_type("user");
  } else {
    req.set_object_type("user");
    req.set_subject_type("identity");
    req.set_subject_id(subject);
  }
  return LookupUser(ctx, *stub, req);
}

Result<util::Native> AuthorizerService::ResolveUser(const Context& ctx, const std::string& subject) {
  auto user = ResolveDirectoryIdentity(ctx, resolvers_ ? resolvers_->GetConn() : nullptr, subject);
  if (!user) {
    return Unexpected(Error(std::make_shared<JoinedError>(aerr::ErrNoUserFromSubject().error(), user.error())));
  }
  return ProtoToAny(*user);
}

// --- Is --------------------------------------------------------------------------------------------

namespace {

// The input document of Is is built straight as a policy value, member for member the value that
// ProtoToAny and the native conversion make (numbers from their 64-bit float, maps in their order,
// the same nesting bound), without the plain form in between.
ast::TermPtr TextTerm(std::string_view s) {
  if (ast::TermPtr shared = ast::LookupInternedStringTerm(s)) return shared;
  return ast::StringTerm(s);
}

// The texts every input holds: its member names and the names of the identity types, made once and
// shared by every call like the engine's interned texts (never counted, never freed, never changed).
struct InputTexts {
  ast::TermPtr identity, type, user, policy, path, decisions, resource;
  std::vector<ast::TermPtr> type_names;  // by enumeration number

  static const InputTexts& Get() {
    static const InputTexts* t = new InputTexts();
    return *t;
  }

 private:
  InputTexts()
      : identity(Shared("identity")),
        type(Shared("type")),
        user(Shared("user")),
        policy(Shared("policy")),
        path(Shared("path")),
        decisions(Shared("decisions")),
        resource(Shared("resource")) {
    const pb::EnumDescriptor* d = apiv2::IdentityType_descriptor();
    for (int i = 0; i < d->value_count(); ++i) {
      const int n = d->value(i)->number();
      if (n < 0 || n > 64) continue;
      if (type_names.size() <= static_cast<size_t>(n)) type_names.resize(static_cast<size_t>(n) + 1);
      type_names[static_cast<size_t>(n)] = Shared(d->value(i)->name());
    }
  }
  static ast::TermPtr Shared(std::string_view s) {
    if (ast::TermPtr t = ast::LookupInternedStringTerm(s)) return t;
    ast::TermPtr t = ast::StringTerm(s);
    t->value()->MakeImmortal();
    t->MakeImmortal();
    return t;
  }
};

Error TooDeep() {
  return Errorf("ast: interface conversion: value nested deeper than %d levels",
                static_cast<int64_t>(ast::kMaxConversionDepth));
}

Result<ast::TermPtr> StructTerm(const pb::Struct& st, int depth);

// A member or element of a composite at `depth`.
Result<ast::TermPtr> ValueTerm(const pb::Value& v, int depth) {
  switch (v.kind_case()) {
    case pb::Value::kBoolValue:
      return ast::BooleanTerm(v.bool_value());
    case pb::Value::kNumberValue: {
      OSTREL_ASSIGN_OR_RETURN(ast::Rc<ast::Number> n, ast::NewFloat64NumberValue(v.number_value()));
      return ast::NewTerm(std::move(n));
    }
    case pb::Value::kStringValue:
      return TextTerm(v.string_value());
    case pb::Value::kStructValue:
      return StructTerm(v.struct_value(), depth + 1);
    case pb::Value::kListValue: {
      if (depth + 1 >= ast::kMaxConversionDepth) return Unexpected(TooDeep());
      std::vector<ast::TermPtr> elems;
      elems.reserve(static_cast<size_t>(v.list_value().values_size()));
      for (const auto& e : v.list_value().values()) {
        OSTREL_ASSIGN_OR_RETURN(ast::TermPtr t, ValueTerm(e, depth + 1));
        elems.push_back(std::move(t));
      }
      return ast::NewTerm(ast::NewArray(std::move(elems)));
    }
    default:
      return ast::NullTerm();
  }
}

// A Struct as the object at `depth`.
Result<ast::TermPtr> StructTerm(const pb::Struct& st, int depth) {
  if (depth >= ast::kMaxConversionDepth) return Unexpected(TooDeep());
  ast::Rc<ast::StrictObject> o = ast::NewObjectWithCapacity(static_cast<size_t>(st.fields_size()));
  for (const auto& [k, v] : st.fields()) {
    OSTREL_ASSIGN_OR_RETURN(ast::TermPtr t, ValueTerm(v, depth));
    o->Insert(TextTerm(k), std::move(t));
  }
  return ast::NewTerm(std::move(o));
}

// An enumeration by its name; a number that names no value as the number, as ProtoToAny gives it.
Result<ast::TermPtr> IdentityTerm(const apiv2::IdentityContext& id) {
  const InputTexts& texts = InputTexts::Get();
  ast::TermPtr type;
  if (id.type() >= 0 && static_cast<size_t>(id.type()) < texts.type_names.size() &&
      texts.type_names[static_cast<size_t>(id.type())] != nullptr) {
    type = texts.type_names[static_cast<size_t>(id.type())];
  } else {
    OSTREL_ASSIGN_OR_RETURN(ast::Rc<ast::Number> n, ast::NewFloat64NumberValue(static_cast<double>(id.type())));
    type = ast::NewTerm(std::move(n));
  }
  return ast::ObjectTerm({ast::Item(texts.identity, TextTerm(id.identity())), ast::Item(texts.type, std::move(type))});
}

ast::TermPtr PolicyTerm(const apiv2::PolicyContext& pc) {
  const InputTexts& texts = InputTexts::Get();
  std::vector<ast::TermPtr> decisions;
  decisions.reserve(static_cast<size_t>(pc.decisions_size()));
  for (const auto& d : pc.decisions()) decisions.push_back(TextTerm(d));
  return ast::ObjectTerm({ast::Item(texts.path, TextTerm(pc.path())),
                          ast::Item(texts.decisions, ast::NewTerm(ast::NewArray(std::move(decisions))))});
}

// --- An Is call's REST body, read once into its request and its resource document ---------------------

// The resource document read from an Is call's body, for the request it belongs to: an Is call for
// that request on this thread takes it instead of converting the request's resource context again.
// It is this thread's while the gateway holds it.
struct ReadResource {
  const v2::IsRequest* request = nullptr;
  ast::TermPtr resource;
  ~ReadResource();
};
thread_local const ReadResource* read_resource = nullptr;
ReadResource::~ReadResource() {
  if (read_resource == this) read_resource = nullptr;
}

// Reads the common shape of an Is body: the three contexts with their plain members, and a resource
// of texts, booleans, nulls, numbers that a double holds exactly, objects and arrays. It declines
// whatever the gateway's decoder would not take as it stands (unknown, repeated or null members,
// enumerations by number, numbers beyond 2^53 …), so the gateway decides those with its own answers.
// The gateway does not check a body the reader takes: the parser refuses whatever its check refuses
// (bad syntax, invalid UTF-8, lone surrogate escapes, anything after the value) except nesting, which
// the reader bounds itself.
class IsBodyReader {
 public:
  using Element = simdjson::dom::element;
  using Object = simdjson::dom::object;
  using Type = simdjson::dom::element_type;

  bool Read(Element root, v2::IsRequest* req, ast::TermPtr* resource) {
    Object o;
    if (root.get_object().get(o) != simdjson::SUCCESS) return false;
    bool policy = false, identity = false, res = false;
    for (auto [key, value] : o) {
      if (key == "policy_context") {
        if (policy || !Policy(value, req->mutable_policy_context())) return false;
        policy = true;
      } else if (key == "identity_context") {
        if (identity || !Identity(value, req->mutable_identity_context())) return false;
        identity = true;
      } else if (key == "resource_context") {
        Object r;
        if (res || value.get_object().get(r) != simdjson::SUCCESS) return false;
        auto t = Struct(r, req->mutable_resource_context(), 1);
        if (!t) return false;
        *resource = std::move(*t);
        res = true;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  // The deepest object or array of the resource, the resource itself at 1: it is the body's second
  // level. Deeper bodies are left to the gateway, which refuses them.
  static constexpr int kMaxDepth = builder::kMaxBodyNesting - 1;
  // The largest magnitude up to which every integer converts to a double without loss.
  static constexpr uint64_t kExactDouble = uint64_t{1} << 53;

  static bool Text(Element e, std::string* out) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return false;
    out->assign(s);
    return true;
  }

  static bool Policy(Element e, apiv2::PolicyContext* pc) {
    Object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    bool path = false, decisions = false;
    for (auto [key, value] : o) {
      if (key == "path" && !path) {
        if (!Text(value, pc->mutable_path())) return false;
        path = true;
      } else if (key == "decisions" && !decisions) {
        simdjson::dom::array a;
        if (value.get_array().get(a) != simdjson::SUCCESS) return false;
        for (Element d : a) {
          if (!Text(d, pc->add_decisions())) return false;
        }
        decisions = true;
      } else {
        return false;
      }
    }
    return true;
  }

  // The identity type of a name, as the descriptor names its values; nullptr for no value.
  static const int* IdentityTypeNumber(std::string_view name) {
    static const auto* names = [] {
      auto* out = new std::vector<std::pair<std::string, int>>();
      const pb::EnumDescriptor* d = apiv2::IdentityType_descriptor();
      for (int i = 0; i < d->value_count(); ++i) out->emplace_back(d->value(i)->name(), d->value(i)->number());
      return out;
    }();
    for (const auto& [n, number] : *names) {
      if (n == name) return &number;
    }
    return nullptr;
  }

  static bool Identity(Element e, apiv2::IdentityContext* id) {
    Object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    bool identity = false, type = false;
    for (auto [key, value] : o) {
      if (key == "identity" && !identity) {
        if (!Text(value, id->mutable_identity())) return false;
        identity = true;
      } else if (key == "type" && !type) {
        std::string_view name;
        if (value.get_string().get(name) != simdjson::SUCCESS) return false;
        const int* number = IdentityTypeNumber(name);
        if (number == nullptr) return false;
        id->set_type(static_cast<apiv2::IdentityType>(*number));
        type = true;
      } else {
        return false;
      }
    }
    return true;
  }

  // An object of the resource, as a Struct and as the document StructTerm makes of that Struct.
  std::optional<ast::TermPtr> Struct(Object o, pb::Struct* st, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    auto* fields = st->mutable_fields();
    ast::Rc<ast::StrictObject> obj = ast::NewObjectWithCapacity(o.size());
    for (auto [key, value] : o) {
      auto [at, fresh] = fields->insert({std::string(key), pb::Value()});
      if (!fresh) return std::nullopt;
      auto t = Value(value, &at->second, depth);
      if (!t) return std::nullopt;
      obj->Insert(TextTerm(key), std::move(*t));
    }
    return ast::NewTerm(std::move(obj));
  }

  // A member or element at `depth`, as a Value and as ValueTerm makes it of that Value.
  std::optional<ast::TermPtr> Value(Element e, pb::Value* v, int depth) {
    switch (e.type()) {
      case Type::NULL_VALUE:
        v->set_null_value(pb::NULL_VALUE);
        return ast::NullTerm();
      case Type::BOOL: {
        const bool b = e.get_bool().value_unsafe();
        v->set_bool_value(b);
        return ast::BooleanTerm(b);
      }
      case Type::INT64: {
        const int64_t i = e.get_int64().value_unsafe();
        const uint64_t magnitude = i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
        if (magnitude > kExactDouble) return std::nullopt;
        return Number(static_cast<double>(i), v);
      }
      case Type::UINT64: {
        const uint64_t u = e.get_uint64().value_unsafe();
        if (u > kExactDouble) return std::nullopt;
        return Number(static_cast<double>(u), v);
      }
      case Type::DOUBLE: {
        const double d = e.get_double().value_unsafe();
        if (!std::isfinite(d)) return std::nullopt;
        return Number(d, v);
      }
      case Type::STRING: {
        const std::string_view s = e.get_string().value_unsafe();
        v->set_string_value(std::string(s));
        return TextTerm(s);
      }
      case Type::OBJECT:
        return Struct(e.get_object().value_unsafe(), v->mutable_struct_value(), depth + 1);
      case Type::ARRAY: {
        if (depth + 1 > kMaxDepth) return std::nullopt;
        pb::ListValue* l = v->mutable_list_value();
        const simdjson::dom::array a = e.get_array().value_unsafe();
        std::vector<ast::TermPtr> elems;
        elems.reserve(a.size());
        for (Element x : a) {
          auto t = Value(x, l->add_values(), depth + 1);
          if (!t) return std::nullopt;
          elems.push_back(std::move(*t));
        }
        return ast::NewTerm(ast::NewArray(std::move(elems)));
      }
    }
    return std::nullopt;
  }

  static std::optional<ast::TermPtr> Number(double d, pb::Value* v) {
    v->set_number_value(d);
    auto n = ast::NewFloat64NumberValue(d);
    if (!n) return std::nullopt;
    return ast::NewTerm(std::move(*n));
  }
};

Status CheckDecisionCount(const apiv2::PolicyContext& pc) {
  if (pc.decisions_size() <= kMaxDecisions) return OkStatus();
  return Unexpected(aerr::ErrInvalidArgument().Msgf("policy context names %d decisions, more than the %d allowed",
                                                    static_cast<int64_t>(pc.decisions_size()),
                                                    static_cast<int64_t>(kMaxDecisions)));
}
}  // namespace

void ReadIsRequestBody(std::string_view body, pb::Message* request, bool* read, std::shared_ptr<void>* held) {
  *read = false;
  auto* req = dynamic_cast<v2::IsRequest*>(request);
  if (req == nullptr) return;
  builder::BodyParser parser;
  simdjson::dom::element root;
  if (!parser.Parse(body, &root)) return;
  ast::TermPtr resource;
  if (!IsBodyReader().Read(root, req, &resource)) return;
  *read = true;
  if (resource == nullptr) return;
  auto hand_over = std::make_shared<ReadResource>();
  hand_over->request = req;
  hand_over->resource = std::move(resource);
  read_resource = hand_over.get();
  *held = std::move(hand_over);
}

// The policy member is the same for every call with the same path and decision list, so it is made
// once, with the query, and shared by those calls.
struct PreparedIs {
  PreparedPtr query;
  ast::TermPtr policy;
};

uint64_t GenerationOf(const PreparedIsPtr& p) { return p->query->Generation(); }

Status AuthorizerService::Is(const Context& caller, const v2::IsRequest& req_in, v2::IsResponse* resp) {
  const Context ctx = CallContext(caller);
  if (!req_in.has_policy_context()) return Unexpected(aerr::ErrInvalidArgument().Msg("policy context not set"));
  const auto& pc = req_in.policy_context();
  if (pc.path().empty()) return Unexpected(aerr::ErrInvalidArgument().Msg("policy context path not set"));
  if (pc.decisions().empty()) return Unexpected(aerr::ErrInvalidArgument().Msg("policy context decisions not set"));
  OSTREL_RETURN_IF_ERROR(CheckDecisionCount(pc));
  if (!req_in.has_identity_context()) return Unexpected(aerr::ErrInvalidArgument().Msg("identity context not set"));
  if (req_in.identity_context().type() == apiv2::IDENTITY_TYPE_UNKNOWN) {
    return Unexpected(aerr::ErrInvalidArgument().Msg("identity type UNKNOWN"));
  }

  // The input document: identity and user (a user found in the directory is kept in its plain form
  // too, for the decision record), policy and resource.
  const apiv2::IdentityContext& id = req_in.identity_context();
  const InputTexts& texts = InputTexts::Get();
  std::array<ast::TermPair, 4> members;
  size_t n_members = 0;
  util::Native user;
  if (id.type() != apiv2::IDENTITY_TYPE_NONE) {
    OSTREL_ASSIGN_OR_RETURN(ast::TermPtr identity, IdentityTerm(id));
    members[n_members++] = ast::Item(texts.identity, std::move(identity));
    OSTREL_ASSIGN_OR_RETURN(user, ResolveIdentityUser(ctx, id));
    ast::TermPtr user_term;
    if (user.map() != nullptr && user.map()->empty()) {
      user_term = ast::NewTerm(ast::InternedEmptyObject());
    } else {
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(user));
      user_term = ast::NewTerm(std::move(v));
    }
    members[n_members++] = ast::Item(texts.user, std::move(user_term));
  }
  // The policy member comes with the prepared query, below; the resource follows it.
  ast::TermPtr resource;
  if (read_resource != nullptr && read_resource->request == &req_in && req_in.has_resource_context()) {
    resource = read_resource->resource;
  } else if (req_in.has_resource_context()) {
    OSTREL_ASSIGN_OR_RETURN(resource, StructTerm(req_in.resource_context(), 1));
  } else {
    resource = ast::NewTerm(ast::InternedEmptyObject());
  }
  // The record is built only when it is written, from the plain form the input always had.
  if (log_.Passes(logger::Level::kDebug)) {
    util::NativeMap logged;
    if (id.type() != apiv2::IDENTITY_TYPE_NONE) {
      if (auto ident = ProtoToAny(id)) logged.Set("identity", std::move(*ident));
      logged.Set("user", user);
    }
    if (auto policy = ProtoToAny(pc)) logged.Set("policy", std::move(*policy));
    util::Native logged_resource = util::Native::EmptyMap();
    if (req_in.has_resource_context()) {
      logged_resource = ProtoToAny(req_in.resource_context()).value_or(logged_resource);
    }
    logged.Set("resource", std::move(logged_resource));
    auto ev = log_.Debug();
    ev.Str("api", "is");
    logger::BoundedJSON(ev, "input", LoggedInput(logged), logger::kMaxRequestDocumentBytes).Msg("is");
  }

  OSTREL_ASSIGN_OR_RETURN(auto rt, GetRuntime());
  // The separators of the cache key never occur in a valid path or rule name; refusing them keeps two
  // decision lists from sharing a key.
  auto has_sep = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == '\x1e' || c == '\x1f'; });
  };
  if (has_sep(pc.path())) return Unexpected(aerr::ErrBadQuery().Msgf("invalid path: %q", pc.path()));
  for (const auto& d : pc.decisions()) {
    if (has_sep(d))
      return Unexpected(aerr::ErrBadQuery().Msgf("invalid rule: %q", Format("data.%s.%s\n", pc.path(), d)));
  }
  const std::string& path = pc.path();
  auto prepare = [&rt, &pc](const Context& pctx) -> Result<PreparedIsPtr> {
    const std::string& path = pc.path();
    std::string batch;
    for (int i = 0; i < pc.decisions_size(); ++i) {
      std::string ref = Format("data.%s.%s\n", path, pc.decisions(i));
      auto ok = rt->ValidateRule(ref);
      if (!ok) return Unexpected(aerr::ErrBadQuery().Err(ok.error()).Msgf("invalid rule: %q", ref));
      if (!*ok) return Unexpected(aerr::ErrBadQuery().Msgf("invalid rule: %q", ref));
      std::string line = Format("x%d = %s\n", static_cast<int64_t>(i), ref);
      if (auto q = rt->ValidateQuery(line); !q) {
        return Unexpected(aerr::ErrBadQuery().Err(q.error()).Msgf("invalid query: %q", line));
      }
      batch += line;
    }
    auto body = rt->ValidateQuery(batch);
    if (!body) return Unexpected(aerr::ErrBadQuery().Err(body.error()).Msgf("invalid query batch: %q", batch));
    auto pq = rt->Prepare(pctx, **body);
    if (!pq) return Unexpected(aerr::ErrBadQuery().Err(pq.error()).Msg(batch));
    return std::make_shared<const PreparedIs>(PreparedIs{*pq, PolicyTerm(pc)});
  };
  // The key is built in this thread's buffer: a call that finds its query allocates nothing for it.
  thread_local std::string key;
  key.clear();
  AppendCacheKey(key, path, pc.decisions());
  OSTREL_ASSIGN_OR_RETURN(PreparedIsPtr prepared, cache_.GetOrPrepare(ctx, *rt, key, prepare));
  const PreparedPtr& pq = prepared->query;
  members[n_members++] = ast::Item(texts.policy, prepared->policy);
  members[n_members++] = ast::Item(texts.resource, std::move(resource));
  // The decision record names the user by the resolved user's id and email.
  std::string user_id, user_email;
  if (const util::Native* u = &user; u->map() != nullptr) {
    auto text = [](const util::Native* v) {
      return v != nullptr && v->kind() == util::Native::Kind::kString ? v->text() : std::string();
    };
    user_id = text(u->map()->Find("id"));
    const util::Native* email = u->map()->Find("email");
    if (email != nullptr && email->kind() == util::Native::Kind::kString) {
      user_email = email->text();
    } else if (const util::Native* props = u->map()->Find("properties"); props != nullptr && props->map() != nullptr) {
      user_email = text(props->map()->Find("email"));
    }
  }
  const ast::TermPtr in = ast::ObjectTerm(std::span<const ast::TermPair>(members.data(), n_members));
  // The outcomes are copied into the response; the records stay with this thread for its next call.
  runtime::ReusedResults rs;
  if (auto st = pq->EvalInto(ctx, in, rs); !st) {
    return Unexpected(
        EvalFailure(ctx, aerr::ErrBadQuery()
                             .Err(st.error())
                             .Msgf("query evaluation failed: path=%s decisions=%s", path, ListText(pc.decisions()))));
  }
  if (rs->empty()) {
    return Unexpected(
        aerr::ErrBadQuery().Msgf("undefined results: path=%s decisions=%s", path, ListText(pc.decisions())));
  }
  const auto& bindings = rs->front().Bindings;
  for (int i = 0; i < pc.decisions_size(); ++i) {
    const std::string& decision = pc.decisions(i);
    auto it = bindings.find("x" + std::to_string(i));
    if (it == bindings.end()) return Unexpected(Errorf("failed getting binding for decision [%s]", decision));
    if (it->second.kind() != util::Native::Kind::kBool) {
      auto text = util::MarshalJSON(it->second);
      return Unexpected(
          Errorf("non-boolean outcome for decision [%s]: %s", decision, text ? *text : it->second.String()));
    }
    auto* d = resp->add_decisions();
    d->set_decision(decision);
    d->set_is(it->second.bool_value());
  }
  // The decision record goes to the file decision logger when the engine runs one.
  pexo::plugins::Manager* m = rt->GetPluginsManager();
  static const std::string* const logger_name = new std::string(kDecisionLoggerName);
  auto dl = m != nullptr ? std::dynamic_pointer_cast<DecisionLogger>(m->Plugin(*logger_name)) : nullptr;
  if (!dl) return OkStatus();
  apiv2::Decision rec;
  OSTREL_ASSIGN_OR_RETURN(std::string decision_id, NewUUID());
  rec.set_id(std::move(decision_id));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  rec.mutable_timestamp()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  rec.mutable_timestamp()->set_nanos(
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000));
  rec.set_path(pc.path());
  auto* rec_user = rec.mutable_user();
  *rec_user->mutable_context() = req_in.identity_context();
  // A JWT never reaches the decision log.
  if (req_in.identity_context().type() == apiv2::IDENTITY_TYPE_JWT) rec_user->mutable_context()->clear_identity();
  rec_user->set_id(user_id);
  rec_user->set_email(user_email);
  *rec.mutable_policy()->mutable_context() = pc;
  for (const auto& d : resp->decisions()) (*rec.mutable_outcomes())[d.decision()] = d.is();
  if (req_in.has_resource_context()) {
    *rec.mutable_resource() = req_in.resource_context();
  } else {
    rec.mutable_resource();
  }
  return dl->LogDecision(ctx, std::move(rec));
}

// --- Query and Compile -----------------------------------------------------------------------------

namespace {

// The input of Query and Compile: the `input` text (a JSON object), then the contexts.
Result<util::NativeMap> DecodeInput(const std::string& text) {
  if (text.empty()) return util::NativeMap();
  util::Native n;
  auto st = util::UnmarshalJSON(text, &n);
  if (!st || n.map() == nullptr) {
    Error cause = st ? Error("input is not a JSON object") : st.error();
    return Unexpected(
        aerr::ErrInvalidArgument().Err(Wrap(cause, "failed to unmarshal input - make sure it's a valid JSON object")));
  }
  return util::DeepCopyMap(n.map());
}

// A query that does not compile, or whose evaluation fails on its values (conflicting values, a type
// or built-in error, a conflicting with), is the caller's mistake: an invalid query, as a failed
// evaluation of Is is. Any other failure (the engine's own, the store's) passes up as it is.
Error QueryFailure(const Error& err) {
  if (Is(err, runtime::ErrQueryNotCompiled())) return aerr::ErrBadQuery().Err(err);
  if (const auto* e = pexo::topdown::AsError(err); e != nullptr && !errors::UnwrapBrevaneError(err)) {
    namespace td = pexo::topdown;
    if (e->Code == td::ConflictErr || e->Code == td::TypeErr || e->Code == td::BuiltinErr ||
        e->Code == td::WithMergeErr) {
      return aerr::ErrBadQuery().Err(err);
    }
  }
  return err;
}

// The unknowns and the references not to inline of a Compile call, as the engine reads them: an
// unknown is a variable or a reference, the other list holds references.
Status CheckCompileRefs(const v2::CompileRequest& req) {
  for (const auto& u : req.unknowns()) {
    auto t = ast::ParseTerm(u);
    if (!t) return Unexpected(aerr::ErrInvalidArgument().Msgf("unknown %q", u).Err(t.error()));
    const auto kind = (*t)->get()->kind();
    if (kind != ast::ValueKind::kVar && kind != ast::ValueKind::kRef) {
      return Unexpected(
          aerr::ErrInvalidArgument().Msgf("unknown %q", u).Err(Error("unknown must be a variable or a reference")));
    }
  }
  for (const auto& d : req.disable_inlining()) {
    if (auto r = ast::ParseRef(d); !r) {
      return Unexpected(aerr::ErrInvalidArgument().Msgf("disable_inlining %q", d).Err(r.error()));
    }
  }
  return OkStatus();
}

}  // namespace

Status AuthorizerService::Query(const Context& caller, const v2::QueryRequest& req_in, v2::QueryResponse* resp) {
  Answer answer(AnswerBoundsOf(true));
  // The evaluation's memory passes to its answer, which gives back what it does not take.
  const Context ctx = CallContext(caller, answer.Kept());
  auto log = log_.With().Str("api", "query").Logger();
  if (req_in.query().empty()) return Unexpected(aerr::ErrInvalidArgument().Msg("query not set"));
  if (!req_in.has_identity_context() || req_in.identity_context().type() == apiv2::IDENTITY_TYPE_UNKNOWN) {
    return Unexpected(aerr::ErrInvalidArgument().Msg("identity type UNKNOWN"));
  }
  v2::QueryOptions opts = req_in.options();
  if (opts.trace() == v2::TRACE_LEVEL_UNKNOWN) opts.set_trace(v2::TRACE_LEVEL_OFF);

  OSTREL_ASSIGN_OR_RETURN(util::NativeMap input, DecodeInput(req_in.input()));
  OSTREL_RETURN_IF_ERROR(ResolveIdentityContext(ctx, &req_in.identity_context(), input));
  if (req_in.has_policy_context()) {
    OSTREL_ASSIGN_OR_RETURN(util::Native p, ProtoToAny(req_in.policy_context()));
    input.Set("policy", std::move(p));
  }
  if (req_in.has_resource_context()) {
    OSTREL_ASSIGN_OR_RETURN(util::Native r, ProtoToAny(req_in.resource_context()));
    input.Set("resource", std::move(r));
  }
  if (log.Passes(logger::Level::kDebug)) {
    auto ev = log.Debug();
    ev.Str("query", logger::RedactedPrefix(req_in.query())).Uint("query-size", req_in.query().size());
    logger::BoundedJSON(ev, "input", LoggedInput(input), logger::kMaxRequestDocumentBytes).Msg("query");
  }
  OSTREL_ASSIGN_OR_RETURN(auto rt, GetRuntime());
  if (auto q = rt->ValidateQuery(req_in.query()); !q) return Unexpected(aerr::ErrBadQuery().Err(q.error()));
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr in, NativeToTerm(util::Native::Map(std::move(input))));
  runtime::QueryOptions qo{opts.trace_summary(), opts.metrics(), opts.instrument(), ModeOf(opts.trace())};
  // The answer is written from the evaluator's values themselves; its explanation is counted with it.
  qo.Terms = true;
  qo.AnswerCharge = answer.Kept();
  qo.MaxAnswerBytes = bounds_.MaxBytes;
  auto queried = rt->Query(ctx, req_in.query(), in, qo);
  if (!queried) return Unexpected(EvalFailure(ctx, QueryFailure(queried.error())));
  runtime::QueryResult& res = *queried;
  OSTREL_ASSIGN_OR_RETURN(Extras extras, ReadExtras(answer, res.Metrics, res.Explanation, opts));
  const pexo::lirra::TermResultSet& rows = res.Terms;
  return WriteEvaluated(
      answer, "response", [&rows](AnswerSink& out) { return WriteResultSet(rows, out); }, extras, resp);
}

Status AuthorizerService::Compile(const Context& caller, const v2::CompileRequest& req_in, v2::CompileResponse* resp) {
  Answer answer(AnswerBoundsOf(true));
  // The evaluation's memory passes to its answer, which gives back what it does not take.
  const Context ctx = CallContext(caller, answer.Kept());
  auto log = log_.With().Str("api", "compile").Logger();
  if (req_in.query().empty()) return Unexpected(aerr::ErrInvalidArgument().Msg("query not set"));
  if (!req_in.has_identity_context() || req_in.identity_context().type() == apiv2::IDENTITY_TYPE_UNKNOWN) {
    return Unexpected(aerr::ErrInvalidArgument().Msg("identity type UNKNOWN"));
  }
  OSTREL_RETURN_IF_ERROR(CheckCompileRefs(req_in));
  v2::QueryOptions opts = req_in.options();
  if (opts.trace() == v2::TRACE_LEVEL_UNKNOWN) opts.set_trace(v2::TRACE_LEVEL_OFF);

  OSTREL_ASSIGN_OR_RETURN(util::NativeMap input, DecodeInput(req_in.input()));
  if (req_in.has_resource_context()) {
    OSTREL_ASSIGN_OR_RETURN(util::Native r, ProtoToAny(req_in.resource_context()));
    input.Set("resource", std::move(r));
  }
  OSTREL_RETURN_IF_ERROR(ResolveIdentityContext(ctx, &req_in.identity_context(), input));
  if (req_in.has_policy_context()) {
    OSTREL_ASSIGN_OR_RETURN(util::Native p, ProtoToAny(req_in.policy_context()));
    input.Set("policy", std::move(p));
  }
  if (log.Passes(logger::Level::kDebug)) {
    auto ev = log.Debug();
    ev.Str("compile", logger::RedactedPrefix(req_in.query())).Uint("query-size", req_in.query().size());
    logger::BoundedJSON(ev, "input", LoggedInput(input), logger::kMaxRequestDocumentBytes).Msg("compile");
  }
  OSTREL_ASSIGN_OR_RETURN(auto rt, GetRuntime());
  if (auto q = rt->ValidateQuery(req_in.query()); !q) return Unexpected(aerr::ErrBadQuery().Err(q.error()));
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr in, NativeToTerm(util::Native::Map(std::move(input))));
  // The event form when no summary is asked for, so that `trace` carries the events.
  runtime::QueryOptions qo{opts.trace_summary(), opts.metrics(), opts.instrument(), ModeOf(opts.trace())};
  qo.AnswerCharge = answer.Kept();
  qo.MaxAnswerBytes = bounds_.MaxBytes;
  std::vector<std::string> unknowns(req_in.unknowns().begin(), req_in.unknowns().end());
  std::vector<std::string> no_inline(req_in.disable_inlining().begin(), req_in.disable_inlining().end());
  auto compiled = rt->Compile(ctx, req_in.query(), in, unknowns, no_inline, qo);
  if (!compiled) return Unexpected(EvalFailure(ctx, QueryFailure(compiled.error())));
  runtime::CompileResult& res = *compiled;
  // The residue's native form, which the answer is written from.
  OSTREL_RETURN_IF_ERROR(answer.Hold(static_cast<int64_t>(res.Result.size()) * 4));
  util::Native residue;
  if (auto st = util::UnmarshalJSON(res.Result, &residue); !st) return Unexpected(Undeliverable(st.error()));
  if (residue.map() == nullptr) return Unexpected(Undeliverable(Error("the residue is not an object")));
  OSTREL_ASSIGN_OR_RETURN(Extras extras, ReadExtras(answer, res.Metrics, res.Explanation, opts));
  return WriteEvaluated(
      answer, "result", [&residue](AnswerSink& out) { return WriteNative(residue, out); }, extras, resp);
}

// --- DecisionTree ----------------------------------------------------------------------------------

Status AuthorizerService::DecisionTree(const Context& caller, const v2::DecisionTreeRequest& req_in,
                                       v2::DecisionTreeResponse* resp) {
  Answer answer(AnswerBoundsOf(true));
  // The evaluation's memory passes to its answer, which gives back what it does not take.
  const Context ctx = CallContext(caller, answer.Kept());
  auto log = log_.With().Str("api", "decision_tree").Logger();
  if (!req_in.has_policy_context()) return Unexpected(aerr::ErrInvalidArgument().Msg("policy context not set"));
  const auto& pc = req_in.policy_context();
  if (pc.path().empty()) return Unexpected(aerr::ErrInvalidArgument().Msg("policy context path not set"));
  OSTREL_RETURN_IF_ERROR(CheckDecisionCount(pc));
  if (!req_in.has_identity_context() || req_in.identity_context().type() == apiv2::IDENTITY_TYPE_UNKNOWN) {
    return Unexpected(aerr::ErrInvalidArgument().Msg("identity type UNKNOWN"));
  }
  const bool slash = req_in.options().path_separator() == v2::PATH_SEPARATOR_SLASH;

  util::NativeMap input;
  OSTREL_RETURN_IF_ERROR(ResolveIdentityContext(ctx, &req_in.identity_context(), input));
  OSTREL_ASSIGN_OR_RETURN(util::Native policy, ProtoToAny(pc));
  input.Set("policy", std::move(policy));
  util::Native resource = util::Native::EmptyMap();
  if (req_in.has_resource_context()) {
    OSTREL_ASSIGN_OR_RETURN(resource, ProtoToAny(req_in.resource_context()));
  }
  input.Set("resource", std::move(resource));
  if (log.Passes(logger::Level::kDebug)) {
    auto ev = log.Debug();
    logger::BoundedJSON(ev, "input", LoggedInput(input), logger::kMaxRequestDocumentBytes).Msg("decision_tree");
  }
  OSTREL_ASSIGN_OR_RETURN(auto rt, GetRuntime());

  auto policies = rt->ListPolicies(ctx);
  if (!policies) return Unexpected(Wrap(policies.error(), "get policy list"));
  const bool all = pc.decisions().size() == 1 && pc.decisions(0) == "*";
  auto wanted = [&](const std::string& name) {
    if (all) return true;
    for (const auto& d : pc.decisions()) {
      if (d == name) return true;
    }
    return false;
  };
  // A package lies below the path when it is the path or continues it with a ".": the plain text
  // prefix would let the path "app" select the package "apps".
  const std::string prefix = "data." + pc.path();
  std::string query;
  for (size_t i = 0; i < policies->size(); ++i) {
    const auto& mod = (*policies)[i].AST;
    if (mod == nullptr || mod->Package == nullptr) continue;
    std::string pkg = mod->Package->Path->String();
    if (pkg != prefix && pkg.rfind(prefix + ".", 0) != 0) continue;
    for (const auto& rule : mod->Rules) {
      std::string name = rule->Head ? rule->Head->Name : "";
      if (name.rfind("$", 0) == 0) name = "_";
      if (wanted(name)) {
        query += Format("r%d = %s\n", static_cast<int64_t>(i), pkg);
        break;
      }
    }
  }
  if (query.empty()) return Unexpected(aerr::ErrInvalidArgument().Msg("no decisions specified"));
  auto body = rt->ValidateQuery(query);
  if (!body) return Unexpected(aerr::ErrBadQuery().Err(body.error()));
  auto pq = rt->Prepare(ctx, **body);
  if (!pq) return Unexpected(aerr::ErrBadQuery().Err(pq.error()).Msg(query));
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr in, NativeToTerm(util::Native::Map(std::move(input))));
  // The tree is built from the records here; they stay with this thread for its next call.
  runtime::ReusedResults rs;
  if (auto st = (*pq)->EvalInto(ctx, in, rs); !st) {
    return Unexpected(EvalFailure(ctx, aerr::ErrBadQuery().Err(st.error()).Msgf("query evaluation failed: %s", query)));
  }
  if (rs->empty()) return Unexpected(aerr::ErrBadQuery().Msgf("undefined results: %s", query));
  const auto& first = rs->front();
  std::map<std::string, util::NativeMap> tree;  // package -> decision -> outcome
  for (const auto& e : first.Expressions) {
    size_t eq = e.Text.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      size_t b = s.find_first_not_of(" \t\n");
      size_t en = s.find_last_not_of(" \t\n");
      return b == std::string::npos ? std::string() : s.substr(b, en - b + 1);
    };
    std::string var = trim(e.Text.substr(0, eq));
    std::string ref = trim(e.Text.substr(eq + 1));
    if (ref.rfind("data.", 0) == 0) ref = ref.substr(5);
    if (slash) {
      for (auto& c : ref) {
        if (c == '.') c = '/';
      }
    }
    auto it = first.Bindings.find(var);
    if (it == first.Bindings.end()) continue;
    const util::NativeMap* obj = it->second.map();
    if (obj == nullptr) continue;
    // A decision named twice is one member, where the request first names it.
    util::NativeMap members;
    for (const auto& d : pc.decisions()) {
      const util::Native* v = obj->Find(d);
      if (v == nullptr || v->kind() != util::Native::Kind::kBool) continue;
      if (members.Find(d) != nullptr) continue;
      members.Set(d, util::Native::Bool(v->bool_value()));
    }
    OSTREL_RETURN_IF_ERROR(answer.Hold(static_cast<int64_t>(ref.size() + 64 * members.size())));
    tree[ref] = std::move(members);
  }
  AnswerField fields[2];
  fields[0] = {.number = 1, .name = "path_root", .kind = AnswerField::Kind::kText, .text = pc.path()};
  fields[1] = {
      .number = 3, .name = "path", .kind = AnswerField::Kind::kStruct, .source = [&tree](AnswerSink& out) -> Status {
        OSTREL_RETURN_IF_ERROR(out.BeginObject());
        for (const auto& [k, members] : tree) {
          OSTREL_RETURN_IF_ERROR(out.Key(k));
          OSTREL_RETURN_IF_ERROR(out.BeginObject());
          for (const auto& m : members) {
            OSTREL_RETURN_IF_ERROR(out.Key(m.key));
            OSTREL_RETURN_IF_ERROR(out.Bool(m.value.bool_value()));
          }
          OSTREL_RETURN_IF_ERROR(out.EndObject());
        }
        return out.EndObject();
      }};
  return answer.Write(fields, resp);
}

// --- policies and info -----------------------------------------------------------------------------

namespace {

// A stored policy as a module of a listing, whose text and syntax tree are counted as the answer's.
Result<apiv2::Module> PolicyToModule(const runtime::PolicyV1& p, Answer& answer) {
  OSTREL_RETURN_IF_ERROR(answer.Hold(static_cast<int64_t>(p.ID.size() + p.Raw.size())));
  apiv2::Module m;
  m.set_id(p.ID);
  m.set_raw(p.Raw);
  if (p.AST == nullptr) {
    m.set_package_path("");
    m.mutable_ast()->set_null_value(pb::NULL_VALUE);
    return m;
  }
  auto js = ast::MarshalJSON(*p.AST);
  if (!js) return Unexpected(Wrap(js.error(), "failed to marshal AST"));
  // The text while it is read, and the Struct values it becomes (a few times the text).
  OSTREL_RETURN_IF_ERROR(answer.Hold(static_cast<int64_t>(js->size()) * 4));
  if (auto st = JSONToMessage(*js, m.mutable_ast()); !st)
    return Unexpected(Wrap(st.error(), "failed to create astValue"));
  m.set_package_path(p.AST->Package ? p.AST->Package->Path->String() : "");
  return m;
}

// The paths of a field mask to keep; empty keeps every field (an invalid mask too, with a record).
std::vector<std::string> ValidateMask(const logger::Logger& log, const pb::FieldMask& mask) {
  if (mask.paths_size() == 0 || mask.paths(0).empty()) return {};
  pb::FieldMask canon;
  pb::util::FieldMaskUtil::ToCanonicalForm(mask, &canon);
  if (!pb::util::FieldMaskUtil::IsValidFieldMask<apiv2::Module>(canon)) {
    std::string list = "[";
    for (int i = 0; i < mask.paths_size(); ++i) {
      if (i > 0) list += ' ';
      list += Format("%q", mask.paths(i));
    }
    log.Error().Msgf("field mask invalid %s", logger::Prefix(list + "]"));
    return {};
  }
  return {canon.paths().begin(), canon.paths().end()};
}

void ApplyMask(const std::vector<std::string>& paths, apiv2::Module* m) {
  if (paths.empty()) return;
  pb::FieldMask mask;
  for (const auto& p : paths) mask.add_paths(p);
  pb::util::FieldMaskUtil::TrimMessage(mask, m);
}

}  // namespace

Status AuthorizerService::ListPolicies(const Context& ctx, const v2::ListPoliciesRequest& req,
                                       v2::ListPoliciesResponse* resp) {
  Answer answer(AnswerBoundsOf(false));
  auto rt = GetRuntime();
  if (!rt) return Unexpected(Wrap(rt.error(), "failed to get runtime"));
  OSTREL_ASSIGN_OR_RETURN(auto policies, (*rt)->ListPolicies(ctx));
  for (const auto& p : policies) {
    auto m = PolicyToModule(p, answer);
    if (!m) return Unexpected(Wrap(m.error(), "failed to parse policy with ID [%s]", p.ID));
    if (req.has_field_mask()) ApplyMask(ValidateMask(log_, req.field_mask()), &*m);
    *resp->add_result() = std::move(*m);
  }
  return answer.Deliver(resp);
}

Status AuthorizerService::GetPolicy(const Context& ctx, const v2::GetPolicyRequest& req, v2::GetPolicyResponse* resp) {
  Answer answer(AnswerBoundsOf(false));
  auto rt = GetRuntime();
  if (!rt) return Unexpected(Wrap(rt.error(), "failed to get runtime"));
  OSTREL_ASSIGN_OR_RETURN(auto p, (*rt)->GetPolicy(ctx, req.id()));
  auto m = PolicyToModule(p, answer);
  if (!m) return Unexpected(Wrap(m.error(), "failed to convert policy to api.module"));
  if (req.has_field_mask()) ApplyMask(ValidateMask(log_, req.field_mask()), &*m);
  *resp->mutable_result() = std::move(*m);
  return answer.Deliver(resp);
}

Status AuthorizerService::Info(const Context&, const v2::InfoRequest&, v2::InfoResponse* resp) {
  auto info = version::GetInfo();
  resp->set_version(info.Version);
  resp->set_commit(info.Commit);
  resp->set_date(info.Date);
  resp->set_os("linux");
  resp->set_arch(BuildArch());
  return OkStatus();
}

}  // namespace ostrel::authorizer
