// Accepts connections on a listening socket and hands each to the server,
// within the connection limits: at the total limit it stops accepting (the
// kernel's backlog holds newcomers) until a connection ends, or, told to make
// room, asks the oldest idle one to end once a newcomer waits; a connection
// from a client that already has its limit open is closed at once. Failed
// accepts (such as running out of descriptors) are retried after a pause
// that doubles from 5 ms up to 1 s. It logs at most one line a second.
#ifndef LANYARD_PKG_HTTPD_LISTENER_H_
#define LANYARD_PKG_HTTPD_LISTENER_H_

#include "pkg/httpd/connections.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace httpd {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  // The socket with its peer's address and the connection's slot.
  using OnConnection = std::function<void(Socket, const boost::asio::ip::tcp::endpoint&, Connections::Slot)>;

  // `acceptor` listens already, on an event loop run by one thread. New
  // sockets go to the loops of `io` in turn.
  // With `make_room`, at the total limit a newcomer has the oldest idle
  // connection closed (Connections::CloseOldestIdle).
  Listener(boost::asio::ip::tcp::acceptor acceptor, std::span<const std::unique_ptr<boost::asio::io_context>> io,
           Connections& connections, bool make_room, OnConnection on_connection);

  void Start();
  // Accepting again once a connection has ended at the total limit. Safe
  // from any thread.
  void Resume();
  // Stops accepting and closes the socket. Call on the listener's loop.
  void Close();

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, Socket socket);
  // While paused at the limit: makes room once a connection waits to be
  // accepted.
  void AwaitNewcomer();
  void LogThrottled(const std::string& text);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint peer_;  // of the connection being accepted
  std::vector<boost::asio::io_context::executor_type> io_;
  std::size_t next_io_ = 0;
  Connections& connections_;
  const bool make_room_;
  OnConnection on_connection_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds retry_delay_{0};
  std::chrono::steady_clock::time_point last_log_{};
  bool paused_ = false;
  bool awaiting_newcomer_ = false;
  bool closed_ = false;
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_LISTENER_H_
