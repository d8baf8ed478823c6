// A TLS connection of the HTTP server: the handshake, then its request loop, compiled for the TLS
// stream.
#include <boost/beast/ssl.hpp>

#include "ostreld/service/builder/http_session.h"

namespace ostrel::builder {

asio::awaitable<void> HttpServer::Impl::ServeTls(tcp::socket socket, std::shared_ptr<Conn> conn) {
  beast::ssl_stream<beast::tcp_stream> tls(std::move(socket), *ssl);
  const ForgetFd forget{this, conn.get()};  // destroyed before the stream closes the socket
  conn->socket = &beast::get_lowest_layer(tls).socket();
  if (!stopping.load()) {
    boost::system::error_code ec;
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await Session(tls, conn, true);
  }
  conn->socket = nullptr;
  Remove(conn);  // while the stream still lives, on its strand
}

}  // namespace ostrel::builder
