#pragma once
// The directory's table of coded errors, "E20000" to "E20141": each row a gRPC status code, an HTTP
// status and a message. Register() declares the rows in table order, once per process; it runs at
// start-up after the coded-error library's own entry and before the directory store's codes, which
// replace six of these rows in the registry (the rows returned here stay this table's).
//
//   return Unexpected(derr::ErrNotFound().Msgf("object %s:%s", type, id));

#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace ostrel::directory::derr {

struct Row {
  std::string_view code;
  uint32_t grpc_code;
  int http_code;
  std::string_view message;
};

// The rows in registration order.
const std::vector<Row>& Table();

// Declares every row (the first call only) in table order.
void Register();

// The declared record of a row of this table (registering the table first when needed); aborts on a
// code the table does not hold, which is a programming error.
const errors::CodedError& Get(std::string_view code);

// Rows named by the code that raise them.
inline const errors::CodedError& ErrUnknown() { return Get("E20000"); }
inline const errors::CodedError& ErrInvalidJSON() { return Get("E20001"); }
inline const errors::CodedError& ErrNotFound() { return Get("E20002"); }
inline const errors::CodedError& ErrAlreadyExists() { return Get("E20003"); }
inline const errors::CodedError& ErrInvalidObjectType() { return Get("E20004"); }
inline const errors::CodedError& ErrInUse() { return Get("E20005"); }
inline const errors::CodedError& ErrDeprecated() { return Get("E20006"); }
inline const errors::CodedError& ErrInvalidRelationType() { return Get("E20007"); }
inline const errors::CodedError& ErrInvalidPermission() { return Get("E20008"); }
inline const errors::CodedError& ErrInvalidObject() { return Get("E20009"); }
inline const errors::CodedError& ErrInvalidRelation() { return Get("E20010"); }
inline const errors::CodedError& ErrHashMismatch() { return Get("E20013"); }
inline const errors::CodedError& ErrInvalidArgument() { return Get("E20015"); }
inline const errors::CodedError& ErrInvalidID() { return Get("E20016"); }
inline const errors::CodedError& ErrAuthenticationFailed() { return Get("E20017"); }
inline const errors::CodedError& ErrAuthorizationFailed() { return Get("E20018"); }
inline const errors::CodedError& ErrInvalidDecision() { return Get("E20019"); }
inline const errors::CodedError& ErrGraphDepthExceeded() { return Get("E20024"); }
inline const errors::CodedError& ErrObjectNotFound() { return Get("E20025"); }
inline const errors::CodedError& ErrObjectTypeNotFound() { return Get("E20026"); }
inline const errors::CodedError& ErrObjectTypeAlreadyExists() { return Get("E20027"); }
inline const errors::CodedError& ErrObjectTypeInUse() { return Get("E20028"); }
inline const errors::CodedError& ErrObjectInUse() { return Get("E20029"); }
inline const errors::CodedError& ErrRelationTypeInUse() { return Get("E20034"); }
inline const errors::CodedError& ErrRelationNotFound() { return Get("E20035"); }
inline const errors::CodedError& ErrRelationTypeNotFound() { return Get("E20036"); }
inline const errors::CodedError& ErrPermissionNotFound() { return Get("E20039"); }
inline const errors::CodedError& ErrInvalidRequest() { return Get("E20040"); }
inline const errors::CodedError& ErrInvalidCursor() { return Get("E20041"); }
inline const errors::CodedError& ErrInvalidObjectIdentifier() { return Get("E20046"); }
inline const errors::CodedError& ErrInvalidObjectSelector() { return Get("E20047"); }
inline const errors::CodedError& ErrGraphDirectionality() { return Get("E20052"); }
inline const errors::CodedError& ErrUnknownOpCode() { return Get("E20053"); }
inline const errors::CodedError& ErrNotImplemented() { return Get("E20054"); }
inline const errors::CodedError& ErrCycleDetected() { return Get("E20055"); }
inline const errors::CodedError& ErrInvalidOpCode() { return Get("E20056"); }
inline const errors::CodedError& ErrMaxLengthIdentifier() { return Get("E20100"); }
inline const errors::CodedError& ErrInvalidIdentifier() { return Get("E20101"); }
inline const errors::CodedError& ErrMaxLengthInstanceIdentifier() { return Get("E20110"); }
inline const errors::CodedError& ErrInvalidInstanceIdentifier() { return Get("E20111"); }
inline const errors::CodedError& ErrMissingIdentifierType() { return Get("E20120"); }
inline const errors::CodedError& ErrMaxLengthDisplayName() { return Get("E20130"); }
inline const errors::CodedError& ErrInvalidDisplayName() { return Get("E20131"); }
inline const errors::CodedError& ErrMaxLengthEtag() { return Get("E20140"); }
inline const errors::CodedError& ErrInvalidEtag() { return Get("E20141"); }
inline const errors::CodedError& ErrServerBusy() { return Get("E20057"); }
inline const errors::CodedError& ErrReadOnlyCopy() { return Get("E20060"); }
inline const errors::CodedError& ErrCopyIncomplete() { return Get("E20061"); }

}  // namespace ostrel::directory::derr
