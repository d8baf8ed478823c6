#pragma once
// A plain HTTP/1.1 client for the benchmarks of the host's REST routes: one keep-alive connection over
// loopback, prepared requests written whole, answers read by their Content-Length, no other work (its
// own cost is the floor the routes are measured against).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace ostrel::bench {

// One keep-alive HTTP/1.1 connection that posts JSON bodies and reads the answers.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }
  bool ok() const { return ok_; }

  // Sends a prepared request; fills the answer's status and body. False when the connection broke.
  bool Call(const std::string& request, int* status, std::string* body) {
    for (size_t at = 0; at < request.size();) {
      ssize_t n = send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    *status = std::atoi(in_.c_str() + 9);
    size_t length = 0;
    const std::string head = in_.substr(0, head_end);
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (head.compare(at, 15, "Content-Length:") == 0 || head.compare(at, 15, "content-length:") == 0) {
        length = static_cast<size_t>(std::atoll(head.c_str() + at + 15));
      }
    }
    while (in_.size() < head_end + 4 + length) {
      if (!Fill()) return false;
    }
    body->assign(in_, head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return true;
  }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// A POST request of a JSON body, ready to send.
inline std::string Post(const std::string& path, const std::string& body) {
  std::ostringstream r;
  r << "POST " << path
    << " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " << body.size() << "\r\n\r\n"
    << body;
  return r.str();
}

}  // namespace ostrel::bench
