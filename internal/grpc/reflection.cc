/*
 * Answers gRPC reflection requests out of the descriptors compiled into the program.
 * ReflectionService picks the message types of the protocol version, and Build registers one
 * bidirectional method on them, whose loop reads a request, passes it to Answer and writes the
 * response before it reads the next. The code is templated because the two versions have separate
 * generated classes with the same accessors. The set of files already sent lives as long as one
 * stream, so an answer can depend on that stream's earlier requests.
 */
#include "internal/grpc/reflection.h"

#include <memory>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace ostrel::rpc {

namespace {

namespace pb = google::protobuf;

// Answers one request. `sent` holds the files already sent on this stream: a file goes out once,
// together with the files it imports that the client does not have yet.
template <class Request, class Response>
Response Answer(const Request& req, const std::vector<std::string>& services, std::set<std::string>* sent) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  Response resp;
  resp.set_valid_host(req.host());
  *resp.mutable_original_request() = req;
  // A failed lookup is reported inside the response, so the stream goes on and the client can ask
  // for something else.
  auto fail = [&resp](int code, const char* message) {
    resp.mutable_error_response()->set_error_code(code);
    resp.mutable_error_response()->set_error_message(message);
  };
  auto send_file = [&](const pb::FileDescriptor* file) {
    auto* out = resp.mutable_file_descriptor_response();
    // A stack of files still to visit. If a imports b and c, and both import d, then a goes out
    // first, followed by c, d and b; the second d is skipped.
    std::vector<const pb::FileDescriptor*> todo = {file};
    while (!todo.empty()) {
      const pb::FileDescriptor* f = todo.back();
      todo.pop_back();
      // insert reports whether the name was new. A file already sent is dropped without a look at
      // its imports, as they were queued when it went out.
      if (!sent->insert(f->name()).second) continue;
      pb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  };
  constexpr int kNotFound = 5, kUnimplemented = 12;
  switch (req.message_request_case()) {
    case Request::kListServices:
      for (const std::string& name : services) resp.mutable_list_services_response()->add_service()->set_name(name);
      break;
    case Request::kFileByFilename:
      if (const pb::FileDescriptor* f = pool->FindFileByName(req.file_by_filename())) {
        // Only the requested file is forgotten; imports the client already has stay in the set and
        // are not repeated.
        sent->erase(f->name());  // asked for by name: always sent
        send_file(f);
      } else {
        fail(kNotFound, "File not found.");
      }
      break;
    case Request::kFileContainingSymbol:
      if (const pb::FileDescriptor* f = pool->FindFileContainingSymbol(req.file_containing_symbol())) {
        sent->erase(f->name());
        send_file(f);
      } else {
        fail(kNotFound, "Symbol not found.");
      }
      break;
    case Request::kFileContainingExtension: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(req.file_containing_extension().containing_type());
      if (type == nullptr) {
        fail(kNotFound, "Type not found.");
        break;
      }
      const pb::FieldDescriptor* ext =
          pool->FindExtensionByNumber(type, req.file_containing_extension().extension_number());
      if (ext == nullptr) {
        fail(kNotFound, "Extension not found.");
        break;
      }
      // This is the file that declares the extension, which need not be the one that declares the
      // extended type.
      sent->erase(ext->file()->name());
      send_file(ext->file());
      break;
    }
    case Request::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (type == nullptr) {
        fail(kNotFound, "Type not found.");
        break;
      }
      std::vector<const pb::FieldDescriptor*> exts;
      // A known type without extensions gets an answer with its name and no numbers, not an error.
      pool->FindAllExtensions(type, &exts);
      auto* out = resp.mutable_all_extension_numbers_response();
      out->set_base_type_name(type->full_name());
      for (const auto* e : exts) out->add_extension_number(e->number());
      break;
    }
    // Also reached when the request has none of its alternatives set.
    default:
      fail(kUnimplemented, "The server does not support this request.");
  }
  return resp;
}

template <class Request, class Response>
ServiceDef Build(const std::string& full_name, std::vector<std::string> services) {
  ServiceDef svc(full_name);
  AddBidiStreamMethod<Request, Response>(
      svc, "ServerReflectionInfo",
      [services = std::move(services)](const Context&, TypedStream<Request, Response>& stream) -> Status {
        std::set<std::string> sent;
        Request req;
        while (stream.Read(&req)) OSTREL_RETURN_IF_ERROR(stream.Write(Answer<Request, Response>(req, services, &sent)));
        return stream.status();
      });
  return svc;
}

}  // namespace

// Any name other than kReflectionV1 gets the v1alpha messages, registered under the name as given.
ServiceDef ReflectionService(const std::string& full_name, std::vector<std::string> service_names) {
  if (full_name == kReflectionV1) {
    return Build<grpc::reflection::v1::ServerReflectionRequest, grpc::reflection::v1::ServerReflectionResponse>(
        full_name, std::move(service_names));
  }
  return Build<grpc::reflection::v1alpha::ServerReflectionRequest, grpc::reflection::v1alpha::ServerReflectionResponse>(
      full_name, std::move(service_names));
}

}  // namespace ostrel::rpc
