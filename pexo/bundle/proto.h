#pragma once
// The protocol-buffer form of a manifest (".manifest.pb", message pexo.bundle.v1.Manifest). Metadata,
// custom and labels maps and schema definitions travel as google.protobuf.Struct / Value, so their
// numbers pass through 64-bit floats: integers beyond 2^53 and exact decimals do not survive the
// protobuf form (the JSON form keeps them exactly).
#include <string>
#include <string_view>

#include "internal/core/result.h"
#include "pexo/bundle/bundle.h"

namespace pexo::bundle {

// The message's deterministic encoding (map entries ordered by key).
[[nodiscard]] ostrel::Result<std::string> EncodeManifestProto(const Manifest& m);
// Decodes the bytes and converts the message (ManifestFromProto).
[[nodiscard]] ostrel::Result<Manifest> DecodeManifestProto(std::string_view bytes);

}  // namespace pexo::bundle
