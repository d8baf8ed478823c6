/*
 * Reduces the call's metadata value to a known choice; a context without call info, or any other
 * value, gives the empty text.
 */
#include "brevane/directory/pkg/manifest/manifest.h"

#include "internal/grpc/call.h"

namespace ostrel::directory::manifest {

std::string IncomingManifestRequest(const Context& ctx) {
  const rpc::CallInfo* info = rpc::CallInfoFrom(ctx);
  if (info == nullptr) return "";
  std::string_view v = rpc::FirstMetadata(info->metadata, kRequestMetadata);
  if (v == kMetadataOnly || v == kModelOnly || v == kWithModel) return std::string(v);
  return "";
}

}  // namespace ostrel::directory::manifest
