#pragma once
// How a forwarded REST call's body becomes the request of its gRPC method, before any service sees
// it. Apart from the gateway, so that it builds and is fuzzed (body_fuzzer.cc) without the gateway's
// gRPC and HTTP machinery.

#include <string_view>

#include "internal/core/result.h"

namespace google::protobuf {
class Message;
}

namespace ostrel::builder {

// How deep a request body may nest objects and arrays (the outermost value is the first level). A
// Struct value costs the server's message decoder two or three of its 100 levels per JSON level, so
// deeper bodies could not be decoded anyway.
inline constexpr int kMaxBodyNesting = 32;

// The body is checked whole (one JSON value, or for a request stream any number of them one after
// the other; nested no deeper than kMaxBodyNesting levels; strings of valid UTF-8 without lone
// surrogates), then each value is decoded into the request message. Both fail with INVALID_ARGUMENT.
[[nodiscard]] Status CheckRequestBody(std::string_view body, bool stream);
[[nodiscard]] Status DecodeRequestJSON(std::string_view json, google::protobuf::Message* m);

}  // namespace ostrel::builder
