#pragma once
// The request loop of one connection, for any stream (plain TCP or TLS over it): read a request
// under the server's limits, hand it to the handler, write the answer, and again while the
// connection is kept alive. Included by the two session units only, each compiling it for its stream.
#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ostreld/service/builder/http_server_impl.h"

namespace ostrel::builder {

namespace http_detail {

// Reads one request straight into an HttpRequest. The header fields are kept in our own container,
// so no field size can overflow the HTTP library's; the head and a chunked body's trailer are each
// bounded by max_fields bytes, the body by `cap` and by the budgets of the server and of the client
// address, which are charged with the body's bytes as they arrive: a declared length holds nothing
// until its bytes come.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(HttpRequest& req, size_t max_fields, BodyBudget& budget, BodyBudget* client_budget)
      : req_(req), max_fields_(max_fields), budget_(budget), client_budget_(client_budget) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_fields, UINT32_MAX)));
    // Checked below, once the route is known. (No limit at all would not do: the library compares a
    // declared length with an absent limit as if the limit were below every length.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  ~RequestParser() override { ReleaseReserved(); }
  void ReleaseReserved() {
    budget_.Release(reserved_);
    if (client_budget_ != nullptr) client_budget_->Release(reserved_);
    reserved_ = 0;
  }

  // Settled between the head and the body.
  size_t cap = 0;
  // Why the last read failed, when it was one of our limits.
  enum class Limit { kNone, kFields, kBody, kBudget } limit = Limit::kNone;
  int version = 11;

 private:
  // What the body's memory starts with: a declared length is not taken on trust.
  static constexpr size_t kFirstReserve = 16 << 10;

  // Charges n more body bytes to both budgets; false (and the limit set) when either has no room,
  // and then the body is refused and what it held is given back at once. A body is small while it and
  // the length it declared stay within BodyBudget::kSmallBody: it may take the share of the server's
  // budget kept for such bodies.
  bool Charge(size_t n) {
    const bool small = !declared_large_ && reserved_ + n <= BodyBudget::kSmallBody;
    if (TryCharge(n, small)) return true;
    // Bodies that find the budgets full at the same moment are refused one at a time, each giving back
    // what it holds before the next looks again: no more of them are refused than must be.
    ostrel::MutexLock lock(budget_.refusals());
    if (TryCharge(n, small)) return true;
    ReleaseReserved();
    limit = Limit::kBudget;
    return false;
  }
  bool TryCharge(size_t n, bool small) {
    if (!budget_.TryReserve(n, small)) return false;
    if (client_budget_ != nullptr && !client_budget_->TryReserve(n, small)) {
      budget_.Release(n);
      return false;
    }
    reserved_ += n;
    return true;
  }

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
    if (length) req_.body.reserve(std::min(static_cast<size_t>(*length), kFirstReserve));
    declared_large_ = length && *length > BodyBudget::kSmallBody;
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (body.size() > cap - std::min(cap, req_.body.size())) {
      limit = Limit::kBody;
      ec = http::error::body_limit;
      return 0;
    }
    if (!Charge(body.size())) {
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
    chunked_pending_ += static_cast<size_t>(size);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    if (!Charge(body.size())) {
      ec = http::error::body_limit;
      return 0;
    }
    req_.body.append(body.data(), body.size());
    chunked_pending_ -= std::min(chunked_pending_, body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  HttpRequest& req_;
  const size_t max_fields_;
  BodyBudget& budget_;
  BodyBudget* const client_budget_;
  size_t field_bytes_ = 0;
  bool in_trailer_ = false;
  size_t reserved_ = 0;
  bool declared_large_ = false;  // its declared length is past BodyBudget::kSmallBody
  size_t chunked_pending_ = 0;   // announced chunk bytes not yet appended
};

// Feeds the parser what the buffer already holds, as the library's reads do before they read the
// stream: true when that was enough for the head (or the whole request, with `whole`) or when it
// failed (ec says why), false when more must be read. A request that arrived in one piece is
// then read without a round through the I/O loop and its timers for each of its parts.
template <class Buffer>
bool ParseBuffered(http::basic_parser<true>& parser, Buffer& buffer, bool whole, beast::error_code& ec) {
  parser.eager(whole);
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  while (!done()) {
    if (buffer.size() == 0) return false;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;  // no progress: let the read decide
  }
  return true;
}

inline  // The short answer of a request refused before it was handled; the connection is closed after it.
    http::response<http::string_body>
    Refusal(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  if (status == http::status::service_unavailable) res.set(http::field::retry_after, "1");
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

// The head of an HTTP/1.1 answer written straight into *head, byte for byte as the HTTP library
// writes it for the same answer: the status line with the library's reason text, the handler's
// fields in their order, then Content-Length (unless the status has no body) and "Connection:
// close" when the connection ends. False, with *head unspecified, for an answer the library shapes
// further: an older version, a handler's own framing fields (Content-Length, Connection,
// Transfer-Encoding), a value with white space at an end (which the library trims), a field too
// long for it.
inline bool AnswerHead(const HttpResponse& out, int version, bool no_body, bool keep, std::string* head) {
  if (version != 11 || out.status < 100 || out.status > 999) return false;
  const beast::string_view r = http::obsolete_reason(static_cast<http::status>(out.status));
  const std::string_view reason(r.data(), r.size());
  head->clear();
  head->reserve(64 + reason.size() + out.headers.entries().size() * 48);
  head->append("HTTP/1.1 ");
  head->push_back(static_cast<char>('0' + out.status / 100));
  head->push_back(static_cast<char>('0' + (out.status / 10) % 10));
  head->push_back(static_cast<char>('0' + out.status % 10));
  head->push_back(' ');
  head->append(reason);
  head->append("\r\n");
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  for (const auto& [k, v] : out.headers.entries()) {
    if (IEquals(k, "Content-Length") || IEquals(k, "Connection") || IEquals(k, "Transfer-Encoding")) return false;
    if (!v.empty() && (is_ws(v.front()) || is_ws(v.back()))) return false;
    if (k.size() + v.size() > 60000) return false;
    head->append(k);
    head->append(": ");
    head->append(v);
    head->append("\r\n");
  }
  if (!no_body) {
    head->append("Content-Length: ");
    head->append(std::to_string(out.body.size()));
    head->append("\r\n");
  }
  if (!keep) head->append("Connection: close\r\n");
  head->append("\r\n");
  return true;
}

// The request's path and host, from its head.
inline bool CompleteHead(HttpRequest& req) {
  req.host = std::string(req.headers.Get("Host"));
  auto path = PathUnescape(req.raw_path);
  if (!path || req.raw_path.empty() || req.raw_path[0] != '/') return false;
  req.path = std::move(*path);
  return true;
}

}  // namespace http_detail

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

// Reads the rest of a request's body under the read timeout (from `request_start`) and the minimum
// rate: each second the body must grow by min_body_bytes_per_second, or by what is left of its
// declared length. A body that does not is cut off: its connection is closed (ec is the timeout).
template <class Stream, class Buffer>
asio::awaitable<void> HttpServer::Impl::ReadBody(Stream& stream, Buffer& buffer, http::basic_parser<true>& parser,
                                                 const HttpRequest& req,
                                                 std::chrono::steady_clock::time_point request_start,
                                                 boost::system::error_code& ec) {
  using steady = std::chrono::steady_clock;
  auto& lowest = beast::get_lowest_layer(stream);
  const auto read_deadline = config.read_timeout.count() > 0
                                 ? request_start + std::chrono::duration_cast<steady::duration>(config.read_timeout)
                                 : steady::time_point::max();
  const size_t rate = config.min_body_bytes_per_second;
  constexpr auto kWindow = std::chrono::seconds(1);
  const auto length = parser.content_length();
  // The window the body must grow by `rate` in: from when it last did.
  auto window_start = steady::now();
  size_t window_bytes = req.body.size();
  for (;;) {
    const size_t quota = length ? std::min<uint64_t>(rate, *length - std::min<uint64_t>(*length, window_bytes)) : rate;
    const auto window_end = rate > 0 ? window_start + kWindow : steady::time_point::max();
    const auto until = std::min(read_deadline, window_end);
    if (until == steady::time_point::max()) {
      lowest.expires_never();
    } else {
      lowest.expires_at(until);
    }
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || parser.is_done()) co_return;
    const auto now = steady::now();
    if (req.body.size() - window_bytes >= quota) {
      window_start = now;
      window_bytes = req.body.size();
    } else if (now >= window_end) {
      ec = beast::error::timeout;
      co_return;
    }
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
    req.arrival = request_start;
    http_detail::RequestParser parser(req, config.max_header_bytes, *budget,
                                      conn->client != nullptr ? &conn->client->body : nullptr);
    if (!http_detail::ParseBuffered(parser, buffer, /*whole=*/false, ec)) {
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) {
      if (!http_detail::CompleteHead(req)) {
        co_await Refuse(stream, http_detail::Refusal(http::status::bad_request, "400 Bad Request\n"));
        break;
      }
      // The body cap of the route, never above what the budgets could ever hold.
      size_t cap = config.body_limit ? config.body_limit(req) : config.max_body_bytes;
      if (budget->limit() != 0) cap = std::min(cap, budget->MostForOneBody());
      if (conn->client != nullptr && conn->client->body.limit() != 0) {
        cap = std::min(cap, conn->client->body.MostForOneBody());
      }
      parser.cap = cap;
      const auto length = parser.content_length();
      const bool has_body = parser.chunked() || (length && *length > 0);
      if (length && *length > cap) {
        co_await Refuse(stream,
                        http_detail::Refusal(http::status::payload_too_large, "413 Request Entity Too Large\n"));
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
      if (has_body && parser.version >= 11 && http_detail::IEquals(req.headers.Get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && !http_detail::ParseBuffered(parser, buffer, /*whole=*/true, ec)) {
        co_await ReadBody(stream, buffer, parser, req, request_start, ec);
      }
    }
    if (ec) {
      // The body's bytes leave the budgets now that the request is refused: the refusal may take a
      // while to drain the connection.
      std::string().swap(req.body);
      parser.ReleaseReserved();
      // Malformed and oversized requests get an answer; closed, reset, timed-out and cancelled
      // connections do not.
      const bool http_error = ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                              ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (parser.limit == http_detail::RequestParser::Limit::kBudget) {
        co_await Refuse(stream, http_detail::Refusal(http::status::service_unavailable, "503 Service Unavailable\n"));
      } else if (ec == http::error::body_limit) {
        co_await Refuse(stream,
                        http_detail::Refusal(http::status::payload_too_large, "413 Request Entity Too Large\n"));
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await Refuse(stream, http_detail::Refusal(http::status::request_header_fields_too_large,
                                                     "431 Request Header Fields Too Large\n"));
      } else if (http_error) {
        co_await Refuse(stream, http_detail::Refusal(http::status::bad_request, "400 Bad Request\n"));
      }
      break;
    }
    req.tls = tls;
    req.remote_addr = remote;
    HttpResponse out;
    const bool keep_alive = parser.keep_alive();
    const bool head = req.method == "HEAD";
    const int version = parser.version;
    // The thread that handles the request: its coroutine runs on it from here to the answer.
    http_detail::Runner* const runner = http_detail::CurrentRunner();
    const int64_t handling_since = http_detail::SteadyNanos();
    {
      auto [ctx, end] = WithCancel(conn->requests_ctx);
      req.ctx = ctx;
      conn->Watch(socket.native_handle(), std::move(end), handling_since);
    }
    if (runner != nullptr) runner->handling_since.store(handling_since, std::memory_order_relaxed);
    Handle(req, out);
    if (runner != nullptr) runner->handling_since.store(0, std::memory_order_relaxed);
    conn->Unwatch();
    // Ended by the server because it was full: a request that failed for it is told to come back.
    if (conn->refused.load(std::memory_order_relaxed) && conn->refused.exchange(false, std::memory_order_relaxed) &&
        out.status >= 400) {
      out = HttpResponse();
      WriteTextError(out, 503, "503 Service Unavailable");
      out.headers.Set("Retry-After", "1");
    }
    // The body is done with: its bytes leave the budget before the client can see the answer.
    std::string().swap(req.body);
    parser.ReleaseReserved();
    bool keep = keep_alive && !stopping.load();

    // Informational answers, 204 and 304 end with their header: a body would be read as the start of
    // the next answer on a kept-alive connection.
    const bool no_body = out.status < 200 || out.status == 204 || out.status == 304;
    std::string answer_head;
    if (http_detail::AnswerHead(out, version, no_body, keep, &answer_head)) {
      // The common answer: its head and body in one write, without the library's message and
      // serializer.
      std::array<asio::const_buffer, 2> bufs = {asio::buffer(answer_head),
                                                asio::buffer(out.body.data(), head || no_body ? 0 : out.body.size())};
      // On a plain connection, what the socket takes at once is written in place (no timer to arm
      // and cancel, no round through the I/O loop); the rest, if any, waits for room under the
      // write timeout.
      size_t written = 0;
      if constexpr (std::is_same_v<Stream, std::remove_reference_t<decltype(lowest)>>) {
        boost::system::error_code wec;
        if (!socket.non_blocking()) socket.non_blocking(true, wec);
        if (!wec) written = socket.write_some(bufs, wec);
        if (wec && wec != asio::error::would_block && wec != asio::error::try_again) ec = wec;
      }
      const size_t total = bufs[0].size() + bufs[1].size();
      if (!ec && written < total) {
        const size_t in_head = std::min(written, bufs[0].size());
        bufs[0] += in_head;
        bufs[1] += written - in_head;
        expire_after(config.write_timeout);
        if constexpr (std::is_same_v<Stream, std::remove_reference_t<decltype(lowest)>>) {
          co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
        } else {
          // Over TLS, as a sequence the composed write walks buffer by buffer, leaving out the ones
          // it has written. (For a two-element array it keeps handing the stream both, the written
          // head as an empty first buffer; the TLS stream then writes nothing for a body past one
          // TLS record, 16 KiB, and a write of nothing ends the composed write as if the answer
          // were out.)
          co_await asio::async_write(stream, beast::buffers_cat(bufs[0], bufs[1]),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      conn->busy = false;
      if (ec || !keep) break;
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), version};
    for (const auto& [k, v] : out.headers.entries()) res.insert(k, v);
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

}  // namespace ostrel::builder
