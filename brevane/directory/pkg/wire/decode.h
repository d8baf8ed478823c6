#pragma once
// Decoding of request messages as the directory's gRPC handlers do it: the protocol-buffer
// runtime's standard parser decides, and a request it refuses is answered with INVALID_ARGUMENT and
// "grpc: failed to unmarshal the received message: <why>", where <why> names the first fault of the
// bytes in the wire-format terms of the directory's codec ("unexpected EOF", "proto: wrong wireType =
// 0 for field Type", ...; rpc::DecodeFault). Nested messages are followed to a bounded depth.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "internal/grpc/service.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace ostrel::directory::wire {

// The first fault of `data` read as a message of type `d`, or empty text when the bytes are well
// formed under the codec's rules.
std::string DecodeErrorText(const google::protobuf::Descriptor* d, std::string_view data);

// Parses `data` into `msg` (which is cleared first); a refusal is the INVALID_ARGUMENT status above.
[[nodiscard]] Status ParseRequest(std::string_view data, google::protobuf::Message* msg);

// Typed method registration with that decoding.
// fn: Status(const Context&, const Req&, Resp*)
template <class Req, class Resp, class Fn>
void AddUnary(rpc::ServiceDef& svc, std::string name, Fn fn) {
  rpc::MethodDef m;
  m.name = std::move(name);
  m.kind = rpc::MethodKind::kUnary;
  m.unary = [fn = std::move(fn)](const Context& ctx, std::string_view request, std::string* response) -> Status {
    Req req;
    OSTREL_RETURN_IF_ERROR(ParseRequest(request, &req));
    Resp resp;
    OSTREL_RETURN_IF_ERROR(fn(ctx, req, &resp));
    if (!resp.SerializeToString(response)) {
      return Unexpected(rpc::NewStatusError(rpc::Code::kInternal, "grpc: error while marshaling response"));
    }
    return OkStatus();
  };
  svc.methods.push_back(std::move(m));
}

// A typed stream whose reads decode like ParseRequest.
template <class Req, class Resp>
class Stream {
 public:
  explicit Stream(rpc::ServerStream& raw) : raw_(raw) {}
  // The next request; false at the end of the requests or when one does not decode (then status()
  // holds the refusal).
  bool Recv(Req* req) {
    std::string bytes;
    if (!raw_.Read(&bytes)) return false;
    if (auto st = ParseRequest(bytes, req); !st) {
      status_ = st;
      return false;
    }
    return true;
  }
  // Up to `max` requests at once, as the transport has them queued (waiting for the first), each
  // decoded like Recv into the request `make()` returns and handed to `take(req)` in order; how many
  // were taken. At the end of the requests, or at a request that does not decode (status() then
  // holds the refusal), fewer than were read are taken, possibly none, and the next call takes none.
  template <class Make, class Take>
  size_t RecvSome(size_t max, Make make, Take take) {
    if (!status_) return 0;
    return Decode(raw_.ReadSome(&batch_, max), make, take);
  }
  // As RecvSome, waiting at most `wait` for the first request: 0 with *timed_out set when none came by
  // then (the stream may be read again).
  template <class Make, class Take>
  size_t RecvSomeFor(size_t max, std::chrono::milliseconds wait, Make make, Take take, bool* timed_out) {
    *timed_out = false;
    if (!status_) return 0;
    return Decode(raw_.ReadSomeFor(&batch_, max, wait, timed_out), make, take);
  }
  [[nodiscard]] Status Send(const Resp& resp) { return raw_.Write(resp.SerializeAsString()); }
  // Sends several responses their caller encoded itself, end to end in `bytes` (each the wire form of a
  // Resp), response i ending at offset ends[i].
  [[nodiscard]] Status SendEncodedMany(std::string_view bytes, std::span<const size_t> ends) {
    return raw_.WriteMany(bytes, ends);
  }
  // Sends wait at most `d` for the client to take the responses before them (0: no limit); past it
  // the send fails and the call is ended (rpc::ServerStream::SetWriteIdleTimeout).
  void SetWriteIdleTimeout(std::chrono::milliseconds d) { raw_.SetWriteIdleTimeout(d); }
  const Status& status() const { return status_; }
  // At the end of the requests: whether the call broke rather than its client closed its side.
  bool Broken() const { return raw_.Broken(); }

 private:
  template <class Make, class Take>
  size_t Decode(size_t n, Make make, Take take) {
    for (size_t i = 0; i < n; ++i) {
      Req* req = make();
      if (auto st = ParseRequest(batch_[i], req); !st) {
        status_ = st;
        return i;
      }
      take(req);
    }
    return n;
  }

  rpc::ServerStream& raw_;
  Status status_;
  std::vector<std::string> batch_;  // RecvSome's messages, their memory kept
};

// fn: Status(const Context&, const Req&, Stream<Req, Resp>&): one request, then a stream of
// responses.
template <class Req, class Resp, class Fn>
void AddServerStream(rpc::ServiceDef& svc, std::string name, Fn fn) {
  rpc::MethodDef m;
  m.name = std::move(name);
  m.kind = rpc::MethodKind::kServerStreaming;
  m.stream = [fn = std::move(fn)](const Context& ctx, rpc::ServerStream& raw) -> Status {
    Stream<Req, Resp> stream(raw);
    Req req;
    if (!stream.Recv(&req)) {
      OSTREL_RETURN_IF_ERROR(stream.status());
      return Unexpected(rpc::NewStatusError(rpc::Code::kInternal, "grpc: failed to receive the request message"));
    }
    return fn(ctx, req, stream);
  };
  svc.methods.push_back(std::move(m));
}

// fn: Status(const Context&, Stream<Req, Resp>&): the implementation reads every request itself.
template <class Req, class Resp, class Fn>
void AddStream(rpc::ServiceDef& svc, std::string name, rpc::MethodKind kind, Fn fn) {
  rpc::MethodDef m;
  m.name = std::move(name);
  m.kind = kind;
  m.stream = [fn = std::move(fn)](const Context& ctx, rpc::ServerStream& raw) -> Status {
    Stream<Req, Resp> stream(raw);
    return fn(ctx, stream);
  };
  svc.methods.push_back(std::move(m));
}

// The answer of a method the directory does not implement yet: the coded error E20054
// (UNIMPLEMENTED, HTTP 501) with the detail "method X not implemented".
[[nodiscard]] Error Unimplemented(std::string_view method);

}  // namespace ostrel::directory::wire
