/*
 * Runs the control plane's HTTP/1.1 server on Boost.Beast, optionally over TLS, with a per-address
 * connection quota and a deadline on every step. HttpServer::Impl owns the acceptor, the handler
 * and the limits. Each accepted socket becomes an HttpConnection that reads a head, possibly a
 * body, calls the handler, writes the reply and, under keep-alive, loops for the next request.
 * Impl's quota and its list of live connections are shared by all connections under mu, and stop()
 * walks that list to abort each one. A connection stays alive through the shared_ptr captured by
 * each pending handler, and its destructor returns its quota slot when it was admitted.
 */
#include "server/http_guard.h"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "server/address_quota.h"
#include "server/tls_context.h"

namespace morvo::svc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Pipelined requests wait in the read buffer; beyond this the connection is closed.
constexpr std::size_t kReadBufferMax = 256 * 1024;
// An accept that fails (descriptors exhausted, ...) is retried after this pause.
constexpr milliseconds kAcceptPause{100};

// An ASCII case-insensitive comparison, which is how header names and tokens like "identity" or
// "100-continue" are matched.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Lowercases the whole list and looks for `token` anywhere in it as a substring, so `token` must
// already be lowercase.
bool containsToken(std::string_view list, std::string_view token) {
  std::string lower(list);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(token) != std::string::npos;
}

// Text answers are worth compressing; the client asks for it.
bool compressible(std::string_view contentType) {
  return contentType.starts_with("text/") || contentType.starts_with("application/json");
}

// Compresses in a single deflate call: windowBits 15 + 16 asks zlib for a gzip header and trailer,
// and the deflateBound-sized output lets Z_FINISH complete at once. Any other result gives
// nullopt, and the body is then sent uncompressed.
std::optional<std::string> gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&zs, Z_FINISH);
  const std::size_t n = zs.total_out;
  deflateEnd(&zs);
  if (r != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

// Returns an empty string when the peer is already gone; a mapped IPv4 address is reported as
// IPv4, matching clientAddress's canonical text.
std::string ipOf(const tcp::socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

// error_handler_t::replace keeps dump from throwing on invalid UTF-8 in error or message.
HttpReply jsonRefusal(int status, std::string_view error, std::string_view message) {
  HttpReply r;
  r.status = status;
  r.body = nlohmann::json{{"error", error}, {"message", message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

// Known statuses get fixed error codes; any other status gets internal_error from 500 up and
// bad_request below that.
HttpReply standardRefusal(int status) {
  switch (status) {
    case 400: return jsonRefusal(400, "bad_request", "请求格式错误");
    case 404: return jsonRefusal(404, "not_found", "没有这个接口");
    case 405: return jsonRefusal(405, "method_not_allowed", "请求方法不对");
    case 408: return jsonRefusal(408, "request_timeout", "请求发送超时");
    case 413: return jsonRefusal(413, "body_too_large", "请求体过大");
    case 414: return jsonRefusal(414, "uri_too_long", "请求地址过长");
    case 415: return jsonRefusal(415, "unsupported_encoding", "请求体不能压缩");
    case 431: return jsonRefusal(431, "headers_too_large", "请求头过大");
    default:
      return status >= 500 ? jsonRefusal(status, "internal_error", "服务内部错误")
                           : jsonRefusal(status, "bad_request", "请求被拒绝");
  }
}

class HttpConnection;

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  // The quota is built with both the per-address limit and the total connection limit.
  Impl(asio::io_context& io, HttpLimits l, HttpHandler h, const TlsCertificate* t)
      : io(io), limits(l), handler(std::move(h)), tls(t), acceptor(io), pause(io),
        quota(l.maxPerAddress, l.maxConnections) {}

  void accept();
  void onAccepted(tcp::socket sock);
  // A trusted proxy carries many clients, so its address may take up to the total limit instead of
  // the per-address one; the address test runs before the lock is taken.
  bool tryTake(const std::string& ip) {
    const bool proxy = !limits.trustedProxies.empty() && isTrustedPeer(ip);
    std::lock_guard lock(mu);
    return proxy ? quota.tryTake(ip, limits.maxConnections) : quota.tryTake(ip);
  }
  bool isTrustedPeer(const std::string& ip) const {
    error_code ec;
    const auto a = asio::ip::make_address(ip, ec);
    return !ec && inNetworks(a, limits.trustedProxies);
  }
  void release(const std::string& ip) {
    std::lock_guard lock(mu);
    quota.release(ip);
  }

  asio::io_context& io;
  const HttpLimits limits;
  const HttpHandler handler;
  const TlsCertificate* tls;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  AddressQuota quota;                // guarded by mu
  // Holds weak pointers, so the list never keeps a connection alive; each connection erases its
  // own entry when it is destroyed.
  std::list<std::weak_ptr<HttpConnection>> live;  // guarded by mu
};

// One connection from accept to close. Every step runs under a deadline; when it passes, the
// socket's operations are cancelled and the step's handler answers for the limit.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // A connection refused by the quota is still created, with admitted false, so that it can be
  // told 503 before closing; buffer_ caps buffered input at kReadBufferMax.
  HttpConnection(std::shared_ptr<HttpServer::Impl> srv, tcp::socket s, std::string ip, bool admitted)
      : srv_(std::move(srv)), sock_(std::move(s)), timer_(srv_->io), ip_(std::move(ip)),
        admitted_(admitted), buffer_(kReadBufferMax) {}

  // Returns the quota slot only if one was taken, then unlinks itself from live through pos_,
  // which run() set; onAccepted calls run() right after construction.
  ~HttpConnection() {
    if (admitted_) srv_->release(ip_);
    std::lock_guard lock(srv_->mu);
    srv_->live.erase(pos_);
  }

  void run() {
    {
      std::lock_guard lock(srv_->mu);
      // Registered before anything can fail, so stop() finds the connection even while its
      // handshake is still in progress.
      pos_ = srv_->live.insert(srv_->live.end(), weak_from_this());
    }
    if (srv_->tls) {
      // ctx_ keeps this context alive for as long as tls_ uses it; with no context, the connection
      // closes without a handshake.
      ctx_ = srv_->tls->current();
      if (!ctx_) return closeNow();
      tls_.emplace(sock_, *ctx_);
      arm(srv_->limits.handshakeTimeout);
      tls_->async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
        self->disarm();
        if (ec || self->closed_) return self->closeNow();
        // Even a refused connection completes the handshake, so its 503 goes out over TLS.
        self->admitted_ ? self->awaitRequest() : self->refuseBusy();
      });
      return;
    }
    admitted_ ? awaitRequest() : refuseBusy();
  }

  // Ends the connection at once (the service is stopping).
  void abort() { closeNow(); }

 private:
  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(sock_);
    }
  }

  // Each arm bumps timerGen_, so a wait left from an earlier step sees a stale gen and does
  // nothing. On expiry only the socket's operations are cancelled; the pending read or write then
  // fails, and its handler sees timedOut_. A zero or negative duration is raised to 1 ms, so a
  // spent request budget expires at once.
  void arm(milliseconds d) {
    timedOut_ = false;
    const uint64_t gen = ++timerGen_;
    timer_.expires_after(std::max(d, milliseconds(1)));
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen_ || self->closed_) return;
      self->timedOut_ = true;
      error_code ignored;
      self->sock_.cancel(ignored);
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void refuseBusy() {
    // The connection closes after this answer, and Retry-After asks the client to wait 5 seconds.
    HttpReply r = jsonRefusal(503, "too_many_connections", "来自同一地址的连接过多，请稍后再试");
    r.headers.emplace_back("Retry-After", "5");
    send(std::move(r), true);
  }

  // Waits (up to the idle timeout) for the first byte of the next request.
  void awaitRequest() {
    // A connection that sits between requests ends here once the server is stopping.
    if (srv_->stopping) return closeNow();
    // A pipelined request is already in the buffer, so it is parsed without waiting for more
    // bytes.
    if (buffer_.size() > 0) return readHead();
    arm(srv_->limits.idleTimeout);
    withStream([this](auto& s) {
      s.async_read_some(buffer_.prepare(4096),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          self->disarm();
                          self->buffer_.commit(n);
                          // A timeout arrives here as a cancelled read, so an idle connection
                          // closes with no 408.
                          if (ec || self->closed_ || n == 0) return self->closeNow();
                          self->readHead();
                        });
    });
  }

  // True once the request line has ended: parsed (the parser keeps its target), or its end is
  // waiting in the buffer.
  bool lineComplete() const {
    if (parser_ && !parser_->get().target().empty()) return true;
    const auto d = buffer_.data();
    const std::string_view v(static_cast<const char*>(d.data()), d.size());
    return v.find('\n') != std::string_view::npos;
  }

  void readHead() {
    const auto& l = srv_->limits;
    // The request's whole budget starts counting here; readBody subtracts whatever time the head
    // took.
    requestStart_ = SteadyClock::now();
    head_ = gzip_ = false;  // until this request's head says otherwise
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(l.maxHeadBytes));
    parser_->body_limit(l.maxBodyBytes);
    // The head gets the smaller of its own timeout and the whole request's timeout.
    arm(std::min(l.headTimeout, l.requestTimeout));
    withStream([this](auto& s) {
      http::async_read_header(s, buffer_, *parser_,
                              [self = shared_from_this()](error_code ec, std::size_t n) {
                                self->disarm();
                                // The parser takes the head line by line and may not see it
                                // whole: the limit on all of it is kept here.
                                if (!ec && n > self->srv_->limits.maxHeadBytes)
                                  ec = http::error::header_limit;
                                self->onHead(ec);
                              });
    });
  }

  // A read that failed: answered for the limit it ran into, or just closed. A request whose
  // very first line never ended gets no answer: it was no HTTP request.
  void readFailed(error_code ec) {
    if (closed_) return;
    // The timeout is checked first, because the cancelled operation reports its own error code
    // rather than a timeout.
    if (timedOut_) return lineComplete() ? fail(408) : finish();
    if (ec == http::error::header_limit) return lineComplete() ? fail(431) : finish();
    if (ec == http::error::body_limit) return fail(413);
    // The peer went away or broke the connection: nobody to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::buffer_overflow ||
        ec.category() != http::make_error_code(http::error::end_of_stream).category())
      return closeNow();
    fail(400);
  }

  void onHead(error_code ec) {
    if (ec || closed_) return readFailed(ec);
    const auto& req = parser_->get();
    if (req.target().size() > srv_->limits.maxTargetBytes) return fail(414);
    // A compressed body could unpack to any size: refuse it before it is read, and close the
    // connection, whose unread body would otherwise be taken for the next request.
    const auto enc = req[http::field::content_encoding];
    if (!enc.empty() && !iequals(enc, "identity")) return fail(415);
    // A request without a body is complete once its head has been read.
    if (parser_->is_done()) return handle();
    if (iequals(req[http::field::expect], "100-continue")) {
      // The client may wait for this interim reply before sending its body; it is written as raw
      // bytes, outside Beast's serializer.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(srv_->limits.writeTimeout);
      withStream([this](auto& s) {
        asio::async_write(s, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            self->disarm();
                            if (ec || self->closed_) return self->closeNow();
                            self->readBody();
                          });
      });
      return;
    }
    readBody();
  }

  void readBody() {
    // With requestTimeout at 10 s and a head that took 3 s, 7 s are left for the body.
    const auto spent = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - requestStart_);
    arm(srv_->limits.requestTimeout - spent);
    withStream([this](auto& s) {
      http::async_read(s, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->disarm();
        if (ec || self->closed_) return self->readFailed(ec);
        self->handle();
      });
    });
  }

  void handle() {
    // Counts the requests served on this connection, which is checked against keepAliveMax below.
    ++served_;
    auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    const std::string_view target = msg.target();
    const auto mark = target.find('?');
    req.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) req.query = std::string(target.substr(mark + 1));
    req.peerAddr = ip_;
    // The body is moved out of the parser; readHead builds a new parser for the next request.
    req.body = std::move(msg.body());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // remoteAddr reads X-Forwarded-For only through clientAddress and the trusted proxies, while
    // peerAddr always stays the TCP peer.
    if (srv_->limits.trustedProxies.empty()) {
      req.remoteAddr = ip_;
    } else {
      std::vector<std::string_view> forwarded;
      for (const auto& [k, v] : req.headers)
        if (iequals(k, "X-Forwarded-For")) forwarded.push_back(v);
      req.remoteAddr = clientAddress(ip_, forwarded, srv_->limits.trustedProxies);
    }
    HttpReply r;
    // A handler that throws produces a 500 reply, and the connection carries on as it would for
    // any other reply.
    try {
      r = srv_->handler(req);
    } catch (...) {
      r = standardRefusal(500);
    }
    // Closes after this reply when the handler asks for it, the client did not keep the connection
    // alive, keepAliveMax requests have been served, or the server is stopping.
    const bool close = r.close || !msg.keep_alive() || served_ >= srv_->limits.keepAliveMax ||
                       srv_->stopping;
    // Set only at this point, so replies sent through fail() keep the false values readHead gave
    // them: never compressed and never stripped as HEAD.
    head_ = msg.method() == http::verb::head;
    gzip_ = containsToken(msg[http::field::accept_encoding], "gzip");
    send(std::move(r), close);
  }

  void fail(int status) { send(standardRefusal(status), true); }

  void send(HttpReply r, bool close) {
    if (closed_) return;
    closeAfter_ = close;
    // The version is always HTTP/1.1, given as 11.
    reply_.emplace(static_cast<http::status>(r.status), 11);
    auto& res = *reply_;
    res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    // Compresses only when the request accepted gzip and the body is non-empty text or JSON; if
    // compression fails, the body is sent plain.
    if (gzip_ && !r.body.empty() && compressible(r.contentType)) {
      if (auto packed = gzip(r.body)) {
        r.body = std::move(*packed);
        res.set(http::field::content_encoding, "gzip");
      }
    }
    res.body() = std::move(r.body);
    res.keep_alive(!close);
    // prepare_payload sets Content-Length from the full body before a HEAD reply drops it, so a
    // HEAD reply reports the length a GET would get.
    res.prepare_payload();
    if (head_) res.body().clear();
    arm(srv_->limits.writeTimeout);
    withStream([this](auto& s) {
      http::async_write(s, *reply_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->disarm();
        // Releases the reply before the next request can build a new one.
        self->reply_.reset();
        if (ec || self->closed_) return self->closeNow();
        if (self->closeAfter_) return self->finish();
        self->awaitRequest();
      });
    });
  }

  // Closes after an answer: unread request bytes would turn the close into a reset that can
  // destroy the answer just sent, so take what is already there first.
  void finish() {
    if (closed_) return;
    char sink[4096];
    const int fd = sock_.native_handle();
    // Drains at most 64 reads of 4096 bytes without blocking, and stops at the first read that
    // returns nothing or fails.
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    closeNow();
  }

  // Does its work only once: it cancels the timer and closes the socket, so every pending
  // operation finishes with an error, drops its reference, and lets the destructor run.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    ++timerGen_;
    timer_.cancel();
    error_code ignored;
    sock_.close(ignored);
  }

  // Keeps the server's Impl alive for as long as any connection lives.
  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket sock_;
  std::shared_ptr<ssl::context> ctx_;  // before tls_: the stream refers to it
  std::optional<ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  bool timedOut_ = false;
  bool closed_ = false;
  std::string ip_;
  bool admitted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> reply_;
  SteadyClock::time_point requestStart_{};
  std::size_t served_ = 0;
  bool closeAfter_ = false;
  bool head_ = false;
  bool gzip_ = false;
  std::list<std::weak_ptr<HttpConnection>>::iterator pos_{};
};

void HttpServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
    // operation_aborted comes from stop() closing the acceptor.
    if (self->stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or buffers: wait a little instead of spinning or giving up.
      self->pause.expires_after(kAcceptPause);
      self->pause.async_wait([self](error_code e) {
        if (!e && !self->stopping) self->accept();
      });
      return;
    }
    self->onAccepted(std::move(sock));
    // Accepts the next connection straight away; each connection then runs on its own handlers.
    self->accept();
  });
}

void HttpServer::Impl::onAccepted(tcp::socket sock) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  std::string ip = ipOf(sock);
  // The quota is taken at accept time, before TLS and before any request bytes arrive.
  const bool admitted = tryTake(ip);
  std::make_shared<HttpConnection>(shared_from_this(), std::move(sock), std::move(ip), admitted)->run();
}

HttpServer::HttpServer(asio::io_context& io, HttpLimits limits, HttpHandler handler,
                       const TlsCertificate* tls)
    : impl_(std::make_shared<Impl>(io, limits, std::move(handler), tls)) {}

HttpServer::~HttpServer() = default;

std::expected<int, std::string> HttpServer::listen(const std::string& host, int port) {
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("bad address " + host);
  // Port 0 lets the system choose a port, and listen returns the port actually bound.
  const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return std::unexpected(ec.message());
  }
  return static_cast<int>(a.local_endpoint(ec).port());
}

void HttpServer::start() {
  // Posted, so accepting starts on the io_context's own thread.
  asio::post(impl_->io, [impl = impl_] {
    if (!impl->stopping) impl->accept();
  });
}

void HttpServer::stop() {
  // exchange makes stop run only once; the closing itself is done on the io_context.
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->pause.cancel();
    // Strong references are taken under mu, but the connections are aborted and released after the
    // lock is dropped, because a destructor that runs while the vector clears locks mu itself.
    std::vector<std::shared_ptr<HttpConnection>> conns;
    {
      std::lock_guard lock(impl->mu);
      for (auto& w : impl->live)
        if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    for (auto& c : conns) c->abort();
  });
}

std::size_t HttpServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  // Reads the quota's total under mu; only admitted connections ever took a slot in it.
  return impl_->quota.total();
}

}  // namespace morvo::svc
