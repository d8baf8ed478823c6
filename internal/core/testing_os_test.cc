#include "internal/core/testing_os.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

namespace ostrel::testutil {
namespace {

// A TCP socket of 127.0.0.1:port, bound with or without SO_REUSEADDR; -1 when the bind fails.
int BindLoopback(int port, bool reuse, int* bind_errno) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *bind_errno = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The reserved port is refused until a server listens, cannot be taken by a plain bind (as another
// program's port request would be), and is taken by a server that binds with SO_REUSEADDR.
TEST(ReservePort, HeldUntilAServerTakesIt) {
  const int port = ReservePort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Connect(port), ECONNREFUSED);
  int err = 0;
  EXPECT_EQ(BindLoopback(port, /*reuse=*/false, &err), -1);
  EXPECT_EQ(err, EADDRINUSE);
  const int server = BindLoopback(port, /*reuse=*/true, &err);
  ASSERT_GE(server, 0) << std::strerror(err);
  ASSERT_EQ(::listen(server, 1), 0);
  EXPECT_EQ(Connect(port), 0);
  ::close(server);
  EXPECT_NE(ReservePort(), port);
}

TEST(WaitChild, ExitCodesAndTheTimeLimit) {
  const pid_t done = ::fork();
  if (done == 0) ::_exit(3);
  const ChildExit d = WaitChild(done, std::chrono::seconds(60));
  EXPECT_FALSE(d.timed_out);
  EXPECT_EQ(d.Code(), 3);

  const pid_t hung = ::fork();
  if (hung == 0) {
    ::pause();
    ::_exit(0);
  }
  const ChildExit h = WaitChild(hung, std::chrono::milliseconds(50));
  EXPECT_TRUE(h.timed_out);
  EXPECT_EQ(h.Code(), 128 + SIGKILL);
}

}  // namespace
}  // namespace ostrel::testutil
