#pragma once
// A small HTTP/1.1 server on a free loopback port for tests of the service clients: every request is
// answered by a handler on its own thread, over plain TCP or TLS (optionally requiring a client
// certificate). Connections are closed after one exchange. Requests are recorded in order.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/plugins/rest/http.h"

namespace pexo::rest::testing {

struct TestRequest {
  std::string Method;
  std::string Target;  // path and query
  Header Headers;
  std::string Body;
  std::string ClientCertSubject;  // the client certificate's subject, when one was presented
};

struct TestResponse {
  int Status = 200;
  Header Headers;
  std::string Body;
};

using Handler = std::function<TestResponse(const TestRequest&)>;

struct TLSOptions {
  std::string CertPath;
  std::string KeyPath;
  std::string ClientCAPath;  // when set, a client certificate signed by it is required
};

class TestServer {
 public:
  explicit TestServer(Handler h, std::optional<TLSOptions> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string URL() const;
  int Port() const { return port_; }
  std::vector<TestRequest> Requests() const;
  void SetHandler(Handler h);
  // Stops accepting; later connections are refused.
  void Stop();

 private:
  struct Impl;
  void Serve();
  void HandleConnection(int fd);

  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable ostrel::Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::vector<TestRequest> requests_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A certificate authority and a "localhost" leaf signed by it, written into `dir`.
struct TestCerts {
  std::string CAPath;
  std::string CertPath;
  std::string KeyPath;
};
TestCerts MakeTestCerts(const std::string& dir);

// A fresh temporary directory.
std::string TempDir();

}  // namespace pexo::rest::testing
