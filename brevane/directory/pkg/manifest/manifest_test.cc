/*
 * Pins which values of the brevane-manifest-request metadata are passed through and which yield an
 * empty string, starting with a context that has no call info.
 */
#include "brevane/directory/pkg/manifest/manifest.h"

#include <gtest/gtest.h>

#include "internal/grpc/call.h"

namespace ostrel::directory::manifest {
namespace {

TEST(Manifest, IncomingManifestRequest) {
  EXPECT_EQ(IncomingManifestRequest(Context::Background()), "");
  struct Case {
    std::vector<std::string> values;
    std::string want;
  } cases[] = {{{"metadata-only"}, "metadata-only"},
               {{"model-only"}, "model-only"},
               {{"with-model"}, "with-model"},
               {{"Metadata-Only"}, ""},
               {{"other"}, ""},
               {{""}, ""},
               {{"with-model", "model-only"}, "with-model"},
               {{}, ""}};
  for (const Case& c : cases) {
    auto info = std::make_shared<rpc::CallInfo>();
    // Values go in one by one under the same key; with "with-model" then "model-only", the first
    // must come back.
    for (const auto& v : c.values) info->metadata.emplace("brevane-manifest-request", v);
    EXPECT_EQ(IncomingManifestRequest(rpc::WithCallInfo(Context::Background(), info)), c.want);
  }
}

}  // namespace
}  // namespace ostrel::directory::manifest
