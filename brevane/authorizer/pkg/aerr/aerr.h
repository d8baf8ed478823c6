#pragma once
// The authorizer's table of coded errors. Register() declares the rows once per process, in table
// order, before any service runs; rows nothing raises are still declared so that a peer's status
// carrying one of them maps to its entry.
//
//   return Unexpected(aerr::ErrInvalidArgument().Msg("policy context not set"));

#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace ostrel::authorizer::aerr {

struct Row {
  std::string_view code;
  uint32_t grpc_code;
  int http_code;
  std::string_view message;
};

// The rows in registration order.
const std::vector<Row>& Table();

// Declares every row (the first call only).
void Register();

// The declared record of a row (registering the table first when needed); aborts on a code the table
// does not hold, which is a programming error.
const errors::CodedError& Get(std::string_view code);

inline const errors::CodedError& ErrRuntimeLoading() { return Get("E30003"); }
inline const errors::CodedError& ErrPolicyNotFound() { return Get("E10004"); }
inline const errors::CodedError& ErrInvalidPolicyID() { return Get("E30005"); }
inline const errors::CodedError& ErrUserAlreadyExists() { return Get("E30006"); }
inline const errors::CodedError& ErrAuthenticationFailed() { return Get("E30007"); }
inline const errors::CodedError& ErrInvalidArgument() { return Get("E30008"); }
inline const errors::CodedError& ErrUserNotFound() { return Get("E30009"); }
inline const errors::CodedError& ErrBadQuery() { return Get("E30010"); }
inline const errors::CodedError& ErrInvalidDecision() { return Get("E30011"); }
inline const errors::CodedError& ErrRuntimeLoadingFailed() { return Get("E30012"); }
inline const errors::CodedError& ErrDirectoryObjectNotFound() { return Get("E30013"); }
inline const errors::CodedError& ErrInvalidPolicy() { return Get("E30014"); }
inline const errors::CodedError& ErrAuthorizationFailed() { return Get("E30015"); }
inline const errors::CodedError& ErrNoIdentitySubject() { return Get("E30016"); }
inline const errors::CodedError& ErrNoUserFromSubject() { return Get("E30017"); }
inline const errors::CodedError& ErrServerBusy() { return Get("E30018"); }

}  // namespace ostrel::authorizer::aerr
