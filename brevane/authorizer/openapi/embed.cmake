# Writes the OpenAPI document into a C++ source as a raw string (run at build time: -DIN=... -DOUT=...).
file(READ "${IN}" text)
file(WRITE "${OUT}.tmp" "// Generated from openapi.json at build time.\n#include <string_view>\nnamespace ostrel::authorizer::openapi {\nextern const std::string_view kDocumentTemplate;\nconst std::string_view kDocumentTemplate = R\"OSTRELDOC(${text})OSTRELDOC\";\n}  // namespace ostrel::authorizer::openapi\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
