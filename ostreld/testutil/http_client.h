#pragma once
// A blocking HTTP client for the host's tests (libcurl underneath).

#include <map>
#include <string>
#include <vector>

namespace ostrel::testutil {

struct HttpResult {
  int status = 0;  // 0 when the request failed to complete
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::string error;
};

HttpResult Http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {});

}  // namespace ostrel::testutil
