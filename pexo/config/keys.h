#pragma once
// The keys of the engine configuration, as the service clients and plug-ins hold them.

#include <map>
#include <memory>
#include <string>

#include "pexo/bundle/keys.h"

namespace pexo::config {

using KeyConfig = keys::Config;
// Key id to key record; records are shared and never changed once parsed.
using KeysMap = std::map<std::string, std::shared_ptr<keys::Config>>;

}  // namespace pexo::config
