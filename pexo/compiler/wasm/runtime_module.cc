/*
 * Hands out linked-in constants as non-owning views, each pairing an array with its size, so
 * nothing is copied and the views never dangle.
 */
#include "pexo/compiler/wasm/runtime_module.h"

#include <cstddef>

namespace pexo::compiler::wasm {
namespace detail {
// Defined in the source the build generates (embed_main.cc).
extern const bool kRuntimeAvailable;
extern const unsigned char kRuntimeModule[];
// The array is declared without a bound, so sizeof cannot supply this length here.
extern const std::size_t kRuntimeModuleSize;
extern const char kRuntimeCallGraph[];
extern const std::size_t kRuntimeCallGraphSize;
}  // namespace detail

bool RuntimeModuleAvailable() { return detail::kRuntimeAvailable; }

std::span<const uint8_t> RuntimeModuleBytes() { return {detail::kRuntimeModule, detail::kRuntimeModuleSize}; }

// The length comes from the size constant, not from a search for a terminating zero.
std::string_view RuntimeCallGraph() { return {detail::kRuntimeCallGraph, detail::kRuntimeCallGraphSize}; }

}  // namespace pexo::compiler::wasm
