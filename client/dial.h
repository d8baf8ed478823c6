#pragma once
// The gRPC runtime settings of a connection, for callers that create the channel themselves.

#include <memory>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include "client/client.h"

namespace ostrel::client {

struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> Credentials;
  grpc::ChannelArguments Args;
  // Outermost first: the caller's stream interceptors, its unary interceptors, the per-call credential,
  // then the extra headers.
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> Interceptors;
};

// Fails with "insecure and no_tls options are mutually exclusive" (wrapping ErrInvalidOptions) or
// "failed to create transport credentials: …".
[[nodiscard]] Result<DialSettings> ToDialOptions(const ConnectionOptions& opts);

}  // namespace ostrel::client
