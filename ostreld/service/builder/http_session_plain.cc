// A plain-TCP connection of the HTTP server: its request loop, compiled for the TCP stream.
#include "ostreld/service/builder/http_session.h"

namespace ostrel::builder {

asio::awaitable<void> HttpServer::Impl::ServePlain(tcp::socket socket, std::shared_ptr<Conn> conn) {
  beast::tcp_stream stream(std::move(socket));
  const ForgetFd forget{this, conn.get()};  // destroyed before the stream closes the socket
  conn->socket = &stream.socket();
  if (!stopping.load()) co_await Session(stream, conn, false);
  conn->socket = nullptr;
  Remove(conn);
}

}  // namespace ostrel::builder
