#pragma once
// The manifest request header: what a caller of GetManifest asks to follow the metadata.

#include <string>
#include <string_view>

#include "internal/core/context.h"

namespace ostrel::directory::manifest {

inline constexpr std::string_view kRequestHeader = "Brevane-Manifest-Request";
inline constexpr std::string_view kRequestMetadata = "brevane-manifest-request";  // as gRPC metadata

inline constexpr std::string_view kMetadataOnly = "metadata-only";
inline constexpr std::string_view kModelOnly = "model-only";
inline constexpr std::string_view kWithModel = "with-model";

// The content the call asked for: "metadata-only", "model-only" or "with-model" (compared exactly),
// else the empty text (the metadata and the manifest text).
std::string IncomingManifestRequest(const Context& ctx);

}  // namespace ostrel::directory::manifest
