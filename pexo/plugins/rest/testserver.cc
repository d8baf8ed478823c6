/*
 * A small HTTP/1.1 server for tests, bound to loopback, with or without TLS. One thread accepts
 * connections and gives each its own worker, which reads a single request, records it, calls the
 * handler, writes the response and closes. The mutex mu_ guards the recorded requests, the handler
 * and the worker list, while stop_ ends the accept loop. Shutdown joins the acceptor before the
 * workers, so no worker can be added once the list has been taken. Helpers at the end create
 * certificates and a scratch directory.
 */
#include "pexo/plugins/rest/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "internal/certs/certs.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"

namespace pexo::rest::testing {

struct TestServer::Impl {
  // Stays null for a plain HTTP server; otherwise owned here and shared by the connections' SSL
  // objects.
  SSL_CTX* ctx = nullptr;
  bool tls = false;
  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

TestServer::TestServer(Handler h, std::optional<TLSOptions> tls)
    : impl_(std::make_unique<Impl>()), handler_(std::move(h)) {
  if (tls) {
    impl_->tls = true;
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->CertPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->KeyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load certificate");
    }
    // With a client CA, a handshake without a certificate it vouches for fails; with an empty
    // path, no client certificate is requested.
    if (!tls->ClientCAPath.empty()) {
      SSL_CTX_load_verify_locations(impl_->ctx, tls->ClientCAPath.c_str(), nullptr);
      SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so servers can
  // run side by side.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

TestServer::~TestServer() {
  Stop();
  std::vector<std::thread> workers;
  {
    // The threads are moved out under the lock and joined after its release: a worker takes mu_ to
    // record its request, so joining while holding it could deadlock.
    ostrel::MutexLock l(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void TestServer::Stop() {
  // The exchange makes repeated calls return at once, so the destructor can follow an explicit
  // Stop. The descriptor is closed only after the join, as the acceptor still polls it until then.
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
}

std::string TestServer::URL() const {
  // The TLS form uses the name localhost because that is the DNS name in the certificates from
  // MakeTestCerts.
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<TestRequest> TestServer::Requests() const {
  ostrel::MutexLock l(mu_);
  return requests_;
}

void TestServer::SetHandler(Handler h) {
  ostrel::MutexLock l(mu_);
  handler_ = std::move(h);
}

void TestServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit bounds how long a stop request goes unnoticed when nobody connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ostrel::MutexLock l(mu_);
    workers_.emplace_back([this, fd] { HandleConnection(fd); });
  }
}

void TestServer::HandleConnection(int fd) {
  SSL* ssl = nullptr;
  // Limits each receive to ten seconds, so a silent peer cannot block the destructor's join
  // forever.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  TestRequest req;
  if (impl_->tls) {
    ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    // A failed handshake ends the connection before anything is recorded, so Requests() does not
    // show it.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      return;
    }
    if (X509* peer = SSL_get_peer_certificate(ssl)) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof(buf));
      req.ClientCertSubject = buf;
      X509_free(peer);
    }
  }
  auto rd = [&](char* buf, size_t n) -> long {
    return ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : read(fd, buf, n);
  };
  // Repeats after partial writes and gives up quietly once the peer is gone.
  auto wr = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      long n = ssl != nullptr ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                              : write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  std::string data;
  char buf[16384];
  size_t header_end = std::string::npos;
  // Searches the whole buffer after each read, since the blank line may be split between two
  // reads. If the peer closes first, the request is neither recorded nor answered.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = rd(buf, sizeof(buf));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (header_end != std::string::npos) {
    std::string head = data.substr(0, header_end);
    // Bytes read past the blank line are already the start of the body.
    std::string rest = data.substr(header_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
    // giving two characters from index 4, "/a".
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.Method = first.substr(0, sp1);
    req.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        req.Headers.Add(line.substr(0, colon), std::string(ostrel::TrimSpace(line.substr(colon + 1))));
      }
      pos = e + 2;
    }
    size_t want = 0;
    if (req.Headers.Has("Content-Length")) want = std::stoul(req.Headers.Get("Content-Length"));
    while (rest.size() < want) {
      long n = rd(buf, sizeof(buf));
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    req.Body = rest.substr(0, want);
    // The request is recorded before the handler runs, and the handler is copied so that it runs
    // without the lock; a slow one does not hold up Requests() or other connections.
    Handler h;
    {
      ostrel::MutexLock l(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    TestResponse resp = h ? h(req) : TestResponse{404};
    std::string phrase(StatusText(resp.Status));
    std::string out = "HTTP/1.1 " + std::to_string(resp.Status) + " " + phrase + "\r\n";
    for (const auto& [k, v] : resp.Headers.fields()) out += k + ": " + v + "\r\n";
    if (resp.Status != 304 && req.Method != "HEAD")
      out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\n";
    // A HEAD answer states the length of the body it leaves out, unless the handler set its own
    // Content-Length.
    if (req.Method == "HEAD" && !resp.Headers.Has("Content-Length")) {
      out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (resp.Status != 304 && req.Method != "HEAD") out += resp.Body;
    wr(out);
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  close(fd);
}

// Makes a CA and a localhost certificate in dir; tests pass the CA path to the client and the
// other two to the server.
TestCerts MakeTestCerts(const std::string& dir) {
  ostrel::certs::Generator gen{ostrel::logger::Logger()};
  gen.SetKeyBitsForTesting(2048);
  ostrel::certs::CertGenConfig cfg;
  cfg.CommonName = "localhost";
  cfg.CertKeyPath = dir + "/leaf.key";
  cfg.CertPath = dir + "/leaf.crt";
  cfg.CertCAPath = dir + "/ca.crt";
  cfg.DNSNames = {"localhost"};
  if (!gen.MakeDevCert(cfg)) throw std::runtime_error("test certificates: generation failed");
  return TestCerts{cfg.CertCAPath, cfg.CertPath, cfg.CertKeyPath};
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pexo-rest-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place and returns a pointer into tmpl, which the
  // return copies into a new string. The directory is left for the caller to remove.
  char* d = mkdtemp(tmpl.data());
  if (d == nullptr) throw std::runtime_error("cannot create temporary directory");
  return d;
}

}  // namespace pexo::rest::testing
