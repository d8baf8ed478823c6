# Writes a C++ source that holds the bytes of INPUT as the embedded file NAME.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from ${NAME}; do not edit.\n#include <string_view>\nnamespace pexo::bundle::embedded {\nstatic const unsigned char kData[] = {${bytes}};\nstd::string_view AuthorizationPolicySchema() { return std::string_view(reinterpret_cast<const char*>(kData), sizeof(kData)); }\n}  // namespace pexo::bundle::embedded\n")
