/*
 * Speaks server reflection over raw byte buffers, picking the few needed fields out of the answer
 * by hand. Open starts the call, ListServices makes one request and reads one answer, and Close
 * ends the call and collects its status. The closed flag records that Finish has run, which tells
 * the destructor whether it must still cancel and finish. After a failed write or read the call is
 * already finished, so Close must not follow.
 */
#include "internal/grpc/testutil.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include "internal/core/format.h"

namespace ostrel::rpc::testutil {

namespace {

constexpr const char* kMethod = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

using RawStream = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// Takes seven bits per byte, lowest group first, and consumes them from s: AC 02 gives 44 + (2 <<
// 7) = 300. Fails when s ends before a byte with a clear high bit, or after ten bytes.
bool ReadVarint(std::string_view& s, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && !s.empty(); shift += 7) {
    const auto b = static_cast<uint8_t>(s.front());
    s.remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The length-delimited fields numbered `field` of a serialized message; false when it does not parse.
bool Fields(std::string_view msg, uint64_t field, std::vector<std::string_view>* out) {
  while (!msg.empty()) {
    uint64_t tag = 0, v = 0;
    if (!ReadVarint(msg, &tag)) return false;
    // The low three bits are the wire type, the rest the field number: tag 0x3a is field 7, type
    // 2.
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(msg, &v)) return false;
        break;
      case 1:
      case 5: {
        const size_t n = (tag & 7) == 1 ? 8 : 4;
        if (msg.size() < n) return false;
        msg.remove_prefix(n);
        break;
      }
      case 2:
        // The length is checked first because remove_prefix past the end is undefined.
        if (!ReadVarint(msg, &v) || v > msg.size()) return false;
        // The views point into the caller's bytes, which must outlive them.
        if ((tag >> 3) == field) out->push_back(msg.substr(0, v));
        msg.remove_prefix(v);
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

struct ReflectionStream::Impl {
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  // Declared after the channel and context, so destroyed before them.
  std::unique_ptr<RawStream> stream;
  bool closed = false;
};

ReflectionStream::ReflectionStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReflectionStream::~ReflectionStream() {
  if (!impl_->closed) {
    // Without the cancel, Finish could wait for a server that still holds the stream open.
    impl_->ctx.TryCancel();
    (void)impl_->stream->Finish();
  }
}

Result<std::unique_ptr<ReflectionStream>> ReflectionStream::Open(std::shared_ptr<grpc::Channel> channel) {
  auto impl = std::make_unique<Impl>();
  impl->channel = std::move(channel);
  // The deadline covers the stream's whole life, idle time included.
  impl->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  impl->stream.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
      impl->channel.get(), grpc::internal::RpcMethod(kMethod, grpc::internal::RpcMethod::BIDI_STREAMING), &impl->ctx));
  return std::unique_ptr<ReflectionStream>(new ReflectionStream(std::move(impl)));
}

Result<std::vector<std::string>> ReflectionStream::ListServices() {
  // ServerReflectionRequest{list_services (7): ""}.
  const std::string request("\x3a\x00", 2);
  grpc::Slice slice(request);
  // A server that rejects the call at once may end the stream before the request is written: the
  // status then tells why, as it does when the first read fails.
  const bool written = impl_->stream->Write(grpc::ByteBuffer(&slice, 1));
  grpc::ByteBuffer buf;
  if (!written || !impl_->stream->Read(&buf)) {
    grpc::Status st = impl_->stream->Finish();
    impl_->closed = true;
    return Unexpected(Errorf("reflection: %s", st.error_message()));
  }
  std::vector<grpc::Slice> slices;
  (void)buf.Dump(&slices);
  // The answer may arrive in several slices, while Fields needs contiguous bytes.
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // ServerReflectionResponse{list_services_response (6): {service (1): [{name (1)}]}}.
  std::vector<std::string_view> lists, services;
  if (!Fields(bytes, 6, &lists) || lists.size() != 1 || !Fields(lists[0], 1, &services)) {
    return Unexpected(Error("reflection: unexpected answer"));
  }
  std::vector<std::string> names;
  for (std::string_view svc : services) {
    std::vector<std::string_view> name;
    if (!Fields(svc, 1, &name) || name.size() != 1) return Unexpected(Error("reflection: unexpected answer"));
    // Copied, since the views die with bytes.
    names.emplace_back(name[0]);
  }
  return names;
}

Status ReflectionStream::Close() {
  impl_->stream->WritesDone();
  grpc::Status st = impl_->stream->Finish();
  impl_->closed = true;
  if (!st.ok()) return Unexpected(Errorf("reflection: %s", st.error_message()));
  return OkStatus();
}

Result<std::vector<std::string>> ListServices(std::shared_ptr<grpc::Channel> channel) {
  OSTREL_ASSIGN_OR_RETURN(auto stream, ReflectionStream::Open(std::move(channel)));
  // An early return here leaves the cleanup to the stream's destructor.
  OSTREL_ASSIGN_OR_RETURN(auto names, stream->ListServices());
  OSTREL_RETURN_IF_ERROR(stream->Close());
  return names;
}

}  // namespace ostrel::rpc::testutil
