#pragma once
// The authorizer service: Is (with the prepared-query cache), Query, Compile, DecisionTree, the
// policy listings and Info, over the policy runtime and the remote-directory connection that the
// Resolvers record holds. Identities are resolved per call: NONE adds nothing, MANUAL is taken as the
// subject, SUB and JWT subjects are looked up as users in the directory.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "brevane/authorizer/v2/authorizer_server.h"
#include "internal/runtime/runtime.h"
#include "logger/logger.h"
#include "ostreld/authorizer/cache.h"
#include "pexo/util/native.h"
#include "pkg/config/config.h"

namespace grpc {
class Channel;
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
  mutable std::mutex mu_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<grpc::Channel> conn_;
};

// A protobuf message as plain data: field names, unpopulated fields included.
[[nodiscard]] Result<pexo::util::Native> ProtoToAny(const google::protobuf::Message& m);

class AuthorizerService final : public AuthorizerServer {
 public:
  AuthorizerService(logger::Logger log, std::shared_ptr<Resolvers> resolvers, std::shared_ptr<JWTResolver> jwt,
                    size_t max_cached_queries = PreparedQueryCache::kDefaultMaxEntries);

  Status DecisionTree(const Context& ctx, const v2::DecisionTreeRequest& req, v2::DecisionTreeResponse* resp) override;
  Status Is(const Context& ctx, const v2::IsRequest& req, v2::IsResponse* resp) override;
  Status Query(const Context& ctx, const v2::QueryRequest& req, v2::QueryResponse* resp) override;
  Status Compile(const Context& ctx, const v2::CompileRequest& req, v2::CompileResponse* resp) override;
  Status ListPolicies(const Context& ctx, const v2::ListPoliciesRequest& req, v2::ListPoliciesResponse* resp) override;
  Status GetPolicy(const Context& ctx, const v2::GetPolicyRequest& req, v2::GetPolicyResponse* resp) override;
  Status Info(const Context& ctx, const v2::InfoRequest& req, v2::InfoResponse* resp) override;

  PreparedQueryCache& CacheForTesting() { return cache_; }

 private:
  [[nodiscard]] Result<std::shared_ptr<runtime::Runtime>> GetRuntime() const;
  // Adds `identity` and `user` to the input document.
  [[nodiscard]] Status ResolveIdentityContext(const Context& ctx, const apiv2::IdentityContext* id,
                                              pexo::util::NativeMap& input);
  [[nodiscard]] Result<std::string> ResolveSubject(const Context& ctx, const apiv2::IdentityContext& id);
  [[nodiscard]] Result<pexo::util::Native> ResolveUser(const Context& ctx, const std::string& subject);

  logger::Logger log_;
  std::shared_ptr<Resolvers> resolvers_;
  std::shared_ptr<JWTResolver> jwt_;
  PreparedQueryCache cache_;
};

}  // namespace ostrel::authorizer
