// A loopback port that something else already listens on, for the tests of
// what the server does when its address is taken.
#ifndef LANYARD_TESTS_SUPPORT_HELD_PORT_H_
#define LANYARD_TESTS_SUPPORT_HELD_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testing_support {

// Listens on a port of 127.0.0.1 that the system picks, until destroyed or
// Release()d; address() is "127.0.0.1:<port>", empty when that failed.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
  }
  ~HeldPort() { Release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  const std::string& address() const { return address_; }

  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string address_;
};

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_HELD_PORT_H_
