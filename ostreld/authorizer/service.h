#pragma once
// The authorizer service: Is (with the prepared-query cache), Query, Compile, DecisionTree, the
// policy listings and Info, over the policy runtime and the remote-directory connection that the
// Resolvers record holds. Identities are resolved per call: NONE adds nothing, MANUAL is taken as the
// subject, SUB and JWT subjects are looked up as users in the directory.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brevane/authorizer/v2/authorizer_server.h"
#include "brevane/directory/common/v3/common.pb.h"
#include "internal/core/admission.h"
#include "internal/core/membudget.h"
#include "internal/core/mutex.h"
#include "internal/runtime/runtime.h"
#include "logger/logger.h"
#include "ostreld/authorizer/answer.h"
#include "ostreld/authorizer/cache.h"
#include "pexo/util/native.h"
#include "pkg/config/config.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace ostrel::authorizer {

// Turns a JWT into its verified subject.
class JWTResolver {
 public:
  virtual ~JWTResolver();
  [[nodiscard]] virtual Result<std::string> ResolveSubject(const Context& ctx, const std::string& token) = 0;
};

// The holder of the policy runtime and the remote-directory connection, filled by the host at start-up
// (possibly after the service was created).
class Resolvers {
 public:
  void SetRuntime(std::shared_ptr<runtime::Runtime> rt);
  void SetDirectory(std::shared_ptr<grpc::Channel> conn);
  std::shared_ptr<runtime::Runtime> GetRuntime() const;
  std::shared_ptr<grpc::Channel> GetConn() const;

 private:
  mutable ostrel::Mutex mu_;
  std::shared_ptr<runtime::Runtime> runtime_ GUARDED_BY(mu_);
  std::shared_ptr<grpc::Channel> conn_ GUARDED_BY(mu_);
};

// The user object of a subject in the directory behind `conn`: the relation "identifier" between a
// user and an identity, in whichever direction the directory's model keeps it. NotFound from the
// directory is E30013.
[[nodiscard]] Result<brevane::directory::common::v3::Object> ResolveDirectoryIdentity(
    const Context& ctx, const std::shared_ptr<grpc::Channel>& conn, const std::string& subject);

// Applies the deadline of `ctx` to a client call.
grpc::ClientContext* WithDeadline(grpc::ClientContext& cc, const Context& ctx);

// A protobuf message as plain data: field names, unpopulated fields included.
[[nodiscard]] Result<pexo::util::Native> ProtoToAny(const google::protobuf::Message& m);

// The REST gateway's reader of an Is call's body (a builder::RequestReader, whose result it returns
// as its parts): it reads the common shape of the body straight into the request and into the
// resource document of the call's input. An Is call for that request on the same thread (the gateway
// runs its local calls on its own) takes the document as it is, while `held` lives; any other body is
// left to the gateway's decoder (`read` false).
void ReadIsRequestBody(std::string_view body, google::protobuf::Message* request, bool* read,
                       std::shared_ptr<void>* held);

// The most decisions one Is or DecisionTree call may name: each is a rule of the prepared query, so a
// long list costs the server far more than it costs the caller.
inline constexpr int kMaxDecisions = 100;

// The bounds of one evaluating call (Is, Query, Compile, DecisionTree): the deadline of a call whose
// caller set none (zero: none) and the value and byte budgets of its evaluations (0: no limit).
// Memory: the budget the evaluations draw their bytes from, shared by the process (none: only the
// per-evaluation bound).
struct EvalBounds {
  std::chrono::nanoseconds Timeout{0};
  int64_t MaxValues = 0;
  int64_t MaxBytes = 0;
  MemoryBudget* Memory = nullptr;
  // The gate a call's evaluation past 10 ms waits at for a processor (none: every call runs at once).
  SlowAdmission* Slow = nullptr;
  static EvalBounds From(const config::RuntimeConfig& cfg) {
    return {cfg.EvaluationTimeout, cfg.MaxEvaluationValues, cfg.MaxEvaluationBytes, &ProcessMemoryBudget(),
            &ProcessSlowAdmission()};
  }
};

// An Is call's prepared query with the `policy` member of its input, which depends on the cache key
// alone (defined with the service).
struct PreparedIs;
using PreparedIsPtr = std::shared_ptr<const PreparedIs>;
uint64_t GenerationOf(const PreparedIsPtr& p);

class AuthorizerService final : public AuthorizerServer {
 public:
  AuthorizerService(logger::Logger log, std::shared_ptr<Resolvers> resolvers, std::shared_ptr<JWTResolver> jwt,
                    size_t max_cached_queries = PreparedQueryCache::kDefaultMaxEntries, EvalBounds bounds = {});

  Status DecisionTree(const Context& ctx, const v2::DecisionTreeRequest& req, v2::DecisionTreeResponse* resp) override;
  Status Is(const Context& ctx, const v2::IsRequest& req, v2::IsResponse* resp) override;
  Status Query(const Context& ctx, const v2::QueryRequest& req, v2::QueryResponse* resp) override;
  Status Compile(const Context& ctx, const v2::CompileRequest& req, v2::CompileResponse* resp) override;
  Status ListPolicies(const Context& ctx, const v2::ListPoliciesRequest& req, v2::ListPoliciesResponse* resp) override;
  Status GetPolicy(const Context& ctx, const v2::GetPolicyRequest& req, v2::GetPolicyResponse* resp) override;
  Status Info(const Context& ctx, const v2::InfoRequest& req, v2::InfoResponse* resp) override;

  PreparedCache<PreparedIsPtr>& CacheForTesting() { return cache_; }

 private:
  [[nodiscard]] Result<std::shared_ptr<runtime::Runtime>> GetRuntime() const;
  // Adds `identity` and `user` to the input document.
  [[nodiscard]] Status ResolveIdentityContext(const Context& ctx, const apiv2::IdentityContext* id,
                                              pexo::util::NativeMap& input);
  // The `user` member of a call's input for an identity other than NONE: an empty map for MANUAL, the
  // directory user of a SUB or JWT subject.
  [[nodiscard]] Result<pexo::util::Native> ResolveIdentityUser(const Context& ctx, const apiv2::IdentityContext& id);
  [[nodiscard]] Result<std::string> ResolveSubject(const Context& ctx, const apiv2::IdentityContext& id);
  [[nodiscard]] Result<pexo::util::Native> ResolveUser(const Context& ctx, const std::string& subject);
  // The context of one evaluating call: the caller's, with the configured deadline when the caller
  // set none, and the evaluation limits.
  // `kept`: where the evaluations' charge of the memory budget goes when they end (their answer's).
  Context CallContext(const Context& caller, MemoryCharge* kept = nullptr) const;
  // The error of a failed evaluation: the call's own end (its deadline, its cancellation) when that is
  // what stopped it, else `err` as the caller made it.
  static Error EvalFailure(const Context& call_ctx, Error err);
  // The bounds of a call's answer: the evaluations' budget, and their bound per call (evaluating or a
  // listing).
  AnswerBounds AnswerBoundsOf(bool evaluating) const;

  logger::Logger log_;
  std::shared_ptr<Resolvers> resolvers_;
  std::shared_ptr<JWTResolver> jwt_;
  PreparedCache<PreparedIsPtr> cache_;
  const EvalBounds bounds_;
};

}  // namespace ostrel::authorizer
