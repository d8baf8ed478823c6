/*
 * Opens plain or TLS connections to a loopback port and exchanges bytes exactly as given, for
 * tests that need control below the HTTP level. The reading methods share one pattern: compute the
 * time left, wait in Readable, then call Recv, which gives a positive count, 0 for an ended
 * connection or -1 for "nothing yet". A failed step in Connect leaves fd_ at -1.
 */
#include "ostreld/testutil/raw_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::testutil {

RawConn::RawConn(int port, const char* source) { Connect(port, source, {}); }

RawConn::RawConn(int port, Options options) { Connect(port, "127.0.0.1", options); }

void RawConn::Connect(int port, const char* source, const Options& options) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (options.receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The server sees this address as its peer; the port stays 0, so the kernel picks a free one.
  if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  if (!options.tls) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = ctx_ != nullptr ? SSL_new(ctx_) : nullptr;
  // The handshake runs while the socket still blocks. On failure only the socket is closed here;
  // the destructor frees the TLS objects.
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Reads and writes wait in poll, so that a read under a time limit cannot block in the TLS library.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawConn::~RawConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // Closed separately, since SSL_set_fd leaves ownership of the descriptor with the caller.
  if (fd_ >= 0) close(fd_);
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, hence the cap.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      // TLS may have to read before it can write. The loop then retries with the same bytes, as
      // OpenSSL requires; the 30 seconds bound each wait, not the whole send.
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      if (poll(&p, 1, 30000) <= 0) return false;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::Readable(std::chrono::milliseconds left) {
  // Bytes already decrypted inside the TLS library do not show in poll, which could wait although
  // data is at hand.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    // A negative timeout would make poll wait forever.
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

long RawConn::Recv(char* p, size_t size) {
  if (ssl_ == nullptr) {
    for (;;) {
      ssize_t n = recv(fd_, p, size, 0);
      if (n < 0 && errno == EINTR) continue;
      // A receive error is reported like an orderly close.
      return n < 0 ? 0 : static_cast<long>(n);
    }
  }
  const int n = SSL_read(ssl_, p, static_cast<int>(size));
  if (n > 0) return n;
  const int err = SSL_get_error(ssl_, n);
  // The socket can be readable with only part of a TLS record there; -1 sends the caller back to
  // waiting.
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

// Returns whatever arrived, possibly more than want or without it, so the caller must check. An
// empty want reads until the connection ends or the limit passes.
std::string RawConn::ReadUntil(std::string_view want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (want.empty() || got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(left)) break;
    char buf[4096];
    const long n = Recv(buf, sizeof buf);
    if (n < 0) continue;
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string RawConn::ReadBytes(size_t n, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                               size_t chunk) {
  std::string got;
  // At least one byte, because a read of length zero would return 0 and look like a close.
  std::vector<char> buf(std::max<size_t>(chunk, 1));
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(left)) break;
    // Never takes more than n in total: for n = 10000 and chunks of 4096 the reads are at most
    // 4096, 4096 and 1808 bytes.
    const long r = Recv(buf.data(), std::min(buf.size(), n - got.size()));
    if (r < 0) continue;
    if (r == 0) break;
    got.append(buf.data(), static_cast<size_t>(r));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

// Data that still arrives is discarded, so only the end of the connection within the limit gives
// true.
bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(left)) return false;
    char buf[4096];
    const long n = Recv(buf, sizeof buf);
    if (n == 0) return true;
  }
}

int CloseWaitSockets(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The kernel lists address and port in hexadecimal, so port 8080 ends in ":1F90". State 08
      // is CLOSE_WAIT: the peer has closed, this side has not.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && state == "08") ++n;
    }
  }
  return n;
}

int RawStatus(int port, const std::string& request, std::chrono::milliseconds limit) {
  RawConn c(port);
  if (!c.ok()) return 0;
  (void)c.Send(request);  // a server that refuses early may stop reading part way
  std::string got = c.ReadUntil("\r\n", limit);
  // "HTTP/1.1 200" is 12 characters long and its code starts at index 9; anything shorter or
  // different gives 0.
  if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12) return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

std::vector<HeaderCase> HeaderSizeCases(const std::string& path) {
  std::vector<HeaderCase> out;
  // With the "X-" prefix, the size 65534 makes a header name of exactly 65536 bytes.
  for (size_t size : {size_t{8} << 10, (size_t{64} << 10) - 2, size_t{64} << 10, size_t{1} << 20, size_t{2} << 20}) {
    const std::string big(size, 'a');
    const std::string n = std::to_string(size);
    out.push_back({"name " + n, size, "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-" + big + ": v\r\n\r\n"});
    out.push_back(
        {"value " + n, size, "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: basic " + big + "\r\n\r\n"});
    // The big field follows a one-byte chunk and the closing zero chunk, so the server meets it
    // only after the body.
    out.push_back({"trailer " + n, size,
                   "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                       big + "\r\n\r\n"});
  }
  return out;
}

}  // namespace ostrel::testutil
