// HttpServer on Boost.Beast: one io_context run by a bounded pool of threads; each connection is a
// coroutine on its own strand. Handlers run on the pool's threads, so at most `threads` requests are
// handled at once while any number of idle keep-alive connections wait without holding a thread.
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "client/client.h"
#include "internal/core/format.h"
#include "ostreld/service/builder/http.h"

namespace ostrel::builder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error& ErrServerClosed() {
  static const Error* e = new Error("http: Server closed");
  return *e;
}

namespace {

// One connection as the server's own bookkeeping sees it. The socket is touched only on the strand.
struct Conn {
  explicit Conn(std::shared_ptr<asio::strand<asio::io_context::executor_type>> s) : strand(std::move(s)) {}
  const std::shared_ptr<asio::strand<asio::io_context::executor_type>> strand;
  std::atomic<tcp::socket*> socket{nullptr};  // set by the connection's coroutine once it runs
  std::atomic<bool> busy{false};
};

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Unexpected(Errorf("address %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, addr.substr(colon + 1));
}

}  // namespace

struct HttpServer::Impl {
  HttpServerConfig config;
  asio::io_context ioc;
  // The acceptor is used only on this strand (accepting, closing).
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  std::unique_ptr<asio::ssl::context> ssl;
  int port = 0;

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  bool serving = false;                   // guarded by mu
  bool stopped = false;                   // guarded by mu
  // Keeps the pool running while Serve runs; released by Close so that the pool ends once the last
  // connection has ended.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;  // guarded by mu

  template <class Stream>
  asio::awaitable<void> Session(Stream& stream, std::shared_ptr<Conn> conn, bool tls);
  asio::awaitable<void> Accept();
  void Handle(const http::request<http::string_body>& in, HttpResponse& out, bool tls, const std::string& remote);
  // Runs fn(socket) on the connection's strand while the connection still exists.
  void OnSocket(const std::shared_ptr<Conn>& c, std::function<void(tcp::socket&)> fn) {
    asio::post(*c->strand, [this, c, fn = std::move(fn)] {
      std::lock_guard lock(mu);
      tcp::socket* socket = c->socket.load();
      if (conns.count(c) == 0 || socket == nullptr) return;
      fn(*socket);
    });
  }
  void Remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

void HttpServer::Impl::Handle(const http::request<http::string_body>& in, HttpResponse& out, bool tls,
                              const std::string& remote) {
  HttpRequest req;
  req.method = std::string(in.method_string());
  std::string_view target(in.target().data(), in.target().size());
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  auto path = PathUnescape(req.raw_path);
  for (const auto& f : in) {
    req.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
  }
  req.host = std::string(req.headers.Get("Host"));
  req.body = in.body();
  req.tls = tls;
  req.remote_addr = remote;
  if (!path || req.raw_path.empty() || req.raw_path[0] != '/') {
    WriteTextError(out, 400, "400 Bad Request");
    return;
  }
  req.path = std::move(*path);
  config.handler(req, out);
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::Session(Stream& stream, std::shared_ptr<Conn> conn, bool tls) {
  beast::flat_buffer buffer;
  auto& lowest = beast::get_lowest_layer(stream);
  tcp::socket& socket = lowest.socket();
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  bool first = true;
  for (;;) {
    if (stopping.load()) break;
    boost::system::error_code ec;
    auto expire_after = [&lowest](std::chrono::nanoseconds d) {
      if (d.count() > 0) {
        lowest.expires_after(d);
      } else {
        lowest.expires_never();
      }
    };
    // Between requests a kept-alive connection waits for the next one's first byte under the idle
    // timeout; reading the request itself then runs under the header and read timeouts.
    if (!first && buffer.size() == 0) {
      expire_after(config.idle_timeout.count() > 0 ? config.idle_timeout : config.read_timeout);
      size_t n = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    const auto request_start = std::chrono::steady_clock::now();
    expire_after(config.read_header_timeout.count() > 0 ? config.read_header_timeout : config.read_timeout);
    http::request_parser<http::string_body> parser;
    parser.body_limit(config.max_body_bytes);
    parser.header_limit(1 << 20);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      conn->busy = true;
      // The read timeout covers the whole request, its head included.
      if (config.read_timeout.count() > 0) {
        lowest.expires_at(request_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.read_timeout));
      } else {
        lowest.expires_never();
      }
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // Malformed requests get an answer; closed, reset, timed-out and cancelled connections do not.
      const bool bad = ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (bad) {
        http::response<http::string_body> res{ec == http::error::body_limit ? http::status::payload_too_large
                                                                              : http::status::bad_request,
                                               11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = ec == http::error::body_limit ? "413 Request Entity Too Large" : "400 Bad Request";
        res.prepare_payload();
        lowest.expires_after(std::chrono::seconds(5));
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    auto& in = parser.get();
    HttpResponse out;
    Handle(in, out, tls, remote);
    bool keep = in.keep_alive() && !stopping.load();
    const bool head = in.method() == http::verb::head;

    http::response<http::string_body> res{static_cast<http::status>(out.status), in.version()};
    for (const auto& [k, v] : out.headers.entries()) res.insert(k, v);
    // Informational answers, 204 and 304 end with their header: a body would be read as the start of
    // the next answer on a kept-alive connection.
    const bool no_body = out.status < 200 || out.status == 204 || out.status == 304;
    const size_t len = out.body.size();
    if (!head && !no_body) res.body() = std::move(out.body);
    if (!no_body) res.content_length(len);
    res.keep_alive(keep);
    expire_after(config.write_timeout);
    if (head) {
      http::response_serializer<http::string_body> sr{res};
      sr.split(true);
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    conn->busy = false;
    if (ec || !keep) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return;
}

asio::awaitable<void> HttpServer::Impl::Accept() {
  Impl* self = this;
  for (;;) {
    boost::system::error_code ec;
    auto strand = std::make_shared<asio::strand<asio::io_context::executor_type>>(asio::make_strand(ioc));
    tcp::socket socket(*strand);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping.load() || ec == asio::error::operation_aborted) co_return;
      continue;  // a transient failure (too many open files, a reset): keep accepting
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(strand);
    {
      std::lock_guard lock(mu);
      if (stopping.load()) co_return;
      conns.insert(conn);
    }
    asio::co_spawn(
        *strand,
        [self, conn, strand, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
          if (self->ssl != nullptr) {
            beast::ssl_stream<beast::tcp_stream> tls(std::move(socket), *self->ssl);
            conn->socket = &beast::get_lowest_layer(tls).socket();
            if (self->stopping.load()) {
              self->Remove(conn);
              co_return;
            }
            boost::system::error_code ec;
            beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
            co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_await self->Session(tls, conn, true);
            self->Remove(conn);  // while the stream still lives, on its strand
          } else {
            beast::tcp_stream stream(std::move(socket));
            conn->socket = &stream.socket();
            if (self->stopping.load()) {
              self->Remove(conn);
              co_return;
            }
            co_await self->Session(stream, conn, false);
            self->Remove(conn);
          }
        },
        asio::detached);
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

Result<std::unique_ptr<HttpServer>> HttpServer::New(HttpServerConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (impl->config.threads <= 0) {
    impl->config.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  }
  const std::string addr = impl->config.address;
  OSTREL_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  auto [host, port_text] = hp;
  boost::system::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port_text.empty() ? "0" : port_text,
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Unexpected(Errorf("listen tcp %s: lookup %s: %s", addr, host, ec ? ec.message() : "no such host"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unexpected(Errorf("listen tcp %s: bind: %s", addr, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();

  if (!impl->config.tls_cert_path.empty() && !impl->config.tls_key_path.empty()) {
    impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    client::TLSConfig tls{impl->config.tls_cert_path, impl->config.tls_key_path, ""};
    auto pem = tls.ServerConfig();
    if (!pem) return Unexpected(pem.error());
    impl->ssl->use_certificate_chain(asio::buffer(pem->CertChainPEM), ec);
    if (!ec) impl->ssl->use_private_key(asio::buffer(pem->PrivateKeyPEM), asio::ssl::context::pem, ec);
    if (ec) {
      return Unexpected(Errorf("failed to load server key-pair (%q, %q): %s", impl->config.tls_cert_path,
                               impl->config.tls_key_path, ec.message()));
    }
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Status HttpServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || impl_->serving) return Unexpected(ErrServerClosed());
    impl_->serving = true;
    impl_->work.emplace(asio::make_work_guard(impl_->ioc));
  }
  asio::co_spawn(impl_->accept_strand, impl_->Accept(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < impl_->config.threads; ++i) {
    threads.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  return Unexpected(ErrServerClosed());
}

Status HttpServer::Shutdown(const Context& ctx) {
  auto& impl = *impl_;
  impl.stopping = true;
  // Stop accepting now, so that new clients are refused rather than left in the backlog.
  bool serving = false;
  {
    std::lock_guard lock(impl.mu);
    serving = impl.serving;
  }
  if (!serving) {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
  } else {
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(impl.accept_strand, [&impl, done] {
      boost::system::error_code ec;
      impl.acceptor.close(ec);
      done->set_value();
    });
    closed.wait_for(std::chrono::seconds(5));
  }
  // Idle connections are closed now; busy ones end after their current answer.
  auto close_idle = [&impl] {
    std::lock_guard lock(impl.mu);
    for (const auto& c : impl.conns) {
      if (c->busy.load()) continue;
      impl.OnSocket(c, [](tcp::socket& socket) {
        boost::system::error_code ec;
        socket.cancel(ec);
      });
    }
  };
  close_idle();
  {
    std::unique_lock lock(impl.mu);
    while (!impl.conns.empty()) {
      lock.unlock();
      if (ctx.WaitFor(std::chrono::milliseconds(20))) OSTREL_RETURN_IF_ERROR(ctx.Err());
      close_idle();
      lock.lock();
    }
  }
  Close();
  return OkStatus();
}

void HttpServer::Close() {
  auto& impl = *impl_;
  impl.stopping = true;
  std::lock_guard lock(impl.mu);
  impl.stopped = true;
  if (!impl.serving) return;  // nothing runs: the sockets go away with the server
  asio::post(impl.accept_strand, [&impl] {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
  });
  // Every connection is closed on its own strand; its coroutine then ends, and once the last one has
  // the pool's threads return from Serve. A handler that is still running finishes first.
  for (const auto& c : impl.conns) {
    impl.OnSocket(c, [](tcp::socket& socket) {
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }
  impl.work.reset();
}

int HttpServer::port() const { return impl_->port; }
const std::string& HttpServer::address() const { return impl_->config.address; }
bool HttpServer::tls() const { return impl_->ssl != nullptr; }

int HttpServer::BusyConnectionsForTesting() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& c : impl_->conns) n += c->busy.load() ? 1 : 0;
  return n;
}

}  // namespace ostrel::builder
