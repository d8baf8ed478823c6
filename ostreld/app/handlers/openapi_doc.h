#pragma once
// OpenAPI 3.1 documents of gRPC services with REST routes, made from the services' protobuf
// descriptors: one path per HTTP rule, parameters from the path template and (for routes without a
// body) the request's fields, the request body (or, as asked, its fields in place) and the response as
// component schemas named by their protobuf full names, and "google.rpc.Status" for errors. The server URL is
// "{{.Scheme}}://{{.Host}}", filled per request by OpenAPIHandler. Titles, tags and operation texts come from the
// files' document and operation options where they have them.

#include <string>
#include <vector>

#include "internal/core/result.h"

namespace ostrel::handlers {

struct OpenAPIInfo {
  // Used when the first service's file carries no document option.
  std::string title;
  std::string version;
  std::string description;
  std::string server_description;
  // Whether a whole-message request body is described in place (its fields' messages still being
  // components) instead of as a component of its own.
  bool inline_request_bodies = false;
};

// The document of the named services (protobuf full names, linked into the program), in order.
[[nodiscard]] Result<std::string> OpenAPIDocument(const std::vector<std::string>& services, const OpenAPIInfo& info);

// The documents this server serves beside the directory reader: "/directory/openapi.json" (reader,
// writer and model) and "/access/openapi.json" (the AuthZEN access API). Made once.
const std::string& DirectoryOpenAPI();
const std::string& AccessOpenAPI();

}  // namespace ostrel::handlers
