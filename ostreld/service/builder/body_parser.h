// The JSON parser of a request body read whole. Include it only where a body is parsed: it brings
// in the JSON library.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace ostrel::builder {

// Parses one body at a time on the calling thread. Bodies up to 64 KiB go to the thread's own parser,
// reused from call to call, whose buffers grow to the largest body it has read; a larger body gets a
// parser of its own, which goes with this object. What Parse returns stays valid while this object
// lives and the thread parses no other body.
class BodyParser {
 public:
  // The root of body; false when it is no JSON.
  bool Parse(std::string_view body, simdjson::dom::element* root) {
    constexpr size_t kKeptCapacity = size_t{64} << 10;
    thread_local simdjson::dom::parser kept;
    simdjson::dom::parser* parser = &kept;
    if (body.size() > kKeptCapacity) {
      own_ = std::make_unique<simdjson::dom::parser>();
      parser = own_.get();
    }
    return parser->parse(body.data(), body.size()).get(*root) == simdjson::SUCCESS;
  }

 private:
  std::unique_ptr<simdjson::dom::parser> own_;
};

}  // namespace ostrel::builder
