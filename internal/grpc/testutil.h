#pragma once
// Test helpers for gRPC servers: a raw client of the server-reflection service (its protocol's
// messages are not shipped as C++ headers, so the few fields used are encoded by hand). Test-only.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/result.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace ostrel::rpc::testutil {

// One "grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo" stream. While it is open the
// server counts a running call, which holds up a graceful stop. Used by one thread.
class ReflectionStream {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ReflectionStream>> Open(std::shared_ptr<grpc::Channel> channel);
  ~ReflectionStream();
  ReflectionStream(const ReflectionStream&) = delete;
  ReflectionStream& operator=(const ReflectionStream&) = delete;

  // Asks for the service names and waits for the answer.
  [[nodiscard]] Result<std::vector<std::string>> ListServices();
  // Half-closes and waits for the server's status.
  [[nodiscard]] Status Close();

 private:
  struct Impl;
  explicit ReflectionStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a stream, lists the services and closes it.
[[nodiscard]] Result<std::vector<std::string>> ListServices(std::shared_ptr<grpc::Channel> channel);

}  // namespace ostrel::rpc::testutil
