// Shared pieces of the protocol tests: the platform vendor's worked login
// example, keys from JWK coordinates, and capture of printed lines.
#ifndef LANYARD_PROTOCOL_TESTS_TEST_SUPPORT_H_
#define LANYARD_PROTOCOL_TESTS_TEST_SUPPORT_H_

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "protocol/key.h"

namespace protocol::testing {

// The vendor example (tests/data/platform-login-example.json).
const boost::json::object& VendorExample();

// A text member at a dotted path of the example, e.g. "login_example.response_jwe".
std::string ExampleText(std::string_view path);

// The bytes of an upper- or lower-case hexadecimal text.
std::string FromHex(std::string_view hex);

// A P-256 key from base64url JWK members; with `d` a key pair.
Key KeyFromJWK(std::string_view x, std::string_view y, std::string_view d = "");

// The example's device key "device_signing_key_jwk" or "device_encryption_key_jwk".
Key ExampleKey(std::string_view name, bool with_private_part);

Key NewKey(const char* curve = "P-256");

// Runs `f` and returns what it printed on standard output.
template <typename F>
std::string Printed(F&& f);

}  // namespace protocol::testing

#include <gtest/gtest.h>

template <typename F>
std::string protocol::testing::Printed(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

#endif  // LANYARD_PROTOCOL_TESTS_TEST_SUPPORT_H_
