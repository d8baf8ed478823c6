// Systems other than Windows have no known folders.
#include "internal/xdg/xdg_internal.h"

namespace ostrel::xdg::detail {

std::string QueryKnownFolder(KnownFolderId /*id*/) { return std::string(); }

}  // namespace ostrel::xdg::detail
