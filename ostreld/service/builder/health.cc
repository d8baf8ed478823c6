/*
 * Keeps a mutex-guarded map from service name to serving status and exposes it through the Check
 * and Watch methods of the gRPC health service. SetServingStatus and Shutdown change the state
 * under the mutex, then signal one condition variable. Watch sends the current status first, then
 * loops on WaitChange and writes again when the status differs from the one last sent. Both RPC
 * handlers hold the state by shared_ptr, so it lives at least as long as they do.
 */
#include "ostreld/service/builder/health.h"

#include "grpc/health/v1/health.grpc.pb.h"

namespace ostrel::builder {

const char* ServingStatusName(ServingStatus s) {
  switch (s) {
    case ServingStatus::kUnknown:
      return "UNKNOWN";
    case ServingStatus::kServing:
      return "SERVING";
    case ServingStatus::kNotServing:
      return "NOT_SERVING";
    case ServingStatus::kServiceUnknown:
      return "SERVICE_UNKNOWN";
  }
  // Reached for a value outside the enumerators, such as 7 cast to ServingStatus.
  return "UNKNOWN";
}

HealthState::HealthState() { statuses_[""] = ServingStatus::kServing; }

void HealthState::SetServingStatus(const std::string& service, ServingStatus status) {
  {
    ostrel::MutexLock lock(mu_);
    // Returns before the notify as well: statuses stay as they were when shutdown began.
    if (shutdown_) return;
    statuses_[service] = status;
  }
  // Waiters for different services share this variable, so all are woken and each rechecks its own
  // name.
  cv_.notify_all();
}

std::optional<ServingStatus> HealthState::GetServingStatus(const std::string& service) const {
  ostrel::MutexLock lock(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void HealthState::Shutdown() {
  {
    ostrel::MutexLock lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

bool HealthState::WaitChange(const std::string& service, ServingStatus last,
                             std::chrono::steady_clock::time_point deadline, ServingStatus* now) const {
  ostrel::UniqueLock lock(mu_);
  // Maps a missing name to kServiceUnknown, so a service's first registration counts as a change
  // for a caller already waiting on it.
  auto current = [&]() REQUIRES(mu_) {
    auto it = statuses_.find(service);
    return it == statuses_.end() ? ServingStatus::kServiceUnknown : it->second;
  };
  // The predicate is tested before sleeping, so a change made since the caller read `last` is not
  // missed. On a timeout *now equals `last` and the result is still true.
  cv_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return shutdown_ || current() != last; });
  *now = current();
  return !shutdown_;
}

namespace hv1 = ::grpc::health::v1;

rpc::ServiceDef NewHealthService(std::shared_ptr<HealthState> state) {
  rpc::ServiceDef svc("grpc.health.v1.Health");
  rpc::AddUnaryMethod<hv1::HealthCheckRequest, hv1::HealthCheckResponse>(
      svc, "Check",
      [state](const Context&, const hv1::HealthCheckRequest& req, hv1::HealthCheckResponse* resp) -> Status {
        auto st = state->GetServingStatus(req.service());
        // Check fails the call for an unknown name, whereas Watch below reports it as a status and
        // keeps the stream open.
        if (!st) return Unexpected(rpc::NewStatusError(rpc::Code::kNotFound, "unknown service"));
        resp->set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(*st));
        return OkStatus();
      });
  rpc::AddServerStreamMethod<hv1::HealthCheckRequest, hv1::HealthCheckResponse>(
      svc, "Watch", [state](const Context& ctx, const hv1::HealthCheckRequest& req, auto& stream) -> Status {
        ServingStatus last = state->GetServingStatus(req.service()).value_or(ServingStatus::kServiceUnknown);
        hv1::HealthCheckResponse resp;
        resp.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(last));
        if (!stream.Write(resp)) return OkStatus();
        for (;;) {
          ServingStatus now;
          // Wake up now and then to notice a caller that went away.
          bool go_on =
              state->WaitChange(req.service(), last, std::chrono::steady_clock::now() + std::chrono::seconds(1), &now);
          if (!go_on || ctx.Done()) {
            return Unexpected(rpc::NewStatusError(rpc::Code::kUnavailable, "health service is shutting down"));
          }
          // A one-second timeout without a change lands here. Only the latest status is compared:
          // SERVING to NOT_SERVING and back between two looks sends nothing.
          if (now == last) continue;
          last = now;
          resp.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(now));
          if (!stream.Write(resp)) return OkStatus();
        }
      });
  return svc;
}

}  // namespace ostrel::builder
