#pragma once
// Random (version 4) UUIDs in their canonical lower-case text form, for decision ids.
#include <string>

namespace ostrel::runtime {

std::string NewUUID();

}  // namespace ostrel::runtime
