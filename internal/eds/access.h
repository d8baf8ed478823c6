#pragma once
// The AuthZEN access service over the local directory: each AuthZEN request becomes one or more
// requests of the directory reader, called in process, and each reader answer is translated back.
// The service keeps no state of its own. The directory's API is named in full (ostrel::directory):
// in a unit that also declares ostrel::eds::directory, "directory::" would name that one.

#include <memory>

#include "brevane/authzen/access/v1/access_server.h"
#include "brevane/directory/reader/v3/reader_server.h"
#include "internal/azm/cache.h"
#include "internal/eds/services.h"
#include "logger/logger.h"

namespace ostrel::eds {

class Access final : public authzen::AccessServer,
                     public eds::AccessServer,
                     public std::enable_shared_from_this<Access> {
 public:
  // `holder` is the model holder of the reader's store; it must outlive the service.
  Access(logger::Logger logger, std::shared_ptr<ostrel::directory::ReaderServer> reader, const azm::Cache* holder);

  Status Evaluation(const Context& ctx, const authzen::EvaluationRequest& req,
                    authzen::EvaluationResponse* resp) override;
  Status Evaluations(const Context& ctx, const authzen::EvaluationsRequest& req,
                     authzen::EvaluationsResponse* resp) override;
  Status SubjectSearch(const Context& ctx, const authzen::SubjectSearchRequest& req,
                       authzen::SubjectSearchResponse* resp) override;
  Status ResourceSearch(const Context& ctx, const authzen::ResourceSearchRequest& req,
                        authzen::ResourceSearchResponse* resp) override;
  Status ActionSearch(const Context& ctx, const authzen::ActionSearchRequest& req,
                      authzen::ActionSearchResponse* resp) override;

  // The gRPC service authzen.access.v1.Access routed to this object.
  rpc::ServiceDef ServiceDef() override;

 private:
  logger::Logger logger_;
  std::shared_ptr<ostrel::directory::ReaderServer> reader_;
  const azm::Cache* holder_;
};

// The service over a reader of the local directory (the model holder is the reader's store's).
std::shared_ptr<Access> NewAccessService(const logger::Logger& logger, std::shared_ptr<v3::Reader> reader);

// The request translations, exposed for the service's tests.
namespace access_internal {
ostrel::directory::CheckRequest ExtractCheck(const authzen::EvaluationRequest& req);
ostrel::directory::ChecksRequest ExtractChecks(const authzen::EvaluationsRequest& req);
ostrel::directory::GetGraphRequest ExtractSubjectSearch(const authzen::SubjectSearchRequest& req);
ostrel::directory::GetGraphRequest ExtractResourceSearch(const authzen::ResourceSearchRequest& req);
ostrel::directory::GetGraphRequest ExtractActionSearch(const authzen::ActionSearchRequest& req);
// E20015 (invalid argument, HTTP 400) when the options of an evaluations request name an evaluations
// semantic that the API does not define.
[[nodiscard]] Status CheckEvaluationsOptions(const google::protobuf::Struct& options);
}  // namespace access_internal

}  // namespace ostrel::eds
