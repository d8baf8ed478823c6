// HttpServer on Boost.Beast: a pool of `threads` workers, each an io_context run by one thread of its
// own; each connection is a coroutine on a strand of the worker with the fewest connections, from
// accept to close. Reading, handling and answering a request thus stay on one thread (a hand-over
// between threads costs more than a small request's whole handling), at most `threads` requests are
// handled at once, and any number of idle keep-alive connections wait without holding a thread. A
// handler that runs long delays the other connections of its worker, not those of the others, and new
// connections go to the workers not so held.
//
// A handler runs on its worker's thread, so the coroutines of that worker cannot run meanwhile. A
// watcher thread looks every few milliseconds for workers whose threads are all held by slow
// requests (handled longer than kSlowAfter) and lends each such worker one more thread, which runs
// its io_context beside the held ones until one of them is free again: a slow request never holds
// the fast ones behind it, and a fast one is handled where it was read, without a hand-over. A thread
// held longer than 100 ms has its scheduling priority lowered, so that the threads serving fast
// requests (and accepting connections) win the processors from long evaluations; since it cannot be
// raised again, such a thread leaves its worker once another serves it. At most max_slow_requests
// threads are lent at once; past that the server is full, and of a worker whose threads are all held
// the request that came last (past 100 ms) is ended and answered 503 with Retry-After. Every few tens of milliseconds
// the watcher also ends a request's context once its client has closed the connection, and shuts
// the other connections of a held worker whose clients have closed, so that none waits in
// CLOSE-WAIT against max_connections.
//
// Connections are capped for the server and for each client address (whose last places only
// addresses holding few connections may take), and request bodies are charged as their bytes
// arrive to the budgets of the server and of their client address.
//
// This unit listens, accepts, watches for clients that left and stops; the request loop of a
// connection is in http_session.h, compiled once per kind of stream (http_session_plain.cc,
// http_session_tls.cc); the state they share is in http_server_impl.h.
#include "ostreld/service/builder/http_server_impl.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>
#include <tuple>

#include <pthread.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "client/client.h"
#include "internal/core/format.h"
#include "pkg/config/config.h"

namespace ostrel::builder {

const Error& ErrServerClosed() {
  static const Error* e = new Error("http: Server closed");
  return *e;
}

namespace {

constexpr size_t kPoolStackBytes = size_t{64} << 20;

thread_local http_detail::Runner* current_runner = nullptr;

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Unexpected(Errorf("address %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, addr.substr(colon + 1));
}

// The addresses a listen address names: an address literal or an empty host (every interface) is
// one; "localhost" is the IPv4 and the IPv6 loopback address, so that clients reach the server by
// either; another name is every address it resolves to.
Result<std::vector<tcp::endpoint>> ListenEndpoints(asio::io_context& ioc, const std::string& host,
                                                   const std::string& port) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> out;
  if (http_detail::IEquals(host, "localhost")) {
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

// The bytes of a client's address (an IPv4 address mapped into IPv6 as itself): the key of its record.
std::string ClientKey(const sockaddr_storage& peer, socklen_t len) {
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  if (peer.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(reinterpret_cast<const char*>(&a) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  return std::string();
}

}  // namespace

namespace http_detail {

Runner* CurrentRunner() { return current_runner; }
void SetCurrentRunner(Runner* r) { current_runner = r; }

}  // namespace http_detail

bool HttpServer::Impl::StartThread(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kPoolStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
    (*f)();
    return nullptr;
  };
  const bool ok = pthread_create(&t, &attr, run, job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) delete job;
  return ok;
}

void HttpServer::Impl::LowerHeld(Worker& w, int64_t now) {
  constexpr int kLower = 10;
  ostrel::MutexLock lock(w.runners_mu);
  for (Runner* r : w.runners) {
    const pid_t tid = r->tid.load(std::memory_order_relaxed);
    if (tid == 0 || r->lowered.load(std::memory_order_relaxed) || !r->SlowFor(now, kLowerNanos)) continue;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(19, nice + kLower));
    r->lowered.store(true, std::memory_order_relaxed);
  }
}

bool HttpServer::Impl::LeaveWorker(Worker& w, Runner* r) {
  if (!w.Leave(r, http_detail::SteadyNanos(), kSlowNanos)) return false;
  {
    ostrel::MutexLock lock(lent_mu);
    --lent;
  }
  // What this thread's last handler queued is in the worker's queue, where no thread may be looking
  // (another may wait in the reactor): a post wakes one to take it.
  asio::post(w.ioc, [] {});
  return true;
}

void HttpServer::Impl::RunOwn(Worker& w) {
  http_detail::SetCurrentRunner(&w.own);
  w.own.tid.store(static_cast<pid_t>(::gettid()), std::memory_order_relaxed);
  for (;;) {
    try {
      while (w.ioc.run_one() != 0) {
        if (w.own.lowered.load(std::memory_order_relaxed) && LeaveWorker(w, &w.own)) return;
      }
      return;
    } catch (const std::exception& e) {
      Failed("connection", e.what());
    } catch (...) {
      Failed("connection", "unknown exception");
    }
  }
}

void HttpServer::Impl::LendThreads() {
  const int64_t now = http_detail::SteadyNanos();
  for (auto& w : workers) {
    LowerHeld(*w, now);
    if (!w->HeldFor(now, kSlowNanos)) continue;
    bool lend = false;
    {
      ostrel::MutexLock lock(lent_mu);
      if (lent_stop) return;
      lend = config.max_slow_requests == 0 || lent < config.max_slow_requests;
      if (lend) ++lent;
    }
    if (lend) {
      Lend(*w);
    } else if (w->BusyFor(now, kSlowNanos)) {
      // Full: no thread to lend, and every one of the worker's is held by a slow request (a thread
      // whose priority was lowered still serves, only later than the others would).
      RefuseNewest(*w, now);
    }
  }
}

// Requires: `lent` counts this lending.
void HttpServer::Impl::Lend(Worker& w) {
  // The runner joins the worker at once, so that the worker no longer counts as held.
  auto* runner = new Runner();
  {
    ostrel::MutexLock lock(w.runners_mu);
    w.runners.push_back(runner);
  }
  const LentJob job{&w, runner};
  {
    ostrel::MutexLock lock(lent_mu);
    if (lent_idle > lent_jobs.size()) {
      lent_jobs.push_back(job);
      lent_cv.notify_one();
      return;
    }
    ++lent_threads;
  }
  if (StartThread([this, job] { LentThread(job); })) return;
  // No thread to be had: the worker stays held, as if none were left to lend.
  {
    ostrel::MutexLock lock(w.runners_mu);
    w.runners.erase(std::find(w.runners.begin(), w.runners.end(), runner));
  }
  delete runner;
  ostrel::MutexLock lock(lent_mu);
  --lent_threads;
  --lent;
  lent_cv.notify_all();
}

void HttpServer::Impl::RefuseNewest(Worker& w, int64_t now) {
  // The request that came last goes: it has had the least (most likely it still waits for a
  // processor), while the longer-running ones are the nearest to their answers; ending those would
  // throw away the most work and answer nobody sooner.
  std::shared_ptr<Conn> newest;
  {
    ostrel::MutexLock lock(mu);
    for (const auto& c : conns) {
      if (c->worker != &w || !c->handling.load(std::memory_order_relaxed)) continue;
      // One refusal at a time: the one made is still ending its request.
      if (c->refused.load(std::memory_order_relaxed)) return;
      const int64_t since = c->handling_since.load(std::memory_order_relaxed);
      if (newest == nullptr || since > newest->handling_since.load(std::memory_order_relaxed)) newest = c;
    }
  }
  // Only a long request: one just past the slow mark may yet end by itself (it is ended at a later
  // look if not).
  if (newest != nullptr && now - newest->handling_since.load(std::memory_order_relaxed) <= kLowerNanos) return;
  // Outside mu: ending the request runs its context's callbacks.
  if (newest != nullptr) newest->Refuse();
}

bool HttpServer::Impl::RunLent(LentJob job) {
  Worker& w = *job.worker;
  Runner* const r = job.runner;
  http_detail::SetCurrentRunner(r);
  r->tid.store(static_cast<pid_t>(::gettid()), std::memory_order_relaxed);
  for (;;) {
    try {
      w.ioc.run_one_for(std::chrono::milliseconds(20));
    } catch (const std::exception& e) {
      Failed("connection", e.what());
    } catch (...) {
      Failed("connection", "unknown exception");
    }
    // Nothing is left to run once the worker has stopped (the server is closing).
    if (w.ioc.stopped()) {
      ostrel::MutexLock lock(w.runners_mu);
      w.runners.erase(std::find(w.runners.begin(), w.runners.end(), r));
      break;
    }
    // Between two handlers this thread is free: it leaves once another thread serves the worker at
    // the normal priority (and, unless its own priority is lowered, is free as well).
    if (r->lowered.load(std::memory_order_relaxed)) {
      if (LeaveWorker(w, r)) break;
    } else if (w.AvailableRunners(http_detail::SteadyNanos(), kSlowNanos) >= 2 && LeaveWorker(w, r)) {
      break;
    }
  }
  http_detail::SetCurrentRunner(nullptr);
  const bool lowered = r->lowered.load(std::memory_order_relaxed);
  delete r;
  return lowered;
}

void HttpServer::Impl::LentThread(LentJob first) {
  constexpr auto kIdleEnd = std::chrono::seconds(30);
  std::optional<LentJob> job = first;
  while (job) {
    // A thread whose priority was lowered ends; the others wait for another worker to serve.
    if (RunLent(*job)) break;
    job.reset();
    ostrel::UniqueLock lock(lent_mu);
    ++lent_idle;
    lent_cv.wait_for(lock, kIdleEnd, [this]() REQUIRES(lent_mu) { return lent_stop || !lent_jobs.empty(); });
    --lent_idle;
    if (!lent_jobs.empty()) {
      job = lent_jobs.back();
      lent_jobs.pop_back();
    }
  }
  ostrel::MutexLock lock(lent_mu);
  --lent_threads;
  lent_cv.notify_all();
}

// A worker's thread that handles a request cannot run its other connections meanwhile, so a client
// of one of them that closes its end would keep its socket in CLOSE-WAIT, counted against
// max_connections, until the request ends. The watcher shuts such sockets itself: their TCP
// connection ends at once and they stop counting; their coroutine ends once the worker is free.
// Under mu throughout: a socket is closed only after Remove, which takes mu, so every descriptor
// seen here stays open while it is used.
void HttpServer::Impl::ReleaseClosedPeers() {
  const int64_t now = http_detail::SteadyNanos();
  bool any = false;
  for (const auto& w : workers) any = any || w->BusyFor(now, kHeldNanos);
  if (!any) return;
  ostrel::MutexLock lock(mu);
  std::vector<std::shared_ptr<Conn>> idle;
  std::vector<pollfd> fds;
  for (const auto& c : conns) {
    if (c->released || c->fd < 0 || c->handling.load(std::memory_order_relaxed) ||
        !c->worker->BusyFor(now, kHeldNanos)) {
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
    Uncount(*idle[i]);
  }
}

void HttpServer::Impl::WatchDisconnects() {
  // Held workers are looked for often, since a fast request may wait on one; clients that left,
  // every fifth look.
  constexpr auto kEvery = std::chrono::milliseconds(5);
  constexpr int kPeersEvery = 5;
  std::vector<std::shared_ptr<Conn>> handling;
  int looks = 0;
  ostrel::UniqueLock lock(watcher_mu);
  while (!watcher_cv.wait_for(lock, kEvery, [this]() REQUIRES(watcher_mu) { return watcher_stop; })) {
    lock.unlock();
    LendThreads();
    if (++looks % kPeersEvery != 0) {
      lock.lock();
      continue;
    }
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

asio::awaitable<void> HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
  Impl* self = this;
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  asio::steady_timer pause(accept_strand);
  // At most this many connections are taken per wake-up, so that closing the listener is seen.
  constexpr int kBatch = 64;
  for (;;) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping.load() || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // Connections are taken straight off the queue: one refused over a cap costs three system calls
    // and nothing else, so that a client that re-opens connections as fast as they are refused does
    // not keep the others waiting long behind its own in the queue.
    for (int taken = 0; taken < kBatch; ++taken) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory: wait a moment rather than spin on the queue, then go on.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      std::string key = ClientKey(peer, peer_len);
      Worker& worker = Pick();
      auto strand = std::make_shared<asio::strand<asio::io_context::executor_type>>(asio::make_strand(worker.ioc));
      auto conn = std::make_shared<Conn>(strand);
      conn->worker = &worker;
      conn->requests_ctx = worker.requests_ctx;
      bool over = false;
      {
        ostrel::MutexLock lock(mu);
        if (stopping.load()) {
          ::close(fd);
          co_return;
        }
        auto it = clients.find(key);
        std::shared_ptr<Client> client =
            it != clients.end() ? it->second
                                : std::make_shared<Client>(std::move(key), config.max_body_bytes_per_client);
        over = !Admits(*client);
        if (!over) {
          if (client->conns++ == 0) clients.emplace(client->key, client);
          conn->client = std::move(client);
          conn->fd = fd;
          conns.insert(conn);
          ++counted;
          worker.conns.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (over) {
        // Over a cap: a plain-text client is told so without waiting; a TLS one is only closed.
        if (ssl == nullptr) {
          static constexpr std::string_view kBusy =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Retry-After: 1\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
          (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        continue;
      }
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp::socket socket(*strand);
      socket.assign(local.protocol(), fd, ec);
      if (ec) {
        {
          ostrel::MutexLock lock(mu);
          conn->fd = -1;
        }
        ::close(fd);
        Remove(conn);
        continue;
      }
      asio::co_spawn(
          *strand,
          [self, conn, strand, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
            // Whatever goes wrong in one connection ends that connection only.
            try {
              if (self->ssl != nullptr) {
                co_await self->ServeTls(std::move(socket), conn);
              } else {
                co_await self->ServePlain(std::move(socket), conn);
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
  impl->budget = std::make_unique<http_detail::BodyBudget>(impl->config.max_body_bytes_in_flight, true);
  if (impl->config.threads <= 0) {
    impl->config.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  }
  for (int i = 0; i < impl->config.threads; ++i) {
    impl->workers.push_back(std::make_unique<http_detail::Worker>());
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
    http_detail::Worker* worker;
  };
  std::vector<Job> jobs;
  for (auto& w : impl_->workers) jobs.push_back(Job{impl_.get(), w.get()});
  std::vector<pthread_t> threads;
  std::vector<std::thread> fallback;
  for (Job& job : jobs) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kPoolStackBytes);
    pthread_t t;
    auto run = [](void* arg) -> void* {
      auto* j = static_cast<Job*>(arg);
      j->impl->RunOwn(*j->worker);
      return nullptr;
    };
    if (pthread_create(&t, &attr, run, &job) == 0) {
      threads.push_back(t);
    } else {
      // No large stack to be had: a thread of the default size (deep work then changes threads).
      fallback.emplace_back([&job] { job.impl->RunOwn(*job.worker); });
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
  // The lent threads leave once their workers' io_contexts have stopped, the idle ones now.
  {
    ostrel::UniqueLock lock(impl_->lent_mu);
    impl_->lent_stop = true;
    impl_->lent_cv.notify_all();
    impl_->lent_cv.wait(lock, [&]() REQUIRES(impl_->lent_mu) { return impl_->lent_threads == 0; });
  }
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
