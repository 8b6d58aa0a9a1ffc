// The login that the latency benchmarks post again and again: the device in
// a directory made by lanyard-device, and one request token signed for it.
#ifndef LANYARD_BENCH_SIGNED_LOGIN_H_
#define LANYARD_BENCH_SIGNED_LOGIN_H_

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "tools/device_client.h"
#include "tools/device_identity.h"

namespace bench {

struct SignedLogin {
  device::Identity identity;
  device::SignedRequest request;
};

// The device in `dir` and a login of `user` with the password read as the
// first line of standard input; nothing (and a line on standard error) when
// either fails.
inline std::optional<SignedLogin> SignLoginFromStdin(const std::string& dir, const std::string& user) {
  std::string password;
  std::getline(std::cin, password);
  auto identity = device::LoadIdentity(dir);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().c_str());
    return std::nullopt;
  }
  auto request = device::SignLogin(*identity, user, password, "", {});
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().text.c_str());
    return std::nullopt;
  }
  return SignedLogin{std::move(*identity), std::move(*request)};
}

}  // namespace bench

#endif  // LANYARD_BENCH_SIGNED_LOGIN_H_
