/*
 * Runs an accept loop as a chain of callbacks: Accept starts one asynchronous accept, and OnAccept
 * deals with its outcome and calls Accept again. The chain halts at the total limit, where Resume
 * has to restart it, and after a failed accept, where the retry timer does. The state has no lock,
 * so everything runs on the acceptor's executor; Start and Resume post themselves there. Pending
 * callbacks hold a shared_ptr to the listener, which must therefore be owned by one before Start.
 */
#include "pkg/httpd/listener.h"

#include "pkg/httpd/listen_address.h"
#include "pkg/httpd/logger.h"

#include <boost/asio/post.hpp>

#include <poll.h>

#include <utility>

namespace httpd {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Go's way of writing a pause: "5ms", "640ms", "1s".
std::string Duration(std::chrono::milliseconds d) {
  return d % 1s == 0ms ? std::to_string(d / 1s) + "s" : std::to_string(d.count()) + "ms";
}

}  // namespace

Listener::Listener(tcp::acceptor acceptor, std::span<const std::unique_ptr<asio::io_context>> io,
                   Connections& connections, bool make_room, OnConnection on_connection)
    : acceptor_(std::move(acceptor)),
      connections_(connections),
      make_room_(make_room),
      on_connection_(std::move(on_connection)),
      retry_(acceptor_.get_executor()) {
  // At least one loop is needed, since Accept takes a remainder by their count.
  for (const auto& loop : io) io_.push_back(loop->get_executor());
}

void Listener::Start() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void Listener::Resume() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    // Resuming while not paused would start a second chain of accepts, and both would write to
    // peer_.
    if (!self->paused_ || self->closed_) return;
    self->paused_ = false;
    self->Accept();
  });
}

void Listener::Close() {
  closed_ = true;
  // The cancelled wait still runs its handler, which calls Accept; closed_ is set by then and
  // stops it there.
  retry_.cancel();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::Accept() {
  if (closed_) return;
  if (connections_.Full()) {
    // A Resume posted while this runs is handled after it, so it finds paused_ set and is not
    // lost.
    paused_ = true;
    if (make_room_) return AwaitNewcomer();
    LogThrottled("http: Accept paused: " + std::to_string(connections_.limits().total) +
                 " connections open, the limit");
    return;
  }
  // The step comes before the use: with three loops the order is 1, 2, 0.
  next_io_ = (next_io_ + 1) % io_.size();
  // Taking the peer's address with the connection spares asking for it.
  acceptor_.async_accept(io_[next_io_], peer_,
                         [self = shared_from_this()](boost::system::error_code ec, Socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void Listener::AwaitNewcomer() {
  // A pause can end and another begin while the first wait is still pending; the flag keeps it to
  // one wait at a time.
  if (std::exchange(awaiting_newcomer_, true)) return;
  acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    self->awaiting_newcomer_ = false;
    if (ec || self->closed_ || !self->paused_) return;
    // This wait may have been met by a newcomer accepted since, before the
    // limit was reached again: look whether one still waits.
    pollfd pending{.fd = self->acceptor_.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&pending, 1, 0) != 1) return self->AwaitNewcomer();
    // The closed connection's slot resumes accepting. Should it have begun a
    // request meanwhile, the next connection to end does.
    if (self->connections_.CloseOldestIdle()) return;
    // No new wait starts here: with the newcomer still queued it would complete at once, over and
    // over. Resume goes on from here.
    self->LogThrottled("http: Accept paused: " + std::to_string(self->connections_.limits().total) +
                       " connections open, the limit, none of them idle");
  });
}

void Listener::OnAccept(boost::system::error_code ec, Socket socket) {
  if (closed_) return;
  if (ec) {
    // Failures in a row wait 5, 10, 20 and so on up to 640 ms; the next doubling, 1280 ms, is cut
    // to 1 s.
    retry_delay_ = std::min(retry_delay_ == 0ms ? 5ms : retry_delay_ * 2, std::chrono::milliseconds(1s));
    LogThrottled("http: Accept error: " + ec.message() + "; retrying in " + Duration(retry_delay_));
    retry_.expires_after(retry_delay_);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code) { self->Accept(); });
    return;
  }
  retry_delay_ = 0ms;
  const asio::ip::address client = Unmapped(peer_.address());
  if (auto slot = connections_.Admit(client)) {
    on_connection_(std::move(socket), peer_, std::move(*slot));
  } else {
    LogThrottled("http: Connection from " + client.to_string() + " closed: " +
                 std::to_string(connections_.limits().per_client) + " connections open from that address, the limit");
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  Accept();
}

void Listener::LogThrottled(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  // Lines of every kind share this one second, and those that come too early are dropped, not kept
  // for later.
  if (now - last_log_ < 1s) return;
  last_log_ = now;
  Log(text);
}

}  // namespace httpd
