// Accepts connections on a listening socket and hands each to the server,
// within the connection limits: at the total limit it stops accepting (the
// kernel's backlog holds newcomers) until a connection ends; a connection
// from a client that already has its limit open is closed at once. Failed
// accepts (such as running out of descriptors) are retried after a pause
// that doubles from 5 ms up to 1 s. It logs at most one line a second.
#ifndef LANYARD_PKG_HTTPD_LISTENER_H_
#define LANYARD_PKG_HTTPD_LISTENER_H_

#include "pkg/httpd/connections.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace httpd {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnConnection = std::function<void(boost::asio::ip::tcp::socket, Connections::Slot)>;

  // `acceptor` listens already; its executor must be a strand. Each new
  // socket gets a strand of its own on `executor`.
  Listener(boost::asio::ip::tcp::acceptor acceptor, boost::asio::any_io_executor executor, Connections& connections,
           OnConnection on_connection);

  void Start();
  // Accepting again once a connection has ended at the total limit. Safe
  // from any thread.
  void Resume();
  // Stops accepting and closes the socket. Safe from any thread.
  void Close();

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void LogThrottled(const std::string& text);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::any_io_executor executor_;
  Connections& connections_;
  OnConnection on_connection_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds retry_delay_{0};
  std::chrono::steady_clock::time_point last_log_{};
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_LISTENER_H_
