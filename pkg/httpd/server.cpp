#include "pkg/httpd/server.h"

#include "pkg/httpd/listen_address.h"
#include "pkg/httpd/server_state.h"
#include "pkg/httpd/session.h"
#include "pkg/httpd/tls.h"

#include <boost/asio/post.hpp>

#include <span>
#include <thread>
#include <vector>

namespace httpd {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::State::State(ServerConfig c)
    : config(std::move(c)),
      handler_threads(std::make_shared<HandlerThreads>(config.handler_threads)),
      connections({.total = config.max_connections, .per_client = config.max_connections_per_client}) {
  const unsigned threads = 1 + std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    io.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*io.back()));
  }
}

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
  auto acceptor = Listen(server->io.front()->get_executor(), address);
  if (!acceptor) return std::unexpected(acceptor.error());

  // From here connections wait in the socket's backlog until the I/O threads
  // run, so the server counts as serving before whoever started it is told
  // the port: a health probe sent on that news finds it serving.
  server->listening = true;
  if (server->config.listening) {
    boost::system::error_code ec;
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    std::expected<void, std::string> told;
    if (ec) told = std::unexpected("listen tcp " + address + ": getsockname: " + ec.message());
    if (told) told = server->config.listening(bound.port());
    if (!told) {
      server->listening = false;
      return told;
    }
  }

  // The listener holds the state only weakly: the state holds the listener.
  std::weak_ptr<State> weak = server;
  server->listener = std::make_shared<Listener>(
      std::move(*acceptor), std::span(server->io).subspan(1), server->connections,
      server->config.close_idle_when_full, [weak](Listener::Socket socket, const tcp::endpoint& peer, Connections::Slot slot) {
        if (auto state = weak.lock()) StartSession(state, std::move(socket), peer, std::move(slot));
      });
  server->connections.OnRoom([weak] {
    if (auto state = weak.lock()) state->listener->Resume();
  });
  server->listener->Start();

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < server->io.size(); ++i) threads.emplace_back([server, i] { server->io[i]->run(); });
  server->io.front()->run();
  for (std::thread& t : threads) t.join();
  return {};
}

bool Server::Serving() const { return state_->listening && !state_->draining && !state_->closing; }

void Server::Drain() { state_->draining = true; }

std::expected<void, std::string> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<State> server = state_;
  server->closing = true;
  // Runs on the listener's loop once serving has begun (the listener is set
  // before then). The loops may end once they run out of work only after the
  // listener can give them no new connection.
  asio::post(*server->io.front(), [server] {
    if (server->listener) server->listener->Close();
    for (auto& guard : server->keep_running) guard.reset();
  });
  for (const auto& connection : server->connections.Open()) connection->CloseIfIdle();
  if (!server->connections.AwaitNone(deadline)) return std::unexpected(std::string("context deadline exceeded"));
  return {};
}

}  // namespace httpd
