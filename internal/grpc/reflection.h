#pragma once
// The gRPC server-reflection service (versions v1 and v1alpha): lists a server's services and hands
// out the descriptors of the program's generated protocol files. It is an ordinary service of the
// server, so its calls pass the server's interceptor chain like every other call (the API-key rules
// decide whether it needs a key).

#include <string>
#include <vector>

#include "internal/grpc/service.h"

namespace ostrel::rpc {

inline constexpr const char* kReflectionV1 = "grpc.reflection.v1.ServerReflection";
inline constexpr const char* kReflectionV1Alpha = "grpc.reflection.v1alpha.ServerReflection";

// The reflection service `full_name` (kReflectionV1 or kReflectionV1Alpha) answering with
// `service_names` as the server's services. Descriptors come from the generated pool.
ServiceDef ReflectionService(const std::string& full_name, std::vector<std::string> service_names);

}  // namespace ostrel::rpc
