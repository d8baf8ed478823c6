#pragma once
// Where a benchmark finds the to-do workload (sizes 10, 100 and 1 000, 10 000 requests each), which
// lives outside the repository: the folder the setting OSTREL_TINYTODO_DIR names, else
// shared/bench/tinytodo beside the checkout (or beside the folder above it, for a worktree kept one
// level down). A benchmark that needs it and finds it nowhere skips with kNoTinyTodo.
// Requires: OSTREL_SOURCE_DIR defined as the source tree's root.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrel::bench {

inline constexpr const char* kNoTinyTodo =
    "no tinytodo workload: set OSTREL_TINYTODO_DIR to its folder, or keep it at shared/bench/tinytodo beside the "
    "checkout";

// The workload's folder, or empty.
inline std::string TinyTodoDir() {
  namespace fs = std::filesystem;
  if (const char* d = std::getenv("OSTREL_TINYTODO_DIR"); d != nullptr && *d != '\0') return d;
  const fs::path source = OSTREL_SOURCE_DIR;
  for (const fs::path& up : {source.parent_path(), source.parent_path().parent_path()}) {
    const fs::path dir = up / "shared" / "bench" / "tinytodo";
    std::error_code ec;
    if (fs::is_directory(dir / "bundle-100", ec)) return dir.lexically_normal().string();
  }
  return "";
}

}  // namespace ostrel::bench
