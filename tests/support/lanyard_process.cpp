#include "tests/support/lanyard_process.h"

#include "tests/support/http_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

}  // namespace

Settings Lanyard::DefaultSettings(const TempDir& dir, int port) {
  return {
      {"PSSO_ISSUER", "idp.lanyard.test"},
      {"USE_HTTPS", "false"},
      {"PSSO_ADDRESS", "127.0.0.1:" + std::to_string(port)},
      {"PSSO_JWKSFILEPATH", dir / "jwks.json"},
      {"PSSO_NONCEPATH", dir / "nonce"},
      {"PSSO_KEYPATH", dir / "keys"},
      {"PSSO_DEVICEFILEPATH", dir / "devices"},
      {"PSSO_TLSCERTIFICATECHAINPATH", dir / "fullchain.pem"},
      {"PSSO_TLSPRIVATEKEYPATH", dir / "privkey.pem"},
      {"TZ", kServerTimeZone},
  };
}

Lanyard::Lanyard(const TempDir& dir, const Settings& settings, const std::string& name,
                 const std::vector<std::string>& launcher)
    : stdout_path_(dir / (name + ".stdout")), stderr_path_(dir / (name + ".stderr")) {
  if (auto address = settings.find("PSSO_ADDRESS"); address != settings.end()) {
    const std::size_t colon = address->second.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(address->second.c_str() + colon + 1);
  }
  SpawnOptions options{.argv = launcher, .environment = {}, .stdout_path = stdout_path_, .stderr_path = stderr_path_};
  options.argv.push_back(LANYARD_BINARY);
  for (const auto& [variable, value] : settings) options.environment.push_back(variable + "=" + value);
  process_ = std::make_unique<ChildProcess>(options);
}

bool Lanyard::WaitServing() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadText(stderr_path_).find("Server is starting on ") == std::string::npos) {
    if (!process_->Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  while (!WaitListening(port_, 5ms)) {
    if (!process_->Running() || std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

std::optional<int> Lanyard::WaitExit() { return process_->Wait(10s); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LoggerTexts(const std::string& text, std::time_t from, std::time_t to) {
  static const std::regex stamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");
  std::vector<std::string> texts;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) {
      ADD_FAILURE() << "logger line without a stamp: " << line;
      continue;
    }
    std::tm local{};
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    const std::time_t when = ::timegm(&local) - kServerUTCOffset;
    EXPECT_GE(when, from) << line;
    EXPECT_LE(when, to) << line;
    texts.push_back(m.suffix());
  }
  return texts;
}

}  // namespace testing_support
