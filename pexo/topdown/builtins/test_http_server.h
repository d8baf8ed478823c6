/*
 * Runs a scripted HTTP peer on its own thread, so a test can make real requests and then inspect
 * what arrived. The constructor binds and listens before it starts the thread, and the destructor
 * closes the listening socket and joins. For each parsed request the loop records it, counts it,
 * calls the handler and writes back the returned bytes unchanged. The record and the count are
 * shared with the test's thread, through a mutex and an atomic. A free function builds well-formed
 * response text for handlers to return.
 */
#pragma once
// A small HTTP/1.1 server for tests, on a free loopback port or a unix socket, optionally over TLS:
// one connection at a time, one request per connection, answered by a handler and closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/mutex.h"

namespace pexo::topdown::builtins::testing {

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// The handler runs on the server thread, so state it shares with the test needs its own
// synchronisation. It is called without mu_ held and may call seen().
class TestHTTPServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;  // the whole response text

  // TCP on 127.0.0.1 (port chosen by the system), or a unix socket at `unix_path`. With `cert_pem`
  // and `key_pem` files the server speaks TLS.
  explicit TestHTTPServer(Handler h, std::string unix_path = "", std::string cert_chain_file = "",
                          std::string key_file = "")
      : handler_(std::move(h)), unix_path_(std::move(unix_path)) {
    // The certificate path alone turns TLS on; from here a non-null ctx_ is what marks the server
    // as TLS.
    if (!cert_chain_file.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, cert_chain_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM);
    }
    if (unix_path_.empty()) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      // The bind used port 0, so the system's choice has to be read back from the socket.
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      // A socket file left at this path would make bind fail.
      unlink(unix_path_.c_str());
      fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path_.c_str());
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Listening before the constructor returns means a client can connect at once, even if the
    // thread has not reached accept yet.
    listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestHTTPServer() {
    stop_ = true;
    // Shutting down the listening socket wakes a blocked accept, which fails and ends Loop, so the
    // join can finish. ctx_ is freed after the join because Loop uses it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (!unix_path_.empty()) unlink(unix_path_.c_str());
  }
  int port() const { return port_; }
  std::string base() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  int count() const { return count_.load(); }
  std::vector<SeenRequest> seen() {
    ostrel::MutexLock g(mu_);
    return seen_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A client that refuses the certificate ends up here; it is neither counted nor recorded.
        // The error queue belongs to the thread, so it is cleared before the next connection.
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          close(c);
          continue;
        }
      }
      auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(read(c, b, n)); };
      auto wr = [&](const std::string& s) {
        if (ssl) {
          SSL_write(ssl, s.data(), static_cast<int>(s.size()));
        } else {
          (void)!write(c, s.data(), s.size());
        }
      };
      std::string buf;
      char tmp[4096];
      size_t hdr_end;
      // The whole buffer is searched after every read because the blank line may be split across
      // two reads.
      while ((hdr_end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = rd(tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, n);
      }
      if (hdr_end == std::string::npos) {
        if (ssl) SSL_free(ssl);
        close(c);
        continue;
      }
      SeenRequest r;
      std::string head = buf.substr(0, hdr_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      r.method = first.substr(0, first.find(' '));
      // The target lies between the first and last space: in "GET /a?b=1 HTTP/1.1" these are at 3
      // and 10, so 6 characters are taken from 4.
      r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      // With no header lines line_end is npos and i wraps to 1, so the second condition is what
      // stops the loop.
      for (size_t i = line_end + 2; i < head.size() && line_end != std::string::npos;) {
        size_t e = head.find("\r\n", i);
        std::string l = head.substr(i, e == std::string::npos ? std::string::npos : e - i);
        size_t colon = l.find(':');
        if (colon != std::string::npos) {
          std::string k = l.substr(0, colon);
          for (char& ch : k) ch = static_cast<char>(std::tolower(ch));
          std::string v = l.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          // A repeated header keeps its last value.
          r.headers[k] = v;
        }
        if (e == std::string::npos) break;
        i = e + 2;
      }
      size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      // Reads may already have pulled in part of the body. With Content-Length 5 and "he"
      // buffered, the loop below waits for three more bytes, or stops early if the peer closes.
      r.body = buf.substr(hdr_end + 4);
      while (r.body.size() < want) {
        int n = rd(tmp, sizeof tmp);
        if (n <= 0) break;
        r.body.append(tmp, n);
      }
      {
        ostrel::MutexLock g(mu_);
        seen_.push_back(r);
      }
      // Recording and counting come before the reply, so a client that has its response will find
      // the request in both seen() and count().
      ++count_;
      wr(handler_(r));
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      close(c);
    }
  }

  Handler handler_;
  std::string unix_path_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  ostrel::Mutex mu_;
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
  std::thread thread_;
};

// A response text with a status line, headers and a body (Content-Length added).
inline std::string HTTPResponse(int code, const std::string& reason, const std::vector<std::string>& headers,
                                const std::string& body) {
  std::string s = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  // Each entry is a full "Name: value" line without its line ending.
  for (const auto& h : headers) s += h + "\r\n";
  // The length is taken from the body, so "ok" gives 2. "Connection: close" matches Loop, which
  // closes after one reply.
  s += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return s;
}

}  // namespace pexo::topdown::builtins::testing
