#include "pkg/httpd/session.h"

#include "pkg/httpd/host_check.h"
#include "pkg/httpd/later.h"
#include "pkg/httpd/listen_address.h"
#include "pkg/httpd/logger.h"
#include "pkg/httpd/request_body.h"
#include "pkg/httpd/response_head.h"
#include "pkg/httpd/server_state.h"
#include "pkg/httpd/tls.h"
#include "pkg/httpd/tls_stream.h"
#include "pkg/base/print.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <utility>

namespace httpd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A connection closed with part of a request unread goes on reading and
// dropping what the client still sends for this long after the answer, so
// that the kernel does not answer the unread bytes with a reset, which could
// destroy the answer before the client has read it.
constexpr auto kLingerTime = 500ms;
// An answer that a handler finished after the write time-out had passed
// still gets this long to be written, so that a client learns the outcome.
constexpr auto kLateAnswerTime = 1s;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string PeerAddress(const tcp::endpoint& peer) {
  const asio::ip::address address = Unmapped(peer.address());
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
}

using State = Server::State;
using PlainStream = Listener::Socket;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<State> server, Listener::Socket socket, const tcp::endpoint& peer, Connections::Slot slot)
      : server_(std::move(server)),
        slot_(std::move(slot)),
        peer_(PeerAddress(peer)),
        stream_(MakeStream(std::move(socket))),
        timer_(Lowest().get_executor()) {
    if (Observer* observer = server_->config.observer) observer->ConnectionOpened();
  }

  ~Session() override {
    if (Observer* observer = server_->config.observer) observer->ConnectionClosed();
  }

  void Start() {
    slot_.Track(this->weak_from_this());
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      ExpiresAt(Clock::now() + server_->config.timeouts.handshake);
      stream_.async_handshake([self = this->shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
    } else {
      AwaitRequest(/*first=*/true);
    }
  }

  asio::io_context::executor_type executor() { return Lowest().get_executor(); }

  // Holds the session only weakly: once the connection has ended its loop
  // may have run out of work and stopped, leaving this undone.
  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (self && !self->active_) self->Close();
    });
  }

  bool Idle() const override { return !active_; }

 private:
  Stream MakeStream(Listener::Socket socket) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return Stream(std::move(socket), server_->tls->native_handle());
    } else {
      return socket;
    }
  }

  PlainStream& Lowest() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return stream_.socket();
    } else {
      return stream_;
    }
  }

  // The connection closes once `deadline` passes, unless a later call moves
  // it. The timer runs to the earliest deadline set since it last fired and
  // then waits on to the current one, so a deadline that moves later (as
  // each request does) costs no timer operation.
  void ExpiresAt(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!Lowest().is_open() || (timer_running_ && timer_.expiry() <= deadline)) return;
    RunTimer(deadline);
  }

  void RunTimer(Clock::time_point until) {
    timer_running_ = true;
    timer_.expires_at(until);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->OnTimer(ec); });
  }

  void OnTimer(beast::error_code ec) {
    if (ec || !Lowest().is_open()) return;  // cancelled: moved earlier, or closed
    const Clock::time_point now = Clock::now();
    if (timer_.expiry() > now) return;  // moved earlier while this wait was done: a newer wait runs
    if (deadline_ > now) return RunTimer(deadline_);
    timed_out_ = true;
    Close();
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      if (timed_out_) ec = beast::error::timeout;
      if (Observer* observer = server_->config.observer) observer->TLSHandshakeFailed();
      Log("http: TLS handshake error from " + peer_ + ": " + ec.message());
      return Close();
    }
    ticket_due_ = true;
    AwaitRequest(/*first=*/true);
  }

  // Waits for the first bytes of a request; until they come the connection
  // is idle, and a shutdown closes it. The first request's read time-out runs
  // from now; a kept-alive connection waits up to the idle time-out, and its
  // next request's read time-out starts with that request's first bytes.
  void AwaitRequest(bool first) {
    if (server_->closing) return Close();
    if (buffer_.size() > 0) return BeginRead(/*restart_timer=*/true);
    ExpiresAt(Clock::now() + (first ? server_->config.timeouts.read : server_->config.timeouts.idle));
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this(), first](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->BeginRead(/*restart_timer=*/!first);
                            });
  }

  void BeginRead(bool restart_timer) {
    active_ = true;
    if (restart_timer) ExpiresAt(Clock::now() + server_->config.timeouts.read);
    parser_.emplace();
    parser_->body_limit(boost::none);  // the route's limit applies once the header names the route
    // A header that came whole with the first bytes (the usual case) is
    // parsed at once; only a partial one waits for more.
    beast::error_code parsed;
    buffer_.consume(parser_->put(buffer_.data(), parsed));
    if (parsed != http::error::need_more) return OnHeader(parsed);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    write_deadline_ = Clock::now() + server_->config.timeouts.write;
    const auto& header = parser_->get();
    request_.method = std::string(header.method_string());
    request_.target = std::string(header.target());
    request_.remote_addr = peer_;
    request_.tls = std::is_same_v<Stream, TLSStream>;
    // Origin form ("/path?query") is the usual; "//x" there is a path, not an
    // authority. Anything else (absolute form) is read as a URI reference.
    auto url = request_.target.starts_with('/') ? boost::urls::parse_origin_form(request_.target)
                                                : boost::urls::parse_uri_reference(request_.target);
    if (!url) return Reject(http::status::bad_request);
    if (server_->config.refuse_other_hosts && !ForThisListener(header[http::field::host])) {
      return Reject(http::status::misdirected_request);
    }
    request_.path = url->path();
    request_.raw_query = std::string(url->encoded_query());
    if (server_->config.observer) answering_path_ = request_.path;
    route_ = &server_->config.router.Match(request_.method, request_.path);

    const std::size_t limit = route_->options.max_body > 0 ? route_->options.max_body : kIgnoredBody;
    if (route_->options.truncate_body) {
      parser_->get().body().cap = limit;
    } else {
      if (auto length = parser_->content_length(); length && *length > limit) {
        return Reject(http::status::payload_too_large);
      }
      parser_->body_limit(limit);
    }
    if (beast::iequals(header[http::field::expect], "100-continue") && !parser_->is_done()) {
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = this->shared_from_this()](beast::error_code wec, std::size_t) {
                                 if (wec) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();  // a request without a body
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit && parser_->get().body().cut) return Dispatch();
    if (ec == http::error::body_limit) return Reject(http::status::payload_too_large);
    if (ec == http::error::header_limit) return Reject(http::status::request_header_fields_too_large);
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(http::status::bad_request);
    }
    Close();
  }

  bool ForThisListener(std::string_view host) {
    beast::error_code ec;
    const tcp::endpoint local = Lowest().local_endpoint(ec);
    const std::string& address = server_->config.address;
    const std::size_t colon = address.rfind(':');
    return !ec && HostNamesListener(host, std::string_view(address).substr(0, colon == std::string::npos ? 0 : colon),
                                    local);
  }

  // Answers a request that could not be read or is refused unread, then
  // closes.
  void Reject(http::status status) {
    answering_since_ = Clock::now();
    // A header that could not be read set no deadline for the answer yet.
    if (!parser_ || !parser_->is_header_done()) {
      write_deadline_ = Clock::now() + server_->config.timeouts.write;
    }
    ResponseWriter w;
    w.WriteHeader(status);
    w.Write(std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)));
    version_ = 11;
    keep_alive_ = false;
    head_ = false;
    linger_ = true;
    Send(w);
  }

  void Dispatch() {
    answering_since_ = Clock::now();
    ExpiresAt(Clock::time_point::max());  // a handler keeps its own time limits
    auto& message = parser_->get();
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    head_ = request_.method == "HEAD";
    request_.header = std::move(message.base());
    if (route_->options.max_body > 0) {
      request_.body = std::move(message.body().data);
    } else {
      request_.body.clear();
    }
    request_.parsed_form.reset();  // the form of the connection's request before
    // What was not read of a cut body is left unread: no next request can
    // follow it on this connection.
    request_.body_truncated = message.body().cut;
    if (request_.body_truncated) {
      keep_alive_ = false;
      linger_ = true;
    }
    parser_.reset();

    if (route_->later) return DispatchLater();
    const RouteOptions& options = route_->options;
    if (!options.may_wait || (options.waits_for != nullptr && !options.waits_for(request_))) {
      ResponseWriter w;
      try {
        base::PrintBatch lines;  // the handler does not wait: its lines go out in one write
        route_->handler(w, request_);
      } catch (...) {
        return Close();
      }
      return Send(w);
    }

    // The handler runs on a thread of its own and hands its answer back to
    // this connection's I/O thread. The work guard keeps that thread running
    // meanwhile, also once a shutdown has closed the listener and no
    // connection waits for I/O.
    auto handle = [self = this->shared_from_this(), request = std::make_shared<const Request>(std::move(request_)),
                   route = route_, work = asio::make_work_guard(stream_.get_executor())] {
      auto w = std::make_shared<ResponseWriter>();
      try {
        route->handler(*w, *request);
      } catch (...) {
        asio::post(self->stream_.get_executor(), [self] { self->Close(); });
        return;
      }
      asio::post(self->stream_.get_executor(), [self, w] { self->Send(*w); });
    };
    HandlerThreads& threads = options.threads ? *options.threads : *server_->handler_threads;
    if (!threads.TryRun(std::move(handle))) {
      ResponseWriter w;
      w.WriteHeader(http::status::service_unavailable);
      w.Header().set(http::field::retry_after, "1");
      w.Write("503 Service Unavailable");
      Send(w);
    }
  }

  // The handler answers through a Later, which posts the answer (or the
  // close) to this connection's I/O thread, from whichever thread it is
  // sent. The work guard keeps that thread running until then.
  void DispatchLater() {
    Later later([self = this->shared_from_this(),
                 work = asio::make_work_guard(stream_.get_executor())](ResponseWriter* w) mutable {
      if (w == nullptr) return asio::post(self->stream_.get_executor(), [self] { self->Close(); });
      asio::post(self->stream_.get_executor(),
                 [self, answer = std::make_shared<ResponseWriter>(std::move(*w))] { self->Send(*answer); });
    });
    try {
      base::PrintBatch lines;
      route_->later(request_, std::move(later));
    } catch (...) {
      // The Later, unless handed on before the throw, closed the connection.
    }
  }

  void Send(ResponseWriter& w) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // Queued now, the ticket goes out in the answer's write; queued when
      // the handshake ended, the request's read would send it on its own.
      if (std::exchange(ticket_due_, false)) IssueSessionTicket(stream_.native_handle());
    }
    const bool keep_alive = keep_alive_ && !server_->closing && !server_->draining;
    head_text_.clear();
    AppendResponseHead(head_text_, w, version_, keep_alive);
    body_ = std::move(w.mutable_body());
    if (head_) body_.clear();

    ExpiresAt(std::max(write_deadline_, Clock::now() + kLateAnswerTime));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text_), asio::buffer(body_)};
    asio::async_write(stream_, buffers,
                      [self = this->shared_from_this(), keep_alive, status = w.status()](beast::error_code ec,
                                                                                        std::size_t) {
                        self->Answered(status);
                        self->active_ = false;
                        if (!ec && self->linger_) return self->Linger();
                        if (ec || !keep_alive) return self->Close();
                        self->AwaitRequest(/*first=*/false);
                      });
  }

  // Sends no more, and drops what still comes until the client closes or the
  // linger time passes.
  void Linger() {
    beast::error_code ignored;
    Lowest().shutdown(tcp::socket::shutdown_send, ignored);
    ExpiresAt(Clock::now() + kLingerTime);
    Drain();
  }

  void Drain() {
    buffer_.clear();
    Lowest().async_read_some(
        buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->Close();
          self->Drain();
        });
  }

  void Answered(http::status status) {
    Observer* observer = server_->config.observer;
    if (observer == nullptr) return;
    observer->RequestAnswered(answering_path_, static_cast<unsigned>(status),
                              Clock::now() - answering_since_);
    answering_path_.clear();
  }

  void Close() {
    active_ = false;
    beast::error_code ignored;
    timer_.cancel();
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  std::shared_ptr<State> server_;
  Connections::Slot slot_;
  std::string peer_;
  Stream stream_;
  Timer timer_;
  Clock::time_point deadline_;
  bool timer_running_ = false;
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  Request request_;
  const Route* route_ = nullptr;
  std::string head_text_;
  std::string body_;
  Clock::time_point write_deadline_;
  Clock::time_point answering_since_;  // end of reading the request
  std::string answering_path_;  // for the observer; empty for a request that could not be read
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool linger_ = false;  // close after the answer, dropping what is still sent
  // Reading, handling or answering a request; written on the connection's
  // I/O thread, read by the listener's (Idle).
  std::atomic<bool> active_{false};
  bool ticket_due_ = false;  // a TLS 1.3 session ticket, for the first answer
};

}  // namespace

void StartSession(const std::shared_ptr<State>& server, Listener::Socket socket,
                  const tcp::endpoint& peer, Connections::Slot slot) {
  // The connection's first step runs on its own I/O thread, like every later
  // one: its completions may come before an initiating call returns.
  auto start = [](auto session) {
    asio::post(session->executor(), [session] { session->Start(); });
  };
  if (server->tls) {
    start(std::make_shared<Session<TLSStream>>(server, std::move(socket), peer, std::move(slot)));
  } else {
    start(std::make_shared<Session<PlainStream>>(server, std::move(socket), peer, std::move(slot)));
  }
}

}  // namespace httpd
