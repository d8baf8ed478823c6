#pragma once
// ServiceDef: a gRPC service as this process implements it. Services register their methods with the
// typed helpers below (request and response are generated protobuf messages); the server dispatches
// every call through the interceptor chain to these functions. Including this header needs no grpc++
// header; the message types come from the service's own generated code.
//
//   rpc::ServiceDef svc("brevane.directory.reader.v3.Reader");
//   rpc::AddUnaryMethod<GetObjectRequest, GetObjectResponse>(
//       svc, "GetObject", [this](const Context& ctx, const GetObjectRequest& req, GetObjectResponse* resp) {
//         return GetObject(ctx, req, resp);
//       });

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/grpc/answer.h"
#include "internal/grpc/status.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace ostrel::rpc {

enum class MethodKind { kUnary, kClientStreaming, kServerStreaming, kBidiStreaming };

// The cause (Context::Cause) of a call's context that the server's stop ended: a streaming call's as
// soon as the stop begins (a stream may run for as long as its client likes), any other call's at the
// forced stop. A handler tells by it a stop from a caller that left.
const Error& ErrServerStopped();

// The message stream of a streaming call, in serialized form.
class ServerStream {
 public:
  virtual ~ServerStream();
  // Reads the next request message; false at the end of the requests (or when the call broke).
  virtual bool Read(std::string* message) = 0;
  // Reads up to `max` request messages at once into the first elements of `messages` (which grows to
  // hold them; the strings' memory is reused), in order, waiting for at least one; how many were
  // read, 0 where Read would be false. A stream may return fewer than are on their way, and may wait
  // a little for more to come rather than wake its reader per message. The base reads one.
  virtual size_t ReadSome(std::vector<std::string>* messages, size_t max);
  // As ReadSome, waiting at most `wait` for the first message: when none has come by then, 0 with
  // *timed_out set, and the stream may be read again. *timed_out is false whenever messages were read
  // or no message is to come. The base waits without limit (it never times out).
  virtual size_t ReadSomeFor(std::vector<std::string>* messages, size_t max, std::chrono::milliseconds wait,
                             bool* timed_out);
  // Writes one response message; fails when the call broke.
  [[nodiscard]] virtual Status Write(std::string_view message) = 0;
  // Writes several response messages, in order, as Write would one after the other: `messages` holds
  // them end to end, and message i ends at offset ends[i]. A stream may take them at once rather than
  // one by one. The base writes them one by one, up to the first that fails.
  [[nodiscard]] virtual Status WriteMany(std::string_view messages, std::span<const size_t> ends);
  // Writes wait at most `d` (0: no limit) for the client to take the responses written before; past
  // it the write fails with a DEADLINE_EXCEEDED status naming the bound, and the call is ended, so
  // that a client that stops reading holds neither the handler nor what it holds. The base ignores it.
  virtual void SetWriteIdleTimeout(std::chrono::milliseconds d);
  // Once a read has found no more requests: whether they ended because the call broke (the client
  // cancelled it, its deadline passed, its connection was lost or the server stopped) rather than
  // because the client closed its side of the stream. A stream that applies what it read must not
  // take a broken one for a finished one. The base never breaks.
  virtual bool Broken() const;
};

using UnaryFunc = std::function<Status(const Context& ctx, std::string_view request, std::string* response)>;
using StreamFunc = std::function<Status(const Context& ctx, ServerStream& stream)>;
// A unary method on messages of its own request and response types.
using MessageUnaryFunc = std::function<Status(const Context& ctx, const google::protobuf::Message& request,
                                              google::protobuf::Message* response)>;

struct MethodDef {
  std::string name;  // "GetObject"
  MethodKind kind = MethodKind::kUnary;
  UnaryFunc unary;    // for kUnary
  StreamFunc stream;  // for the streaming kinds
  // For unary methods of AddUnaryMethod: the same method for callers in this process that hold the
  // request as a message (the HTTP gateway), so that nothing is encoded and decoded on the way; it
  // takes messages of exactly these types.
  MessageUnaryFunc unary_message;
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* response_type = nullptr;
};

struct ServiceDef {
  explicit ServiceDef(std::string full_name) : full_name(std::move(full_name)) {}
  std::string full_name;  // "package.Service"
  std::vector<MethodDef> methods;
};

// Nesting deeper than this (messages inside messages, map entries and Struct values counting as
// the runtime's parser counts them) is a fault of the bytes.
inline constexpr int kMaxDecodeDepth = 100;

// The first fault of `data` read as a message of type `d`, in wire-format terms ("unexpected EOF",
// "proto: wrong wireType = 0 for field Type", "proto: field x.y contains invalid UTF-8", "proto:
// exceeded maximum recursion depth", ...), or empty text when the bytes are well formed.
std::string DecodeFault(const google::protobuf::Descriptor* d, std::string_view data);

// The error of a request that does not parse, a caller's mistake: INVALID_ARGUMENT, "grpc: error
// unmarshalling request of type <type>: <its DecodeFault>".
[[nodiscard]] Error BadRequestMessage(const google::protobuf::Descriptor* d, std::string_view data);

// A typed view of a streaming call.
template <class Req, class Resp>
class TypedStream {
 public:
  explicit TypedStream(ServerStream& raw) : raw_(raw) {}
  // Reads the next request; false at the end. A message that does not parse sets status().
  bool Read(Req* req) {
    std::string bytes;
    if (!raw_.Read(&bytes)) return false;
    if (!req->ParseFromString(bytes)) {
      status_ = Unexpected(BadRequestMessage(Req::descriptor(), bytes));
      return false;
    }
    return true;
  }
  [[nodiscard]] Status Write(const Resp& resp) { return raw_.Write(resp.SerializeAsString()); }
  const Status& status() const { return status_; }

 private:
  ServerStream& raw_;
  Status status_;
};

// The bytes of a unary call's messages that need no allocation (AddUnaryMethod).
inline constexpr size_t kUnaryArenaBlock = 2048;

// fn: Status(const Context&, const Req&, Resp*)
template <class Req, class Resp, class Fn>
void AddUnaryMethod(ServiceDef& svc, std::string name, Fn fn) {
  MethodDef m;
  m.name = std::move(name);
  m.kind = MethodKind::kUnary;
  m.unary = [fn](const Context& ctx, std::string_view request, std::string* response) -> Status {
    // The request and the response live in an arena whose first block is on this stack: their
    // strings, lists and maps take no allocation of their own and go all at once. (The arena type is
    // named through the message, so that this header needs none of the protobuf headers.)
    using Arena = std::remove_pointer_t<decltype(std::declval<const Req&>().GetArena())>;
    alignas(16) char block[kUnaryArenaBlock];
    Arena arena(block, sizeof block);
    Req& req = *Arena::template CreateMessage<Req>(&arena);
    if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) {
      return Unexpected(BadRequestMessage(Req::descriptor(), request));
    }
    Resp& resp = *Arena::template CreateMessage<Resp>(&arena);
    OSTREL_RETURN_IF_ERROR(fn(ctx, req, &resp));
    // A method that wrote its encoded answer itself left the message empty.
    if (const AnswerSlot* slot = CurrentAnswerSlot(); slot != nullptr && slot->out == response && slot->written) {
      return OkStatus();
    }
    if (!resp.SerializeToString(response))
      return Unexpected(NewStatusError(Code::kInternal, "failed to encode response"));
    return OkStatus();
  };
  m.unary_message = [fn](const Context& ctx, const google::protobuf::Message& request,
                         google::protobuf::Message* response) -> Status {
    // The server hands over messages of the types below only.
    return fn(ctx, static_cast<const Req&>(request), static_cast<Resp*>(response));
  };
  m.request_type = Req::descriptor();
  m.response_type = Resp::descriptor();
  svc.methods.push_back(std::move(m));
}

// fn: Status(const Context&, const Req&, TypedStream<Req, Resp>&) — one request, a stream of responses.
template <class Req, class Resp, class Fn>
void AddServerStreamMethod(ServiceDef& svc, std::string name, Fn fn) {
  MethodDef m;
  m.name = std::move(name);
  m.kind = MethodKind::kServerStreaming;
  m.stream = [fn = std::move(fn)](const Context& ctx, ServerStream& raw) -> Status {
    TypedStream<Req, Resp> stream(raw);
    Req req;
    if (!stream.Read(&req)) {
      OSTREL_RETURN_IF_ERROR(stream.status());
      return Unexpected(NewStatusError(Code::kInternal, "missing request message"));
    }
    return fn(ctx, req, stream);
  };
  svc.methods.push_back(std::move(m));
}

// fn: Status(const Context&, TypedStream<Req, Resp>&) — requests and responses both streamed.
template <class Req, class Resp, class Fn>
void AddBidiStreamMethod(ServiceDef& svc, std::string name, Fn fn, MethodKind kind = MethodKind::kBidiStreaming) {
  MethodDef m;
  m.name = std::move(name);
  m.kind = kind;
  m.stream = [fn = std::move(fn)](const Context& ctx, ServerStream& raw) -> Status {
    TypedStream<Req, Resp> stream(raw);
    return fn(ctx, stream);
  };
  svc.methods.push_back(std::move(m));
}

}  // namespace ostrel::rpc
