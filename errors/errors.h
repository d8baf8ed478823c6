#pragma once
// Coded errors: every error that reaches an API boundary carries a code ("E" and five digits), the gRPC
// status code and HTTP status to answer with, a fixed description, key/value detail and an optional
// cause. A package declares its codes once with NewBrevaneError; each use refines a declared error
// (Msg, Msgf, Str, Err), which makes a new record and never touches the declared one.
//
// Declaring a table, in the package that owns the codes:
//
//   const errors::CodedError& ErrObjectNotFound() {
//     static const auto* e = new errors::CodedError(errors::NewBrevaneError("E20002", 5, 404, "not found"));
//     return *e;
//   }
//   // ...and one function that touches every code of the table, called from the program's start-up in
//   // the fixed declaration order, because a later declaration of a code replaces an earlier one in the
//   // registry that FromGRPCStatus reads.
//
// Using one:  return Unexpected(ErrObjectNotFound().Msgf("object %s:%s", type, id).Err(cause));
//
// Declared records are immutable and shared by all threads; refined records are ordinary Error values.
// The registry is written while the process declares its tables and read afterwards; it is guarded,
// so late declarations are safe too.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/format.h"
#include "logger/logger.h"

namespace ostrel::errors {

class CodedError;

// The metadata key that carries the HTTP status, as decimal text, in error details and log records.
inline constexpr std::string_view kHTTPStatusCodeKey = "brevane-http-statuscode";
// The data key that holds the accumulated detail text.
inline constexpr std::string_view kMsgKey = "msg";

// The record of a coded error. Reached from any Error with As<BrevaneError>(err) or UnwrapBrevaneError.
class BrevaneError final : public ErrorRep,
                           public logger::LogObjectMarshaler,
                           public std::enable_shared_from_this<BrevaneError> {
 public:
  BrevaneError(std::string code, uint32_t grpc_code, int http_code, std::string description);

  const std::string& Code() const { return code_; }
  uint32_t GRPCCode() const { return grpc_code_; }
  int HTTPCode() const { return http_code_; }
  // The fixed description of the code ("not found").
  const std::string& Description() const { return description_; }
  // A copy of the detail entries.
  std::map<std::string, std::string> Data() const;
  // The cause, when there is one.
  std::optional<Error> Unwrap() const { return wrapped_; }
  std::optional<Error> Cause() const { return wrapped_; }

  // The error text: "<code> <description>", then ": " and the detail ("msg"), then ": " and the cause's
  // text, leaving out the parts that are empty.
  std::string Message() const override;

  // The log fields: those of a coded error in the cause chain, then this record's data entries.
  std::map<std::string, std::string> Fields() const;
  // Writes "error" with the error text, then every entry of Fields.
  void MarshalLogObject(logger::ObjectEncoder& enc) const override;

  // Refinements; each returns a new record and leaves this one as it is.
  CodedError Copy() const;
  // Appends `text` to "msg" (joined with ": "); an empty text adds nothing.
  CodedError Msg(std::string_view text) const;
  // Like Msg with Format(fmt, args...), but an empty formatted text still sets or extends "msg".
  template <class... Args>
  CodedError Msgf(std::string_view fmt, const Args&... args) const;
  // Sets the data entry `key`.
  CodedError Str(std::string_view key, std::string_view value) const;
  // A copy whose cause is `cause` (replacing any earlier cause).
  CodedError Err(const Error& cause) const;
  // An empty cause returns this very record.
  CodedError Err(const std::optional<Error>& cause) const;
  // A ContextError holding this record and the request context.
  Error Ctx(const Context& ctx) const;

 private:
  friend class CodedError;
  CodedError MsgImpl(std::string_view text, bool keep_empty) const;
  std::shared_ptr<BrevaneError> Clone() const;
  void SetData(std::string_view key, std::string value);

  // Fixed at construction of a declared record; copied by every refinement.
  uint32_t grpc_code_;
  int http_code_;
  std::string description_;
  // Set only on a fresh copy, before it is shared.
  std::optional<Error> wrapped_;
};

// A shared handle on a BrevaneError record, convertible to Error. Cheap to copy.
class CodedError {
 public:
  explicit CodedError(std::shared_ptr<const BrevaneError> rep);

  const BrevaneError& operator*() const { return *rep_; }
  const BrevaneError* operator->() const { return rep_.get(); }
  const std::shared_ptr<const BrevaneError>& rep() const { return rep_; }

  // Lets a coded error be returned where an Error is expected: return Unexpected(ErrX().Msg("…")).
  operator Error() const { return error(); }  // NOLINT: implicit by design
  Error error() const { return Error(rep_); }
  std::string message() const { return rep_->Message(); }
  // Identity: true for two handles on one record.
  bool SameAs(const CodedError& other) const { return rep_ == other.rep_; }

  CodedError Copy() const { return rep_->Copy(); }
  CodedError Msg(std::string_view text) const { return rep_->Msg(text); }
  template <class... Args>
  CodedError Msgf(std::string_view fmt, const Args&... args) const {
    return rep_->Msgf(fmt, args...);
  }
  CodedError Str(std::string_view key, std::string_view value) const { return rep_->Str(key, value); }
  CodedError Err(const Error& cause) const { return rep_->Err(cause); }
  CodedError Err(const std::optional<Error>& cause) const { return rep_->Err(cause); }
  Error Ctx(const Context& ctx) const { return rep_->Ctx(ctx); }

 private:
  std::shared_ptr<const BrevaneError> rep_;
};

// Declares a code: a new record with empty data and no cause, entered in the process-wide registry
// (replacing an earlier record of the same code, which stays valid for whoever holds it).
CodedError NewBrevaneError(std::string code, uint32_t grpc_code, int http_code, std::string description);

// "E00000", gRPC code 13, HTTP status 500, "an unknown error has occurred": errors without a code.
const CodedError& ErrUnknown();

// The record registered under `code`, or none.
std::optional<CodedError> LookupBrevaneError(std::string_view code);

// An error carrying the request context whose logger should record it.
class ContextError final : public ErrorRep {
 public:
  ContextError(Error err, Context ctx);
  const Error& Err() const { return err_; }
  const Context& Ctx() const { return ctx_; }
  // The text of Err.
  std::string Message() const override { return err_.message(); }
  // The root cause of Err: follows the causes of coded and context errors; none when a coded error on
  // the way has no cause.
  std::optional<Error> Cause() const;

 private:
  const Error err_;
  const Context ctx_;
};

// A failed gRPC status received from a peer, as an Error: "rpc error: code = NotFound desc = ...".
// `details` is the serialised google.rpc.Status of the call (may be empty).
class StatusError final : public ErrorRep {
 public:
  StatusError(uint32_t code, std::string message, std::string details);
  uint32_t GRPCCode() const { return grpc_code_; }
  const std::string& StatusMessage() const { return status_message_; }
  const std::string& Details() const { return details_; }
  std::string Message() const override;

 private:
  const uint32_t grpc_code_;
  const std::string status_message_;
  const std::string details_;
};

// The name of a gRPC status code ("NotFound"), or "Code(%d)".
std::string GRPCCodeName(uint32_t code);

// The coded error inside `err`: the first BrevaneError of its chain (that record itself), else the
// declared error that a received gRPC status in the chain names (see FromGRPCStatus), else none.
std::optional<CodedError> UnwrapBrevaneError(const Error& err);
std::optional<CodedError> UnwrapBrevaneError(const std::optional<Error>& err);

// The logger of the innermost ContextError in err's chain whose context holds an enabled logger.
std::optional<logger::Logger> Logger(const Error& err);

// Inline definitions.

template <class... Args>
CodedError BrevaneError::Msgf(std::string_view fmt, const Args&... args) const {
  return MsgImpl(Format(fmt, args...), /*keep_empty=*/true);
}

}  // namespace ostrel::errors
