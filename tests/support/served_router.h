// An in-process HTTP server with a test's own routes, on a loopback port
// that the system chose, serving on a thread of its own until destroyed. For
// standing in for the server's peers (a provider, an MDM server).
#ifndef LANYARD_TESTS_SUPPORT_SERVED_ROUTER_H_
#define LANYARD_TESTS_SUPPORT_SERVED_ROUTER_H_

#include "pkg/httpd/router.h"
#include "pkg/httpd/server.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class ServedRouter {
 public:
  // Returns once the server listens; port() is 0 when it could not.
  explicit ServedRouter(httpd::Router router) {
    httpd::ServerConfig config;
    config.address = "127.0.0.1:0";
    config.router = std::move(router);
    auto bound = std::make_shared<std::promise<int>>();
    std::future<int> port = bound->get_future();
    config.listening = [bound](unsigned short listening) -> std::expected<void, std::string> {
      bound->set_value(listening);
      return {};
    };
    server_ = std::make_unique<httpd::Server>(std::move(config));
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    if (port.wait_for(std::chrono::seconds(10)) == std::future_status::ready) port_ = port.get();
  }
  // Waits up to a minute for handlers still running.
  ~ServedRouter() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    serving_.join();
  }
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int port_ = 0;
  std::unique_ptr<httpd::Server> server_;
  std::thread serving_;
};

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_SERVED_ROUTER_H_
