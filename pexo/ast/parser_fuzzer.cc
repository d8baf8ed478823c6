// Fuzz target: no input may crash, hang or leak the parser, whatever the language version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pexo/ast/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto v : {pexo::ast::LirraVersion::kV0, pexo::ast::LirraVersion::kV1, pexo::ast::LirraVersion::kV2}) {
    pexo::ast::ParserOptions opts;
    opts.lirraVersion = v;
    opts.ProcessAnnotation = true;
    auto m = pexo::ast::ParseModuleWithOpts("fuzz.lirra", text, opts);
    if (m) {
      auto printed = pexo::ast::String(**m);
      auto cp = pexo::ast::Copy(**m);
      (void)pexo::ast::Compare(cp.get(), m->get());
      (void)printed;
    }
  }
  return 0;
}
