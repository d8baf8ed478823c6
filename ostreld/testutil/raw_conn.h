#pragma once
// A TCP connection to a loopback port, plain or TLS, for tests that speak to a server byte by byte
// (slow or half-sent requests, idle connections, slow readers). Used by one thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's connection, kept out of the tests that include this header.
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace ostrel::testutil {

class RawConn {
 public:
  // Connects to 127.0.0.1:port from `source` (another loopback address stands for another client
  // host); ok() tells whether it worked.
  explicit RawConn(int port, const char* source = "127.0.0.1");
  struct Options {
    // TLS over the connection (the server's certificate is not verified).
    bool tls = false;
    // The socket's receive buffer in bytes before it connects (0: the system's), to make a slow reader
    // whose peer soon finds no room.
    int receive_buffer = 0;
  };
  RawConn(int port, Options options);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False when the bytes could not be sent (the peer closed the connection).
  bool Send(std::string_view bytes);
  // Reads until `want` has arrived, the peer closes, or `limit` passes; returns what arrived.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds limit);
  // Reads until `n` bytes have arrived, the peer closes, or `limit` passes; returns what arrived. With
  // a pause, it takes at most `chunk` bytes a read and waits that long after each (a slow reader).
  std::string ReadBytes(size_t n, std::chrono::milliseconds limit, std::chrono::milliseconds pause = {},
                        size_t chunk = 4096);
  // Waits until the peer closes the connection (end of stream or reset); false when `limit` passes first.
  // What arrives before is dropped.
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  void Connect(int port, const char* source, const Options& options);
  // Waits up to `left` for bytes to read; false when none came.
  bool Readable(std::chrono::milliseconds left);
  // Reads up to `size` bytes: their count, 0 at the end of the stream or on an error.
  long Recv(char* p, size_t size);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Sends one request over a new connection and returns the status of the answer's first line; 0 when
// no answer came within `limit`. The request may be cut off by the server (its answer still counts).
int RawStatus(int port, const std::string& request, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The sockets of this machine bound to local port `port` that wait in CLOSE-WAIT (their peer has
// closed, their owner has not), from /proc/net/tcp and tcp6.
int CloseWaitSockets(int port);

// Requests with one oversized part: a header name, a header value (an "Authorization" header) or a
// chunked body's trailer field of `size` bytes, sent to `path`.
struct HeaderCase {
  std::string name;  // "value 65534"
  size_t size = 0;
  std::string request;
};
std::vector<HeaderCase> HeaderSizeCases(const std::string& path);

}  // namespace ostrel::testutil
