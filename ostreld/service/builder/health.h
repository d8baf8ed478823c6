#pragma once
// The health state served by the standard gRPC health service: service name → serving status.
// Safe for concurrent use; Watch calls follow every change until the state shuts down.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/mutex.h"
#include "internal/core/thread_annotations.h"
#include "internal/grpc/service.h"

namespace ostrel::builder {

// The numbers of the health protocol's serving statuses.
enum class ServingStatus : int { kUnknown = 0, kServing = 1, kNotServing = 2, kServiceUnknown = 3 };

const char* ServingStatusName(ServingStatus s);  // "SERVING" …

class HealthState {
 public:
  HealthState();  // the overall service ("") is SERVING
  void SetServingStatus(const std::string& service, ServingStatus status);
  // The status of a known service, or none.
  std::optional<ServingStatus> GetServingStatus(const std::string& service) const;
  // Ends every Watch call; later changes are ignored.
  void Shutdown();

  // Waits until the status of `service` differs from `last` or the state shuts down or `deadline`
  // passes; returns the current status (kServiceUnknown for unknown names) and whether to go on.
  bool WaitChange(const std::string& service, ServingStatus last, std::chrono::steady_clock::time_point deadline,
                  ServingStatus* now) const;

 private:
  mutable ostrel::Mutex mu_;
  mutable ostrel::CondVar cv_;
  std::map<std::string, ServingStatus> statuses_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
};

// The gRPC health service (grpc.health.v1.Health: Check and Watch) over a state. A Watch call ends
// when its caller goes away or the state shuts down.
rpc::ServiceDef NewHealthService(std::shared_ptr<HealthState> state);

}  // namespace ostrel::builder
