// The second phase of a registration with random sources of the test's own.
// Runs with PSSO_DEVICEFILEPATH and PSSO_KEYPATH naming directories of their
// own inside the build directory (set by the build).
#include "pkg/constants/constants.h"
#include "pkg/file/tests/capture.h"
#include "pkg/handlers/register.h"
#include "protocol/base64.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace handlers {
namespace {

namespace http = boost::beast::http;

const PSSORegistration kRegistration{"dev-1", "SIGNING PEM", "ENCRYPTION PEM", "AAEC", "AQID"};

std::size_t Entries(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(SaveRegistration, TheKeyExchangeKeyComesFromTheRandomSource) {
  struct Case {
    const char* what;
    RandomSource random;
    http::status status;
    std::string body;
    std::string_view result;
    std::string log;           // after "Storing device: dev-1"
    std::size_t files;         // in the device and key directories, marks left out
  } cases[] = {
      {"failing source", [](std::size_t) -> std::expected<std::string, std::string> {
         return std::unexpected(std::string("random source failed"));
       },
       http::status::internal_server_error, "Internal Server Error\n", "error", "random source failed\n", 0},
      {"working source", [](std::size_t n) -> std::expected<std::string, std::string> { return std::string(n, '\x01'); },
       http::status::ok, "", "ok", "Saving signing and encryption keys\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::ScratchDir devices(constants::DeviceFilePath), keys(constants::KeyPath);
    ASSERT_EQ(devices.refusal(), "");
    ASSERT_EQ(keys.refusal(), "");
    const std::size_t marks = Entries(constants::DeviceFilePath) + Entries(constants::KeyPath);

    httpd::ResponseWriter w;
    file::StdoutCapture out;
    const std::string_view result = SaveRegistration(w, kRegistration, c.random);
    EXPECT_EQ(out.Take(), "Storing device: dev-1\n" + c.log);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(Entries(constants::DeviceFilePath) + Entries(constants::KeyPath) - marks, c.files);
    if (c.files > 0) {
      const auto device = boost::json::parse(testing_support::ReadText(constants::DeviceFilePath + "/dev-1.json"));
      EXPECT_EQ(std::string(device.at("KeyExchangeKey").as_string()), protocol::Base64Std(std::string(32, '\x01')));
    }
  }
}

}  // namespace
}  // namespace handlers
