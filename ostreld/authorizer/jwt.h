#pragma once
// The JWT resolver: the subject of a token signed by one of the allowed issuers.

#include <memory>

#include "ostreld/authorizer/service.h"
#include "pkg/config/config.h"

namespace ostrel::authorizer {

std::shared_ptr<JWTResolver> NewJWTResolver(const config::JWTConfig& cfg, const logger::Logger& log);

}  // namespace ostrel::authorizer
