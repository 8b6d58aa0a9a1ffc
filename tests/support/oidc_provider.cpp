/*
 * Runs an OpenID provider as a Node child process and plays the browser against one over plain
 * loopback HTTP. The child reports its address through a file: WaitServing polls that file and
 * stores the port, and the two key-set calls send their requests there, so WaitServing must have
 * returned true first. SignInAt needs no OwnProvider, since it takes the port from the URL it is
 * given and keeps cookies for that one call.
 */
#include "tests/support/oidc_provider.h"

#include "tests/support/http_client.h"

#include <map>
#include <regex>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Splits "http://127.0.0.1:<port><target>".
std::optional<std::pair<int, std::string>> LoopbackURL(std::string_view url) {
  static const std::regex form(R"(^http://127\.0\.0\.1:([0-9]{1,5})(/.*)?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(url.begin(), url.end(), m, form)) return std::nullopt;
  return std::pair{std::stoi(m[1].str()), m[2].matched ? m[2].str() : std::string("/")};
}

// The cookies a browser keeps for one host, by name; paths not told apart.
class CookieJar {
 public:
  // Drops the attributes after the first ';', so "sid=abc; Path=/" stores sid as abc. A later
  // value replaces an earlier one, and an empty value deletes the cookie.
  void Take(const Response& r) {
    for (const auto& [name, value] : r.headers) {
      if (!Lower(name).starts_with("set-cookie")) continue;
      const std::string pair = value.substr(0, value.find(';'));
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos) continue;
      const std::string cookie = pair.substr(0, equals), content = pair.substr(equals + 1);
      if (content.empty()) {
        cookies_.erase(cookie);
      } else {
        cookies_[cookie] = content;
      }
    }
  }
  std::string Header() const {
    std::string out;
    for (const auto& [name, value] : cookies_) out += (out.empty() ? "" : "; ") + name + "=" + value;
    return out.empty() ? "" : "Cookie: " + out + "\r\n";
  }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  std::map<std::string, std::string> cookies_;
};

}  // namespace

std::string TestIssuer() {
  std::string issuer = ReadText(std::string(LANYARD_TEST_OIDC_DIR) + "/issuer");
  while (!issuer.empty() && issuer.back() == '\n') issuer.pop_back();
  return issuer;
}

// Members are initialized in the order of their declaration: options_ needs issuer_path_, and
// process_ starts the child from options_. The options stay stored because WaitServing may start
// the child again.
OwnProvider::OwnProvider(const TempDir& dir)
    : issuer_path_(dir / "provider.issuer"),
      options_{
          .argv = {"node", std::string(LANYARD_TEST_OIDC_SOURCE_DIR) + "/provider.mjs", "--port", "0",
                   "--issuer-file", issuer_path_, "--test-controls"},
          .environment = CurrentEnvironment(),
          .stdout_path = dir / "provider.stdout",
          .stderr_path = dir / "provider.stderr",
      },
      process_(std::make_unique<ChildProcess>(options_)) {}

bool OwnProvider::WaitServing() {
  // Now and then, on a loaded machine, node has stalled before the provider
  // told its address, with nothing but its version warning on standard
  // error: one that has not told it in 20 s is started anew, three times at
  // most.
  auto told = [&] { return !ReadText(issuer_path_).empty() || !process_->Running(); };
  // An exit of the child also ends this wait, so a provider that ended early is not started anew;
  // if it left no address, LoopbackURL rejects the empty text below.
  bool started = WaitFor(told, 20s);
  for (int retry = 0; !started && retry < 2; ++retry) {
    // The old child is destroyed before the new one starts, as both write the same files; a plain
    // assignment would start the new one first.
    process_.reset();
    process_ = std::make_unique<ChildProcess>(options_);
    started = WaitFor(told, 20s);
  }
  if (!started) return false;
  // LoopbackURL must match the whole text, so a newline left at the end would make it fail.
  issuer_ = ReadText(issuer_path_);
  while (!issuer_.empty() && issuer_.back() == '\n') issuer_.pop_back();
  const auto url = LoopbackURL(issuer_);
  if (!url) return false;
  port_ = url->first;
  return true;
}

std::optional<int> OwnProvider::KeySetRequests() const {
  auto r = Exchange(port_, Request("GET", "/test/jwks"));
  static const std::regex form(R"(\{"requests":([0-9]+)\})");
  std::smatch m;
  if (!r || r->status != 200 || !std::regex_search(r->body, m, form)) return std::nullopt;
  return std::stoi(m[1].str());
}

bool OwnProvider::ServeKeySet(std::string_view hidden_kid, std::chrono::milliseconds delay) const {
  auto r = Exchange(port_, Request("GET", "/test/jwks?hide=" + std::string(hidden_kid) +
                                              "&delay=" + std::to_string(delay.count())));
  return r && r->status == 200;
}

std::expected<std::string, std::string> SignInAt(const std::string& authorization_url, std::string_view user) {
  const auto start = LoopbackURL(authorization_url);
  if (!start) return std::unexpected("not a provider on 127.0.0.1: " + authorization_url);
  const int port = start->first;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  static const std::regex action(R"re(<form[^>]*action="([^"]+)")re");
  CookieJar jar;
  std::string method = "GET", target = start->second, form;
  for (int step = 0; step < 20; ++step) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          jar.Header() + "Connection: close\r\n";
    if (method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
                 "\r\n";
    }
    request += "\r\n" + form;
    auto r = Exchange(port, request);
    if (!r) return std::unexpected("no answer for " + target);
    jar.Take(*r);
    if (r->status >= 300 && r->status < 400) {
      std::string location = r->Header("Location").value_or("");
      if (location.starts_with('/')) location = origin + location;
      if (!location.starts_with(origin + "/")) return location;  // the way back to the client
      // A redirect is followed with GET and an empty body, even after a posted form.
      method = "GET", target = location.substr(origin.size()), form.clear();
      continue;
    }
    std::smatch m;
    if (r->status != 200 || !std::regex_search(r->body, m, action)) {
      return std::unexpected("status " + std::to_string(r->status) + " at " + target + ": " + r->body.substr(0, 300));
    }
    target = m[1].str();
    if (target.starts_with(origin)) target = target.substr(origin.size());
    method = "POST";
    // The page is told by its fields: one with a "login" input is the login form, and another form
    // is taken for the consent page.
    form = r->body.find(R"(name="login")") != std::string::npos
               ? "prompt=login&login=" + std::string(user) + "&password=any+password"
               : "prompt=consent";
  }
  return std::unexpected("no way back after 20 steps");
}

}  // namespace testing_support
