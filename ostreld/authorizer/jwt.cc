#include "ostreld/authorizer/jwt.h"

namespace ostrel::authorizer {

namespace {

// Refuses every token until token verification is part of the server.
class UnverifiedJWTResolver final : public JWTResolver {
 public:
  Result<std::string> ResolveSubject(const Context&, const std::string&) override {
    return Unexpected(Error("JWT identities cannot be verified by this server"));
  }
};

}  // namespace

std::shared_ptr<JWTResolver> NewJWTResolver(const config::JWTConfig&, const logger::Logger&) {
  return std::make_shared<UnverifiedJWTResolver>();
}

}  // namespace ostrel::authorizer
