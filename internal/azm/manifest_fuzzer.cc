// Fuzz target: arbitrary bytes as a manifest. Loading (YAML decoding, the relation and permission
// expression parser, model building and validation) must end with a model or an error, never a crash
// or a hang; a model that loads survives its JSON form unchanged and builds its inverse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/azm/manifest.h"
#include "internal/azm/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace azm = ostrel::azm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  azm::LoadResult r = azm::Load(text);
  if (r.error) {
    if (r.error->message().size() > 4096) std::abort();  // the error must fit in a reply's metadata
    return 0;
  }
  if (!r.model) std::abort();
  const std::string json = r.model->JSON();
  auto again = azm::Model::FromJSON(json);
  if (!again || again->JSON() != json) std::abort();
  (void)r.model->ResolvedInverse();
  for (const auto& [type, obj] : r.model->objects) {
    for (const auto& [name, rel] : obj.relations) (void)r.model->StepRelation(rel);
  }
  return 0;
}
