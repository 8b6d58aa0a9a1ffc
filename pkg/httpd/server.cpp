#include "pkg/httpd/server.h"

#include "pkg/httpd/listen_address.h"
#include "pkg/httpd/server_state.h"
#include "pkg/httpd/session.h"
#include "pkg/httpd/tls.h"

#include <boost/asio/strand.hpp>

#include <thread>
#include <vector>

namespace httpd {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::Server(ServerConfig config) : state_(std::make_shared<State>(std::move(config))) {}

Server::~Server() = default;

std::expected<void, std::string> Server::ListenAndServe() {
  const std::shared_ptr<State> server = state_;
  std::string address = server->config.address;
  if (address.empty()) address = server->config.use_tls ? ":443" : ":80";

  if (server->config.use_tls) {
    auto tls = NewTLSContext(server->config.certificate_chain_path, server->config.private_key_path);
    if (!tls) return std::unexpected(tls.error());
    server->tls = std::move(*tls);
  }
  auto acceptor = Listen(asio::make_strand(server->ioc), address);
  if (!acceptor) return std::unexpected(acceptor.error());

  if (server->config.listening) {
    boost::system::error_code ec;
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected("listen tcp " + address + ": getsockname: " + ec.message());
    if (auto told = server->config.listening(bound.port()); !told) return std::unexpected(told.error());
  }

  // The listener holds the state only weakly: the state holds the listener.
  std::weak_ptr<State> weak = server;
  server->listener = std::make_shared<Listener>(
      std::move(*acceptor), server->ioc.get_executor(), server->connections,
      [weak](tcp::socket socket, Connections::Slot slot) {
        if (auto state = weak.lock()) StartSession(state, std::move(socket), std::move(slot));
      });
  server->connections.OnRoom([weak] {
    if (auto state = weak.lock()) state->listener->Resume();
  });
  server->listener->Start();
  server->listening = true;

  const unsigned io_threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([server] { server->ioc.run(); });
  server->ioc.run();
  for (std::thread& t : threads) t.join();
  return {};
}

bool Server::Serving() const { return state_->listening && !state_->closing; }

std::expected<void, std::string> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<State> server = state_;
  server->closing = true;
  // Runs once serving has begun: the listener is set before then.
  asio::post(server->ioc, [server] {
    if (server->listener) server->listener->Close();
  });
  for (const auto& connection : server->connections.Open()) connection->CloseIfIdle();
  if (!server->connections.AwaitNone(deadline)) return std::unexpected(std::string("context deadline exceeded"));
  return {};
}

}  // namespace httpd
