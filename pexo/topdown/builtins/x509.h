#pragma once
// Pools of trusted CA certificates for TLS clients (the HTTP request built-in's CA options). A pool
// is the PEM text of its certificates, which the TLS client takes as its CA bundle.
#include <string>
#include <string_view>

#include "internal/core/result.h"

namespace pexo::topdown::builtins {

struct CAPool {
  std::string pem;  // the certificates, each as one PEM block
  int count = 0;
};

// Adds every "CERTIFICATE" block without PEM headers whose DER parses; "could not append
// certificates" when none was added.
[[nodiscard]] ostrel::Status AddCACertsFromBytes(CAPool& pool, std::string_view bytes);
// The same from a file: a read failure as is; "could not append CA certificates from %q".
[[nodiscard]] ostrel::Status AddCACertsFromFile(CAPool& pool, const std::string& path);
// The same from an environment variable (empty when unset): "could not add CA certificates from
// envvar %q: %w".
[[nodiscard]] ostrel::Status AddCACertsFromEnv(CAPool& pool, const std::string& name);

}  // namespace pexo::topdown::builtins
