/*
 * Sends each HTTP/1.1 request over a connection of its own and streams the response back.
 * Client::send() checks and serializes the request, connects under a time limit, writes the bytes
 * and reads the headers before it hands out a Response. From then on Response::Impl owns the
 * transport, and its pump() moves bytes from the socket through a buffer into the parser, whose
 * callbacks collect the body pieces that read_some() returns. Requests of one Client share the
 * options and a TLS context that is built under a lock.
 */
#include <cv/async/timeout.hpp>
#include <cv/http/client.hpp>
#include <cv/url/url.hpp>
#include <cv/util/fd.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

namespace cv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using cv::async::Task;

namespace {

// Completions return their error code as a value instead of throwing, so end of stream and
// cancellation are ordinary branches in pump() and connect().
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Also the floor of the buffer limit in pump(): with max_header_bytes at 1024, up to 16384
// unparsed bytes are still accepted.
constexpr std::size_t kReadChunk = 16 * 1024;

Error make_error(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }

// Asio also ends pending operations with this code when their socket is closed, so a read
// interrupted that way counts as cancelled too.
bool is_cancel(const error_code& ec) { return ec == asio::error::operation_aborted; }

// ---------- transports ----------

class Transport {
 public:
  virtual ~Transport() = default;
  // May deliver fewer bytes than the buffer holds, whereas write() completes only when the whole
  // buffer is sent or an error occurs. Both take views, so the caller keeps the memory alive until
  // the task ends.
  virtual Task<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
  virtual Task<std::tuple<error_code, std::size_t>> write(asio::const_buffer buffer) = 0;
  // Must tolerate repeated calls: Response::Impl::close() calls it and the destructor then calls
  // it again. Errors are dropped, since nothing can be done about them here.
  virtual void close() = 0;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}
  ~PlainTransport() override { close(); }
  Task<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    co_return co_await socket_.async_read_some(buffer, kTuple);
  }
  Task<std::tuple<error_code, std::size_t>> write(asio::const_buffer buffer) override {
    co_return co_await asio::async_write(socket_, buffer, kTuple);
  }
  void close() override {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(std::unique_ptr<ssl::stream<tcp::socket>> stream) : stream_(std::move(stream)) {}
  ~TlsTransport() override { close(); }
  Task<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    co_return co_await stream_->async_read_some(buffer, kTuple);
  }
  Task<std::tuple<error_code, std::size_t>> write(asio::const_buffer buffer) override {
    co_return co_await asio::async_write(*stream_, buffer, kTuple);
  }
  void close() override {
    // No close_notify: the exchange is over or abandoned, and waiting for the peer would only delay.
    error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

 private:
  // Held by pointer because connect() sets up and handshakes the stream on the heap; handing over
  // the pointer leaves the stream object where it is.
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
};

// ---------- response parser ----------

class Parser final : public beast::http::basic_parser<false> {
 public:
  // Filled by the callbacks below while put() runs. The status and reason are meaningful once
  // header_done is set, which is what read_header() waits for.
  int status = 0;
  std::string reason;
  Headers headers;
  bool header_done = false;
  // Body bytes that arrive in the same read as the headers wait here until the first read_some().
  std::string body;  // parsed body bytes not handed out yet

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view r, int, error_code&) override {
    status = code;
    reason = std::string(r);
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
    // Appends rather than replaces, so two Set-Cookie lines stay two fields.
    headers.add(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override { header_done = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, error_code&) override {
    body.append(b.data(), b.size());
    // Reports every byte as taken. A smaller count would tell Beast that part of the body is still
    // unconsumed.
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code&) override {
    // Chunk data goes into the same string as a plain body, so readers never see the chunk
    // framing.
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

// ---------- request line and headers ----------

bool is_token(std::string_view s) {
  // Together with letters and digits these are the characters HTTP allows in a method or field
  // name. A space or colon would change how the line is split, so "X Y" is refused, as is an empty
  // name.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// A CR or LF would end the field line early and turn the rest of the value into further header
// lines. An empty value passes.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct Target {
  bool tls = false;
  std::string host;       // name or address, without IPv6 brackets
  std::string port;
  std::string host_field; // for the Host header
  std::string path;       // origin-form request target
};

// Read as a browser reads it, so the host connected to is the host the URL names: a name that only
// starts like an address ("127.0.0.1.example") stays a name to resolve.
std::expected<Target, Error> parse_target(const std::string& url) {
  auto u = cv::url::parse(url);
  if (!u) return std::unexpected(make_error(Error::Kind::InvalidRequest, cv::url::invalid_url_message(url)));
  Target t;
  if (u->scheme == "https")
    t.tls = true;
  else if (u->scheme != "http")
    return std::unexpected(make_error(Error::Kind::InvalidRequest, "Unsupported URL scheme: " + u->scheme));
  // The resolver and the address parser want the bare address: "[::1]" has 5 characters, so
  // substr(1, 3) gives "::1". The Host header is taken from host_and_port() instead.
  t.host = u->host_kind == cv::url::HostKind::IPv6 ? u->host.substr(1, u->host.size() - 2) : u->host;
  t.port = std::to_string(u->port_or_default());
  t.host_field = u->host_and_port();
  t.path = u->path_and_query();
  return t;
}

// Header and body end up in one string, so send() needs a single write.
std::expected<std::string, Error> serialize(const Request& req, const Target& t, const Options& opts) {
  if (!is_token(req.method)) return std::unexpected(make_error(Error::Kind::InvalidRequest, "Invalid HTTP method"));
  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method + " " + t.path + " HTTP/1.1\r\nHost: " + t.host_field + "\r\n";
  bool has_agent = false;
  for (const auto& f : req.headers.fields()) {
    if (!is_token(f.name) || !is_field_value(f.value))
      return std::unexpected(make_error(Error::Kind::InvalidRequest, "Invalid header field: " + f.name));
    // The caller's versions are dropped without an error, because the client writes its own
    // framing and a second length or a transfer coding could contradict it. They are skipped after
    // validation, so a malformed one still fails the request.
    if (iequals(f.name, "Host") || iequals(f.name, "Content-Length") || iequals(f.name, "Connection") ||
        iequals(f.name, "Transfer-Encoding"))
      continue;
    has_agent = has_agent || iequals(f.name, "User-Agent");
    out += f.name + ": " + f.value + "\r\n";
  }
  // An empty user_agent option means no User-Agent line at all.
  if (!has_agent && !opts.user_agent.empty()) out += "User-Agent: " + opts.user_agent + "\r\n";
  const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // A POST with an empty body sends "Content-Length: 0", so the server does not wonder whether a
  // body follows. A GET without a body sends no length, and a DELETE with one does.
  if (!req.body.empty() || body_method) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  // Asks the server to close after its response, which matches the use of one connection per
  // request.
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The handshake error alone does not say why a certificate was refused. OpenSSL keeps that reason
// on the connection, so it is added in parentheses, for instance that the certificate has expired.
// If verification did not fail, the text stays as it is.
std::string tls_failure(const error_code& ec, ssl::stream<tcp::socket>& stream) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

}  // namespace

// ---------- Response ----------

class Response::Impl {
 public:
  Impl(std::unique_ptr<Transport> transport, bool head, std::uint32_t max_header_bytes)
      : transport_(std::move(transport)), head_(head), max_header_bytes_(max_header_bytes) {
    // Reads head_ and max_header_bytes_, so it runs in the body, after the members are
    // initialized.
    reset_parser();
  }

  // Reads and parses until `ready()` holds or the message is complete.
  template <class Ready>
  Task<std::optional<Error>> pump(Ready ready) {
    for (;;) {
      // Parsing comes before reading because the buffer may already hold what is wanted, such as
      // the final response that arrived together with an interim one. Reading first could wait for
      // bytes that never come.
      if (auto err = parse_buffered()) co_return err;
      // Success does not prove that ready() holds, as the message may simply have ended. Callers
      // therefore test their condition again.
      if (ready() || parser_->is_done()) co_return std::nullopt;
      if (!transport_) co_return make_error(Error::Kind::Cancelled, "The connection was closed");
      // The parser takes header and body bytes as they come, so what stays buffered is an unfinished header
      // (bounded by the header limit) or chunk framing, which Beast does not bound: a peer that never ends a
      // chunk line must not grow the buffer without end.
      if (buffer_.size() > std::max<std::size_t>(max_header_bytes_, kReadChunk)) {
        close();
        co_return make_error(Error::Kind::TooLarge, "The response's chunk framing is too large");
      }
      auto space = buffer_.prepare(kReadChunk);
      auto [ec, n] = co_await transport_->read_some(space);
      // Committed before the error is looked at, so bytes delivered along with an error are kept.
      // That is why the end-of-stream branch parses once more.
      buffer_.commit(n);
      if (!ec) continue;
      // A TLS peer that closes without close_notify shows up as stream_truncated and is handled
      // like a plain close. Whether the message is complete is then up to the parser: 4 bytes of a
      // "Content-Length: 10" body give a Protocol error.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        if (auto err = parse_buffered()) co_return err;
        if (ready() || parser_->is_done()) co_return std::nullopt;
        // A peer that closes before sending a byte: Beast's put_eof requires that something was parsed.
        if (!parser_->got_some())
          co_return make_error(Error::Kind::Protocol, "The connection closed before the response headers");
        error_code eof_ec;
        // Only a body that has neither a length nor chunks is completed by the close. In that case
        // the loop goes round once more and returns through the is_done() test.
        parser_->put_eof(eof_ec);
        if (eof_ec || !parser_->is_done())
          co_return make_error(Error::Kind::Protocol, "The connection closed before the response was complete");
        continue;
      }
      close();
      if (is_cancel(ec)) co_return make_error(Error::Kind::Cancelled, "The request was cancelled");
      co_return make_error(Error::Kind::Io, "Failed to read the response: " + ec.message());
    }
  }

  // Reads the status line and headers, skipping interim 1xx responses.
  Task<std::optional<Error>> read_header() {
    for (;;) {
      auto header_seen = [this] { return parser_->header_done; };
      auto err = co_await pump(header_seen);
      if (err) co_return err;
      if (!parser_->header_done)
        co_return make_error(Error::Kind::Protocol, "The connection closed before the response headers");
      // An interim response such as 100 or 103 precedes the real one, and a parser handles a
      // single message, so a fresh one is needed. buffer_ is kept, since it may already hold the
      // start of the next response. 101 is final: no other HTTP response follows it.
      if (parser_->status >= 100 && parser_->status < 200 && parser_->status != 101) {
        reset_parser();
        continue;
      }
      co_return std::nullopt;
    }
  }

  Task<std::expected<std::optional<std::string>, Error>> read_some() {
    // Tested before is_done(), because the last piece and the end of the message often arrive in
    // one read; the other order would lose that piece.
    if (!parser_->body.empty()) co_return std::exchange(parser_->body, {});
    if (parser_->is_done()) co_return std::nullopt;
    auto has_body = [this] { return !parser_->body.empty(); };
    auto err = co_await pump(has_body);
    if (err) co_return std::unexpected(*err);
    if (!parser_->body.empty()) co_return std::exchange(parser_->body, {});
    co_return std::nullopt;
  }

  void close() {
    if (transport_) transport_->close();
    // The null pointer marks the connection as closed for pump() and makes a second close() do
    // nothing.
    transport_.reset();
  }

  Parser& parser() { return *parser_; }

 private:
  std::optional<Error> parse_buffered() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      auto used = parser_->put(buffer_.data(), ec);
      // Consumed before the error is examined, because put() can use some bytes and still ask for
      // more. What it did not use stays at the front of the buffer for the next read.
      buffer_.consume(used);
      if (ec == beast::http::error::need_more) break;
      if (ec == beast::http::error::header_limit)
        return make_error(Error::Kind::TooLarge, "The response headers are too large");
      if (ec) return make_error(Error::Kind::Protocol, "Malformed HTTP response: " + ec.message());
      // No progress and no error would otherwise repeat this loop forever with the same bytes.
      if (used == 0) break;
    }
    return std::nullopt;
  }

  void reset_parser() {
    parser_ = std::make_unique<Parser>();
    // Lets one put() carry on past the headers into the body instead of stopping after each
    // element.
    parser_->eager(true);
    parser_->body_limit(boost::none);  // streams are open-ended; read_all() applies its own cap
    parser_->header_limit(max_header_bytes_);
    // A response to HEAD may announce a Content-Length but carries no body. Without this the
    // parser would wait for bytes that are never sent.
    if (head_) parser_->skip(true);
  }

  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Parser> parser_;
  beast::flat_buffer buffer_;
  bool head_ = false;
  std::uint32_t max_header_bytes_;
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() {
  if (impl_) impl_->close();
}

// The parser is replaced only while read_header() runs, before send() creates the Response, so the
// references returned below stay valid as long as the Response lives.
int Response::status() const { return impl_->parser().status; }
const std::string& Response::reason() const { return impl_->parser().reason; }
const Headers& Response::headers() const { return impl_->parser().headers; }

Task<std::expected<std::optional<std::string>, Error>> Response::read_some() {
  try {
    co_return co_await impl_->read_some();
  } catch (const std::exception&) {
    // The awaiting task was cancelled before the read could start.
    impl_->close();
  }
  co_return std::unexpected(make_error(Error::Kind::Cancelled, "The request was cancelled"));
}

Task<std::expected<std::string, Error>> Response::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    // Checked before appending, so the result never grows past the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 is accepted and a piece of 3 fails.
    if (all.size() + (*piece)->size() > limit) {
      close();
      co_return std::unexpected(
          make_error(Error::Kind::TooLarge, "The response body exceeds " + std::to_string(limit) + " bytes"));
    }
    all += **piece;
  }
}

void Response::close() { impl_->close(); }

// ---------- Client ----------

struct Client::State {
  cv::async::Executor executor;
  Options options;
  std::mutex tls_lock;
  std::unique_ptr<ssl::context> tls;

  // Created on first use, so that plain-HTTP clients never load the trust store.
  std::expected<ssl::context*, Error> tls_context() {
    // Held over both the test and the creation, so simultaneous first requests build one context.
    // A failure leaves tls null and the next request tries again; once set it is never replaced,
    // so the returned pointer lasts as long as this State.
    std::lock_guard lk(tls_lock);
    if (!tls) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      ctx->set_default_verify_paths(ec);
      if (ec) return std::unexpected(make_error(Error::Kind::Tls, "Failed to load the trusted certificates: " + ec.message()));
      ctx->set_verify_mode(ssl::verify_peer);
      tls = std::move(ctx);
    }
    return tls.get();
  }

  Task<std::expected<std::unique_ptr<Transport>, Error>> connect(Target t) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
    if (rec) {
      if (is_cancel(rec)) co_return std::unexpected(make_error(Error::Kind::Cancelled, "The request was cancelled"));
      co_return std::unexpected(make_error(Error::Kind::Resolve, "Failed to resolve " + t.host + ": " + rec.message()));
    }
    tcp::socket socket(ex);
    // One address at a time, each socket made close-on-exec before it connects: no child of ours inherits it.
    error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      error_code ignored;
      // A socket left open by the previous failed attempt would make open() fail, and the next
      // address may need another protocol (IPv4 after IPv6).
      socket.close(ignored);
      socket.open(entry.endpoint().protocol(), cec);
      if (cec) continue;
      cv::util::set_cloexec(socket.native_handle());
      auto [ec] = co_await socket.async_connect(entry.endpoint(), kTuple);
      cec = ec;
      // Cancellation ends the loop at once, while any other failure moves on to the next address.
      // If all fail, the last error is the one reported.
      if (!cec || is_cancel(cec)) break;
    }
    if (cec) {
      if (is_cancel(cec)) co_return std::unexpected(make_error(Error::Kind::Cancelled, "The request was cancelled"));
      co_return std::unexpected(
          make_error(Error::Kind::Connect, "Failed to connect to " + t.host_field + ": " + cec.message()));
    }
    error_code ignored;
    // Small requests should leave without waiting to be merged with later data. A failure costs
    // only latency, so it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    if (!t.tls) co_return std::make_unique<PlainTransport>(std::move(socket));

    auto ctx = tls_context();
    if (!ctx) co_return std::unexpected(ctx.error());
    auto stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), **ctx);
    // OpenSSL's own name check (rather than a verify callback) so that a mismatch is reported by name.
    SSL* native = stream->native_handle();
    bool named = false;
    if (is_ip_literal(t.host)) {
      // An address is matched against the IP addresses in the certificate. No SNI is sent here,
      // because that extension carries host names only.
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str()) == 1;
    } else {
      // The name travels in the first handshake message, so it has to be set before
      // async_handshake().
      SSL_set_tlsext_host_name(native, t.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(native), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = SSL_set1_host(native, t.host.c_str()) == 1;
    }
    // Going on without a name set would accept a valid certificate issued for any other host, so
    // the connection is given up before the handshake.
    if (!named)
      co_return std::unexpected(make_error(Error::Kind::Tls, "Failed to set up certificate name checks for " + t.host));
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      if (is_cancel(hec)) co_return std::unexpected(make_error(Error::Kind::Cancelled, "The request was cancelled"));
      co_return std::unexpected(
          make_error(Error::Kind::Tls, "TLS handshake with " + t.host_field + " failed: " + tls_failure(hec, *stream)));
    }
    co_return std::make_unique<TlsTransport>(std::move(stream));
  }

  Task<std::expected<std::unique_ptr<Response>, Error>> send(Request req) {
    // URL, method and fields are checked before any network work, so an InvalidRequest never opens
    // a connection.
    auto target = parse_target(req.url);
    if (!target) co_return std::unexpected(target.error());
    auto wire = serialize(req, *target, options);
    if (!wire) co_return std::unexpected(wire.error());

    auto connecting = connect(*target);
    auto connected = co_await cv::async::with_timeout(std::move(connecting), options.connect_timeout);
    // Two layers of result: an empty outer one means the time limit ran out, while the inner one
    // carries the error connect() itself reported.
    if (!connected)
      co_return std::unexpected(make_error(Error::Kind::Connect, "Timed out connecting to " + target->host_field));
    if (!*connected) co_return std::unexpected(connected->error());
    auto transport = std::move(**connected);

    // Points into *wire, which stays in this coroutine's frame until the write has finished.
    asio::const_buffer wire_buffer = asio::buffer(*wire);
    auto [wec, written] = co_await transport->write(wire_buffer);
    (void)written;
    if (wec) {
      if (is_cancel(wec)) co_return std::unexpected(make_error(Error::Kind::Cancelled, "The request was cancelled"));
      co_return std::unexpected(make_error(Error::Kind::Io, "Failed to send the request: " + wec.message()));
    }
    // The parser has to be told about HEAD, since nothing in the response itself shows that its
    // body is left out.
    auto impl = std::make_unique<Response::Impl>(std::move(transport), req.method == "HEAD", options.max_header_bytes);
    if (auto err = co_await impl->read_header()) co_return std::unexpected(*err);
    co_return std::make_unique<Response>(std::move(impl));
  }
};

Client::Client(cv::async::Executor executor, Options options) : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->options = std::move(options);
}

Client::~Client() = default;

Task<std::expected<std::unique_ptr<Response>, Error>> Client::send(Request request) {
  // This copy keeps the options and the TLS context alive for the running request even if the
  // Client is destroyed meanwhile.
  auto state = state_;
  try {
    auto op = state->send(std::move(request));
    co_return co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    // A cancellation falls out of the handler to the return at the end; other system errors become
    // Io.
    if (!is_cancel(e.code())) co_return std::unexpected(make_error(Error::Kind::Io, e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(make_error(Error::Kind::Io, e.what()));
  }
  co_return std::unexpected(make_error(Error::Kind::Cancelled, "The request was cancelled"));
}

Task<std::expected<BufferedResponse, Error>> Client::fetch(Request request, std::size_t limit) {
  // Any status counts as success, so a 404 comes back with its body and the caller has to look at
  // the status. If the body fails or exceeds the limit, the status and headers are lost with it.
  auto res = co_await send(std::move(request));
  if (!res) co_return std::unexpected(res.error());
  auto body = co_await (*res)->read_all(limit);
  if (!body) co_return std::unexpected(body.error());
  co_return BufferedResponse{(*res)->status(), (*res)->headers(), std::move(*body)};
}

}  // namespace cv::http
