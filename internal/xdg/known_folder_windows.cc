// The shell's known-folder query: the folder's path without verifying that it exists, and failing
// that its default path.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "internal/xdg/xdg_internal.h"

namespace ostrel::xdg::detail {

namespace {

std::string ToUTF8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string Query(REFKNOWNFOLDERID id, DWORD flags) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, flags, nullptr, &path)) && path != nullptr) out = ToUTF8(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string QueryKnownFolder(KnownFolderId id) {
  REFKNOWNFOLDERID folder = id == KnownFolderId::kProfile ? FOLDERID_Profile : FOLDERID_LocalAppData;
  std::string p = Query(folder, KF_FLAG_DONT_VERIFY);
  if (p.empty()) p = Query(folder, KF_FLAG_DEFAULT_PATH | KF_FLAG_DONT_VERIFY);
  return p;
}

}  // namespace ostrel::xdg::detail
