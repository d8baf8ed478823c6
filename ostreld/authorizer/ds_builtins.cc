/*
 * Lets policies query the directory and the AuthZEN access service as built-in functions. A call's
 * policy value becomes JSON and then a protobuf request, an empty request is refused with a usage
 * text, and the reply travels back through JSON into a policy value. The ds and az families share
 * one connection source behind one mutex, so registering either family replaces it for both. A
 * lookup that finds nothing yields an empty object, while a bound or memory limit hit by the
 * directory is raised as an error that ends the whole evaluation.
 */
#include "ostreld/authorizer/ds_builtins.h"

#include "internal/core/mutex.h"
#include "ostreld/authorizer/az_builtins.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "brevane/authzen/access/v1/access.grpc.pb.h"
#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "brevane/directory/reader/v3/reader_server.h"
#include "errors/errors.h"
#include "errors/grpc_status.h"
#include "internal/core/admission.h"
#include "internal/core/membudget.h"
#include "ostreld/authorizer/service.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/term.h"
#include "pexo/lirra/function.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/support/builtins.h"
#include "pexo/topdown/trace.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace ostrel::authorizer {

namespace ast = pexo::ast;
namespace util = pexo::util;
namespace pb = google::protobuf;
namespace reader = brevane::directory::reader::v3;
namespace common = brevane::directory::common::v3;

namespace {

// Guards the function held by Conn(); registration writes it while evaluations read it through
// Channel().
ostrel::Mutex g_mu;
// Allocated once and never destroyed, so a call that is still running while the process exits does
// not meet a destructed function object. Callers hold g_mu.
ConnFunc& Conn() {
  static auto* f = new ConnFunc();
  return *f;
}

// The source runs with g_mu held, so it must not itself register built-ins or ask for the channel.
// The shared pointer keeps the returned channel alive after the lock is gone, even if the source
// is replaced in the meantime. An unset source gives null.
std::shared_ptr<grpc::Channel> Channel() {
  ostrel::MutexLock lock(g_mu);
  return Conn() ? Conn()() : nullptr;
}

// Asks the source for its channel on each call instead of keeping a stub, so a replaced connection
// source takes effect with the next built-in call.
Result<std::unique_ptr<reader::Reader::Stub>> Stub() {
  auto ch = Channel();
  if (ch == nullptr) return Unexpected(Error("no directory connection"));
  return reader::Reader::NewStub(ch);
}

// Writes a message as the directory's JSON: field names, fields without presence always written.
Result<std::string> ProtoToBuf(const pb::Message& m) {
  pb::util::JsonPrintOptions o;
  // Without this the JSON printer would turn object_type into objectType, and policies would have
  // to read other names than the ones they write in requests.
  o.preserve_proto_field_names = true;
  // Without this a false or zero field would be left out, and a policy reading it would find it
  // undefined instead of false.
  o.always_print_primitive_fields = true;
  std::string out;
  auto st = pb::util::MessageToJsonString(m, &out, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return out;
}

// Goes from text to a native tree, from there to a policy value, and wraps that in a term. A
// failure at either conversion is returned as it is.
Result<ast::TermPtr> JSONTerm(const std::string& json) {
  util::Native n;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(json, &n));
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
  return ast::NewTerm(std::move(v));
}

Result<ast::TermPtr> ResponseToTerm(const pb::Message& m) {
  OSTREL_ASSIGN_OR_RETURN(std::string json, ProtoToBuf(m));
  return JSONTerm(json);
}

// The answer for a lookup that found nothing. It is a defined value without members, so the
// built-in call succeeds and only reading a member of it comes up empty.
ast::TermPtr EmptyObject() { return ast::ObjectTerm({}); }

// Records a failure in the policy trace as a fail event tied to the calling query. It does nothing
// unless tracing is on and a tracer is registered, only the first tracer gets the event, and the
// built-in's result does not change.
void TraceError(const pexo::topdown::BuiltinContext& bctx, std::string_view name, const Error& err) {
  if (!bctx.TraceEnabled || bctx.QueryTracers == nullptr || bctx.QueryTracers->empty()) return;
  pexo::topdown::Event e;
  e.Op = std::string(pexo::topdown::FailOp);
  e.Location = bctx.Location;
  e.QueryID = bctx.QueryID;
  e.ParentID = bctx.ParentID;
  e.Message = std::string(name) + " error:" + err.message();
  bctx.QueryTracers->front()->TraceEvent(std::move(e));
}

// Decodes the argument strictly into a request message: unknown members and wrong kinds are errors.
template <class M>
Status Decode(const ast::TermPtr& arg, M* out) {
  OSTREL_ASSIGN_OR_RETURN(util::Native n, ast::JSON(*arg->value()));
  // Checked before the JSON step so that a string, number or array is reported with the argument
  // itself rather than with a parser message.
  if (n.map() == nullptr) return Unexpected(Errorf("argument must be an object, got %s", arg->String()));
  OSTREL_ASSIGN_OR_RETURN(std::string json, util::MarshalJSON(n));
  // The parser's default options reject unknown fields. If they were ignored, a check with
  // subject_id misspelt would be sent without a subject id and answered for a different question
  // than the policy asked.
  auto st = pb::util::JsonStringToMessage(json, out);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return OkStatus();
}

// An argument that carries no information is refused with the built-in's usage.
Error Usage(std::string_view name) { return Errorf("empty argument; use %s", DirectoryUsage(name)); }

// Plain rendering of a gRPC status. DirectoryCallError falls back to it, and the not-found
// branches use it for their trace text.
Error CallError(const grpc::Status& st) {
  return Errorf("rpc error: code = %s desc = %s", errors::GRPCCodeName(st.error_code()), st.error_message());
}

// The error a failed directory call ends the built-in with. A bound the directory hit (E20024: a
// check's or search's depth, its trace's size, the fan-out of a wildcard) is a bound of this
// evaluation, and a directory out of memory for the call (E20057) is the server's memory budget
// spent: both end the whole evaluation in every mode as the engine's own bounds do (an
// eval_budget_error, the second one busy), so that neither ever reads as an undefined or false
// answer that a policy could negate. Any other failure is the call's error.
Error DirectoryCallError(const pexo::topdown::BuiltinContext& bctx, std::string_view name, const grpc::Status& st) {
  // The comparison is on the error code and not on the message or the gRPC status. A status that
  // carries no coded error leaves this empty and falls through to CallError.
  const auto coded = errors::FromGRPCStatus(st);
  if (coded && (*coded)->Code() == directory::derr::ErrGraphDepthExceeded()->Code()) {
    return pexo::topdown::builtins::NewBoundErr(coded->message());
  }
  if (coded && (*coded)->Code() == directory::derr::ErrServerBusy()->Code()) {
    // The memory budget error is attached as the cause, which sets this budget error apart from
    // the one for a depth or size bound above.
    return pexo::topdown::NewError(pexo::topdown::BudgetErr, bctx.Location, std::string(name) + ": " + coded->message(),
                                   &ErrMemoryBudget());
  }
  return CallError(st);
}

// A call of the directory on behalf of a policy: it asks that a check ended at a bound fail the call
// instead of answering false (kCheckBoundsMetadata), and runs within the evaluation's deadline.
// The call is work of the evaluation, which passes the processors' gate itself (kOnBehalfMetadata).
grpc::ClientContext* DirectoryCall(grpc::ClientContext& cc, const pexo::topdown::BuiltinContext& bctx) {
  // Metadata must be on the context before the call starts. Check, Checks and the AuthZEN calls
  // come through here, whereas the plain reads set only the deadline.
  cc.AddMetadata(std::string(directory::kCheckBoundsMetadata), std::string(directory::kCheckBoundsFail));
  cc.AddMetadata(std::string(kOnBehalfMetadata), OnBehalfToken());
  return WithDeadline(cc, bctx.Context);
}

// Traces a failed call and returns its error.
Error Failed(const pexo::topdown::BuiltinContext& bctx, std::string_view name, const grpc::Status& st) {
  Error err = DirectoryCallError(bctx, name, st);
  TraceError(bctx, name, err);
  return err;
}

// Compares with a default-constructed message. A field without presence that was given its default
// value equals an unset one, so spelling out empty strings does not make a request count as
// filled.
template <class M>
bool IsEmpty(const M& m) {
  return pb::util::MessageDifferencer::Equals(m, M());
}

using Impl = pexo::lirra::Builtin1;

// Declares a built-in of one argument. The argument type is left open, so a wrongly shaped value
// reaches Decode and gets its error text. Memoizing means a repeated call may be served from the
// first answer, so an implementation passed in here must depend on its argument alone and have no
// side effect that each call needs.
BuiltinDef Def(const std::string& name, bool boolean, Impl impl) {
  pexo::lirra::Function f;
  f.Name = name;
  f.Decl =
      pexo::types::NewFunction({pexo::types::AnyType()}, boolean ? pexo::types::BooleanType() : pexo::types::AnyType());
  f.Memoize = true;
  return {std::move(f), std::move(impl)};
}

// Sets the order that the other built-ins follow as well: decode, refuse an empty request, and
// only then look for a connection. A malformed argument is therefore reported as such even when no
// directory is connected.
Result<ast::TermPtr> Check(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  reader::CheckRequest req;
  OSTREL_RETURN_IF_ERROR(Decode(arg, &req));
  if (IsEmpty(req)) return Unexpected(Usage("ds.check"));
  OSTREL_ASSIGN_OR_RETURN(auto stub, Stub());
  grpc::ClientContext cc;
  reader::CheckResponse resp;
  grpc::Status st = stub->Check(DirectoryCall(cc, bctx), req, &resp);
  if (!st.ok()) return Unexpected(Failed(bctx, "ds.check", st));
  // Both true and false are real answers of the directory. A failed call has already left as an
  // error, so false here does not stand for a check that could not be completed.
  return ast::BooleanTerm(resp.check());
}

Result<ast::TermPtr> Checks(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  reader::ChecksRequest req;
  OSTREL_RETURN_IF_ERROR(Decode(arg, &req));
  if (IsEmpty(req)) return Unexpected(Usage("ds.checks"));
  OSTREL_ASSIGN_OR_RETURN(auto stub, Stub());
  grpc::ClientContext cc;
  reader::ChecksResponse resp;
  grpc::Status st = stub->Checks(DirectoryCall(cc, bctx), req, &resp);
  if (!st.ok()) return Unexpected(Failed(bctx, "ds.checks", st));
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr all, ResponseToTerm(resp));
  // Unwraps the response, so {"checks": [a, b]} reaches the policy as [a, b]. If the member is
  // absent the policy gets an empty array and can iterate over the result without a special case.
  ast::TermPtr list = all->Get(ast::StringTerm("checks"));
  return list ? list : ast::ArrayTerm(ast::TermList());
}

// A record {id} for ds.user and ds.identity.
Result<std::string> DecodeID(const ast::TermPtr& arg) {
  // A Struct accepts members of every name, so the strictness that Decode has for typed requests
  // is restored by the loop: {"id": 5} and {"name": "x"} are both errors. {} and {"id": ""} both
  // return an empty string, which the callers refuse with their usage text.
  pb::Struct s;
  OSTREL_RETURN_IF_ERROR(Decode(arg, &s));
  std::string id;
  for (const auto& [k, v] : s.fields()) {
    if (k != "id" || !v.has_string_value()) return Unexpected(Errorf("unknown or invalid member %q", k));
    id = v.string_value();
  }
  return id;
}

Result<ast::TermPtr> User(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  OSTREL_ASSIGN_OR_RETURN(std::string id, DecodeID(arg));
  if (id.empty()) return Unexpected(Usage("ds.user"));
  OSTREL_ASSIGN_OR_RETURN(auto stub, Stub());
  reader::GetObjectRequest req;
  // The object type is fixed, so a policy gives only the id. ds.object is the general form for
  // other types.
  req.set_object_type("user");
  req.set_object_id(id);
  grpc::ClientContext cc;
  reader::GetObjectResponse resp;
  grpc::Status st = stub->GetObject(WithDeadline(cc, bctx.Context), req, &resp);
  // A user that does not exist is an ordinary answer for a policy, not a failure. It is traced and
  // returned as an empty object, and has to be tested before the general error branch, which would
  // end the built-in.
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
    TraceError(bctx, "ds.user", CallError(st));
    return EmptyObject();
  }
  if (!st.ok()) return Unexpected(DirectoryCallError(bctx, "ds.user", st));
  // Only the object itself is converted, so its members sit at the top level of the answer instead
  // of under "result".
  return ResponseToTerm(resp.result());
}

// Resolves an identity to the id of its user. Success gives a string while an unknown identity
// gives an empty object, so a policy cannot take the result's type for granted.
Result<ast::TermPtr> Identity(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  auto id = DecodeID(arg);
  if (!id) {
    TraceError(bctx, "ds.identity", id.error());
    return Unexpected(id.error());
  }
  if (id->empty()) return Unexpected(Usage("ds.identity"));
  auto user = ResolveDirectoryIdentity(bctx.Context, Channel(), *id);
  if (!user) {
    auto coded = errors::UnwrapBrevaneError(user.error());
    // The resolver reports through coded errors and not through a gRPC status, so the error is
    // unwrapped first. Code 5 is gRPC's NOT_FOUND.
    if (coded && (*coded)->GRPCCode() == 5) {
      TraceError(bctx, "ds.identity", user.error());
      return EmptyObject();
    }
    return Unexpected(user.error());
  }
  return ast::StringTerm(user->id());
}

// Fetches an object and puts its relations next to its own members. The two parts are converted
// separately because in the response the relations stand beside the object and not inside it.
Result<ast::TermPtr> Object(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  reader::GetObjectRequest req;
  if (auto st = Decode(arg, &req); !st) return Unexpected(Wrap(st.error(), "failed to parse ds.object input message"));
  if (IsEmpty(req)) return Unexpected(Usage("ds.object"));
  OSTREL_ASSIGN_OR_RETURN(auto stub, Stub());
  grpc::ClientContext cc;
  reader::GetObjectResponse resp;
  grpc::Status st = stub->GetObject(WithDeadline(cc, bctx.Context), req, &resp);
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
    TraceError(bctx, "ds.object", CallError(st));
    return EmptyObject();
  }
  if (!st.ok()) return Unexpected(DirectoryCallError(bctx, "ds.object", st));
  OSTREL_ASSIGN_OR_RETURN(std::string obj, ProtoToBuf(resp.result()));
  // A second response that holds only the relations. Its unset result message is not printed, so
  // the JSON has the relations as a repeated field and the object is not converted twice.
  reader::GetObjectResponse rels;
  *rels.mutable_relations() = resp.relations();
  OSTREL_ASSIGN_OR_RETURN(std::string rj, ProtoToBuf(rels));
  // The object's members plus "relations".
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr o, JSONTerm(obj));
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr r, JSONTerm(rj));
  std::vector<ast::TermPair> pairs;
  if (const auto* m = o->get()->As<ast::Object>()) {
    OSTREL_ASSIGN_OR_RETURN(util::Native on, ast::JSON(*m));
    OSTREL_ASSIGN_OR_RETURN(util::Native rn, ast::JSON(*r->value()));
    util::NativeMap merged = util::DeepCopyMap(on.map());
    const util::Native* rl = rn.map() ? rn.map()->Find("relations") : nullptr;
    // The member is set in every answer. An object {"id": "a"} without relations becomes {"id":
    // "a", "relations": []}, so a policy can iterate over it whether or not it asked for
    // relations.
    merged.Set("relations", rl ? *rl : util::Native::List());
    OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(util::Native::Map(std::move(merged))));
    return ast::NewTerm(std::move(v));
  }
  return Unexpected(Error("failed type assertion \"result\""));
}

Result<ast::TermPtr> Relation(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  reader::GetRelationRequest req;
  if (auto st = Decode(arg, &req); !st) {
    TraceError(bctx, "ds.relation", st.error());
    return Unexpected(st.error());
  }
  if (IsEmpty(req)) return Unexpected(Usage("ds.relation"));
  OSTREL_ASSIGN_OR_RETURN(auto stub, Stub());
  grpc::ClientContext cc;
  reader::GetRelationResponse resp;
  grpc::Status st = stub->GetRelation(WithDeadline(cc, bctx.Context), req, &resp);
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
    TraceError(bctx, "ds.relation", CallError(st));
    return EmptyObject();
  }
  if (!st.ok()) return Unexpected(DirectoryCallError(bctx, "ds.relation", st));
  // The whole response is returned here, so the relation stays under its field name, unlike the
  // flattened answers of ds.user and ds.object.
  return ResponseToTerm(resp);
}

// Collects every page of the answer into one response, so a policy does not see paging. A failure
// on a later page fails the built-in, and the pages already read are dropped.
Result<ast::TermPtr> Relations(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  reader::GetRelationsRequest req;
  if (auto st = Decode(arg, &req); !st) {
    TraceError(bctx, "ds.relations", st.error());
    return Unexpected(st.error());
  }
  if (IsEmpty(req)) return Unexpected(Usage("ds.relations"));
  OSTREL_ASSIGN_OR_RETURN(auto stub, Stub());
  // Has to come after the IsEmpty test, because a request with a page set would no longer count as
  // empty. It also overwrites a page given in the argument, so reading starts at the first page.
  req.mutable_page()->set_size(100);
  req.mutable_page()->set_token("");
  reader::GetRelationsResponse all;
  for (;;) {
    // A gRPC client context serves one call only, so each page gets a new one with the
    // evaluation's deadline applied again.
    grpc::ClientContext cc;
    reader::GetRelationsResponse page;
    grpc::Status st = stub->GetRelations(WithDeadline(cc, bctx.Context), req, &page);
    if (!st.ok()) return Unexpected(Failed(bctx, "ds.relations", st));
    for (auto& r : *page.mutable_results()) *all.add_results() = std::move(r);
    // Objects are keyed, so one that appears on several pages is kept once. The relations above
    // are appended in the order the pages arrive.
    for (auto& [k, o] : *page.mutable_objects()) (*all.mutable_objects())[k] = std::move(o);
    // An empty token marks the last page. With 250 relations in full pages of 100, the loop makes
    // three calls that bring 100, 100 and 50.
    if (page.page().next_token().empty()) break;
    req.mutable_page()->set_token(page.page().next_token());
  }
  // No match gives {} and not an object with an empty results list, so a policy cannot count on
  // the results member being there.
  if (all.results().empty()) return EmptyObject();
  all.clear_page();
  return ResponseToTerm(all);
}

Result<ast::TermPtr> Graph(const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
  reader::GetGraphRequest req;
  if (auto st = Decode(arg, &req); !st) {
    TraceError(bctx, "ds.graph", st.error());
    return Unexpected(st.error());
  }
  if (IsEmpty(req)) return Unexpected(Usage("ds.graph"));
  OSTREL_ASSIGN_OR_RETURN(auto stub, Stub());
  grpc::ClientContext cc;
  reader::GetGraphResponse resp;
  grpc::Status st = stub->GetGraph(WithDeadline(cc, bctx.Context), req, &resp);
  if (!st.ok()) return Unexpected(Failed(bctx, "ds.graph", st));
  // As in ds.relations, a graph without results is returned as an empty object.
  if (resp.results().empty()) return EmptyObject();
  return ResponseToTerm(resp);
}

}  // namespace

std::string DirectoryUsage(std::string_view name) {
  // The transparent comparator lets the lookup take a string_view without building a string.
  // Policy authors copy these member names and Decode refuses a name the request does not have, so
  // a renamed request field has to be followed here.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"ds.identity", "ds.identity({\n\t\"id\": \"\"\n})"},
      {"ds.user", "ds.user({\n\t\"id\": \"\"\n})"},
      {"ds.object", "ds.object({\n\t\"object_type\": \"\",\n\t\"object_id\": \"\",\n\t\"with_relations\": false\n})"},
      {"ds.relation",
       "ds.relation({\n\t\"object_id\": \"\",\n\t\"object_type\": \"\",\n\t\"relation\": \"\",\n\t\"subject_id\": "
       "\"\",\n\t\"subject_relation\": \"\",\n\t\"subject_type\": \"\",\n\t\"with_objects\": false\n\t})"},
      {"ds.relations",
       "ds.relations({\n\t\"object_type\": \"\",\n\t\"object_id\": \"\",\n\t\"relation\": \"\",\n\t\"subject_type\": "
       "\"\",\n\t\"subject_id\": \"\",\n\t\"subject_relation\": \"\",\n\t\"with_objects\": "
       "false,\n\t\"with_empty_subject_relation\": false\n})"},
      {"ds.graph",
       "ds.graph({\n\t\"object_type\": \"\",\n\t\"object_id\": \"\",\n\t\"relation\": \"\",\n\t\"subject_type\": "
       "\"\",\n\t\"subject_id\": \"\",\n\t\"subject_relation\": \"\",\n\t\"explain\": false,\n\t\"trace\": false\n})"},
      {"ds.check",
       "ds.check({\n\t\"object_type\": \"\",\n\t\"object_id\": \"\",\n\t\"relation\": \"\",\n\t\"subject_type\": "
       "\"\",\n\t\"subject_id\": \"\",\n\t\"trace\": false\n})"},
      {"ds.checks",
       "ds.checks({\n\t\"default\": {\n\t\t\"object_id\": \"\",\n\t\t\"object_type\": \"\",\n\t\t\"relation\": "
       "\"\",\n\t\t\"subject_id\": \"\",\n\t\t\"subject_type\": \"\",\n\t\t\"trace\": false\n\t},\n\t\"checks\": "
       "[\n\t\t{\n\t\t\t\"object_id\": \"\",\n\t\t\t\"object_type\": \"\",\n\t\t\t\"relation\": "
       "\"\",\n\t\t\t\"subject_id\": \"\",\n\t\t\t\"subject_type\": \"\",\n\t\t\t\"trace\": false\n\t\t}\n\t]\n})"},
  };
  auto it = texts.find(name);
  return it == texts.end() ? std::string() : it->second;
}

std::vector<BuiltinDef> DirectoryBuiltins(ConnFunc conn) {
  {
    // The lock covers only the swap of the source. Calls that already hold a channel finish on it,
    // and later ones ask the new source.
    ostrel::MutexLock lock(g_mu);
    Conn() = std::move(conn);
  }
  // Only ds.check is declared boolean; the others may answer with an object, an array or a string.
  return {Def("ds.identity", false, Identity), Def("ds.user", false, User),           Def("ds.object", false, Object),
          Def("ds.relation", false, Relation), Def("ds.relations", false, Relations), Def("ds.graph", false, Graph),
          Def("ds.check", true, Check),        Def("ds.checks", false, Checks)};
}

// --- AuthZEN built-ins: they share the decoding, tracing and conversion helpers above ----------------

namespace {

namespace access = authzen::access::v1;

Error AccessUsageError(std::string_view name) { return Errorf("empty argument; use %s", AccessUsage(name)); }

// One AuthZEN call: decode, refuse an empty request, send, convert the answer.
template <class Req, class Resp, class Call>
Result<ast::TermPtr> AccessCall(std::string_view name, Call call, const pexo::topdown::BuiltinContext& bctx,
                                const ast::TermPtr& arg) {
  // The request type comes from the template argument, so the same strict decoding serves all five
  // az built-ins.
  Req req;
  OSTREL_RETURN_IF_ERROR(Decode(arg, &req));
  if (IsEmpty(req)) return Unexpected(AccessUsageError(name));
  auto ch = Channel();
  if (ch == nullptr) return Unexpected(Error("no directory connection"));
  auto stub = access::Access::NewStub(ch);
  grpc::ClientContext cc;
  Resp resp;
  // The method is a pointer to a member of the stub. A unique_ptr has no ->* operator, so the stub
  // is dereferenced first.
  grpc::Status st = ((*stub).*call)(DirectoryCall(cc, bctx), req, &resp);
  if (!st.ok()) return Unexpected(Failed(bctx, name, st));
  return ResponseToTerm(resp);
}

// The lambda keeps the name as a bare pointer, so it has to be a string literal or otherwise
// outlive the definition. The result is declared as open because the answer is a whole response
// object. A denial is an object too, so a policy has to read the member with the decision instead
// of testing the result itself.
template <class Req, class Resp, class Call>
BuiltinDef AccessDef(const char* name, Call call) {
  return Def(name, false, [name, call](const pexo::topdown::BuiltinContext& bctx, const ast::TermPtr& arg) {
    return AccessCall<Req, Resp>(name, call, bctx, arg);
  });
}

}  // namespace

std::string AccessUsage(std::string_view name) {
  // The three searches take the same members, so they share one text that starts at the
  // parenthesis and gets the built-in's name put in front. A name that matches no branch yields an
  // empty string.
  static const std::string search =
      "({\n\t\"subject\": {\"type\": \"\", \"id\": \"\", \"properties\": {}},\n\t\"action\": {\"name\": \"\", "
      "\"properties\": {}},\n\t\"resource\": {\"type\": \"\", \"id\": \"\", \"properties\": "
      "{}},\n\t\"context\": {},\n\t\"page\": {\n\t\t\"limit\": 100,\n\t\t\"token\": \"\"\n\t}\n})";
  if (name == "az.evaluation") {
    return "az.evaluation({\n  \"subject\": {\"type\": \"\", \"id\": \"\", \"properties\": {}}, \n  \"action\": "
           "{\"name\": \"\", \"properties\": {}}, \n  \"resource\": {\"type\": \"\", \"id\": \"\", \"properties\": "
           "{}}, \n  \"context\": {}\n})";
  }
  if (name == "az.evaluations") {
    return "az.evaluations({\n\t\"subject\": {\"type\": \"\", \"id\": \"\", \"properties\": {}},\n\t\"action\": "
           "{\"name\": \"\", \"properties\": {}},\n\t\"resource\": {\"type\": \"\", \"id\": \"\", \"properties\": "
           "{}},\n  \"context\": {},\n\t\"options\": {},\n\t\"evaluations\": [\n\t\t{\n\t\t\t\"subject\": {\"type\": "
           "\"\", \"id\": \"\", \"properties\": {}},\n\t\t\t\"action\": {\"name\": \"\", \"properties\": "
           "{}},\n\t\t\t\"resource\": {\"type\": \"\", \"id\": \"\", \"properties\": {}},\n\t\t\t\"context\": "
           "{}\n\t\t}\n\t]\n})";
  }
  if (name == "az.subject_search" || name == "az.resource_search" || name == "az.action_search") {
    return std::string(name) + search;
  }
  return std::string();
}

std::vector<BuiltinDef> AccessBuiltins(ConnFunc conn) {
  {
    // Replaces the source for the ds built-ins too, since both families read it through Channel().
    ostrel::MutexLock lock(g_mu);
    Conn() = std::move(conn);
  }
  using S = access::Access::Stub;
  // Each entry ties a request and a response type to the stub method that takes them. A mismatched
  // pair fails to compile where AccessCall invokes the method.
  return {
      AccessDef<access::EvaluationRequest, access::EvaluationResponse>("az.evaluation", &S::Evaluation),
      AccessDef<access::EvaluationsRequest, access::EvaluationsResponse>("az.evaluations", &S::Evaluations),
      AccessDef<access::SubjectSearchRequest, access::SubjectSearchResponse>("az.subject_search", &S::SubjectSearch),
      AccessDef<access::ResourceSearchRequest, access::ResourceSearchResponse>("az.resource_search",
                                                                               &S::ResourceSearch),
      AccessDef<access::ActionSearchRequest, access::ActionSearchResponse>("az.action_search", &S::ActionSearch),
  };
}

}  // namespace ostrel::authorizer
