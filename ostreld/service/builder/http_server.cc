// HttpServer on Boost.Beast: a pool of `threads` workers, each an io_context run by one thread of its
// own; each connection is a coroutine on a strand of the worker with the fewest connections, from
// accept to close. Reading, handling and answering a request thus stay on one thread (a hand-over
// between threads costs more than a small request's whole handling), at most `threads` requests are
// handled at once, and any number of idle keep-alive connections wait without holding a thread. A
// handler that runs long delays the other connections of its worker, not those of the others, and new
// connections go to the workers not so held.
//
// A handler runs on its worker's thread, so the coroutines of that worker cannot see their clients
// leave meanwhile: a watcher thread looks at the sockets every few tens of milliseconds, ends a
// request's context once its client has closed the connection, and shuts the other connections of a
// held worker whose clients have closed, so that none waits in CLOSE-WAIT against max_connections.
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "client/client.h"
#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "ostreld/service/builder/http.h"
#include "pkg/config/config.h"

namespace ostrel::builder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error& ErrServerClosed() {
  static const Error* e = new Error("http: Server closed");
  return *e;
}

struct Worker;

namespace {

constexpr size_t kPoolStackBytes = size_t{64} << 20;

bool CompleteHead(HttpRequest& req);

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One connection as the server's own bookkeeping sees it. The socket is touched only on the strand.
struct Conn {
  explicit Conn(std::shared_ptr<asio::strand<asio::io_context::executor_type>> s) : strand(std::move(s)) {}
  const std::shared_ptr<asio::strand<asio::io_context::executor_type>> strand;
  std::atomic<tcp::socket*> socket{nullptr};  // set by the connection's coroutine once it runs
  std::atomic<bool> busy{false};
  Worker* worker = nullptr;  // the worker it lives on
  Context requests_ctx;      // its worker's: the parent of its requests' contexts
  // Shut by the watcher after its client left while its worker was held by another request: it no
  // longer counts against max_connections (guarded by the server's mu).
  bool released = false;
  // The socket's descriptor from accept until just before the socket closes (guarded by the server's
  // mu), for the watcher: it is valid whether or not the coroutine has started.
  int fd = -1;

  // While a request is handled: the socket's descriptor and the end of the request's context, for the
  // disconnect watcher. The socket stays open while watch_fd is set (it is closed on the strand, which
  // the handler occupies).
  std::atomic<bool> handling{false};
  ostrel::Mutex watch_mu;
  int watch_fd GUARDED_BY(watch_mu) = -1;
  std::function<void()> end_request GUARDED_BY(watch_mu);
  void Watch(int fd, std::function<void()> end) {
    ostrel::MutexLock lock(watch_mu);
    watch_fd = fd;
    end_request = std::move(end);
    handling.store(true, std::memory_order_relaxed);
  }
  void Unwatch() {
    ostrel::MutexLock lock(watch_mu);
    handling.store(false, std::memory_order_relaxed);
    watch_fd = -1;
    end_request = nullptr;
  }
  // Ends the request's context when its client has closed the connection (or the socket failed).
  void CheckPeer() {
    ostrel::MutexLock lock(watch_mu);
    if (watch_fd < 0) return;
    pollfd p{watch_fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && end_request) {
      end_request();
      end_request = nullptr;
    }
  }
};

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Unexpected(Errorf("address %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, addr.substr(colon + 1));
}

bool IEquals(std::string_view a, std::string_view b);

// The addresses a listen address names: an address literal or an empty host (every interface) is
// one; "localhost" is the IPv4 and the IPv6 loopback address, so that clients reach the server by
// either; another name is every address it resolves to.
Result<std::vector<tcp::endpoint>> ListenEndpoints(asio::io_context& ioc, const std::string& host,
                                                   const std::string& port) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> out;
  if (IEquals(host, "localhost")) {
    tcp::resolver resolver(ioc);
    auto numeric = resolver.resolve("127.0.0.1", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || numeric.empty()) return Unexpected(Errorf("listen tcp %s:%s: %s", host, port, ec.message()));
    const unsigned short p = numeric.begin()->endpoint().port();
    out.emplace_back(asio::ip::address_v4::loopback(), p);
    out.emplace_back(asio::ip::address_v6::loopback(), p);
    return out;
  }
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Unexpected(Errorf("listen tcp %s:%s: lookup %s: %s", host, port, host, ec ? ec.message() : "no such host"));
  }
  boost::system::error_code literal;
  (void)asio::ip::make_address(host.empty() ? "0.0.0.0" : host, literal);
  for (const auto& r : results) {
    if (std::find(out.begin(), out.end(), r.endpoint()) == out.end()) out.push_back(r.endpoint());
    if (!literal) break;  // an address literal names one address
  }
  return out;
}

// The request body bytes that the requests of one server hold together.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  size_t limit() const { return limit_; }
  bool TryReserve(size_t n) {
    if (limit_ == 0 || n == 0) return true;
    size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
      if (n > limit_ || used > limit_ - n) return false;
      if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
    }
  }
  void Release(size_t n) {
    if (limit_ != 0 && n != 0) used_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Reads one request straight into an HttpRequest. The header fields are kept in our own container,
// so no field size can overflow the HTTP library's; the head and a chunked body's trailer are each
// bounded by max_fields bytes, the body by `cap` and by the server's budget.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(HttpRequest& req, size_t max_fields, BodyBudget& budget)
      : req_(req), max_fields_(max_fields), budget_(budget) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_fields, UINT32_MAX)));
    // Checked below, once the route is known. (No limit at all would not do: the library compares a
    // declared length with an absent limit as if the limit were below every length.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  ~RequestParser() override { ReleaseReserved(); }
  void ReleaseReserved() {
    budget_.Release(reserved_);
    reserved_ = 0;
  }

  // Settled between the head and the body.
  size_t cap = 0;
  // Why the last read failed, when it was one of our limits.
  enum class Limit { kNone, kFields, kBody, kBudget } limit = Limit::kNone;
  int version = 11;

  // Reserves the declared body length; false when the budget has no room.
  bool ReserveDeclared(size_t n) {
    if (!budget_.TryReserve(n)) return false;
    reserved_ += n;
    return true;
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    std::string_view t(target.data(), target.size());
    size_t q = t.find('?');
    req_.raw_path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req_.raw_query = std::string(t.substr(q + 1));
    this->version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = http::error::bad_method; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    field_bytes_ += name.size() + value.size() + 4;
    if (in_trailer_) {
      // Trailer fields are not handed on; they only count against the limit.
      if (field_bytes_ > max_fields_) {
        limit = Limit::kFields;
        ec = http::error::header_limit;
      }
      return;
    }
    req_.headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {
    in_trailer_ = true;
    field_bytes_ = 0;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    if (length && *length > cap) {
      limit = Limit::kBody;
      ec = http::error::body_limit;
      return;
    }
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (body.size() > cap - std::min(cap, req_.body.size())) {
      limit = Limit::kBody;
      ec = http::error::body_limit;
      return 0;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override {
    if (size == 0) return;
    if (size > cap || req_.body.size() + chunked_pending_ > cap - static_cast<size_t>(size)) {
      limit = Limit::kBody;
      ec = http::error::body_limit;
      return;
    }
    if (!budget_.TryReserve(static_cast<size_t>(size))) {
      limit = Limit::kBudget;
      ec = http::error::body_limit;
      return;
    }
    reserved_ += static_cast<size_t>(size);
    chunked_pending_ += static_cast<size_t>(size);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    chunked_pending_ -= std::min(chunked_pending_, body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  HttpRequest& req_;
  const size_t max_fields_;
  BodyBudget& budget_;
  size_t field_bytes_ = 0;
  bool in_trailer_ = false;
  size_t reserved_ = 0;
  size_t chunked_pending_ = 0;  // announced chunk bytes not yet appended
};

// The short answer of a request refused before it was handled; the connection is closed after it.
http::response<http::string_body> Refusal(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  if (status == http::status::service_unavailable) res.set(http::field::retry_after, "1");
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

}  // namespace

// One thread of the pool with the io_context only it runs. A connection lives on one of them from
// accept to close, so reading, handling and answering a request never hand work between threads.
struct Worker {
  asio::io_context ioc{1};
  std::atomic<int> conns{0};  // connections living here
  // When the request being handled here started (SteadyNanos), 0 while none is.
  std::atomic<int64_t> handling_since{0};
  bool HeldFor(int64_t now, int64_t nanos) const {
    const int64_t since = handling_since.load(std::memory_order_relaxed);
    return since != 0 && now - since > nanos;
  }
  // The parent of the contexts of the requests handled here (a child of the server's), so that
  // requests on different workers never contend for one context.
  Context requests_ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

struct HttpServer::Impl {
  HttpServerConfig config;
  asio::io_context ioc;  // accepting only
  std::vector<std::unique_ptr<Worker>> workers;
  // The acceptors are used only on this strand (accepting, closing): one per address the host names
  // ("localhost" is both loopback addresses).
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  void CloseAcceptors() {
    boost::system::error_code ec;
    for (auto& a : acceptors) a->close(ec);
  }
  std::unique_ptr<asio::ssl::context> ssl;
  int port = 0;
  std::unique_ptr<BodyBudget> budget;

  // The parent of every request's context; ended by Close.
  Context requests_ctx;
  std::function<void()> end_requests;
  // The disconnect watcher runs while Serve does.
  ostrel::Mutex watcher_mu;
  std::condition_variable watcher_cv;
  bool watcher_stop GUARDED_BY(watcher_mu) = false;
  void WatchDisconnects();

  std::atomic<bool> stopping{false};
  ostrel::Mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  size_t counted GUARDED_BY(mu) = 0;  // conns not released: what max_connections caps
  bool serving GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  // Keep the pool running while Serve runs; released by Close so that the pool ends once the last
  // connection has ended.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work GUARDED_BY(mu);
  void ReleaseWork() REQUIRES(mu) {
    work.reset();
    for (auto& w : workers) w->work.reset();
  }
  // The worker a new connection goes to: the one with the fewest connections, among those not held
  // by a long request when there are any (a connection there would wait for that request to end).
  Worker& Pick() {
    const int64_t now = SteadyNanos();
    auto load = [now](const Worker& w) {
      return int64_t{w.conns.load(std::memory_order_relaxed)} + (w.HeldFor(now, kHeldNanos) ? int64_t{1} << 32 : 0);
    };
    Worker* best = workers.front().get();
    for (auto& w : workers) {
      if (load(*w) < load(*best)) best = w.get();
    }
    return *best;
  }
  // How long a request must have been handled before its worker counts as held.
  static constexpr int64_t kHeldNanos = 50'000'000;
  void ReleaseClosedPeers();

  template <class Stream>
  asio::awaitable<void> Session(Stream& stream, std::shared_ptr<Conn> conn, bool tls);
  template <class Stream>
  asio::awaitable<void> Refuse(Stream& stream, http::response<http::string_body> res);
  asio::awaitable<void> Accept(tcp::acceptor& acceptor);
  void Handle(HttpRequest& req, HttpResponse& out);
  // A failure of one connection (an exception from its handler or from the HTTP library): logged, and
  // the connection closed, while the server goes on.
  void Failed(std::string_view where, std::string_view what) {
    config.log.Error().Str("address", config.address).Str("error", what).Msgf("http server: %s failed", where);
  }
  void RunPool(asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        Failed("connection", e.what());
      } catch (...) {
        Failed("connection", "unknown exception");
      }
    }
  }
  // Runs fn(socket) on the connection's strand while the connection still exists.
  void OnSocket(const std::shared_ptr<Conn>& c, std::function<void(tcp::socket&)> fn) {
    asio::post(*c->strand, [this, c, fn = std::move(fn)] {
      ostrel::MutexLock lock(mu);
      tcp::socket* socket = c->socket.load();
      if (conns.count(c) == 0 || socket == nullptr) return;
      fn(*socket);
    });
  }
  // Clears a connection's descriptor for the watcher when it goes out of scope, however its
  // coroutine ends (exceptions included), before the socket declared ahead of it closes.
  struct ForgetFd {
    Impl* impl;
    Conn* conn;
    ~ForgetFd() {
      ostrel::MutexLock lock(impl->mu);
      conn->fd = -1;
    }
  };
  void Remove(const std::shared_ptr<Conn>& c) {
    ostrel::MutexLock lock(mu);
    if (conns.erase(c) > 0 && !c->released) {
      --counted;
      c->worker->conns.fetch_sub(1, std::memory_order_relaxed);
    }
    cv.notify_all();
  }
};

// A worker's thread that handles a request cannot run its other connections meanwhile, so a client
// of one of them that closes its end would keep its socket in CLOSE-WAIT, counted against
// max_connections, until the request ends. The watcher shuts such sockets itself: their TCP
// connection ends at once and they stop counting; their coroutine ends once the worker is free.
// Under mu throughout: a socket is closed only after Remove, which takes mu, so every descriptor
// seen here stays open while it is used.
void HttpServer::Impl::ReleaseClosedPeers() {
  const int64_t now = SteadyNanos();
  bool any = false;
  for (const auto& w : workers) any = any || w->HeldFor(now, kHeldNanos);
  if (!any) return;
  ostrel::MutexLock lock(mu);
  std::vector<std::shared_ptr<Conn>> idle;
  std::vector<pollfd> fds;
  for (const auto& c : conns) {
    if (c->released || c->fd < 0 || c->handling.load(std::memory_order_relaxed) ||
        !c->worker->HeldFor(now, kHeldNanos)) {
      continue;
    }
    idle.push_back(c);
    fds.push_back(pollfd{c->fd, POLLRDHUP, 0});
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    ::shutdown(fds[i].fd, SHUT_RDWR);
    idle[i]->released = true;
    --counted;
    idle[i]->worker->conns.fetch_sub(1, std::memory_order_relaxed);
  }
}

void HttpServer::Impl::WatchDisconnects() {
  constexpr auto kEvery = std::chrono::milliseconds(25);
  std::vector<std::shared_ptr<Conn>> handling;
  ostrel::UniqueLock lock(watcher_mu);
  while (!watcher_cv.wait_for(lock, kEvery, [this]() REQUIRES(watcher_mu) { return watcher_stop; })) {
    lock.unlock();
    handling.clear();
    {
      ostrel::MutexLock conns_lock(mu);
      for (const auto& c : conns) {
        if (c->handling.load(std::memory_order_relaxed)) handling.push_back(c);
      }
    }
    for (const auto& c : handling) c->CheckPeer();
    ReleaseClosedPeers();
    lock.lock();
  }
}

namespace {
// The request's path and host, from its head.
bool CompleteHead(HttpRequest& req) {
  req.host = std::string(req.headers.Get("Host"));
  auto path = PathUnescape(req.raw_path);
  if (!path || req.raw_path.empty() || req.raw_path[0] != '/') return false;
  req.path = std::move(*path);
  return true;
}
}  // namespace

void HttpServer::Impl::Handle(HttpRequest& req, HttpResponse& out) {
  try {
    config.handler(req, out);
  } catch (const std::exception& e) {
    Failed("handler", e.what());
    out = HttpResponse();
    WriteTextError(out, 500, "500 Internal Server Error");
  } catch (...) {
    Failed("handler", "unknown exception");
    out = HttpResponse();
    WriteTextError(out, 500, "500 Internal Server Error");
  }
}

// Answers a request that is refused before it is read whole, then closes the connection gently: the
// sending side is shut, and what the client still sends is read and dropped for a moment, so that
// the client reads the answer instead of a reset.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::Refuse(Stream& stream, http::response<http::string_body> res) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  lowest.expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(16 << 10);
  size_t drained = 0;
  while (drained < (64u << 20)) {
    size_t n = co_await lowest.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::Session(Stream& stream, std::shared_ptr<Conn> conn, bool tls) {
  // Bounded, so that a head, a trailer or a chunk line without an end cannot grow it without limit.
  beast::flat_buffer buffer(config.max_header_bytes + (16 << 10));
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
    HttpRequest req;
    RequestParser parser(req, config.max_header_bytes, *budget);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      if (!CompleteHead(req)) {
        co_await Refuse(stream, Refusal(http::status::bad_request, "400 Bad Request\n"));
        break;
      }
      // The body cap of the route, never above what the budget could ever hold.
      size_t cap = config.body_limit ? config.body_limit(req) : config.max_body_bytes;
      if (budget->limit() != 0) cap = std::min(cap, budget->limit());
      parser.cap = cap;
      const auto length = parser.content_length();
      const bool has_body = parser.chunked() || (length && *length > 0);
      if (length && *length > cap) {
        co_await Refuse(stream, Refusal(http::status::payload_too_large, "413 Request Entity Too Large\n"));
        break;
      }
      if (length && !parser.ReserveDeclared(static_cast<size_t>(*length))) {
        co_await Refuse(stream, Refusal(http::status::service_unavailable, "503 Service Unavailable\n"));
        break;
      }
      conn->busy = true;
      // The read timeout covers the whole request, its head included.
      if (config.read_timeout.count() > 0) {
        lowest.expires_at(request_start +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.read_timeout));
      } else {
        lowest.expires_never();
      }
      // A client that waits for leave to send its body gets it now that the body fits.
      if (has_body && parser.version >= 11 && IEquals(req.headers.Get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // Malformed and oversized requests get an answer; closed, reset, timed-out and cancelled
      // connections do not.
      const bool http_error = ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                              ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (parser.limit == RequestParser::Limit::kBudget) {
        co_await Refuse(stream, Refusal(http::status::service_unavailable, "503 Service Unavailable\n"));
      } else if (ec == http::error::body_limit) {
        co_await Refuse(stream, Refusal(http::status::payload_too_large, "413 Request Entity Too Large\n"));
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await Refuse(
            stream, Refusal(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large\n"));
      } else if (http_error) {
        co_await Refuse(stream, Refusal(http::status::bad_request, "400 Bad Request\n"));
      }
      break;
    }
    req.tls = tls;
    req.remote_addr = remote;
    HttpResponse out;
    const bool keep_alive = parser.keep_alive();
    const bool head = req.method == "HEAD";
    const int version = parser.version;
    {
      auto [ctx, end] = WithCancel(conn->requests_ctx);
      req.ctx = ctx;
      conn->Watch(socket.native_handle(), std::move(end));
    }
    conn->worker->handling_since.store(SteadyNanos(), std::memory_order_relaxed);
    Handle(req, out);
    conn->worker->handling_since.store(0, std::memory_order_relaxed);
    conn->Unwatch();
    // The body is done with: its bytes leave the budget before the client can see the answer.
    std::string().swap(req.body);
    parser.ReleaseReserved();
    bool keep = keep_alive && !stopping.load();

    http::response<http::string_body> res{static_cast<http::status>(out.status), version};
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

asio::awaitable<void> HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
  Impl* self = this;
  for (;;) {
    boost::system::error_code ec;
    Worker& worker = Pick();
    auto strand = std::make_shared<asio::strand<asio::io_context::executor_type>>(asio::make_strand(worker.ioc));
    tcp::socket socket(*strand);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping.load() || ec == asio::error::operation_aborted) co_return;
      continue;  // a transient failure (too many open files, a reset): keep accepting
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(strand);
    conn->worker = &worker;
    conn->requests_ctx = worker.requests_ctx;
    bool over = false;
    {
      ostrel::MutexLock lock(mu);
      if (stopping.load()) co_return;
      over = config.max_connections != 0 && counted >= config.max_connections;
      if (!over) {
        conn->fd = socket.native_handle();
        conns.insert(conn);
        ++counted;
        worker.conns.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (over) {
      // Over the cap: a plain-text client is told so without waiting; a TLS one is only closed.
      if (ssl == nullptr) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Retry-After: 1\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
        socket.non_blocking(true, ec);
        (void)socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
      socket.close(ec);
      continue;
    }
    asio::co_spawn(
        *strand,
        [self, conn, strand, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
          // Whatever goes wrong in one connection ends that connection only.
          try {
            if (self->ssl != nullptr) {
              beast::ssl_stream<beast::tcp_stream> tls(std::move(socket), *self->ssl);
              const ForgetFd forget{self, conn.get()};  // destroyed before the stream closes the socket
              conn->socket = &beast::get_lowest_layer(tls).socket();
              if (!self->stopping.load()) {
                boost::system::error_code ec;
                beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
                co_await tls.async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) co_await self->Session(tls, conn, true);
              }
              conn->socket = nullptr;
              self->Remove(conn);  // while the stream still lives, on its strand
            } else {
              beast::tcp_stream stream(std::move(socket));
              const ForgetFd forget{self, conn.get()};  // destroyed before the stream closes the socket
              conn->socket = &stream.socket();
              if (!self->stopping.load()) co_await self->Session(stream, conn, false);
              conn->socket = nullptr;
              self->Remove(conn);
            }
          } catch (const std::exception& e) {
            self->Failed("connection", e.what());
            conn->socket = nullptr;
            self->Remove(conn);
          }
        },
        [self, conn](std::exception_ptr e) {
          if (e == nullptr) return;
          // Not expected (the coroutine catches), but never let it reach the pool's threads.
          self->Failed("connection", "unknown exception");
          self->Remove(conn);
        });
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Close();
  ostrel::UniqueLock lock(impl_->mu);
  impl_->cv.wait(lock, [&]() REQUIRES(impl_->mu) { return !impl_->serving; });
}

Result<std::unique_ptr<HttpServer>> HttpServer::New(HttpServerConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  std::tie(impl->requests_ctx, impl->end_requests) = WithCancel(Context::Background());
  if (impl->config.max_header_bytes == 0) impl->config.max_header_bytes = HttpServerConfig::kDefaultMaxHeaderBytes;
  impl->budget = std::make_unique<BodyBudget>(impl->config.max_body_bytes_in_flight);
  if (impl->config.threads <= 0) {
    impl->config.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  }
  for (int i = 0; i < impl->config.threads; ++i) {
    impl->workers.push_back(std::make_unique<Worker>());
    impl->workers.back()->requests_ctx = WithCancel(impl->requests_ctx).first;
  }
  const std::string addr = impl->config.address;
  // The resolver would take a port above 65535 modulo 2^16 and listen somewhere else.
  if (auto st = config::CheckListenAddress(addr); !st)
    return Unexpected(Errorf("listen tcp %s: %s", addr, st.error().message()));
  OSTREL_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  auto [host, port_text] = hp;
  OSTREL_ASSIGN_OR_RETURN(auto endpoints, ListenEndpoints(impl->ioc, host, port_text.empty() ? "0" : port_text));
  boost::system::error_code ec;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    tcp::endpoint ep = endpoints[i];
    // Every address of the host listens on the same port, the one the first got when 0 was asked for.
    if (i > 0) ep.port(static_cast<unsigned short>(impl->port));
    auto acceptor = std::make_unique<tcp::acceptor>(impl->accept_strand);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // A further address that this machine does not have (no IPv6 loopback) is left out.
    if (ec && i > 0 && ec == boost::system::errc::address_not_available) continue;
    if (ec) return Unexpected(Errorf("listen tcp %s: bind: %s", addr, ec.message()));
    if (i == 0) impl->port = acceptor->local_endpoint().port();
    impl->acceptors.push_back(std::move(acceptor));
  }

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
    ostrel::MutexLock lock(impl_->mu);
    if (impl_->stopped || impl_->serving) return Unexpected(ErrServerClosed());
    impl_->serving = true;
    impl_->work.emplace(asio::make_work_guard(impl_->ioc));
    for (auto& w : impl_->workers) w->work.emplace(asio::make_work_guard(w->ioc));
  }
  for (auto& a : impl_->acceptors) asio::co_spawn(impl_->accept_strand, impl_->Accept(*a), asio::detached);
  // The workers' threads get large stacks, so that a handler can run deep work (evaluating a policy)
  // in place instead of handing it to a large-stack thread and waiting for it. Pages are touched only
  // as deep as the work goes.
  struct Job {
    Impl* impl;
    asio::io_context* ctx;
  };
  std::vector<Job> jobs;
  for (auto& w : impl_->workers) jobs.push_back(Job{impl_.get(), &w->ioc});
  std::vector<pthread_t> threads;
  std::vector<std::thread> fallback;
  for (Job& job : jobs) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kPoolStackBytes);
    pthread_t t;
    auto run = [](void* arg) -> void* {
      auto* j = static_cast<Job*>(arg);
      j->impl->RunPool(*j->ctx);
      return nullptr;
    };
    if (pthread_create(&t, &attr, run, &job) == 0) {
      threads.push_back(t);
    } else {
      // No large stack to be had: a thread of the default size (deep work then changes threads).
      fallback.emplace_back([this, &job] { impl_->RunPool(*job.ctx); });
    }
    pthread_attr_destroy(&attr);
  }
  {
    ostrel::MutexLock lock(impl_->watcher_mu);
    impl_->watcher_stop = false;
  }
  std::thread watcher([this] { impl_->WatchDisconnects(); });
  impl_->RunPool(impl_->ioc);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  for (auto& t : fallback) t.join();
  {
    ostrel::MutexLock lock(impl_->watcher_mu);
    impl_->watcher_stop = true;
  }
  impl_->watcher_cv.notify_all();
  watcher.join();
  impl_->CloseAcceptors();
  {
    ostrel::MutexLock lock(impl_->mu);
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
    ostrel::MutexLock lock(impl.mu);
    serving = impl.serving;
  }
  if (!serving) {
    impl.CloseAcceptors();
  } else {
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(impl.accept_strand, [&impl, done] {
      impl.CloseAcceptors();
      done->set_value();
    });
    closed.wait_for(std::chrono::seconds(5));
  }
  // Idle connections are closed now; busy ones end after their current answer.
  auto close_idle = [&impl] {
    ostrel::MutexLock lock(impl.mu);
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
    ostrel::MutexLock lock(impl.mu);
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
  // Handlers still running learn that their answer is no longer awaited.
  impl.end_requests();
  ostrel::MutexLock lock(impl.mu);
  impl.stopped = true;
  if (!impl.serving) return;  // nothing runs: the sockets go away with the server
  asio::post(impl.accept_strand, [&impl] { impl.CloseAcceptors(); });
  // Every connection is closed on its own strand; its coroutine then ends, and once the last one has
  // the pool's threads return from Serve. A handler that is still running finishes first.
  for (const auto& c : impl.conns) {
    impl.OnSocket(c, [](tcp::socket& socket) {
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }
  impl.ReleaseWork();
}

int HttpServer::port() const { return impl_->port; }
const std::string& HttpServer::address() const { return impl_->config.address; }
bool HttpServer::tls() const { return impl_->ssl != nullptr; }

int HttpServer::BusyConnectionsForTesting() const {
  ostrel::MutexLock lock(impl_->mu);
  int n = 0;
  for (const auto& c : impl_->conns) n += c->busy.load() ? 1 : 0;
  return n;
}

int HttpServer::OpenConnectionsForTesting() const {
  ostrel::MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

}  // namespace ostrel::builder
