#include "ostreld/service/builder/health.h"

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace ostrel::builder {

const char* ServingStatusName(ServingStatus s) {
  switch (s) {
    case ServingStatus::kUnknown: return "UNKNOWN";
    case ServingStatus::kServing: return "SERVING";
    case ServingStatus::kNotServing: return "NOT_SERVING";
    case ServingStatus::kServiceUnknown: return "SERVICE_UNKNOWN";
  }
  return "UNKNOWN";
}

HealthState::HealthState() { statuses_[""] = ServingStatus::kServing; }

void HealthState::SetServingStatus(const std::string& service, ServingStatus status) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    statuses_[service] = status;
  }
  cv_.notify_all();
}

std::optional<ServingStatus> HealthState::GetServingStatus(const std::string& service) const {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void HealthState::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

bool HealthState::WaitChange(const std::string& service, ServingStatus last, std::chrono::steady_clock::time_point deadline,
                             ServingStatus* now) const {
  std::unique_lock lock(mu_);
  auto current = [&] {
    auto it = statuses_.find(service);
    return it == statuses_.end() ? ServingStatus::kServiceUnknown : it->second;
  };
  cv_.wait_until(lock, deadline, [&] { return shutdown_ || current() != last; });
  *now = current();
  return !shutdown_;
}

namespace {

namespace hv1 = ::grpc::health::v1;

class HealthService final : public hv1::Health::Service {
 public:
  explicit HealthService(std::shared_ptr<HealthState> state) : state_(std::move(state)) {}

  grpc::Status Check(grpc::ServerContext*, const hv1::HealthCheckRequest* req, hv1::HealthCheckResponse* resp) override {
    auto st = state_->GetServingStatus(req->service());
    if (!st) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    resp->set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(*st));
    return grpc::Status::OK;
  }

  grpc::Status Watch(grpc::ServerContext* ctx, const hv1::HealthCheckRequest* req,
                     grpc::ServerWriter<hv1::HealthCheckResponse>* writer) override {
    auto initial = state_->GetServingStatus(req->service());
    ServingStatus last = initial.value_or(ServingStatus::kServiceUnknown);
    hv1::HealthCheckResponse resp;
    resp.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(last));
    if (!writer->Write(resp)) return grpc::Status::OK;
    for (;;) {
      ServingStatus now;
      // Wake up now and then to notice a caller that went away.
      bool go_on = state_->WaitChange(req->service(), last, std::chrono::steady_clock::now() + std::chrono::seconds(1), &now);
      if (!go_on || ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "health service is shutting down");
      if (now == last) continue;
      last = now;
      resp.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(now));
      if (!writer->Write(resp)) return grpc::Status::OK;
    }
  }

 private:
  std::shared_ptr<HealthState> state_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewHealthService(std::shared_ptr<HealthState> state) {
  return std::make_unique<HealthService>(std::move(state));
}

}  // namespace ostrel::builder
