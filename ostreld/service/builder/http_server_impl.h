#pragma once
// The HTTP server's own state, shared by its units and included by nothing else: http_server.cc
// (listening, accepting, the disconnect watcher, stopping) and the two session units, each of which
// compiles the request loop for one kind of stream (http_session_plain.cc, http_session_tls.cc).
// Boost.Asio and Beast stay inside these units.
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/core/mutex.h"
#include "ostreld/service/builder/http.h"

namespace ostrel::builder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace http_detail {

struct Worker;

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The request body bytes that the requests of one server, or of one client address, hold together.
// The server's keeps the last eighth of its limit for small bodies (of at most kSmallBody bytes, as
// the calls of the API have), so that large bodies, however many clients send them, cannot take it
// all: the calls beside them still get in.
class BodyBudget {
 public:
  static constexpr size_t kSmallBody = 64 << 10;
  static constexpr size_t kSmallShare = 8;

  // `keep_for_small`: whether the last kSmallShare-th of the limit is kept for small bodies.
  BodyBudget(size_t limit, bool keep_for_small)
      : limit_(limit), large_limit_(keep_for_small ? limit - limit / kSmallShare : limit) {}
  size_t limit() const { return limit_; }
  // The largest body it could ever hold.
  size_t MostForOneBody() const { return std::max(large_limit_, std::min(limit_, kSmallBody)); }
  // Charges n more bytes of a body that is `small` so far (all of its bytes, and any length it
  // declared, within kSmallBody); false when that would go over what such a body may take.
  bool TryReserve(size_t n, bool small) {
    if (limit_ == 0 || n == 0) return true;
    const size_t cap = small ? limit_ : large_limit_;
    size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
      if (n > cap || used > cap - n) return false;
      if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
    }
  }
  void Release(size_t n) {
    if (limit_ != 0 && n != 0) used_.fetch_sub(n, std::memory_order_relaxed);
  }
  // Held by a body that found no room while it decides whether it is refused (see RequestParser).
  ostrel::Mutex& refusals() { return refusals_; }

 private:
  const size_t limit_;
  const size_t large_limit_;  // what bodies past kSmallBody may hold together
  std::atomic<size_t> used_{0};
  ostrel::Mutex refusals_;
};

// One client address as the server's bookkeeping sees it: the connections it holds open (those
// max_connections counts; guarded by the server's mu) and the body bytes its requests hold. Shared
// by its connections; the server forgets it once it holds none.
struct Client {
  Client(std::string k, size_t body_limit) : key(std::move(k)), body(body_limit, false) {}
  const std::string key;  // the address's bytes
  size_t conns = 0;
  BodyBudget body;
};

// One thread that runs a worker's io_context: the worker's own, or one lent to it while the worker's
// other threads are all held by slow requests. While it handles a request, handling_since tells
// since when (SteadyNanos), else it is 0. A thread held long has its scheduling priority lowered, so
// that the threads serving fast requests win the processors from it; it cannot be raised again, so
// such a thread leaves its worker once another serves it.
struct Runner {
  std::atomic<int64_t> handling_since{0};
  std::atomic<pid_t> tid{0};  // the thread's id, once it runs
  std::atomic<bool> lowered{false};
  bool SlowFor(int64_t now, int64_t nanos) const {
    const int64_t since = handling_since.load(std::memory_order_relaxed);
    return since != 0 && now - since > nanos;
  }
  // Free for a fast request, at the normal priority.
  bool Available(int64_t now, int64_t nanos) const {
    return !lowered.load(std::memory_order_relaxed) && !SlowFor(now, nanos);
  }
};

// The runner of the calling thread, or nullptr on a thread outside the pool. Not inlined: a
// coroutine may resume on another thread of its worker, and must not reuse an address read before.
Runner* CurrentRunner();
void SetCurrentRunner(Runner* r);

// One connection as the server's own bookkeeping sees it. The socket is touched only on the strand.
struct Conn {
  explicit Conn(std::shared_ptr<asio::strand<asio::io_context::executor_type>> s) : strand(std::move(s)) {}
  const std::shared_ptr<asio::strand<asio::io_context::executor_type>> strand;
  std::atomic<tcp::socket*> socket{nullptr};  // set by the connection's coroutine once it runs
  std::atomic<bool> busy{false};
  Worker* worker = nullptr;  // the worker it lives on
  std::shared_ptr<Client> client;
  Context requests_ctx;  // its worker's: the parent of its requests' contexts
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
  std::atomic<int64_t> handling_since{0};  // SteadyNanos when its request began to be handled
  // Set when the server, full, ended the request being handled; its answer is then a 503.
  std::atomic<bool> refused{false};
  ostrel::Mutex watch_mu;
  int watch_fd GUARDED_BY(watch_mu) = -1;
  std::function<void()> end_request GUARDED_BY(watch_mu);
  void Watch(int fd, std::function<void()> end, int64_t since) {
    ostrel::MutexLock lock(watch_mu);
    watch_fd = fd;
    end_request = std::move(end);
    handling_since.store(since, std::memory_order_relaxed);
    handling.store(true, std::memory_order_relaxed);
  }
  void Unwatch() {
    ostrel::MutexLock lock(watch_mu);
    handling.store(false, std::memory_order_relaxed);
    watch_fd = -1;
    end_request = nullptr;
  }
  // Ends the request being handled, to be answered 503; false when none is.
  bool Refuse() {
    ostrel::MutexLock lock(watch_mu);
    if (watch_fd < 0 || !end_request) return false;
    refused.store(true, std::memory_order_relaxed);
    end_request();
    end_request = nullptr;
    return true;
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

inline bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// One thread of the pool with its io_context. A connection lives on one of them from accept to
// close, so reading, handling and answering a request never hand work between threads. While every
// thread running the io_context is held by a slow request, the server lends it one more (runners).
struct Worker {
  // Not marked as run by one thread: a lent thread may run it beside the worker's own.
  asio::io_context ioc;
  std::atomic<int> conns{0};  // connections living here
  Runner own;                 // the worker's own thread
  mutable ostrel::Mutex runners_mu;
  std::vector<Runner*> runners GUARDED_BY(runners_mu){&own};  // own first, then the lent ones
  // True when no thread running the io_context is available: each handles a request begun more than
  // nanos ago, or has its priority lowered.
  bool HeldFor(int64_t now, int64_t nanos) const { return AvailableRunners(now, nanos) == 0; }
  // True when every thread running the io_context handles a request begun more than nanos ago.
  bool BusyFor(int64_t now, int64_t nanos) const {
    ostrel::MutexLock lock(runners_mu);
    for (const Runner* r : runners) {
      if (!r->SlowFor(now, nanos)) return false;
    }
    return true;
  }
  size_t AvailableRunners(int64_t now, int64_t nanos) const {
    ostrel::MutexLock lock(runners_mu);
    size_t n = 0;
    for (const Runner* r : runners) n += r->Available(now, nanos) ? 1 : 0;
    return n;
  }
  // Takes r off the worker when another thread available for fast requests runs it.
  bool Leave(Runner* r, int64_t now, int64_t nanos) {
    ostrel::MutexLock lock(runners_mu);
    bool other = false;
    for (const Runner* o : runners) other = other || (o != r && o->Available(now, nanos));
    if (!other) return false;
    runners.erase(std::find(runners.begin(), runners.end(), r));
    return true;
  }
  // The parent of the contexts of the requests handled here (a child of the server's), so that
  // requests on different workers never contend for one context.
  Context requests_ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

}  // namespace http_detail

struct HttpServer::Impl {
  using BodyBudget = http_detail::BodyBudget;
  using Client = http_detail::Client;
  using Conn = http_detail::Conn;
  using Runner = http_detail::Runner;
  using Worker = http_detail::Worker;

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
  ostrel::CondVar watcher_cv;
  bool watcher_stop GUARDED_BY(watcher_mu) = false;
  void WatchDisconnects();

  std::atomic<bool> stopping{false};
  ostrel::Mutex mu;
  ostrel::CondVar cv;
  std::set<std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  size_t counted GUARDED_BY(mu) = 0;  // conns not released: what max_connections caps
  // The client addresses that hold counted connections, by their bytes.
  std::unordered_map<std::string, std::shared_ptr<Client>> clients GUARDED_BY(mu);
  // Whether one more connection of the client may be taken in: under its own cap, and under the
  // server's, whose last sixteenth only clients holding few connections may take.
  bool Admits(const Client& client) const REQUIRES(mu) {
    if (config.max_connections_per_client != 0 && client.conns >= config.max_connections_per_client) return false;
    if (config.max_connections == 0) return true;
    if (counted >= config.max_connections) return false;
    const size_t reserve = config.max_connections / 16;
    return counted < config.max_connections - reserve || client.conns < HttpServerConfig::kFewConnections;
  }
  // A connection stops counting against the caps (it closed, or the watcher released it).
  void Uncount(Conn& c) REQUIRES(mu) {
    --counted;
    c.worker->conns.fetch_sub(1, std::memory_order_relaxed);
    if (c.client != nullptr && --c.client->conns == 0) {
      auto it = clients.find(c.client->key);
      if (it != clients.end() && it->second == c.client) clients.erase(it);
    }
  }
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
  // by slow requests when there are any (a connection there would wait for a thread to be lent).
  Worker& Pick() {
    const int64_t now = http_detail::SteadyNanos();
    auto load = [now](const Worker& w) {
      return int64_t{w.conns.load(std::memory_order_relaxed)} + (w.HeldFor(now, kSlowNanos) ? int64_t{1} << 32 : 0);
    };
    Worker* best = workers.front().get();
    for (auto& w : workers) {
      if (load(*w) < load(*best)) best = w.get();
    }
    return *best;
  }
  // How long a request must have been handled before it counts as slow.
  static constexpr int64_t kSlowNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(HttpServerConfig::kSlowAfter).count();
  // How long a request must have held its thread before the thread's priority is lowered.
  static constexpr int64_t kLowerNanos = 100'000'000;
  // How long a worker must have been held before the watcher releases its connections whose clients
  // left (only a worker that no thread could be lent to stays held that long).
  static constexpr int64_t kHeldNanos = 50'000'000;
  void ReleaseClosedPeers();

  // Threads lent to held workers. A lent thread runs its worker's io_context until another of the
  // worker's threads is free, then waits for the next worker to serve, and ends after a while idle.
  struct LentJob {
    Worker* worker;
    Runner* runner;  // owned by the thread that takes the job
  };
  ostrel::Mutex lent_mu;
  ostrel::CondVar lent_cv;
  // The threads running the workers beyond one each (what max_slow_requests caps), or about to.
  size_t lent GUARDED_BY(lent_mu) = 0;
  size_t lent_threads GUARDED_BY(lent_mu) = 0;  // alive, serving or idle
  size_t lent_idle GUARDED_BY(lent_mu) = 0;     // waiting for a job
  std::vector<LentJob> lent_jobs GUARDED_BY(lent_mu);
  bool lent_stop GUARDED_BY(lent_mu) = false;
  // By the watcher: lends a thread to each held worker while max_slow_requests allows, else ends
  // the newest slow request of the worker (answered 503).
  void LendThreads();
  void Lend(Worker& w);
  void RefuseNewest(Worker& w, int64_t now);
  // Lowers the priority of the worker's threads held longer than kLowerNanos.
  void LowerHeld(Worker& w, int64_t now);
  // Takes r off w when another thread serves it (see Worker::Leave); true when it left.
  bool LeaveWorker(Worker& w, Runner* r);
  // The worker's own thread.
  void RunOwn(Worker& w);
  // Runs the job's worker; true when the thread's priority was lowered (it then ends).
  bool RunLent(LentJob job);
  void LentThread(LentJob first);
  // Starts fn on a thread with the pool's large stack; false when no thread could be had.
  static bool StartThread(std::function<void()> fn);

  // A connection from its first byte to its close, over plain TCP (http_session_plain.cc) or TLS
  // (http_session_tls.cc); both run Session (http_session.h) on their stream.
  asio::awaitable<void> ServePlain(tcp::socket socket, std::shared_ptr<Conn> conn);
  asio::awaitable<void> ServeTls(tcp::socket socket, std::shared_ptr<Conn> conn);
  template <class Stream>
  asio::awaitable<void> Session(Stream& stream, std::shared_ptr<Conn> conn, bool tls);
  template <class Stream>
  asio::awaitable<void> Refuse(Stream& stream, http::response<http::string_body> res);
  template <class Stream, class Buffer>
  asio::awaitable<void> ReadBody(Stream& stream, Buffer& buffer, http::basic_parser<true>& parser,
                                 const HttpRequest& req, std::chrono::steady_clock::time_point request_start,
                                 boost::system::error_code& ec);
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
    if (conns.erase(c) > 0 && !c->released) Uncount(*c);
    cv.notify_all();
  }
};

}  // namespace ostrel::builder
