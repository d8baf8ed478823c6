#pragma once
// A plain TCP connection to a loopback port, for tests that speak to a server byte by byte (slow or
// half-sent requests, idle connections). Used by one thread.

#include <chrono>
#include <string>
#include <string_view>

namespace ostrel::testutil {

class RawConn {
 public:
  // Connects to 127.0.0.1:port; ok() tells whether it worked.
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False when the bytes could not be sent (the peer closed the connection).
  bool Send(std::string_view bytes);
  // Reads until `want` has arrived, the peer closes, or `limit` passes; returns what arrived.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds limit);
  // Waits until the peer closes the connection (end of stream or reset); false when `limit` passes first.
  // What arrives before is dropped.
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace ostrel::testutil
